#include "internal/dataPlane/forwarding/exit_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace vantle::dataplane::forwarding {
namespace {

// The overlay's shared address space (RFC 6598): never a destination outside.
const platform::IPNet kOverlayPrefix{platform::IPAddr::V4(100, 64, 0, 0), 10};

// Never reachable through the exit, whatever the settings say: loopback (the management
// API trusts its callers), link-local (cloud metadata services), multicast, and the
// reserved blocks with "this network" 0/8 and the limited broadcast.
bool AlwaysRefused(const platform::IPAddr& a) {
  return a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsReserved() ||
         kOverlayPrefix.Contains(a);
}

}  // namespace

bool ExitRefuses(uint32_t dst, const ExitPolicy& policy) {
  const platform::IPAddr addr = platform::IPAddr::V4FromUint(dst);
  if (AlwaysRefused(addr)) return true;
  if (policy.tunnel_network && policy.tunnel_network->Contains(addr)) return true;
  if (std::find(policy.host_addresses.begin(), policy.host_addresses.end(), dst) !=
      policy.host_addresses.end()) {
    return true;
  }
  // The exit host's LAN (RFC 1918): only the ranges the owner lists.
  if (!addr.IsPrivate()) return false;
  return std::none_of(policy.allow_subnets.begin(), policy.allow_subnets.end(),
                      [&](const platform::IPNet& n) { return n.Contains(addr); });
}

std::vector<uint32_t> ReadHostAddresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vantle::dataplane::forwarding
