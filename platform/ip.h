// IP addresses and networks as the routing and address code needs them: parsing of
// address and CIDR text (dotted decimal without leading zeros, IPv6 as RFC 4291
// text), the network of an address, containment and the usual class tests. Values;
// thread safety is that of a value type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::platform {

class IPAddr {
 public:
  enum class Family : uint8_t { None, V4, V6 };

  IPAddr() = default;  // no address
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From a number whose most significant byte is the first of the address.
  static IPAddr V4FromUint(uint32_t v);
  static IPAddr FromBytes(const uint8_t* p, size_t len);  // 4 or 16 bytes

  bool valid() const { return family_ != Family::None; }
  bool is4() const { return family_ == Family::V4; }
  bool is6() const { return family_ == Family::V6; }
  Family family() const { return family_; }
  int af() const;                  // AF_INET, AF_INET6 or AF_UNSPEC
  size_t size() const { return is4() ? 4 : is6() ? 16 : 0; }
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t v4() const;             // for IPv4 only

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  // Any unicast address that is not unspecified, loopback or link-local (private ranges
  // count); the IPv4 limited broadcast 255.255.255.255 is not one.
  bool IsGlobalUnicast() const;

  // Address classes of the IANA special-purpose registries (RFC 6890). An IPv4-mapped
  // IPv6 address is its IPv4 address (FromBytes and ParseIP unmap it).
  //
  // Private networks: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (RFC 1918), the
  // shared address space 100.64.0.0/10 (RFC 6598: carrier-grade NAT and the daemon's
  // tunnel range, never routed globally) and unique local fc00::/7 (RFC 4193).
  // Loopback and link-local are classes of their own.
  bool IsPrivate() const;
  // 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24 (RFC 5737), 2001:db8::/32 (RFC 3849).
  bool IsDocumentation() const;
  // 198.18.0.0/15 and 2001:2::/48 (RFC 6890).
  bool IsBenchmarking() const;
  // Special-purpose blocks that are not globally reachable and belong to no class
  // above: 0.0.0.0/8, 192.0.0.0/24 (IETF protocol assignments),
  // 192.88.99.0/24 (the 6to4 relay anycast, retired by RFC 7526), 240.0.0.0/4 with the limited
  // broadcast 255.255.255.255; ::/128, 100::/64 (discard only) and 2001:10::/28
  // (ORCHID).
  bool IsReserved() const;
  // Globally routable unicast: IPv4 outside every class above (and outside loopback,
  // link-local and multicast); IPv6 inside the global unicast 2000::/3 outside
  // documentation, benchmarking and reserved blocks, or inside the NAT64 prefixes
  // 64:ff9b::/96 (RFC 6052) and 64:ff9b:1::/48 (RFC 8215).
  bool IsPublic() const;

  // The address with every bit past `bits` cleared.
  IPAddr Masked(int bits) const;

  std::string String() const;  // "" for no address

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_;
  }

 private:
  Family family_ = Family::None;
  std::array<uint8_t, 16> bytes_{};
};

// An address text; an IPv4-mapped IPv6 text gives the IPv4 address. nullopt when the
// text is not an address.
std::optional<IPAddr> ParseIP(std::string_view text);

struct IPNet {
  IPAddr ip;  // the network address (masked)
  int bits = 0;
  bool Contains(const IPAddr& a) const;
  std::string String() const;  // "10.8.0.0/16"
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

struct CIDR {
  IPAddr ip;   // the address as written
  IPNet net;   // its network
};

// "address/prefix". Fails with "invalid CIDR address: <text>".
util::Result<CIDR> ParseCIDR(std::string_view text);

}  // namespace vantle::platform
