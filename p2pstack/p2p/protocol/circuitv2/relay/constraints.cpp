/*
 * Decides whether one more reservation fits under the relay's caps. An admitted reservation is
 * stored as copies of one entry in the overall list, the list of its IP address and, if the AS
 * number is known, the list of that AS. Reserve first drops expired entries, then checks the caps
 * against the other peers' entries, and only then replaces the peer's own, so the three
 * collections always change together.
 */
#include "p2pstack/p2p/protocol/circuitv2/relay/constraints.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

namespace p2p::circuitv2::relay {

namespace vu = vantle::util;

const vu::Error& ErrTooManyReservations = vu::Error::Sentinel("too many reservations");
const vu::Error& ErrNoIP = vu::Error::Sentinel("no IP address associated with peer");
const vu::Error& ErrTooManyPeersInIP = vu::Error::Sentinel("too many peers for IP address");
const vu::Error& ErrTooManyPeersInASN = vu::Error::Sentinel("too many peers for ASN");

namespace {

// Bytes of the prefix that an entry leaves out are zero; only the first `bits` bits are compared.
struct asnPrefix {
  uint8_t prefix[16];
  int bits;
  uint32_t asn;
};

// A few large allocations; anything else reads as unknown (0), which only means the
// address is counted per IP and not per AS.
constexpr asnPrefix kASNPrefixes[] = {
    {{0x20, 0x01, 0x48, 0x60}, 32, 15169},  // 2001:4860::/32
    {{0x2a, 0x00, 0x14, 0x50}, 32, 15169},  // 2a00:1450::/32
    {{0x26, 0x06, 0x47, 0x00}, 32, 13335},  // 2606:4700::/32
    {{0x2a, 0x03, 0x28, 0x80}, 32, 32934},  // 2a03:2880::/32
    {{0x26, 0x00, 0x1f, 0x00}, 24, 16509},  // 2600:1f00::/24
    {{0x2a, 0x01, 0x04, 0xf8}, 32, 24940},  // 2a01:4f8::/32
    {{0x20, 0x01, 0x0d, 0xb8}, 32, 64496},  // documentation range, for the tests
};

// Whole bytes are compared first, then the leftover bits under a mask: a 20-bit prefix compares
// two bytes and then the top four bits of the third (mask 0xf0). Returning early when nothing is
// left over also keeps a 128-bit prefix from reading past the array.
bool prefixMatches(const uint8_t (&a)[16], const asnPrefix& p) {
  const int whole = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(a, p.prefix, whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (p.prefix[whole] & mask);
}

bool isV4Mapped(const uint8_t (&a)[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kMapped, 12) == 0;
}

// The remote IP of `m`: its first component that is not an IPv6 zone. The text is the
// dotted form for IPv4 (IPv4-mapped IPv6 included), RFC 5952 form for IPv6.
struct remoteIP {
  std::string text;
  bool v6 = false;
  uint8_t bytes[16] = {};
};

vu::Result<remoteIP> ipOf(const multiaddr::Multiaddr& m) {
  for (const auto& c : m.Components()) {
    if (c.Code() == multiaddr::P_IP6ZONE) continue;
    remoteIP out;
    char buf[INET6_ADDRSTRLEN] = {};
    const auto raw = c.RawValue();
    if (c.Code() == multiaddr::P_IP4 && raw.size() == 4) {
      inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
    } else if (c.Code() == multiaddr::P_IP6 && raw.size() == 16) {
      std::memcpy(out.bytes, raw.data(), 16);
      if (isV4Mapped(out.bytes)) {
        inet_ntop(AF_INET, raw.data() + 12, buf, sizeof buf);
      } else {
        inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
        out.v6 = true;
      }
    } else {
      // Only the first component after any zone counts; an address that starts with a DNS name is
      // refused even if an IP follows later.
      break;
    }
    out.text = buf;
    return out;
  }
  return ErrNoIP;
}

template <class List>
void dropIf(List& l, auto pred) {
  l.erase(std::remove_if(l.begin(), l.end(), pred), l.end());
}

// Keys whose list becomes empty are erased too, so the map does not grow with every address ever
// seen. erase returns the next iterator, which keeps the walk valid.
template <class Map>
void dropIfAll(Map& m, auto pred) {
  for (auto it = m.begin(); it != m.end();) {
    dropIf(it->second, pred);
    it = it->second.empty() ? m.erase(it) : std::next(it);
  }
}

template <class List>
size_t countOthers(const List& l, const peer::ID& p) {
  return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](const auto& e) { return e.Peer != p; }));
}

}  // namespace

// The first matching prefix wins, so an overlapping, longer prefix would have to stand before the
// shorter one.
uint32_t ASNForIPv6(const uint8_t (&addr)[16]) {
  for (const auto& p : kASNPrefixes) {
    if (prefixMatches(addr, p)) return p.asn;
  }
  return 0;
}

void constraints::cleanup(vu::WallTime now) {
  // The comparison is strict: an entry whose expiry equals now still counts.
  auto expired = [now](const peerWithExpiry& e) { return e.Expiry < now; };
  dropIf(total_, expired);
  dropIfAll(ips_, expired);
  dropIfAll(asns_, expired);
}

// Must not lock mu_: Reserve calls it with that mutex held, and std::mutex is not recursive.
void constraints::CleanupPeer(const peer::ID& p) {
  auto of = [&p](const peerWithExpiry& e) { return e.Peer == p; };
  dropIf(total_, of);
  dropIfAll(ips_, of);
  dropIfAll(asns_, of);
}

vu::Status constraints::Reserve(const peer::ID& p, const multiaddr::Multiaddr& addr, vu::WallTime expiry,
                                vu::WallTime now) {
  std::lock_guard lk(mu_);
  cleanup(now);
  // The caps count everyone but p, whose entries this reservation replaces; they are
  // only dropped once it is admitted.
  if (countOthers(total_, p) >= static_cast<size_t>(rc_.MaxReservations)) return ErrTooManyReservations;
  VTRY_ASSIGN(auto ip, ipOf(addr));
  // find is used because operator[] would leave an empty list behind on a refusal. With a cap of
  // 2, one other peer at this address lets p in, and two others refuse it.
  if (auto it = ips_.find(ip.text);
      it != ips_.end() && countOthers(it->second, p) >= static_cast<size_t>(rc_.MaxReservationsPerIP)) {
    return ErrTooManyPeersInIP;
  }
  const uint32_t asn = ip.v6 ? ASNForIPv6(ip.bytes) : 0;
  if (asn != 0) {
    if (auto it = asns_.find(asn);
        it != asns_.end() && countOthers(it->second, p) >= static_cast<size_t>(rc_.MaxReservationsPerASN)) {
      return ErrTooManyPeersInASN;
    }
  }
  // The sweep goes by peer through all lists, since p's earlier entry may stand under a different
  // IP or AS than the new one.
  CleanupPeer(p);
  const peerWithExpiry e{expiry, p};
  total_.push_back(e);
  ips_[ip.text].push_back(e);
  // Unknown AS numbers are not stored; otherwise unrelated addresses would share one cap under 0.
  if (asn != 0) asns_[asn].push_back(e);
  return {};
}

}  // namespace p2p::circuitv2::relay
