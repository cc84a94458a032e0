/*
 * Turns the stored configuration and a snapshot of the neighbours' links into host routes, tunnel
 * DNS changes and classification keys. Prepare notes the own peer ID and decides whether the
 * agent-to-agent mode applies; Pass then refreshes the shared exit state, has ExitRouteWork act on
 * it, and ends with the subnets the neighbours share. Prepare has to run first, because Pass and
 * Stop look up the own stored route by the ID it saved. A failed route call does not stop a pass.
 */
#include "internal/dataPlane/agentToAgent/routes.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/agentToAgent/handler.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/logger/logger.h"

namespace vantle::dataplane::agenttoagent {

namespace {

logger::Entry RouteLog() { return logger::With({{"module", "dataplane"}, {"fn", "set_route"}}); }

std::string CutPrefix(std::string_view address) { return std::string(address.substr(0, address.find('/'))); }

bool In(std::string_view address, std::string_view subnet) {
  // An empty address is in no subnet, and a failed check counts as "not in it", so callers go on
  // to add the route.
  return !address.empty() && address::InSubnet(address, subnet).value_or(false);
}

bool Overlaps(const platform::IPNet& a, const platform::IPNet& b) {
  if (a.ip.family() != b.ip.family()) return false;
  return a.Contains(b.ip) || b.Contains(a.ip);
}

bool IsIPv4(std::string_view text) {
  auto ip = platform::ParseIP(text);
  return ip && ip->is4() && text.find(':') == std::string_view::npos;
}

}  // namespace

LinkSnapshot SnapshotLinks(const LinkTable* links) {
  LinkSnapshot out;
  if (!links) return out;
  links->Range([&](const std::string& id, const md::LinkStatus& l) {
    out.emplace_back(id, l);
    return true;
  });
  return out;
}

util::Status SetDefaultRoute(tun::RouteOps& ops, std::string_view mode) {
  const std::vector<std::string> halves{std::string(kDefaultRouteLow), std::string(kDefaultRouteHigh)};
  util::Status routes, leak;
  if (mode == "enable") {
    routes = ops.SetRoute("add", halves);
    leak = ops.SetIPv6LeakProtection("enable");
  } else if (mode == "disable") {
    // Both halves of the work, even when the device is already gone: the IPv6 routes
    // do not go with it.
    routes = ops.SetRoute("remove", halves);
    leak = ops.SetIPv6LeakProtection("disable");
  } else {
    return {};
  }
  // Both steps have run by now; when both fail, only the route error is reported.
  return routes.ok() ? leak : routes;
}

bool ExitNodeEnabled(const std::string& peer) {
  // A stored mode of false falls through to the node record, so either source alone can make the
  // result true. Prepare combines the two in the same way.
  if (auto mode = cfg::GetExitNode(peer); mode && *mode) return true;
  auto node = cfg::GetCfg();
  return node && node->ExitNode;
}

void ExitRouteWork(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links, const std::string& wan,
                   const std::string& wanIP, const std::vector<std::string>& servers, bool agentMode) {
  auto log = RouteLog();
  tun::RouteOps& ops = *env.ops;
  RouteState& r = *view.routes;
  const bool failClosed = env.failClosed && env.failClosed();
  const std::string exitIP = CutPrefix(r.routeToExit);

  std::string conn, endpoint;
  for (const auto& [peer, l] : links) {
    // Links are matched by tunnel address without the prefix length, and only the first match is
    // used.
    if (CutPrefix(l.TunnelIP) != exitIP) continue;
    if (l.Status == "offline") {
      if (!failClosed) {
        log.Debug("Exit node is offline, removing route to exit node");
        (void)ops.SetRoute("remove", r.subnets);
        (void)SetDefaultRoute(ops, "disable");
        (void)ops.ModifyReslovConf("");
      }
    } else {
      // A relayed link drops the default route first; if isDirect then reports a direct
      // connection, conn becomes "direct" and the end of the function can enable it again.
      if (l.Status == "relay" && !failClosed) {
        (void)SetDefaultRoute(ops, "disable");
        (void)ops.ModifyReslovConf("");
      }
      endpoint = l.EndPoint;
      conn = l.Status;
      if (auto id = p2p::peer::Decode(peer); !id) {
        log.Errorf("Failed to decode peer ID {}: {}", peer, id.error().Message());
      } else if (env.isDirect && env.isDirect(*id)) {
        conn = "direct";
      }
    }
    break;
  }
  // Written even when no link matched or the exit is offline, which leaves an empty status rather
  // than that of an earlier pass.
  if (view.connStatus) *view.connStatus = conn;

  const bool known = !endpoint.empty() && endpoint != "unknown";
  // Held closed, the routes go in without a known endpoint: traffic waits for the
  // exit node rather than leaving by the WAN.
  if (!known && !failClosed) return;
  const std::string epIP = known ? endpoint.substr(0, endpoint.find(':')) : "";
  log.Debugf("Highest priority WAN: {}, IP address: {}", wan, wanIP);
  for (const auto& s : r.subnets) {
    // A subnet that holds the exit's endpoint or the WAN address would route the
    // tunnel into itself: it gets no route, and the next subnet is handled.
    if (In(epIP, s)) {
      log.Debugf("Endpoint IP {} is in subnet {}", epIP, s);
      (void)ops.SetRoute("remove", {s});
      continue;
    }
    if (In(wanIP, s)) {
      log.Debugf("Highest priority IP address {} is in subnet {}", wanIP, s);
      (void)ops.SetRoute("remove", {s});
      continue;
    }
    log.Debugf("Endpoint IP {} is not in subnet {}", epIP, s);
    (void)ops.SetRoute("add", {s});
    (void)SetDefaultRoute(ops, "disable");
    if (!agentMode) (void)ops.ModifyReslovConf("");
  }
  // The default route is only for an exit without specific subnets; with subnets listed, the loop
  // above has already done the routing.
  if (!r.subnets.empty() || r.routeToExit.empty() || (conn != "direct" && !failClosed)) return;
  if (conn == "direct") {
    log.WithField({"fn", "SetRoute"}).Debug("Direct connection to exit node with no specific subnets, enabling default route");
  } else {
    log.WithField({"fn", "SetRoute"}).Debug("Exit route held closed, enabling default route without a direct connection");
  }
  // A /32 is narrower than the /1 halves and so wins the lookup for the endpoint. It goes in
  // before the halves are enabled, and a failure is only logged.
  if (IsIPv4(epIP)) {
    if (auto st = ops.AddEndPointRoute(epIP + "/32"); !st) {
      log.Debugf("Failed to add endpoint route for {}: {}", epIP, st.error().Message());
    }
  }
  for (const auto& a : servers) (void)ops.AddEndPointRoute(a + "/32");
  // Unless held closed, the default route waits for the controller connection; an unset callback
  // counts as not connected. The server routes above are added either way.
  if (!failClosed && !(env.controllerConnected && env.controllerConnected())) return;
  (void)SetDefaultRoute(ops, "enable");
  // The stored DNS value only decides whether this call happens; what is passed is the exit's
  // tunnel address.
  if (!r.dns.empty()) (void)ops.ModifyReslovConf(exitIP);
}

bool AgentRoutes::Prepare(const RouteView& view) {
  auto node = cfg::GetCfg();
  if (!node) return false;
  self_ = node->Id;
  if (view.exitNode) {
    auto mode = cfg::GetExitNode(self_);
    view.exitNode->store((mode && *mode) || node->ExitNode);
  }
  if (!node->RouteToExit.empty()) return false;
  auto peers = cfg::GetPeerCfgList();
  if (!peers) return false;
  for (const auto& p : model::Items(*peers)) {
    // One neighbour record with a LAN subnet is enough to turn the mode off; an empty list leaves
    // it on.
    if (p.LAN.find('/') != std::string::npos) return false;
  }
  return true;
}

void AgentRoutes::Pass(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links, const std::string& wan,
                       const std::string& wanIP, const std::vector<std::string>& servers) {
  auto log = RouteLog();
  tun::RouteOps& ops = *env.ops;
  {
    RouteState& r = *view.routes;
    std::lock_guard lk(r.routeToExitMu);
    auto record = cfg::GetRouteToExit(self_);
    // Without the own record the whole pass ends here, so the neighbours' subnets are not handled
    // either.
    if (!record) return;
    if (r.dns.empty()) (void)ops.ModifyReslovConf("");
    const std::vector<std::string> subnets = model::Items(record->Subnets);
    if (record->Enable && !record->ExitNode.IP.empty()) {
      // Only a difference updates the state and tells the classifier; the route work below is
      // repeated on every pass.
      if (r.routeToExit != record->ExitNode.IP || r.dns != record->DNS || r.subnets != subnets) {
        r.routeToExit = record->ExitNode.IP;
        r.dns = record->DNS;
        r.subnets = subnets;
        if (view.exitChanged) view.exitChanged();
      }
      ExitRouteWork(view, env, links, wan, wanIP, servers, true);
    } else {
      log.Debug("No exit node specified, removing route to exit node");
      if (!r.routeToExit.empty() || !r.dns.empty() || !r.subnets.empty()) {
        r.routeToExit.clear();
        r.dns.clear();
        r.subnets.clear();
        if (view.exitChanged) view.exitChanged();
      }
      (void)ops.SetRoute("remove", subnets);
      (void)SetDefaultRoute(ops, "disable");
      (void)ops.ModifyReslovConf("");
    }
  }
  subnetWork(view, env, links, wanIP);
}

// Works in stages: collect the enabled claims, refuse each on its own merits, refuse those that
// conflict between peers, apply the rest, then drop keys that no accepted claim backs.
void AgentRoutes::subnetWork(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links,
                             const std::string& wanIP) {
  auto log = RouteLog();
  tun::RouteOps& ops = *env.ops;
  std::lock_guard lk(view.routes->subnetRouteMu);
  const auto before = view.keys.snapshot ? view.keys.snapshot() : std::map<std::string, std::string>();

  struct Claim {
    std::string peer;
    std::string subnet;  // as stored
    platform::IPNet net;
    bool parsed = false;
    std::string refusal;
  };
  std::vector<Claim> claims;
  for (const auto& [peer, link] : links) {
    auto sharing = cfg::GetLANSubnetSharing(peer);
    if (!sharing || !sharing->Enable) continue;
    for (const auto& e : sharing->List) {
      if (e.Enable) claims.push_back({peer, e.Subnet, {}, false, ""});
    }
  }
  const std::vector<platform::IPNet> own = env.ownNetworks ? env.ownNetworks() : HostNetworks();
  // If the WAN address does not parse, the check against it is skipped and the other refusals
  // still apply.
  const auto wanAddr = platform::ParseIP(wanIP);
  for (auto& c : claims) {
    auto cidr = platform::ParseCIDR(c.subnet);
    if (!cidr || !cidr->net.ip.is4()) {
      c.refusal = "not an IPv4 subnet";
      continue;
    }
    c.net = cidr->net;
    c.parsed = true;
    // Catches /0 and also /1, which would equal one half of the split default route.
    if (c.net.bits <= 1) {
      c.refusal = "a default route";
    } else if (wanAddr && c.net.Contains(*wanAddr)) {
      c.refusal = fmt::format("it holds the WAN address {}", wanIP);
    } else {
      for (const auto& n : own) {
        if (Overlaps(c.net, n)) {
          c.refusal = fmt::format("it overlaps this agent's network {}", n.String());
          break;
        }
      }
    }
  }
  // Two neighbours claiming the same addresses: neither is believed. A claim refused
  // already blocks no other.
  std::vector<bool> eligible;
  for (const auto& c : claims) eligible.push_back(c.refusal.empty());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    Claim& c = claims[i];
    if (!eligible[i]) continue;
    for (std::size_t j = 0; j < claims.size(); ++j) {
      const Claim& d = claims[j];
      // Overlapping subnets of the same peer are allowed, as both lead to the same neighbour.
      if (!eligible[j] || d.peer == c.peer || !Overlaps(c.net, d.net)) continue;
      c.refusal = fmt::format("it overlaps {} of peer {}", d.subnet, d.peer);
      break;
    }
  }

