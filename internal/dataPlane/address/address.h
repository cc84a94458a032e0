// Address helpers of the data plane: subnet membership, name and multiaddress
// resolution for endpoint routes, the IPv4 network of an interface, and whether a
// peer's connections are relayed. No state of their own; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::platform {
struct DNSQueryOptions;
}
namespace p2p::multiaddr {
class Multiaddr;
}
namespace p2p::network {
class Conn;
class Network;
}  // namespace p2p::network
namespace p2p::host {
class Host;
}
namespace p2p::peer {
class ID;
}

namespace vantle::dataplane::address {

// Whether `address` lies in `cidr`. Errors: the CIDR parse error, "invalid ip address".
util::Result<bool> InSubnet(std::string_view address, std::string_view cidr);

// The first IPv4 address of `name` from the platform resolver with the system's
// configuration (all addresses asked for). Errors: the look-up failure, "no valid
// IPv4 address found for domain".
util::Result<std::string> ResolveDomainToIP(std::string_view name);
// The same with the resolver's options (servers of one's own, a time limit).
util::Result<std::string> ResolveDomainToIP(std::string_view name, const platform::DNSQueryOptions& opts);

// The address of the first ip4, ip6, dns, dns4 or dns6 component: IP values as
// written, names resolved to IPv4 ("failed to resolve domain %s: %w"). None:
// "no IP or DNS component found in multiaddr".
util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr);
util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr,
                                                  const platform::DNSQueryOptions& opts);

// Whether the connection runs through a circuit relay: its remote multiaddress's
// text contains "/p2p-circuit".
bool IsRelayConn(const p2p::network::Conn& conn);

// Whether one of the open connections to `peer` is not relayed (IsRelayConn), looking
// at them in the network's order; false without any. Connections that report closed
// while still listed do not count.
bool IsDirectConn(const p2p::peer::ID& peer, p2p::network::Network& net);
// The same over the host's network.
bool IsDirectConn(const p2p::peer::ID& peer, p2p::host::Host& host);

// The IPv4 network of the interface's first IPv4 address ("192.168.1.0/24").
// Errors: "failed to get interface by name: %v", "failed to get addresses for
// interface %s: %v", "no subnet found for interface %s".
util::Result<std::string> GetSubnetForInterface(std::string_view name);

}  // namespace vantle::dataplane::address
