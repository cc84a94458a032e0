/*
 * Decides which public UDP and IPv6 addresses are worth dialling, judging by how recent dials of
 * the same kind went. FilterAddrs asks the counter of each kind for a state and splits the
 * addresses by it; dial outcomes come back through RecordResult, which moves the counter's sliding
 * window and recomputes its state. Each counter guards itself with its own mutex, and a read-only
 * detector consults the counters without changing them.
 */
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"

#include <fmt/format.h>

#include "util/log_sink.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::Result;

namespace {

const vantle::util::Logger& bhLog() {
  // Allocated once and never deleted, so logging still works while other statics are being
  // destroyed at exit.
  static const auto* l = new vantle::util::Logger("swarm2");
  return *l;
}

bool hasUDP(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_UDP); }
bool hasIP6(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_IP6); }

}  // namespace

std::string String(BlackHoleState s) {
  switch (s) {
    case BlackHoleState::Probing: return "Probing";
    case BlackHoleState::Allowed: return "Allowed";
    case BlackHoleState::Blocked: return "Blocked";
  }
  return fmt::format("Unknown {}", static_cast<intptr_t>(s));
}

Result<std::shared_ptr<BlackHoleSuccessCounter>> BlackHoleSuccessCounter::New(int N, int MinSuccesses,
                                                                              std::string Name) {
  // HandleRequest and info take a remainder by N, so zero must never reach them.
  if (N < 1) {
    return Error::New(fmt::format("black hole success counter {}: N must be at least 1, got {}", Name, N));
  }
  return std::shared_ptr<BlackHoleSuccessCounter>(new BlackHoleSuccessCounter(N, MinSuccesses, std::move(Name)));
}

BlackHoleSuccessCounter::BlackHoleSuccessCounter(int n, int minSuccesses, std::string name)
    : N(n), MinSuccesses(minSuccesses), Name(std::move(name)) {}

BlackHoleState BlackHoleSuccessCounter::HandleRequest() {
  std::lock_guard<std::mutex> lk(mu);
  ++requests;
  if (state != BlackHoleState::Blocked) return state;
  // The Probing returned here holds for this one request; the stored state stays Blocked. With N =
  // 10, requests 10, 20 and 30 pass. Requests made before blocking count too, so the first probe
  // may come after fewer than N refusals.
  return requests % N == 0 ? BlackHoleState::Probing : BlackHoleState::Blocked;
}

void BlackHoleSuccessCounter::RecordResult(bool success) {
  std::lock_guard<std::mutex> lk(mu);
  if (state == BlackHoleState::Blocked && success) {
    // One success ends a black hole: start a new window.
    reset();
    // The window is now empty, so this yields Probing; the success that ended the block is not
    // counted in it.
    updateState();
    return;
  }
  if (success) ++successes;
  dialResults.push_back(success);
  // With N = 3 and MinSuccesses = 1, adding a failure to success, failure, failure drops the
  // oldest success, leaving none, and the state becomes Blocked.
  if (static_cast<int>(dialResults.size()) > N) {
    if (dialResults.front()) --successes;
    dialResults.pop_front();
  }
  updateState();
}

BlackHoleState BlackHoleSuccessCounter::State() const {
  std::lock_guard<std::mutex> lk(mu);
  return state;
}

BlackHoleSuccessCounter::Info BlackHoleSuccessCounter::info() const {
  std::lock_guard<std::mutex> lk(mu);
  Info i;
  i.name = Name;
  i.state = state;
  // With N = 10 and 23 requests so far this gives 7: request 30 is the next one let through.
  i.nextRequestAllowedAfter = state == BlackHoleState::Blocked ? static_cast<int>(N - requests % N) : 0;
  i.successFraction = dialResults.empty() ? 0.0 : static_cast<double>(successes) / dialResults.size();
  return i;
}

void BlackHoleSuccessCounter::reset() {
  successes = 0;
  dialResults.clear();
  requests = 0;
}