  std::set<std::string> accepted, refusedNow;
  for (const auto& c : claims) {
    if (!c.refusal.empty()) {
      // An unparsed claim has no usable network, so there is no route to remove for it.
      if (c.parsed) (void)ops.SetRoute("remove", {c.net.String()});
      const std::string key = c.peer + " " + c.subnet;
      refusedNow.insert(key);
      // The insert succeeds only for a refusal not yet recorded, so a lasting one is logged once
      // and not on every pass.
      if (refused_.insert(key).second) {
        log.Infof("LAN subnet {} shared by peer {} is not routed: {}", c.subnet, c.peer, c.refusal);
      }
      continue;
    }
    // The parsed network's text, not the stored one, serves as route and key, so the comparisons
    // with both snapshots use one form.
    const std::string s = c.net.String();
    (void)ops.SetRoute("add", {s});
    log.Debugf("Added route for subnet {} as highest priority IP address {} is not in it", s, wanIP);
    accepted.insert(s);
    if (!before.contains(s) && view.keys.add) {
      view.keys.add(s, c.peer);
      log.Debugf("Added route for subnet {} as it exists in LAN subnet sharing configuration but not in peer table", s);
    }
  }
  // Forgets refusals that no longer hold, so one that comes back is logged again.
  std::erase_if(refused_, [&](const std::string& k) { return !refusedNow.contains(k); });

  // A fresh snapshot also holds the keys just added, which are in accepted and stay. Keys of
  // refused, disabled or vanished shares are removed along with their routes.
  const auto after = view.keys.snapshot ? view.keys.snapshot() : std::map<std::string, std::string>();
  for (const auto& [k, peer] : after) {
    if (accepted.contains(k)) continue;
    (void)ops.SetRoute("remove", {k});
    if (view.keys.remove) view.keys.remove(k);
    log.Debugf("Removed route for subnet {} as it no longer exists in LAN subnet sharing configuration", k);
  }
}

void AgentRoutes::Stop(const RouteEnv& env) {
  // Still empty if no Prepare could read the node record; there is then no ID to look up.
  if (self_.empty()) return;
  auto record = cfg::GetRouteToExit(self_);
  if (!record) return;
  (void)env.ops->SetRoute("remove", model::Items(record->Subnets));
  if (auto st = SetDefaultRoute(*env.ops, "disable"); !st) {
    RouteLog().Errorf("Failed to disable default route: {}", st.error().Message());
  }
}

}  // namespace vantle::dataplane::agenttoagent
