/*
 * Orders a peer's addresses and gives each a delay, so that preferred dials get a head start over
 * the rest. The default ranker partitions a copy of the input into relayed, private, other IP and
 * remaining addresses, then has getAddrDelay sort the first three groups by score and stagger
 * them. Private and other IP addresses both count from zero, so the result is ordered within a
 * group but not by delay as a whole. The no-delay ranker uses the same sorting on one undivided
 * group. No state is kept between calls.
 */
#include "p2pstack/p2p/net/swarm/dial_ranker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "p2pstack/multiaddr/addr_class.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using network::AddrDelay;
using vantle::util::Duration;
using namespace std::chrono_literals;

namespace {

// Delays of the default ranker's groups.
struct GroupDelays {
  Duration tcp;
  Duration quic;
  Duration other;
};
constexpr GroupDelays kPrivateDelays{30ms, 30ms, 100ms};
constexpr GroupDelays kPublicDelays{250ms, 250ms, 1s};
constexpr GroupDelays kRelayDelays{250ms, 250ms, 1s};
constexpr Duration kRelayOffset = 500ms;
constexpr Duration kRemainingStep = 1s;

// Score parts.
constexpr uint64_t kIPv4Weight = 1ull << 18;
constexpr uint64_t kWebTransportWeight = 1ull << 19;
constexpr uint64_t kQUICDraft29Weight = 1ull << 17;
constexpr uint64_t kTCPWeight = 1ull << 20;
constexpr uint64_t kWebRTCDirectScore = 1ull << 21;
constexpr uint64_t kUnknownScore = 1ull << 30;

bool isTCPAddr(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_TCP); }
bool isIPv4(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_IP4); }
bool isIPv6(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_IP6); }
bool isRelayAddr(const Multiaddr& a) { return a.HasProtocol(multiaddr::P_CIRCUIT); }
bool isIPAddr(const Multiaddr& a) { return isIPv4(a) || isIPv6(a); }

// The decimal port of the address's `code` component; 0 when it does not parse.
uint64_t portOf(const Multiaddr& a, uint64_t code) {
  auto v = a.ValueForProtocol(code);
  if (!v) return 0;
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  // Rejects trailing characters and anything above 65535. The limit keeps a port within the low 16
  // bits of a score, below every weight: "70000" gives 0.
  if (ec != std::errc() || end != v->data() + v->size() || port > 0xffff) return 0;
  return port;
}

// Moves the matches of `test` to the front (in the order they appeared) by swapping
// each into the next write position; returns how many matched.
size_t filterAddrs(std::span<Multiaddr> addrs, const std::function<bool(const Multiaddr&)>& test) {
  // Everything before j matches. The swap can reorder the others: with only R matching, [a, b, R]
  // becomes [R, b, a].
  size_t j = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (test(addrs[i])) {
      std::swap(addrs[i], addrs[j]);
      ++j;
    }
  }
  return j;
}

// Moves addrs[from] to position `to` (< from), shifting the ones between back by one.
void moveTo(std::span<Multiaddr> addrs, size_t from, size_t to) {
  // For example, from 3 to 1 turns [A, B, C, D] into [A, D, B, C].
  std::rotate(addrs.begin() + to, addrs.begin() + from, addrs.begin() + from + 1);
}

void getAddrDelay(std::span<Multiaddr> addrs, GroupDelays d, Duration offset, std::vector<AddrDelay>& out) {
  // The code below reads addrs[0].
  if (addrs.empty()) return;
  // Each score once: computing one walks the address's components.
  std::vector<std::pair<uint64_t, Multiaddr>> scored;
  scored.reserve(addrs.size());
  // Moving from the address here is sound: std::move is only a cast, and the move itself happens
  // inside emplace_back, after score has returned.
  for (auto& a : addrs) scored.emplace_back(score(a), std::move(a));
  // Stable, because scores can tie: all WebRTC-direct addresses share one, and they keep their
  // incoming order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < scored.size(); ++i) addrs[i] = std::move(scored[i].second);
  const size_t n = addrs.size();

  // QUIC happy eyeballs: an IPv4 QUIC address right behind a leading IPv6 one.
  bool happyEyeballsQUIC = false;
  size_t tcpSearchStart = 0;
  if (isQUICAddr(addrs[0]) && isIPv6(addrs[0])) {
    for (size_t j = 1; j < n; ++j) {
      if (isQUICAddr(addrs[j]) && isIPv4(addrs[j])) {
        if (j > 1) moveTo(addrs, j, 1);
        happyEyeballsQUIC = true;
        // QUIC scores lie below TCP scores, so the search for TCP can start behind the address
        // just moved.
        tcpSearchStart = j + 1;
        break;
      }
    }
  }

  // The value n means that no TCP address was found.
  size_t tcpStart = n;
  for (size_t j = tcpSearchStart; j < n; ++j) {
    if (isTCPAddr(addrs[j])) {
      tcpStart = j;
      break;
    }
  }

  // TCP happy eyeballs: the same behind the first TCP address when it is IPv6.
  bool happyEyeballsTCP = false;
  if (tcpStart < n && isIPv6(addrs[tcpStart])) {
    for (size_t j = tcpStart + 1; j < n; ++j) {
      if (isTCPAddr(addrs[j]) && isIPv4(addrs[j])) {
        if (j > tcpStart + 1) moveTo(addrs, j, tcpStart + 1);
        happyEyeballsTCP = true;
        break;
      }
    }
  }

  Duration firstTCPDelay{0};
  Duration lastQUICOrTCPDelay{0};
  // With public delays, IPv6 QUIC, IPv4 QUIC, another QUIC, IPv6 TCP, IPv4 TCP, another TCP get 0,
  // 250, 500, 750, 1000 and 1250 ms; an address of another kind after them gets 2250 ms.
  for (size_t i = 0; i < n; ++i) {
    Duration delay{0};
    if (isQUICAddr(addrs[i])) {
      if (i == 1) {
        delay = d.quic;
      } else if (i > 1) {
        // Without an IPv6/IPv4 pair in front, all QUIC addresses after the first share a single
        // step.
        delay = happyEyeballsQUIC ? 2 * d.quic : d.quic;
      }
      lastQUICOrTCPDelay = delay;
      // Overwritten by each QUIC address, so TCP waits one step behind the last of them; without
      // QUIC it stays zero and the first TCP address starts at once.
      firstTCPDelay = delay + d.tcp;
    } else if (isTCPAddr(addrs[i])) {
      Duration base{0};
      if (i == tcpStart + 1) {
        base = d.tcp;
      } else if (i > tcpStart + 1) {
        base = happyEyeballsTCP ? 2 * d.tcp : d.tcp;
      }
      delay = base + firstTCPDelay;
      lastQUICOrTCPDelay = delay;
    } else {
      // This wait applies even when the group has no QUIC or TCP address: a lone public
      // WebRTC-direct address waits 1 s.
      delay = lastQUICOrTCPDelay + d.other;
    }
    out.push_back(AddrDelay{addrs[i], offset + delay});
  }
}

}  // namespace

