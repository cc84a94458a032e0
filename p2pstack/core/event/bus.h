// The event bus contract: an in-process, typed publish-subscribe bus through which a
// node's components tell each other about changes (connectedness, local addresses and
// protocols, identification, reachability).
//
// - An event type is a `Type`: the identity of a C++ record type (`TypeOf<T>()`) and
//   its text ("event.EvtPeerConnectednessChanged"). An emitter is bound to one type; a
//   subscription receives events of one or more types, or of every type when given
//   `WildcardSubscription` alone, through one bounded queue of `std::any` values.
// - Delivery never drops an event: a full subscriber queue makes `Emit` wait (and a
//   wait of more than one second is logged as a slow consumer). `Emit` may therefore
//   block and is never called from an executor job: emit from a task's own thread or a
//   BlockingPool job.
// - A stateful emitter makes the bus keep the last event of its type and hand it to
//   every later subscriber first.
// - Closing a subscription releases an emitter blocked on its queue; `Out()` then ends
//   once the values already queued are read.
//
// Every operation of Bus, Emitter and Subscription is safe from any thread.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "util/chan.h"
#include "util/result.h"

namespace p2p::event {

namespace detail {
struct TypeInfo {
  std::string name;
  const std::type_info* cpp_type;
};
// The type's own text when it declares `static constexpr std::string_view
// kEventTypeName`, else its demangled C++ name.
std::string DemangledName(const std::type_info& ti);
template <class T>
std::string TypeText() {
  if constexpr (requires { T::kEventTypeName; }) {
    return std::string(T::kEventTypeName);
  } else {
    return DemangledName(typeid(T));
  }
}
}  // namespace detail

// An event type designator. The default value designates nothing and is refused by the
// bus (the "non-pointer type" errors).
class Type {
 public:
  Type() = default;
  template <class T>
  static Type Of() {
    static const detail::TypeInfo info{detail::TypeText<T>(), &typeid(T)};
    return Type(&info);
  }
  bool valid() const { return info_ != nullptr; }
  // The type's text; "" for the empty designator.
  std::string_view String() const { return info_ ? std::string_view(info_->name) : std::string_view(); }
  // True when `event` holds a value of exactly this type.
  bool Holds(const std::any& event) const { return info_ && event.type() == *info_->cpp_type; }
  friend bool operator==(Type a, Type b) { return a.info_ == b.info_; }
  std::size_t Hash() const { return std::hash<const void*>{}(info_); }

 private:
  explicit Type(const detail::TypeInfo* info) : info_(info) {}
  const detail::TypeInfo* info_ = nullptr;
};

template <class T>
Type TypeOf() {
  return Type::Of<T>();
}

// The type of the wildcard marker; its text does not begin with "event.".
struct wildcardSubscriptionType {
  static constexpr std::string_view kEventTypeName = "*event.wildcardSubscriptionType";
};
// Given alone to Subscribe, subscribes to every event type; refused by Emitter.
inline const Type WildcardSubscription = TypeOf<wildcardSubscriptionType>();

// Settings the options of Subscribe and Emitter act on.
struct SubSettings {
  std::size_t buffer = 16;  // queue capacity
  std::string name;         // subscriber name (derived from the caller when not set)
};
struct EmitterSettings {
  bool makeStateful = false;
};
// An option may fail; its error aborts the call.
using SubscriptionOpt = std::function<vantle::util::Status(SubSettings&)>;
using EmitterOpt = std::function<vantle::util::Status(EmitterSettings&)>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // "closed an emitter more than once" on the second call.
  virtual vantle::util::Status Close() = 0;
  // Delivers `event` (whose type must be the emitter's) to every subscriber, waiting
  // while a subscriber's queue is full. "emitter is closed" after Close.
  virtual vantle::util::Status Emit(std::any event) = 0;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Never fails; a second call does nothing.
  virtual vantle::util::Status Close() = 0;
  virtual std::string Name() const = 0;
  // The receiving end of the subscription's queue: each value holds one event record.
  virtual vantle::util::Chan<std::any>& Out() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // An emitter of `type`. Fails with "illegal emitter for wildcard subscription",
  // "emitter called with non-pointer type" (no type) or an option's error.
  virtual vantle::util::Result<std::unique_ptr<event::Emitter>> Emitter(
      Type type, std::vector<EmitterOpt> opts = {}) = 0;
  // The types that currently have an emitter or a subscriber, in no particular order.
  virtual std::vector<Type> GetAllEventTypes() = 0;
  // A subscription to `types` (or to WildcardSubscription alone). Fails with
  // "wildcard subscriptions must be started separately", "subscribe called with
  // non-pointer type" or an option's error. Without a Name option the subscriber is
  // named after `caller` ("<file>-L<line>", the file relative to the source root).
  virtual vantle::util::Result<std::unique_ptr<Subscription>> Subscribe(
      std::vector<Type> types, std::vector<SubscriptionOpt> opts = {},
      std::source_location caller = std::source_location::current()) = 0;
};

}  // namespace p2p::event

template <>
struct std::hash<p2p::event::Type> {
  std::size_t operator()(p2p::event::Type t) const { return t.Hash(); }
};
