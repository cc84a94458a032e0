// Black-hole detection: whether this node can reach public UDP (QUIC, WebTransport,
// WebRTC) or public IPv6 destinations at all.
//
// A BlackHoleSuccessCounter keeps the outcomes of the last N dials of one kind. With
// fewer than N outcomes it is Probing; then Allowed while at least MinSuccesses of the
// window succeeded, else Blocked. While Blocked it lets one filter request in every N
// through as a probe (at the multiples of N of its running request count), and a single
// success resets it to a fresh Probing window. N 1 with MinSuccesses 0 never blocks.
//
// The blackHoleDetector filters a peer's candidate addresses through its UDP and IPv6
// counters (either may be absent, which turns that kind off) and feeds dial outcomes
// back to them. A read-only detector only reads the states (a Probing kind is refused
// there) and counts and reports nothing. Only public addresses are ever refused or
// counted. Each counter's state goes to the metrics tracer after every use.
//
// Thread safety: a counter's operations are serialised by its own mutex and may be
// used from any thread and by several detectors; a detector's fields are fixed at
// construction, so it needs no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

class MetricsTracer;

enum class BlackHoleState : intptr_t { Probing = 0, Allowed = 1, Blocked = 2 };
// "Probing", "Allowed", "Blocked"; "Unknown <n>" for any other value.
std::string String(BlackHoleState s);

class BlackHoleSuccessCounter {
 public:
  // Refuses a window smaller than one outcome.
  static vantle::util::Result<std::shared_ptr<BlackHoleSuccessCounter>> New(int N, int MinSuccesses,
                                                                            std::string Name);

  const int N;
  const int MinSuccesses;
  const std::string Name;

  // Counts one filter request; the state that applies to it.
  BlackHoleState HandleRequest();
  // Records one dial outcome.
  void RecordResult(bool success);
  BlackHoleState State() const;

  struct Info {
    std::string name;
    BlackHoleState state = BlackHoleState::Probing;
    int nextRequestAllowedAfter = 0;  // requests until the next probe while Blocked
    double successFraction = 0;       // of the recorded outcomes; 0 with none
  };
  Info info() const;

 private:
  BlackHoleSuccessCounter(int n, int minSuccesses, std::string name);
  void reset();        // mu held
  void updateState();  // mu held

  mutable std::mutex mu;
  int64_t requests = 0;  // never wraps in the life of a node
  std::deque<bool> dialResults;  // oldest first, at most N
  int successes = 0;
  BlackHoleState state = BlackHoleState::Probing;
};

class blackHoleDetector {
 public:
  blackHoleDetector(std::shared_ptr<BlackHoleSuccessCounter> udp,
                    std::shared_ptr<BlackHoleSuccessCounter> ipv6,
                    std::shared_ptr<MetricsTracer> mt, bool readOnly);

  // (kept, black-holed), each in input order.
  std::pair<std::vector<multiaddr::Multiaddr>, std::vector<multiaddr::Multiaddr>> FilterAddrs(
      std::span<const multiaddr::Multiaddr> addrs) const;
  // Feeds one dial outcome to the counters the address belongs to.
  void RecordResult(const multiaddr::Multiaddr& addr, bool success) const;

 private:
  BlackHoleState getFilterState(BlackHoleSuccessCounter& c) const;
  void trackMetrics(const BlackHoleSuccessCounter& c) const;

  const std::shared_ptr<BlackHoleSuccessCounter> udp_;
  const std::shared_ptr<BlackHoleSuccessCounter> ipv6_;
  const std::shared_ptr<MetricsTracer> mt_;
  const bool readOnly_;
};

}  // namespace p2p::swarm
