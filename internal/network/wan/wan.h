// The host's WAN: which interface carries the IPv4 default route, the default
// gateway, an interface's IPv4 address and the address the planes' listeners bind.
//
// The WAN interface is the one of the default route the kernel prefers: the usable
// default route (up, not a reject route) of lowest metric in the main table, the
// first listed among equals. Its answer is cached for 10 s on the monotonic clock
// and dropped after every wake (WANAfterWake). Everything here reads the network
// namespace of the calling thread. Thread safe: the cache has its own mutex, never
// held while the table is read, so two lookups may read it at once (the later store
// wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "platform/route_table.h"

namespace vantle::network {

// The WAN interface name. Errors: "failed to get route list: %v",
// "no default route found".
util::Result<std::string> GetHighestPriorityWAN();
void InvalidateCachedWAN();
// The wake hook of this package: drops the cache and logs that it did. Register it
// before the planes' hooks so it runs first after a wake.
void WANAfterWake();

// The gateway of the preferred default route that has one (a default route on a
// link without gateway is passed over). Not cached. Errors:
// "failed to get route list: %v", "no default gateway found".
util::Result<std::string> GetDefaultGateway();

// The IPv4 address of interface `name`: the first that is not unspecified, loopback,
// multicast or link-local; else the first link-local one. Errors: the look-up error
// ("no such network interface"), the address-list error, or
// "interface %s don't have an ipv4 address".
util::Result<std::string> GetInterfaceIpv4Addr(std::string_view name);

// The IPv4 address a listener on `iface` binds: the interface's routable address when
// a UDP socket can be bound on it, else "0.0.0.0". Never fails.
std::string ListenIPv4Addr(std::string_view iface);

// "10.0.0.1" for 0x0a000001.
std::string InttoIP4(uint32_t n);

// The choice rules, on a table already read.
std::optional<std::string> WANFromRoutes(const std::vector<platform::IPv4RouteLine>& routes);
std::optional<std::string> GatewayFromRoutes(const std::vector<platform::IPv4RouteLine>& routes);

// The cache behind GetHighestPriorityWAN, with the table source and the clock
// injectable for tests.
class WANCache {
 public:
  using Lister = std::function<util::Result<std::vector<platform::IPv4RouteLine>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTTL{10};

  WANCache(Lister lister, Clock clock);
  util::Result<std::string> Get();
  void Invalidate();

 private:
  Lister lister_;
  Clock clock_;
  std::mutex mu_;
  std::string name_;
  std::chrono::steady_clock::time_point found_{};
};

}  // namespace vantle::network
