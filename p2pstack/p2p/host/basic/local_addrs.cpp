/*
 * Gathers the machine's own IP addresses into two lists: all, with the interface addresses except
 * IPv6 link-local ones, and filtered, a narrower choice. Each family's default-route source goes
 * into filtered first, under the caller's back-off for that family, and loopback is added from the
 * interfaces. Without any source, filtered becomes a copy of all.
 */
#include "p2pstack/p2p/host/basic/local_addrs.h"

#include <netinet/in.h>

#include "platform/net_config.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/multiaddr/net/interfaces.h"
#include "p2pstack/p2p/host/basic/host_log.h"

namespace p2p::basichost {

namespace util = vantle::util;
namespace platform = vantle::platform;
using multiaddr::Multiaddr;

namespace {

std::optional<Multiaddr> ipOnly(const platform::IPAddr& ip) {
  auto c = multiaddr::Component::New(ip.is4() ? "ip4" : "ip6", ip.String());
  if (!c) return std::nullopt;
  return Multiaddr(*c);
}

// Appends the family's default-route source when the back-off lets the lookup run.
void appendRouteSource(int af, ExpBackoff& backoff, const util::Clock& clock, std::vector<Multiaddr>& out) {
  std::optional<platform::IPAddr> src;
  auto o = backoff.Run(
      [&]() -> util::Status {
        VTRY_ASSIGN(src, defaultRouteSource(af));
        return {};
      },
      clock);
  // Held back by the back-off: nothing is added or logged.
  if (!o.Ran) return;
  if (!o.Err.ok()) {
    hostLog().Debugf("failed to fetch local IPv{} address: {}", af == AF_INET ? 4 : 6, o.Err.error().Message());
    return;
  }
  if (src && src->IsGlobalUnicast()) {
    if (auto m = ipOnly(*src)) out.push_back(*m);
  }
}

}  // namespace

util::Result<std::optional<platform::IPAddr>> defaultRouteSource(int af) {
  VTRY_ASSIGN(auto routes, platform::ListRoutes(af));
  const platform::Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.dst.bits != 0 || r.kind != platform::RouteKind::Unicast) continue;
    // The lowest metric wins, and on a tie the route listed first stays.
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) return util::Error::New("no default route");
  if (best->prefsrc.valid()) return std::optional(best->prefsrc);
  if (best->gateway.valid()) {
    auto via = platform::LookupRoute(best->gateway);
    if (via && via->preferred_source.valid()) return std::optional(via->preferred_source);
  }
  // A default route without a usable source is a success with no address, so the back-off sees no
  // failure.
  return std::optional<platform::IPAddr>();
}

LocalAddrs readLocalAddrs(ExpBackoff& v4, ExpBackoff& v6, const util::Clock& clock) {
  LocalAddrs out;
  appendRouteSource(AF_INET, v4, clock, out.filtered);
  appendRouteSource(AF_INET6, v6, clock, out.filtered);

  auto ifaces = manet::InterfaceMultiaddrs();
  if (!ifaces) {
    hostLog().Errorf("failed to resolve local interface addresses: {}", ifaces.error().Message());
    out.filtered.push_back(*Multiaddr::FromString("/ip4/127.0.0.1"));
    out.filtered.push_back(*Multiaddr::FromString("/ip6/::1"));
    out.all = out.filtered;
    return out;
  }
  for (auto& a : *ifaces) {
    if (!multiaddr::IsIP6LinkLocal(a)) out.all.push_back(std::move(a));
  }
  if (out.filtered.empty()) {
    out.filtered = out.all;
  } else {
    for (const auto& a : out.all) {
      if (multiaddr::IsIPLoopback(a)) out.filtered.push_back(a);
    }
  }
  return out;
}

}  // namespace p2p::basichost
