// EmitQueue: emits a bus emitter's events in order from code that must not block.
//
// Emitter::Emit waits while a subscriber's queue is full, so a SerialQueue job (a
// timer's expiry, a component's loop) hands its events here instead: Post returns at
// once, and one BlockingPool job at a time emits what is queued, in Post order. Close
// waits until everything posted before it is emitted (or a Post failed to find the
// pool), then closes the emitter; later Posts are dropped.
//
// Every method is safe from any thread; Close must not be called from a pool job of
// this queue.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "util/blocking_pool.h"
#include "p2pstack/core/event/bus.h"

namespace p2p::eventbus {

class EmitQueue {
 public:
  // Told of each event the emitter refused; by default the event is dropped with a
  // debug line.
  using OnFailure = std::function<void(const std::any& event, const vantle::util::Error& err)>;
  EmitQueue(std::unique_ptr<event::Emitter> emitter, vantle::util::BlockingPool& pool,
            OnFailure on_failure = nullptr);
  ~EmitQueue();  // Close()
  EmitQueue(const EmitQueue&) = delete;
  EmitQueue& operator=(const EmitQueue&) = delete;

  void Post(std::any event);
  // Waits until every event posted before the call is emitted.
  void WaitIdle();
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p::eventbus
