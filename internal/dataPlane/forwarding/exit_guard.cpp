#include "internal/dataPlane/forwarding/exit_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace vantle::dataplane::forwarding {
namespace {

struct Block {
  uint32_t net;
  int bits;
};

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// Never reachable through the exit, whatever the settings say.
constexpr Block kAlwaysRefused[] = {
    {V4(0, 0, 0, 0), 8},        // "this network"
    {V4(127, 0, 0, 0), 8},      // loopback: the management API trusts its callers
    {V4(169, 254, 0, 0), 16},   // link-local, cloud metadata services
    {V4(224, 0, 0, 0), 4},      // multicast
    {V4(255, 255, 255, 255), 32},
    {V4(100, 64, 0, 0), 10},    // the overlay's shared address space
};

// The exit host's LAN: refused unless the owner lists the range.
constexpr Block kPrivate[] = {
    {V4(10, 0, 0, 0), 8},
    {V4(172, 16, 0, 0), 12},
    {V4(192, 168, 0, 0), 16},
};

bool In(uint32_t a, const Block& b) {
  const uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
  return (a & mask) == b.net;
}

}  // namespace

bool ExitRefuses(uint32_t dst, const ExitPolicy& policy) {
  for (const Block& b : kAlwaysRefused) {
    if (In(dst, b)) return true;
  }
  const platform::IPAddr addr = platform::IPAddr::V4FromUint(dst);
  if (policy.tunnel_network && policy.tunnel_network->Contains(addr)) return true;
  if (std::find(policy.host_addresses.begin(), policy.host_addresses.end(), dst) !=
      policy.host_addresses.end()) {
    return true;
  }
  for (const Block& b : kPrivate) {
    if (!In(dst, b)) continue;
    return std::none_of(policy.allow_subnets.begin(), policy.allow_subnets.end(),
                        [&](const platform::IPNet& n) { return n.Contains(addr); });
  }
  return false;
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
