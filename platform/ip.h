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