bool isQUICAddr(const Multiaddr& a) {
  return a.HasProtocol(multiaddr::P_QUIC) || a.HasProtocol(multiaddr::P_QUIC_V1);
}

// Lower is dialled earlier. The weights are separate bits above the port, so a port only breaks
// ties within a kind. The IPv4 weight exceeds the draft-29 one, so IPv6 draft-29 precedes IPv4
// QUIC v1, while any WebTransport address follows both.
uint64_t score(const Multiaddr& a) {
  const uint64_t ip4 = isIPv4(a) ? kIPv4Weight : 0;
  // Tested before QUIC, because a WebTransport address also carries a QUIC component and would
  // otherwise score as plain QUIC.
  if (a.HasProtocol(multiaddr::P_WEBTRANSPORT)) return ip4 + kWebTransportWeight + portOf(a, multiaddr::P_UDP);
  if (a.HasProtocol(multiaddr::P_QUIC)) return ip4 + kQUICDraft29Weight + portOf(a, multiaddr::P_UDP);
  if (a.HasProtocol(multiaddr::P_QUIC_V1)) return ip4 + portOf(a, multiaddr::P_UDP);
  if (a.HasProtocol(multiaddr::P_TCP)) return ip4 + kTCPWeight + portOf(a, multiaddr::P_TCP);
  if (a.HasProtocol(multiaddr::P_WEBRTC_DIRECT)) return kWebRTCDirectScore;
  return kUnknownScore;
}

std::vector<AddrDelay> DefaultDialRanker(std::span<const Multiaddr> input) {
  std::vector<Multiaddr> addrs(input.begin(), input.end());
  std::span<Multiaddr> all(addrs);

  // Relayed addresses must be taken out first: they can contain the relay's IP address and would
  // also match the tests below.
  const size_t nRelay = filterAddrs(all, isRelayAddr);
  std::span<Multiaddr> relay = all.first(nRelay);
  std::span<Multiaddr> rest = all.subspan(nRelay);
  const size_t nPrivate = filterAddrs(rest, multiaddr::IsPrivateAddr);
  std::span<Multiaddr> priv = rest.first(nPrivate);
  rest = rest.subspan(nPrivate);
  const size_t nIP = filterAddrs(rest, isIPAddr);
  std::span<Multiaddr> ip = rest.first(nIP);
  std::span<Multiaddr> remaining = rest.subspan(nIP);

  // Private addresses alone do not hold relays back.
  const Duration relayOffset = ip.empty() ? Duration{0} : kRelayOffset;

  std::vector<AddrDelay> out;
  out.reserve(addrs.size());
  getAddrDelay(priv, kPrivateDelays, Duration{0}, out);
  getAddrDelay(ip, kPublicDelays, Duration{0}, out);
  getAddrDelay(relay, kRelayDelays, relayOffset, out);
  // The last entry belongs to the last non-empty group, relays if there are any. With one public
  // and one relayed address, the relay gets 500 ms and the remaining addresses 1.5 s.
  const Duration lastDelay = out.empty() ? Duration{0} : out.back().Delay;
  for (const Multiaddr& a : remaining) out.push_back(AddrDelay{a, lastDelay + kRemainingStep});
  return out;
}

std::vector<AddrDelay> NoDelayDialRanker(std::span<const Multiaddr> input) {
  std::vector<Multiaddr> addrs(input.begin(), input.end());
  std::vector<AddrDelay> out;
  out.reserve(addrs.size());
  // Empty braces make every step zero, so only the order is left; relayed and private addresses
  // are ranked by score among the others.
  getAddrDelay(addrs, GroupDelays{}, Duration{0}, out);
  return out;
}

}  // namespace p2p::swarm
