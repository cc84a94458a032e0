#include "internal/dataPlane/address/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "p2pstack/multiaddr/multiaddr.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::dataplane::address {

util::Result<bool> InSubnet(std::string_view address, std::string_view cidr) {
  VTRY_ASSIGN(auto net, platform::ParseCIDR(cidr));
  auto ip = platform::ParseIP(address);
  if (!ip) return util::Error::New("invalid ip address");
  return net.net.Contains(*ip);
}

util::Result<std::string> ResolveDomainToIP(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  std::string host(name);
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return util::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  if (!res) return util::Error::New("no IP addresses found for domain");
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    return platform::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4).String();
  }
  return util::Error::New("no valid IPv4 address found for domain");
}

util::Result<std::string> ResolveMultiaddrObjToIP(const p2p::multiaddr::Multiaddr& addr) {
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
        auto ip = ResolveDomainToIP(host);
        if (!ip.ok()) return util::Errorf("failed to resolve domain {}: {}", host, ip.error());
        return ip;
      }
      default:
        break;
    }
  }
  return util::Error::New("no IP or DNS component found in multiaddr");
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
