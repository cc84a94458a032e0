// Clean-up at daemon start of the tunnel state an earlier run left behind: the
// tunnel's DNS servers still applied to the WAN's network service, the split
// default routes through the TUN interface and the IPv6 leak-protection routes.
// Runs once, before the planes start; never fails, and logs what it finds and does
// (module=tun).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::dataplane::tun {

// Reads the stored tunnel DNS text (the `DNS` of the data plane's node
// configuration).
using TunnelDNSReader = std::function<util::Result<std::string>()>;

// Runs the DNS clean-up, then the route clean-up for interface `ifname`.
void CleanupStaleState(const TunnelDNSReader& readTunnelDNS,
                       std::string_view ifname = "dp-tun0");

// Clears the WAN service's DNS when it is exactly the stored tunnel DNS.
void cleanupStaleDNS(const TunnelDNSReader& readTunnelDNS);

// Deletes 0.0.0.0/1 and 128.0.0.0/1 through `ifname`, and the unreachable ::/1 and
// 8000::/1 routes; no other route.
void cleanupStaleRoutes(std::string_view ifname);

// The words of `text` (separated by blanks or commas, brackets stripped) that are IP
// addresses, in order and as written.
std::vector<std::string> parseDNSValues(std::string_view text);

}  // namespace vantle::dataplane::tun
