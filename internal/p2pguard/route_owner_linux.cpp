#include <cerrno>

#include "internal/p2pguard/p2pguard.h"
#include "platform/net_config.h"

namespace vantle::p2pguard {

util::Result<std::string> NetlinkRouteOwner(const platform::IPAddr& ip) {
  if (!ip.valid()) return util::Error::New("p2pguard: no IP to look up");
  auto route = platform::LookupRoute(ip, kRouteLookupLimit);
  if (!route.ok()) {
    if (platform::ErrnoOf(route.error()) == ETIMEDOUT)
      return util::Errorf("p2pguard: no route reply for {} within {}ms", ip.String(), kRouteLookupLimit.count());
    return util::Errorf("p2pguard: route lookup for {} failed: {}", ip.String(), route.error());
  }
  if (route->oif <= 0) return util::Errorf("p2pguard: route to {} has no output interface", ip.String());
  auto name = platform::LinkName(route->oif);
  if (!name.ok())
    return util::Errorf("p2pguard: interface {} for {} not found: {}", route->oif, ip.String(), name.error());
  return name;
}

}  // namespace vantle::p2pguard
