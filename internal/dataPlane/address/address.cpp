/*
 * Turns domain names, multiaddresses and interface names into the IP or subnet text the data plane
 * uses, and tells relayed connections from direct ones by their remote multiaddress. The overloads
 * without options pass default ones to the overloads that do the work, and multiaddress resolution
 * hands names to the domain resolver. The peer check applies the connection check to each listed
 * connection until one passes. Results are not kept between calls, so each call looks again.
 */
#include "internal/dataPlane/address/address.h"

#include <netinet/in.h>
#include <sys/socket.h>


#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/dns_resolver.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::dataplane::address {

util::Result<bool> InSubnet(std::string_view address, std::string_view cidr) {
  // The CIDR is parsed first, so when both arguments are bad the caller gets the CIDR error.
  VTRY_ASSIGN(auto net, platform::ParseCIDR(cidr));
  auto ip = platform::ParseIP(address);
  if (!ip) return util::Error::New("invalid ip address");
  return net.net.Contains(*ip);
}

util::Result<std::string> ResolveDomainToIP(std::string_view name) {
  // The system's configuration: the resolver file and the hosts file.
  return ResolveDomainToIP(name, platform::DNSQueryOptions{});
}

util::Result<std::string> ResolveDomainToIP(std::string_view name, const platform::DNSQueryOptions& opts) {
  VTRY_ASSIGN(auto addrs, platform::LookupIPAddrs(name, AF_UNSPEC, opts));
  for (const auto& a : addrs) {
    if (a.is4()) return a.String();
  }
  return util::Error::New("no valid IPv4 address found for domain");
}

util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr) {
  return ResolveMultiaddrObjToIP(addr, platform::DNSQueryOptions{});
}

util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr,
                                                  const platform::DNSQueryOptions& opts) {
  namespace ma = p2p::multiaddr;
  for (const auto& c : addr.Components()) {
    switch (c.Code()) {
      case ma::P_IP4:
      case ma::P_IP6:
        return c.Value();
      case ma::P_DNS:
      case ma::P_DNS4:
      case ma::P_DNS6: {
        std::string host = c.Value();
        auto ip = ResolveDomainToIP(host, opts);
        // A failed look-up ends the search; later components are not tried.
        if (!ip.ok()) return util::Errorf("failed to resolve domain {}: {}", host, ip.error());
        return ip;
      }
      default:
        break;
    }
  }
  return util::Error::New("no IP or DNS component found in multiaddr");
}

bool IsRelayConn(const p2p::network::Conn& conn) {
  return conn.RemoteMultiaddr().String().find("/p2p-circuit") != std::string::npos;
}

bool IsDirectConn(const p2p::peer::ID& peer, p2p::network::Network& net) {
  // The swarm lists connections whose transport already closed until they leave its
  // table; only open ones count.
  for (const auto& c : net.ConnsToPeer(peer)) {
    if (!c->IsClosed() && !IsRelayConn(*c)) return true;
  }
  return false;
}

bool IsDirectConn(const p2p::peer::ID& peer, p2p::host::Host& host) {
  auto net = host.Network();
  // A host without a network has no direct connection; the null test must come before the
  // dereference.
  return net && IsDirectConn(peer, *net);
}

util::Result<std::string> GetSubnetForInterface(std::string_view name) {
  auto idx = platform::LinkIndex(name);
  if (!idx.ok()) return util::Errorf("failed to get interface by name: {}", idx.error());
  auto addrs = platform::ListAddresses(*idx, AF_UNSPEC);
  if (!addrs.ok()) {
    return util::Errorf("failed to get addresses for interface {}: {}", name, addrs.error());
  }
  for (const auto& a : *addrs) {
    if (!a.local.is4()) continue;
    return platform::IPNet{a.local.Masked(a.prefix), a.prefix}.String();
  }
  return util::Errorf("no subnet found for interface {}", name);
}

}  // namespace vantle::dataplane::address
