/*
 * Answers which interface carries the default route, what its gateway is and which local IPv4
 * address to listen on. Defaults filters and orders the routing table, and WANFromRoutes and
 * GatewayFromRoutes both pick from its result. Interface look-ups go through one process-wide
 * WANCache, while GetDefaultGateway reads the table at each call. ListenIPv4Addr never fails:
 * whatever goes wrong with the address, it falls back to the wildcard.
 */
#include "internal/network/wan/wan.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/log_sink.h"
#include "platform/ip.h"
#include "platform/net_config.h"

namespace vantle::network {
namespace {

void LogNet(util::LogLevel level, std::string_view fn, std::string msg,
            std::vector<util::LogField> extra = {}) {
  std::vector<util::LogField> fields{{"module", "network"}, {"fn", std::string(fn)}};
  for (auto& f : extra) fields.push_back(std::move(f));
  util::Log(level, "network", msg, fields);
}

// The name "*" is not an interface that could be followed, so such a line is dropped even when its
// flags are good.
bool Usable(const platform::IPv4RouteLine& r) {
  return r.IsDefault() && r.Up() && !r.Reject() && r.iface != "*";
}

// Usable default routes, preferred first.
std::vector<const platform::IPv4RouteLine*> Defaults(
    const std::vector<platform::IPv4RouteLine>& routes) {
  // Holds pointers into `routes`, so the result must not outlive the caller's table.
  std::vector<const platform::IPv4RouteLine*> d;
  for (const auto& r : routes)
    if (Usable(r)) d.push_back(&r);
  // Stable, so routes of equal metric keep the table's order: of metrics 600, 100, 100 the first
  // 100 wins.
  std::stable_sort(d.begin(), d.end(), [](auto* a, auto* b) { return a->metric < b->metric; });
  return d;
}

util::Result<std::vector<platform::IPv4RouteLine>> ListTable() {
  auto t = platform::ReadIPv4RouteTable();
  if (!t.ok()) return util::Errorf("failed to get route list: {}", t.error());
  return t;
}

// Built on first use, which the language makes safe when several threads arrive together.
WANCache& ProcessCache() {
  static WANCache cache(ListTable, [] { return std::chrono::steady_clock::now(); });
  return cache;
}

}  // namespace

std::optional<std::string> WANFromRoutes(const std::vector<platform::IPv4RouteLine>& routes) {
  auto d = Defaults(routes);
  if (d.empty()) return std::nullopt;
  return d.front()->iface;
}

std::optional<std::string> GatewayFromRoutes(const std::vector<platform::IPv4RouteLine>& routes) {
  for (const auto* r : Defaults(routes)) {
    // A default route may have no gateway, so this can come from another route than the WAN name.
    // With metric 50 without a gateway and metric 100 with one, WANFromRoutes takes the first and
    // this function the second.
    if (r->HasGateway() && !r->gateway.IsUnspecified()) return r->gateway.String();
  }
  return std::nullopt;
}

WANCache::WANCache(Lister lister, Clock clock)
    : lister_(std::move(lister)), clock_(std::move(clock)) {}

util::Result<std::string> WANCache::Get() {
  {
    std::lock_guard lk(mu_);
    // An empty name means nothing is cached, so the age is looked at only for a real entry.
    if (!name_.empty() && clock_() - found_ < kTTL) return name_;
  }
  // The table is read without the lock, so a slow read does not block other callers; two may read
  // at once, and the later store stays. A failed read returns here and stores nothing.
  VTRY_ASSIGN(auto routes, lister_());
  auto wan = WANFromRoutes(routes);
  if (!wan) return util::Error::New("no default route found");
  std::lock_guard lk(mu_);
  name_ = *wan;
  found_ = clock_();
  return *wan;
}

void WANCache::Invalidate() {
  std::lock_guard lk(mu_);
  name_.clear();
  found_ = {};
}

util::Result<std::string> GetHighestPriorityWAN() { return ProcessCache().Get(); }

void InvalidateCachedWAN() { ProcessCache().Invalidate(); }

void WANAfterWake() {
  InvalidateCachedWAN();
  LogNet(util::LogLevel::Info, "invalidate_cached_wan",
         "Cleared cached highest-priority WAN after wake; next WAN lookup will use live "
         "routing state");
}

util::Result<std::string> GetDefaultGateway() {
  VTRY_ASSIGN(auto routes, ListTable());
  auto gw = GatewayFromRoutes(routes);
  if (!gw) return util::Error::New("no default gateway found");
  return *gw;
}

// Returns the first ordinary IPv4 address in list order. A link-local one is only remembered and
// used when no better address turns up.
util::Result<std::string> GetInterfaceIpv4Addr(std::string_view name) {
  VTRY_ASSIGN(int index, platform::LinkIndex(name));
  VTRY_ASSIGN(auto addrs, platform::ListAddresses(index, AF_UNSPEC));
  std::optional<platform::IPAddr> link_local;
  for (const auto& a : addrs) {
    const platform::IPAddr& ip = a.local;
    // AF_UNSPEC asks for addresses of both families, so IPv6 ones have to be skipped here.
    if (!ip.is4() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast()) continue;
    if (!ip.IsLinkLocalUnicast()) return ip.String();
    if (!link_local) link_local = ip;
  }
  if (link_local) return link_local->String();
  return util::Errorf("interface {} don't have an ipv4 address", name);
}

std::string ListenIPv4Addr(std::string_view iface) {
  if (iface.empty()) return "0.0.0.0";
  std::vector<util::LogField> base{{"interface", std::string(iface)}};
  auto addr = GetInterfaceIpv4Addr(iface);
  if (!addr.ok() || addr->empty()) {
    auto fields = base;
    fields.push_back({"error", addr.ok() ? std::string() : addr.error().Message()});
    LogNet(util::LogLevel::Debug, "listen_ipv4_addr",
           "no IPv4 address on WAN, listening on the wildcard address", fields);
    return "0.0.0.0";
  }
  auto ip = platform::ParseIP(*addr);
  auto fields = base;
  fields.push_back({"addr", *addr});
  // GetInterfaceIpv4Addr may hand back a link-local address as its last choice; for listening it
  // is refused.
  if (!ip || !ip->is4() || ip->IsUnspecified() || ip->IsLoopback() || ip->IsLinkLocalUnicast()) {
    LogNet(util::LogLevel::Info, "listen_ipv4_addr",
           "WAN has no routable IPv4 address, listening on the wildcard address", fields);
    return "0.0.0.0";
  }
  // A trial bind that shows whether the kernel accepts the address now. Port 0 lets the kernel
  // pick, so this says nothing about the port the caller wants; the socket closes on return.
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bool bound = false;
  if (fd) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    std::memcpy(&sa.sin_addr, ip->data(), 4);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Also reached when the socket could not be created at all.
  if (!bound) {
    LogNet(util::LogLevel::Warn, "listen_ipv4_addr",
           "WAN IPv4 address is not bindable, listening on the wildcard address", fields);
    return "0.0.0.0";
  }
  return *addr;
}

std::string InttoIP4(uint32_t n) { return platform::IPAddr::V4FromUint(n).String(); }

}  // namespace vantle::network
