// Context: cancellation, deadline and request-scoped values, carried through every
// blocking call and long-lived task (the model of Go's context package).
//
// A Context is immutable and shared: handles are `ContextPtr` (shared_ptr<const
// Context>); a null ContextPtr passed to the functions below stands for Background().
// Every method is safe from any thread.
//
// - Background() is never done. WithCancel/WithDeadline/WithTimeout derive a child
//   that is done when its CancelFunc is called, its deadline passes, or its parent is
//   done, whichever comes first. Cancelling never affects the parent.
// - Err() is empty while the context runs, then ErrCanceled or ErrDeadlineExceeded
//   (error.h). Cause() is the error given to the CancelFunc (Err() when none was
//   given); a child ended by its parent takes the parent's Err() and Cause().
// - A child registers with its parent only while it can still end: once it is done, or
//   when the last handle to it (ContextPtr and CancelFunc) is dropped, it detaches, so a
//   long-lived parent does not collect dead children.
// - Deadlines are timers of a TimerService (no thread per context); the deadline is on
//   that service's clock, so contexts built on a ManualClock's service end in Advance().
// - Wait() blocks the calling thread; AfterDone() registers a callback for code that
//   must not block (executor jobs). Callbacks run on the thread that ends the context
//   (the canceller, or the timer thread for a deadline), or at once on the registering
//   thread when the context is already done; they must be short and must not block.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "util/clock.h"
#include "util/error.h"
#include "util/job.h"

namespace vantle::util {

class Context;
class TimerService;
TimerService& DefaultTimerService();

using ContextPtr = std::shared_ptr<const Context>;

namespace detail {
class CancelState;
class CancelCtx;
struct ContextImpl;
// An intrusive registration in a context's list of things to run when it is done.
struct DoneNode {
  DoneNode* prev = nullptr;
  DoneNode* next = nullptr;
  void (*invoke)(DoneNode*) = nullptr;
  void (*dispose)(DoneNode*) = nullptr;  // frees a node the list owns
  bool linked = false;
  bool owned_by_list = false;
};
}  // namespace detail

// A typed key for WithValue. Keys compare by address: define each once, e.g.
// `inline const ContextKey<std::string> kRequestIdKey{"request id"};`.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// Registration made by Context::AfterDone. Destroying the handle unregisters the
// callback (as Stop does); Release() leaves it registered for the life of the context.
class [[nodiscard]] AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(AfterDoneHandle&& o) noexcept;
  AfterDoneHandle& operator=(AfterDoneHandle&& o) noexcept;
  ~AfterDoneHandle();

  // Unregisters the callback. True when it was removed before it ran; false when it
  // has run or the handle is empty. When the callback is running on another thread,
  // Stop waits for it to finish (not when called from the callback itself).
  bool Stop();
  // Keeps the callback registered until the context is done (or destroyed), and
  // empties the handle.
  void Release();

 private:
  friend class Context;
  AfterDoneHandle(ContextPtr ctx, detail::DoneNode* node) : ctx_(std::move(ctx)), node_(node) {}
  ContextPtr ctx_;
  detail::DoneNode* node_ = nullptr;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  Error Err() const;
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, on their timer clock.
  std::optional<MonoTime> Deadline() const { return deadline_; }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done (true) or the steady clock passes `deadline`.
  bool Wait(MonoTime deadline) const;

  // Runs `fn` once when the context is done (see the header comment for the thread).
  // On a context that can never be done, fn is dropped and the handle is empty.
  AfterDoneHandle AfterDone(Job fn) const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 protected:
  Context() = default;
  ~Context() = default;

  friend class ScopedDoneCallback;
  friend class AfterDoneHandle;
  friend class detail::CancelCtx;
  friend struct detail::ContextImpl;
  const void* FindValue(const void* key) const;

  ContextPtr parent_;
  detail::CancelState* cancel_ = nullptr;  // this context's or the nearest ancestor's
  std::optional<MonoTime> deadline_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
};

// Ends a context. Calling it again, or after the context ended otherwise, does nothing.
// Copies share the context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = Error()) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  friend class detail::CancelCtx;
  explicit CancelFunc(std::shared_ptr<detail::CancelCtx> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::CancelCtx> c_;
};

ContextPtr Background();

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// Ends with ErrDeadlineExceeded when `timers`' clock reaches `deadline` (at once when
// it already has). A parent deadline that comes first wins.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, MonoTime deadline,
                                               TimerService& timers = DefaultTimerService());
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout,
                                              TimerService& timers = DefaultTimerService());
// A child that keeps the parent's values but is never done (for teardown work that must
// finish after its caller was cancelled).
ContextPtr WithoutCancel(const ContextPtr& parent);

namespace detail {
ContextPtr WithValueErased(const ContextPtr& parent, const void* key,
                           std::shared_ptr<const void> value);
}  // namespace detail
template <class T>
ContextPtr WithValue(const ContextPtr& parent, const ContextKey<T>& key, T value) {
  return detail::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Runs fn(arg) once when `ctx` is done, for as long as this object lives, without
// allocating (for blocking waits: put it on the waiting thread's stack). When ctx is
// already done, fn runs in the constructor. The destructor unregisters fn and, when
// fn is running on another thread, waits for it to return (like std::stop_callback).
class ScopedDoneCallback : private detail::DoneNode {
 public:
  ScopedDoneCallback(const ContextPtr& ctx, void (*fn)(void*), void* arg);
  ~ScopedDoneCallback();
  ScopedDoneCallback(const ScopedDoneCallback&) = delete;
  ScopedDoneCallback& operator=(const ScopedDoneCallback&) = delete;

 private:
  static void Invoke(detail::DoneNode* n);
  ContextPtr ctx_;
  void (*fn_)(void*);
  void* arg_;
};

}  // namespace vantle::util
