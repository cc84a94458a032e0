// The route operations the route upkeep makes on the host: routes through the tunnel
// device, the IPv6 leak-protection routes, the endpoint host routes and the tunnel
// DNS. Behind one small interface, so that the upkeep's decisions can be checked
// against a recorder; TunRouteOps is the real one over a TUN device.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::dataplane::tun {

class TUN;

class RouteOps {
 public:
  virtual ~RouteOps() = default;
  // "add" or "remove" of routes through the tunnel device (TUN::SetRoute).
  virtual util::Status SetRoute(std::string_view action, const std::vector<std::string>& subnets) = 0;
  // "enable" or "disable" of the unreachable ::/1 and 8000::/1.
  virtual util::Status SetIPv6LeakProtection(std::string_view action) = 0;
  // A host route (address/32) via the WAN's default gateway, remembered.
  virtual util::Status AddEndPointRoute(std::string_view endpoint) = 0;
  virtual util::Status RemoveAllEndPointRoute() = 0;
  // The tunnel DNS: an address makes it the WAN's name server, "" restores the system's.
  virtual util::Status ModifyReslovConf(std::string_view dns) = 0;
};

// The operations on `tun` (which they keep alive); DNS through ModifyReslovConf.
std::unique_ptr<RouteOps> TunRouteOps(std::shared_ptr<TUN> tun);

}  // namespace vantle::dataplane::tun
