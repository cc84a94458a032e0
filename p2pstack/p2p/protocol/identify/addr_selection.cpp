/*
 * Classifies a multiaddr by one deciding component: IP bytes are matched against constant prefix
 * tables, DNS names against suffixes. filterAddrs chooses its rule from the class of the remote
 * address, while trimHostAddrList folds class and transport into one integer score, sorts by it
 * and keeps what fits. The classes overlap, since a loopback IP is private too, so code that
 * treats the two differently must ask for loopback first. Private and public are not opposites
 * either: an address can be in neither. HasConsistentTransport stands apart and compares protocol
 * sequences alone.
 */
#include "p2pstack/p2p/protocol/identify/addr_selection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace p2p::identify {

using multiaddr::Component;
using multiaddr::Multiaddr;

namespace {

// A network as a prefix of raw address bytes and its length in bits.
template <size_t N>
struct Net {
  // Bytes left out of an initializer are zero, so {10} means 10.0.0.0.
  std::array<uint8_t, N> prefix;
  unsigned bits;
};
using Net4 = Net<4>;
using Net6 = Net<16>;

template <size_t N>
bool InNet(std::span<const uint8_t> ip, const Net<N>& n) {
  if (ip.size() != N) return false;
  const unsigned whole = n.bits / 8, rest = n.bits % 8;
  if (!std::equal(ip.begin(), ip.begin() + whole, n.prefix.begin())) return false;
  // Needed for full-length prefixes too: with /32 or /128, ip[whole] would lie past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[whole] & mask) == (n.prefix[whole] & mask);
}

template <size_t N, size_t M>
bool InAny(std::span<const uint8_t> ip, const std::array<Net<N>, M>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const Net<N>& n) { return InNet(ip, n); });
}

const std::array<Net4, 6> kPrivate4 = {{
    {{127}, 8}, {{10}, 8}, {{100, 64}, 10}, {{172, 16}, 12}, {{192, 168}, 16}, {{169, 254}, 16}}};
// ::1 must stay first, because IsLoopbackAddr uses entry 0 as its ip6 loopback network.
const std::array<Net6, 3> kPrivate6 = {{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}, {{0xfc}, 7}, {{0xfe, 0x80}, 10}}};
const std::array<Net4, 10> kUnroutable4 = {{{{0}, 8},
                                            {{192, 0, 0}, 26},
                                            {{192, 0, 2}, 24},
                                            {{192, 88, 99}, 24},
                                            {{198, 18}, 15},
                                            {{198, 51, 100}, 24},
                                            {{203, 0, 113}, 24},
                                            {{224}, 4},
                                            {{240}, 4},
                                            {{255, 255, 255, 255}, 32}}};
// The top three bits 001 cover first bytes 0x20 to 0x3f: 3fff::1 is inside, 4000::1 outside.
const Net6 kGlobalUnicast6 = {{0x20}, 3};
const std::array<Net6, 2> kUnroutable6 = {{{{0xff}, 8}, {{0x20, 0x01, 0x0d, 0xb8}, 32}}};
const std::array<Net6, 2> kNat64 = {{{{0, 0x64, 0xff, 0x9b, 0, 1}, 48}, {{0, 0x64, 0xff, 0x9b}, 96}}};