// The caller must hold mu. A window with fewer than N results is Probing whatever its successes,
// so too few dials can't block.
void BlackHoleSuccessCounter::updateState() {
  const BlackHoleState old = state;
  if (static_cast<int>(dialResults.size()) < N) {
    state = BlackHoleState::Probing;
  } else if (successes < MinSuccesses) {
    state = BlackHoleState::Blocked;
  } else {
    state = BlackHoleState::Allowed;
  }
  if (state != old) {
    bhLog().Debugf("{} blackHoleDetector state changed from {} to {}", Name, String(old), String(state));
  }
}

blackHoleDetector::blackHoleDetector(std::shared_ptr<BlackHoleSuccessCounter> udp,
                                     std::shared_ptr<BlackHoleSuccessCounter> ipv6,
                                     std::shared_ptr<MetricsTracer> mt, bool readOnly)
    : udp_(std::move(udp)), ipv6_(std::move(ipv6)), mt_(std::move(mt)), readOnly_(readOnly) {}

BlackHoleState blackHoleDetector::getFilterState(BlackHoleSuccessCounter& c) const {
  if (readOnly_) {
    // State() leaves the request count alone, and Probing is treated as Blocked, so a read-only
    // detector never lets a probe through.
    return c.State() == BlackHoleState::Allowed ? BlackHoleState::Allowed : BlackHoleState::Blocked;
  }
  return c.HandleRequest();
}

void blackHoleDetector::trackMetrics(const BlackHoleSuccessCounter& c) const {
  if (readOnly_ || !mt_) return;
  // info() takes and releases the counter's lock before the tracer is called.
  const auto i = c.info();
  mt_->UpdatedBlackHoleSuccessCounter(i.name, i.state, i.nextRequestAllowedAfter, i.successFraction);
}

std::pair<std::vector<Multiaddr>, std::vector<Multiaddr>> blackHoleDetector::FilterAddrs(
    std::span<const Multiaddr> addrs) const {
  // A counter is asked at most once per call, however many addresses match, and not at all without
  // a public one; otherwise its probe turns would be used up by lists that can't probe.
  bool publicUDP = false;
  bool publicIP6 = false;
  for (const Multiaddr& a : addrs) {
    if (!multiaddr::IsPublicAddr(a)) continue;
    publicUDP = publicUDP || hasUDP(a);
    publicIP6 = publicIP6 || hasIP6(a);
  }

  BlackHoleState udpState = BlackHoleState::Allowed;
  if (udp_ && publicUDP) {
    udpState = getFilterState(*udp_);
    trackMetrics(*udp_);
  }
  BlackHoleState ip6State = BlackHoleState::Allowed;
  if (ipv6_ && publicIP6) {
    ip6State = getFilterState(*ipv6_);
    trackMetrics(*ipv6_);
  }

  std::vector<Multiaddr> kept;
  std::vector<Multiaddr> blackHoled;
  kept.reserve(addrs.size());
  for (const Multiaddr& a : addrs) {
    bool refuse = false;
    if (multiaddr::IsPublicAddr(a)) {
      const bool udp = hasUDP(a);
      const bool ip6 = hasIP6(a);
      // Probing is tested before Blocked, so a UDP address over IPv6 is kept when one counter
      // probes and the other blocks; otherwise the probe could be lost.
      if (udpState == BlackHoleState::Probing && udp) {
        refuse = false;
      } else if (ip6State == BlackHoleState::Probing && ip6) {
        refuse = false;
      } else if (udpState == BlackHoleState::Blocked && udp) {
        refuse = true;
      } else if (ip6State == BlackHoleState::Blocked && ip6) {
        refuse = true;
      }
    }
    (refuse ? blackHoled : kept).push_back(a);
  }
  return {std::move(kept), std::move(blackHoled)};
}

// A public UDP address over IPv6 feeds its result to both counters.
void blackHoleDetector::RecordResult(const Multiaddr& addr, bool success) const {
  if (readOnly_ || !multiaddr::IsPublicAddr(addr)) return;
  if (udp_ && hasUDP(addr)) {
    udp_->RecordResult(success);
    trackMetrics(*udp_);
  }
  if (ipv6_ && hasIP6(addr)) {
    ipv6_->RecordResult(success);
    trackMetrics(*ipv6_);
  }
}

}  // namespace p2p::swarm
