/*
 * Turns the kernel's route answer for an IP into an interface name, and a failed lookup, a missing
 * output device or a missing name into an error, on which the guard blocks.
 */
#include <cerrno>

#include "internal/p2pguard/p2pguard.h"
#include "platform/net_config.h"

namespace vantle::p2pguard {

util::Result<std::string> NetlinkRouteOwner(const platform::IPAddr& ip) {
  if (!ip.valid()) return util::Error::New("p2pguard: no IP to look up");
  auto dev = platform::LookupRouteDevice(ip, kRouteLookupLimit);
  if (!dev.ok()) {
    // Only the message differs: a late answer and a failed one both block the address.
    if (platform::ErrnoOf(dev.error()) == ETIMEDOUT)
      return util::Errorf("p2pguard: no route reply for {} within {}ms", ip.String(), kRouteLookupLimit.count());
    return util::Errorf("p2pguard: route lookup for {} failed: {}", ip.String(), dev.error());
  }
  // Linux numbers interfaces from 1, so 0 means the route names no device.
  if (dev->route.oif <= 0) return util::Errorf("p2pguard: route to {} has no output interface", ip.String());
  // ENODEV stands in when the name lookup left no errno.
  if (dev->name.empty())
    return util::Errorf("p2pguard: interface {} for {} not found: {}", dev->route.oif, ip.String(),
                        platform::MakeSysError(dev->name_errno ? dev->name_errno : ENODEV));
  return std::move(dev->name);
}

}  // namespace vantle::p2pguard
