// AutoRelay keeps a node reachable while it sits behind a NAT: while the node's
// reachability is private or unknown it runs the relay finder (relay_finder.h), which
// holds reservations with a few relays and publishes the node's relayed addresses as
// EvtAutoRelayAddrsUpdated (stateful: a later subscriber first gets the last list);
// once the node is public the finder stops.
//
// The reachability subscription delivers to a serial queue of its own; starting and
// stopping the finder, which waits, runs on the BlockingPool one event after another.
//
// Lifecycle: NewAutoRelay → Start (once) → Close (once; waits for everything).
// Start and Close are called from a caller's own thread, not from an executor job.
#pragma once

#include <memory>
#include <vector>

#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/wait_group.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/host/autorelay/metrics.h"
#include "p2pstack/p2p/host/autorelay/options.h"

namespace p2p::autorelay {

class relayFinder;

class AutoRelay : public std::enable_shared_from_this<AutoRelay> {
 public:
  ~AutoRelay();
  void Start();
  // The relay finder's Stop result (always success).
  vantle::util::Status Close();

  // The relay finder, for tests.
  relayFinder& finder() { return *relayFinder_; }

 private:
  friend vantle::util::Result<std::shared_ptr<AutoRelay>> NewAutoRelay(std::shared_ptr<host::Host> h,
                                                                       std::vector<Option> opts);
  AutoRelay() = default;
  void armReachability();
  void onReachability(vantle::util::Result<std::any> ev);

  vantle::util::WaitGroup refCount_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  config conf_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<relayFinder> relayFinder_;
  wrappedMetricsTracer metricsTracer_{nullptr};
  std::shared_ptr<vantle::util::SerialQueue> bgQ_;
  std::unique_ptr<event::Subscription> sub_;  // bgQ_ only
  bool started_ = false;
  bool closed_ = false;
};

// Fails with the first option's error, with the relay finder's refusal when no peer
// source is set, or with "failed to create autorelay: ..." when the bus refuses the
// emitter.
vantle::util::Result<std::shared_ptr<AutoRelay>> NewAutoRelay(std::shared_ptr<host::Host> h,
                                                              std::vector<Option> opts = {});

}  // namespace p2p::autorelay
