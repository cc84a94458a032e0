// The basic event bus (the implementation of core/event's Bus), its options, and its
// Prometheus metrics.
//
// Guarantees, beyond the contract's:
// - Events of one type reach every subscriber in emit order, and concurrent emits of
//   one type run one after the other. Wildcard subscribers may see events of
//   different types interleaved in any order.
// - No event is ever dropped. A full queue makes Emit wait; after one second of waiting
//   (on the bus's timer service clock) it logs, under the subsystem "eventbus", at
//   error level: subscriber named "<name>" is a slow consumer of <type>. This can lead
//   to libp2p stalling and hard to debug issues. Then it waits on until the subscriber
//   reads or closes its subscription. Emit therefore blocks: never call it from an
//   executor job.
// - A stateful type's node keeps its last event for as long as the node exists (an
//   emitter or a subscriber of the type is open); a new subscriber receives it first.
//
// Lock order: the bus's lock, then a node's lock. Every operation is safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/timer_service.h"
#include "p2pstack/core/event/bus.h"

namespace prometheus {
class Registry;
}

namespace p2p::eventbus {

// ---- Metrics ----

// What the bus reports; the operations of NewMetricsTracer's tracer update the
// "libp2p_eventbus_*" families.
class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void AddSubscriber(event::Type type) = 0;
  virtual void EventEmitted(event::Type type) = 0;
  virtual void RemoveSubscriber(event::Type type) = 0;
  virtual void SubscriberEventQueued(const std::string& name) = 0;
  virtual void SubscriberQueueFull(const std::string& name, bool full) = 0;
  virtual void SubscriberQueueLength(const std::string& name, int length) = 0;
};

struct MetricsTracerSettings {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};
using MetricsTracerOption = std::function<void(MetricsTracerSettings&)>;
MetricsTracerOption WithRegisterer(prometheus::Registry& reg);

// A tracer on the registry's five "libp2p_eventbus_*" families; every tracer of one
// registry shares them.
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// ---- The bus ----

struct BusSettings {
  std::shared_ptr<MetricsTracer> tracer;
  vantle::util::TimerService* timers = nullptr;  // null: the process-wide service
};
using Option = std::function<void(BusSettings&)>;

// Reports to `tracer` (on the bus and its wildcard node).
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer);
// Times the slow-consumer warning on `timers`' clock (tests pass a ManualClock's
// service); `timers` must outlive the bus.
Option WithTimerService(vantle::util::TimerService& timers);

std::shared_ptr<event::Bus> NewBus(std::vector<Option> opts = {});

// ---- Options of Subscribe and Emitter ----

// Queue capacity n instead of 16.
event::SubscriptionOpt BufSize(std::size_t n);
// Subscriber name instead of the one derived from the subscribing code.
event::SubscriptionOpt Name(std::string name);
// The type's node keeps its last event and hands it to new subscribers.
inline const event::EmitterOpt Stateful = [](event::EmitterSettings& s) {
  s.makeStateful = true;
  return vantle::util::Status();
};

// The subscriber name derived from a source location: "<file>-L<line>", the file
// relative to the source root; "subscriber-<n>" (n counting from 1 in the process)
// when the location has no file.
std::string SubscriberName(const std::source_location& loc);

}  // namespace p2p::eventbus
