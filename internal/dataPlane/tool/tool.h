// Small packet and address tools of the data plane: the five-tuple of an IPv4 packet,
// subnet membership, name and multiaddress resolution for endpoint routes, the
// tunnel DNS switch and the IPv4 network of an interface. No state of their own;
// callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace p2p::multiaddr {
class Multiaddr;
}

namespace vantle::dataplane::tun {
class TUN;
}

namespace vantle::dataplane::tool {

struct FiveTuple {
  std::string srcIP;
  std::string dstIP;
  std::string srcPort;   // decimal, "" unless TCP or UDP
  std::string dstPort;
  std::string protocol;  // "TCP", "UDP" or ""
  friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
};

// The addresses, ports and protocol of an IPv4 packet. Never reads past the packet:
// shorter than 20 bytes gives an empty tuple; a TCP or UDP packet too short for its
// ports keeps the protocol name with empty ports.
FiveTuple GetFiveTuple(std::span<const uint8_t> packet);

// Whether `address` lies in `cidr`. Errors: the CIDR parse error, "invalid ip address".
util::Result<bool> InSubnet(std::string_view address, std::string_view cidr);

// The first IPv4 address of `name` from the system resolver. Errors: the look-up
// failure, "no IP addresses found for domain", "no valid IPv4 address found for
// domain".
util::Result<std::string> ResolveDomainToIP(std::string_view name);

// The address of the first ip4, ip6, dns, dns4 or dns6 component: IP values as
// written, names resolved to IPv4 ("failed to resolve domain %s: %w"). None:
// "no IP or DNS component found in multiaddr".
util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr);

// With `tun`: applies `dns` to the tunnel (TUN::SetDNS) when it differs from the
// value it holds; a failure is logged, never returned. Without: a non-empty `dns`
// (addresses, see ParseDNSServers) becomes the resolver file, whose system version
// is kept in the backup; an empty one restores the backup.
util::Status ModifyReslovConf(std::string_view dns, tun::TUN* tun);

// The IPv4 network of the interface's first IPv4 address ("192.168.1.0/24").
// Errors: "failed to get interface by name: %v", "failed to get addresses for
// interface %s: %v", "no subnet found for interface %s".
util::Result<std::string> GetSubnetForInterface(std::string_view name);

}  // namespace vantle::dataplane::tool