// The leading dot makes a match end on a label boundary: x.test is under .test, mytest is not.
constexpr std::string_view kNonPublicSuffixes[] = {".in-addr.arpa", ".ip6.arpa", ".invalid",
                                                   ".home.arpa",    ".local",    ".test"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters, since std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Ends with `suffix`, or equals it without its leading dot.
bool Under(std::string_view name, std::string_view suffix) {
  if (name == suffix.substr(1)) return true;
  // The size check comes first, because the subtraction would wrap for a name shorter than the
  // suffix.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsLocalhost(std::string_view name) { return Under(name, ".localhost"); }

bool IsDNS(uint64_t code) {
  return code == multiaddr::P_DNS || code == multiaddr::P_DNS4 || code == multiaddr::P_DNS6 ||
         code == multiaddr::P_DNSADDR;
}

// The component that decides the class: the first one after any ip6zone components.
std::optional<Component> Deciding(const Multiaddr& m) {
  // Stays empty for an address with no components or only ip6zone ones; the class tests then
  // answer false.
  std::optional<Component> out;
  m.ForEach([&](const Component& c) {
    // Returning true goes on to the next component, false ends the walk.
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    out = c;
    return false;
  });
  return out;
}

// The span owns nothing, so the component must stay alive while it is used.
std::span<const uint8_t> Raw(const Component& c) { return {c.RawValue().data(), c.RawValue().size()}; }

}  // namespace

bool IsLoopbackAddr(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return false;
  if (c->Code() == multiaddr::P_IP4) return InNet(Raw(*c), Net4{{127}, 8});
  if (c->Code() == multiaddr::P_IP6) return InNet(Raw(*c), kPrivate6[0]);
  return false;
}

bool IsPrivateAddr(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return false;
  if (c->Code() == multiaddr::P_IP4) return InAny(Raw(*c), kPrivate4);
  if (c->Code() == multiaddr::P_IP6) return InAny(Raw(*c), kPrivate6);
  // DNS names ignore case but the suffix comparison does not, hence the lowering.
  if (IsDNS(c->Code())) return IsLocalhost(Lower(c->Value()));
  return false;
}

bool IsPublicAddr(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return false;
  if (c->Code() == multiaddr::P_IP4) {
    const auto ip = Raw(*c);
    return !InAny(ip, kPrivate4) && !InAny(ip, kUnroutable4);
  }
  if (c->Code() == multiaddr::P_IP6) {
    const auto ip = Raw(*c);
    // Must come before the next test: both NAT64 prefixes begin with a zero byte and so lie
    // outside 2000::/3.
    if (InAny(ip, kNat64)) return true;
    return InNet(ip, kGlobalUnicast6) && !InAny(ip, kUnroutable6);
  }
  if (IsDNS(c->Code())) {
    const std::string name = Lower(c->Value());
    if (IsLocalhost(name)) return false;
    return std::none_of(std::begin(kNonPublicSuffixes), std::end(kNonPublicSuffixes),
                        [&](std::string_view s) { return Under(name, s); });
  }
  return false;
}

std::vector<Multiaddr> filterAddrs(std::span<const Multiaddr> addrs, const Multiaddr& remote) {
  std::vector<Multiaddr> out;
  // Must precede the private test, which a loopback IP also passes and which would drop the
  // loopback addresses.
  if (IsLoopbackAddr(remote)) return {addrs.begin(), addrs.end()};
  if (IsPrivateAddr(remote)) {
    for (const auto& a : addrs) {
      if (!IsLoopbackAddr(a)) out.push_back(a);
    }
    return out;
  }
  if (IsPublicAddr(remote)) {
    for (const auto& a : addrs) {
      if (IsPublicAddr(a)) out.push_back(a);
    }
    return out;
  }
  return {addrs.begin(), addrs.end()};
}

namespace {

// The transport weight: the last weighted component before the first p2p component.
int TransportWeight(const Multiaddr& m) {
  int w = 0;
  m.ForEach([&w](const Component& c) {
    switch (c.Code()) {
      // Stops at the relay's ID, so a relayed address is weighed by the transport that reaches the
      // relay.
      case multiaddr::P_P2P: return false;
      case multiaddr::P_QUIC_V1: w = 5; break;
      case multiaddr::P_TCP: w = 4; break;
      case multiaddr::P_WSS: w = 3; break;
      case multiaddr::P_WEBTRANSPORT: w = 2; break;
      case multiaddr::P_WEBRTC_DIRECT: w = 1; break;
      default: break;
    }
    return true;
  });
  return w;
}

// The transport adds at most 1 << 5 = 32, so it never outweighs the class: a public address
// without a weighted transport scores 4097, a private quic-v1 one 2080. Addresses in no class rank
// with the private ones.
int Score(const Multiaddr& m) {
  const int base = IsPublicAddr(m) ? (1 << 12) : !IsLoopbackAddr(m) ? (1 << 11) : 0;
  return base + (1 << TransportWeight(m));
}

}  // namespace

std::vector<Multiaddr> trimHostAddrList(std::vector<Multiaddr> addrs, size_t budget) {
  size_t total = 0;
  for (const auto& a : addrs) total += a.bytes().size();
  if (total <= budget) return addrs;

  std::vector<std::pair<int, Multiaddr>> scored;
  scored.reserve(addrs.size());
  // std::move is only a cast, so Score still reads the intact address before the new element takes
  // it over.
  for (auto& a : addrs) scored.emplace_back(Score(a), std::move(a));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });

  std::vector<Multiaddr> out;
  size_t used = 0;
  for (auto& [score, a] : scored) {
    // Stops instead of skipping, so the result is a prefix of the ranking even if a smaller
    // address further on would fit.
    if (used + a.bytes().size() > budget) break;
    used += a.bytes().size();
    out.push_back(std::move(a));
  }
  return out;
}

bool HasConsistentTransport(const Multiaddr& a, std::span<const Multiaddr> list) {
  const auto want = a.ProtocolList();
  return std::any_of(list.begin(), list.end(), [&](const Multiaddr& b) {
    const auto got = b.ProtocolList();
    // The four-iterator form also compares lengths, so a sequence that is merely a prefix of the
    // other does not match.
    return std::equal(want.begin(), want.end(), got.begin(), got.end(),
                      [](const multiaddr::Protocol* x, const multiaddr::Protocol* y) { return x->code == y->code; });
  });
}

}  // namespace p2p::identify
