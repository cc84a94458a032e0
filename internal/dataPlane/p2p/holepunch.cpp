/*
 * Adapts the shared relay-assisted hole-punching runtime to the data plane. UDPHolePunchViaRelay
 * turns the caller's inputs into the runtime's parameters, largely as callbacks, so the peer table
 * and the exit state are read when the runtime asks and not at start. Without a peer-table source
 * or complete bypass inputs, the matching callbacks stay unset. BypassVia supplies the route
 * callbacks, while InPeerTable and ExitDirect make the decisions on the data read.
 */
#include "internal/dataPlane/p2p/holepunch.h"

#include "internal/config/config.h"
#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/tun/endpoint_routes.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/p2pguard/p2pguard.h"

namespace vantle::dataplane::overlay {

const vantle::overlay::HolePunchPlaneTable kDataPlaneHolePunch = {
    .module = "dataplane",
    .startFn = "udp holepunch",
    .startLine = "starting UDP hole punching via relay",
    .exitFn = "udp_holepunch",
    .exitLine = "Exiting udp holepunch",
    .clearLine = false,
    .warnLines = false,
    .capitalSent = false,
    .streamLines = false,
    .missingLinkLine = true,
    .taskLines = false,
    .pauseInfo = false,
};

// Both callbacks keep a reference to the device, so it must outlive every copy of the returned
// routes.
BypassRoutes BypassVia(tun::TUN& tun) {
  return {[&tun](std::string_view e) { return tun.AddEndPointRoute(e); },
          [&tun](std::string_view e) { return tun.RemoveEndPointRoute(e); }};
}

BypassRoutes BypassVia(tun::EndpointRoutes& routes) {
  return {[&routes](std::string_view e) { return routes.Add(e); },
          [&routes](std::string_view e) { return routes.Remove(e); }};
}

bool InPeerTable(const std::vector<std::string>& keys, const std::string& ipv4) {
  for (const auto& k : keys) {
    if (k.find('/') != std::string::npos) {
      if (address::InSubnet(ipv4, k).value_or(false)) return true;
    } else if (k == ipv4) {
      return true;
    }
  }
  return false;
}

bool ExitDirect(const RouteToExitView& v) { return v.subnets.empty() && !v.exit.empty() && v.connStatus == "direct"; }

std::shared_ptr<vantle::overlay::HolePunchRuntime> UDPHolePunchViaRelay(
    const util::ContextPtr& ctx, p2p::host::Host& host, vantle::overlay::HolePunchStages& stages,
    std::vector<std::string> relays, std::vector<std::string> identRelays, util::WaitGroup& wg,
    HolePunchInputs in) {
  vantle::overlay::HolePunchParams p;
  p.relays = relays.empty() ? config::VANTLEAGENTCFG().Overlay.RelayAddrs : std::move(relays);
  // Copied, not moved, because the publicAddr callback below captures the same list.
  p.identRelays = identRelays;
  p.stages = &stages;
  p.neighbours = std::move(in.neighbours);
  p.tunnelAddress = std::move(in.tunnelAddress);
  p.onSuccess = std::move(in.onSuccess);
  p.publicAddr = [&host, identRelays](const util::ContextPtr& c) { return GetPublicMultiAddress(c, host, identRelays); };
  p.guard = &p2pguard::Default();
  if (in.peerTableKeys) {
    p.peerTable = [keys = std::move(in.peerTableKeys)]() -> std::function<bool(const std::string&)> {
      // The returned predicate owns one snapshot of the keys, so its lookups agree with each
      // other; table changes show only after peerTable is called again.
      return [snap = keys()](const std::string& ip) { return InPeerTable(snap, ip); };
    };
  }
  p.hubEvent = [](std::string_view peer, std::string_view msg, std::string_view type) {
    HolePunchWebSocket().Send(peer, msg, type, kMechanismCRAT);
  };
  // All three are required together, so a bypass route is not added without a way to remove it.
  if (in.routeToExit && in.bypass.add && in.bypass.remove) {
    p.exitDirect = [route = std::move(in.routeToExit)] { return ExitDirect(route()); };
    p.addBypass = [add = in.bypass.add](const p2p::multiaddr::Multiaddr& m) -> util::Result<std::string> {
      VTRY_ASSIGN(auto ip, address::ResolveMultiaddrObjToIP(m));
      // Host routes of this kind are IPv4 ones ("%s/32").
      if (ip.empty() || ip.find(':') != std::string::npos) return std::string();
      const std::string ep = ip + "/32";
      VTRY(add(ep));
      return ep;
    };
    p.removeBypass = [rm = in.bypass.remove](const std::string& e) { return rm(e); };
  }
  p.timers = in.timers;
  p.net = std::move(in.net);
  p.startTask = std::move(in.startTask);
  p.afterSend = std::move(in.afterSend);
  p.afterMessage = std::move(in.afterMessage);
  p.afterTask = std::move(in.afterTask);
  p.punchPause = in.punchPause;
  p.punchDialLimit = in.punchDialLimit;
  return vantle::overlay::UDPHolePunchViaRelay(kDataPlaneHolePunch, ctx, host, wg, std::move(p));
}

}  // namespace vantle::dataplane::overlay
