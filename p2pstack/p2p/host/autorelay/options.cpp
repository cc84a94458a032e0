/*
 * Builds the option closures that fill in a config. Each one captures its argument, and any check
 * runs when the option is applied, so a bad value surfaces as that option's error Status and
 * leaves the config field unchanged. Applying an option twice overwrites the earlier value, except
 * for the peer source, which may be set once.
 */
#include "p2pstack/p2p/host/autorelay/options.h"

#include <algorithm>

namespace p2p::autorelay {

using vantle::util::Duration;
using vantle::util::Error;
using vantle::util::Status;

namespace {

// The member pointer lets one check serve all integer settings: WithNumRelays(0) yields "number of
// relays must be at least 1, got 0", while WithMinCandidates(0) passes.
Option count(int n, const char* what, int least, int config::*field) {
  return [=](config& c) -> Status {
    if (n < least) return vantle::util::Errorf("{} must be at least {}, got {}", what, least, n);
    c.*field = n;
    return {};
  };
}

Option duration(Duration d, const char* what, Duration config::*field) {
  return [=](config& c) -> Status {
    if (d < Duration::zero()) return vantle::util::Errorf("{} must not be negative", what);
    c.*field = d;
    return {};
  };
}

}  // namespace

Option WithPeerSource(PeerSource f) {
  return [f = std::move(f)](config& c) -> Status {
    if (c.peerSource) return Error::New("can't set peer source, already have one");
    // Copied, not moved, so the same option can be applied to another config.
    c.peerSource = f;
    return {};
  };
}

Option WithStaticRelays(std::vector<peer::AddrInfo> static_relays) {
  auto relays = std::make_shared<const std::vector<peer::AddrInfo>>(std::move(static_relays));
  return WithPeerSource([relays](const vantle::util::ContextPtr&, int numPeers) {
    // With 5 relays, a request for 3 gets the first 3; a negative request counts as 0.
    const size_t n = std::min(relays->size(), static_cast<size_t>(std::max(numPeers, 0)));
    // There is room for all n entries, so TrySend never meets a full queue.
    auto ch = std::make_shared<vantle::util::Chan<peer::AddrInfo>>(std::max<size_t>(n, 1));
    for (size_t i = 0; i < n; ++i) (void)ch->TrySend((*relays)[i]);
    ch->Close();
    return ch;
  });
}

Option WithMinInterval(Duration d) { return duration(d, "min interval", &config::minInterval); }
Option WithMinCandidates(int n) { return count(n, "min candidates", 0, &config::minCandidates); }
Option WithMaxCandidates(int n) { return count(n, "max candidates", 1, &config::maxCandidates); }
Option WithBootDelay(Duration d) { return duration(d, "boot delay", &config::bootDelay); }
Option WithBackoff(Duration d) { return duration(d, "backoff", &config::backoff); }
Option WithNumRelays(int n) { return count(n, "number of relays", 1, &config::desiredRelays); }
Option WithMaxCandidateAge(Duration d) { return duration(d, "max candidate age", &config::maxCandidateAge); }

Option WithClock(vantle::util::TimerService& timers) {
  // Only the address is kept: the service must outlive its users, as must the executor and pool
  // below.
  return [t = &timers](config& c) -> Status {
    c.clock = t;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt = std::move(mt)](config& c) -> Status {
    c.metricsTracer = mt;
    return {};
  };
}

Option WithReserve(ReserveFunc f) {
  return [f = std::move(f)](config& c) -> Status {
    c.reserve = f;
    return {};
  };
}

Option WithExecutor(vantle::util::Executor& e) {
  return [p = &e](config& c) -> Status {
    c.executor = p;
    return {};
  };
}

Option WithBlockingPool(vantle::util::BlockingPool& pool) {
  return [p = &pool](config& c) -> Status {
    c.pool = p;
    return {};
  };
}

}  // namespace p2p::autorelay
