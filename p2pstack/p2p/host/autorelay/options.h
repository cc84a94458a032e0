// AutoRelay's settings and the options that change them.
//
// The clock is a TimerService: its clock() gives the time and its timers fire the
// finder's work, so a service on a util::ManualClock drives AutoRelay in tests. The
// relay finder's jobs run on `executor` (serial queues) and its blocking work (checks,
// connections, refreshes, peer-source calls, event emission) on `pool`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/autorelay/metrics.h"
#include "p2pstack/p2p/host/autorelay/relay_client.h"

namespace p2p::autorelay {

// Asked for `numPeers` relay candidates; the queue's closing ends that call's peers.
// Called on a BlockingPool thread; it should return its queue promptly and stop
// feeding it when `ctx` ends.
using PeerSource = std::function<std::shared_ptr<vantle::util::Chan<peer::AddrInfo>>(
    const vantle::util::ContextPtr& ctx, int numPeers)>;

struct config {
  vantle::util::TimerService* clock = nullptr;  // null: the process-wide service
  PeerSource peerSource;
  vantle::util::Duration minInterval = std::chrono::seconds(30);
  int minCandidates = 4;
  int maxCandidates = 20;
  vantle::util::Duration bootDelay = std::chrono::minutes(3);
  vantle::util::Duration backoff = std::chrono::hours(1);
  int desiredRelays = 2;
  vantle::util::Duration maxCandidateAge = std::chrono::minutes(30);
  std::shared_ptr<MetricsTracer> metricsTracer;

  // How the finder runs and reaches the relay client.
  ReserveFunc reserve;                         // empty: the relay client's Reserve
  vantle::util::Executor* executor = nullptr;  // null: the process-wide executor
  vantle::util::BlockingPool* pool = nullptr;  // null: the process-wide pool
};

using Option = std::function<vantle::util::Status(config&)>;

// Refused with "can't set peer source, already have one" when one is set.
Option WithPeerSource(PeerSource f);
// A peer source that hands out these relays (at most the count asked for).
Option WithStaticRelays(std::vector<peer::AddrInfo> static_relays);
Option WithMinInterval(vantle::util::Duration d);
Option WithMinCandidates(int n);
Option WithMaxCandidates(int n);
Option WithBootDelay(vantle::util::Duration d);
Option WithBackoff(vantle::util::Duration d);
// The number of relays to hold reservations with.
Option WithNumRelays(int n);
Option WithMaxCandidateAge(vantle::util::Duration d);
Option WithClock(vantle::util::TimerService& timers);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);
Option WithReserve(ReserveFunc f);
Option WithExecutor(vantle::util::Executor& e);
Option WithBlockingPool(vantle::util::BlockingPool& p);

}  // namespace p2p::autorelay
