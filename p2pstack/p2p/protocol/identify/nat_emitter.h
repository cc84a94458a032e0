// The NAT-type emitter: publishes EvtNATDeviceTypeChanged (per transport, on a
// stateful emitter) while the node's reachability is Private, from the observed-address
// manager's classification.
//
// The first change after a quiet period is classified at once, later ones at most once
// per period (1 minute by default), so a burst of observations gives at most two
// classifications. A type is published only when it differs from the last one
// published for that transport, so type Unknown is never the first value.
//
// Threads: one SerialQueue runs the reachability updates, the manager's signals and the
// period's timer; events are emitted from a BlockingPool job (EmitQueue). Close cancels
// and waits for the queue's running job, then closes the subscription and the emitter.
// Safe from any thread.
#pragma once

#include <memory>

#include "util/blocking_pool.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/protocol/identify/obsaddr.h"

namespace p2p::identify {

inline constexpr vantle::util::Duration kNATEmitterPeriod = std::chrono::minutes(1);

struct NATEmitterOptions {
  vantle::util::TimerService* timers = nullptr;  // null: the process-wide ones
  vantle::util::BlockingPool* pool = nullptr;
  vantle::util::Executor* executor = nullptr;
};

class natEmitter {
 public:
  ~natEmitter();  // Close()
  void Close();
  // Waits until the signals and events that reached the emitter before the call are
  // handled and their classifications emitted (tests).
  void WaitIdle();

 private:
  friend vantle::util::Result<std::unique_ptr<natEmitter>> newNATEmitter(
      host::Host&, std::shared_ptr<ObservedAddrManager>, vantle::util::Duration, NATEmitterOptions);
  struct Core;
  explicit natEmitter(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

vantle::util::Result<std::unique_ptr<natEmitter>> newNATEmitter(host::Host& h,
                                                                std::shared_ptr<ObservedAddrManager> manager,
                                                                vantle::util::Duration interval,
                                                                NATEmitterOptions opts = {});

}  // namespace p2p::identify
