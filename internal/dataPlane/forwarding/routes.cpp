/*
 * Brings the host's routes in line by repeating a full pass rather than reacting to single
 * changes. RouteEnv supplies the host's facts and the route operations, while view_ gives the
 * agent-to-agent code pointers and callbacks into the plane's tables. A pass gathers its facts
 * first, lets a bypass rule end it early, and then works either through agent_ or from the plane's
 * own fields. Results of single route operations are dropped, so the next pass is what repeats a
 * failed one. Run makes the passes and the final Stop on one thread, so no pass of its own follows
 * the clean-up.
 */
#include "internal/dataPlane/forwarding/routes.h"

#include <map>
#include <mutex>

#include "internal/config/config.h"
#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/envRule/env_rule.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "internal/overlay/overlay.h"
#include "model/controller_flags.h"
#include "p2pstack/core/host/host.h"
#include "util/go.h"
#include "util/ticker.h"

namespace vantle::dataplane::forwarding {

namespace a2a = agenttoagent;

namespace {

logger::Entry RouteLog() { return logger::With({{"module", "dataplane"}, {"fn", "set_route"}}); }

// An error from the subnet check counts as "not inside".
bool In(std::string_view address, std::string_view subnet) {
  return address::InSubnet(address, subnet).value_or(false);
}

std::map<std::string, std::string> SubnetKeySnapshot(const DataPlane& p) {
  std::map<std::string, std::string> out;
  p.PeerTable.Range([&](const std::string& key, const p2p::peer::ID& id) {
    if (key.find('/') != std::string::npos) out.emplace(key, id.String());
    return true;
  });
  return out;
}

// The default relay and bootstrap servers' IPv4 addresses; one that does not resolve
// is left out.
std::vector<std::string> ServerAddrs() {
  std::vector<std::string> out;
  for (const auto* table : {&vantle::overlay::RelayNodeInfos(), &vantle::overlay::BootstrapNodeInfos()}) {
    for (const auto& [id, info] : *table) {
      for (const auto& m : info.Addrs) {
        auto ip = address::ResolveMultiaddrObjToIP(m);
        if (!ip) continue;
        auto parsed = platform::ParseIP(*ip);
        if (parsed && parsed->is4()) out.push_back(*ip);
      }
    }
  }
  // Duplicates are kept, so a server listed in both tables appears twice.
  return out;
}

}  // namespace

a2a::RouteEnv HostRouteEnv(DataPlane& p, tun::RouteOps& ops) {
  // The facts are functions, asked again in each pass, so a changed WAN or setting takes effect
  // without a restart. Both `p` and `ops` are held by address and must outlive the result.
  a2a::RouteEnv env;
  env.ops = &ops;
  env.wan = [] { return network::GetHighestPriorityWAN(); };
  env.wanIPv4 = [](std::string_view iface) { return network::GetInterfaceIpv4Addr(iface); };
  env.envRuleMatch = [] { return envrule::CheckEnvRuleMatch(); };
  env.isDirect = [&p](const p2p::peer::ID& id) { return p.Host && address::IsDirectConn(id, *p.Host); };
  env.serverAddrs = ServerAddrs;
  env.controllerConnected = [] { return model::controller::IsConnectedController.load() != 0; };
  env.failClosed = [] { return config::VANTLEAGENTCFG().DataPlane.ExitFailClosed; };
  return env;
}

RouteManager::RouteManager(DataPlane& p, a2a::RouteEnv env) : p_(p), env_(std::move(env)) {
  // These are pointers into the plane, not copies, so the plane must outlive the manager.
  view_.links = &p.LinkStatus;
  view_.routes = &p.Routes;
  view_.connStatus = &p.RouteToExitConnStatus;
  view_.exitNode = &p.ExitNode;
  view_.keys.snapshot = [&p] { return SubnetKeySnapshot(p); };
  // A shared subnet lives in three places: PeerTable, the packet handler's table under its own
  // lock, and the outbound routes. Add and remove must touch all three, or lookups would disagree.
  // A peer ID that does not decode changes none of them.
  view_.keys.add = [&p](const std::string& subnet, const std::string& peer) {
    auto id = p2p::peer::Decode(peer);
    if (!id) return;
    p.PeerTable.Store(subnet, *id);
    {
      std::unique_lock lk(p.PktHdlPeerTableMux);
      p.PktHdlPeerTable[subnet] = peer;
    }
    (void)p.Out->routes.Set(subnet, MakePeerRef(peer));
  };
  view_.keys.remove = [&p](const std::string& subnet) {
    p.PeerTable.Delete(subnet);
    {
      std::unique_lock lk(p.PktHdlPeerTableMux);
      p.PktHdlPeerTable.erase(subnet);
    }
    p.Out->routes.Remove(subnet);
  };
  // Copies the exit settings into the outbound classifier. It takes no lock itself, so it relies
  // on the caller holding routeToExitMu while the fields are read.
  view_.exitChanged = [&p] {
    Classifier& c = p.Out->classifier;
    c.SetRouteToExit(p.Routes.routeToExit);
    c.SetDNS(p.Routes.dns);
    c.SetRouteSubnetToExitList(p.Routes.subnets);
  };
}

util::Status RouteManager::SetDefaultRoute(std::string_view mode) {
  if (mode == "disable") {
    RouteLog().WithField({"fn", "SetRoute"}).Debug("Disabling default route via TUN interface");
  }
  return a2a::SetDefaultRoute(*env_.ops, mode);
}

// Only the host's routes and DNS change here. The plane's fields and peer tables stay, so a pass
// after the rule stops matching can put the routes back.
void RouteManager::removeTunnelRoutes() {
  tun::RouteOps& ops = *env_.ops;
  {
    std::lock_guard lk(p_.Routes.routeToExitMu);
    (void)ops.SetRoute("remove", p_.Routes.subnets);
    (void)SetDefaultRoute("disable");
    (void)ops.ModifyReslovConf("");
  }
  const auto keys = SubnetKeySnapshot(p_);
  std::lock_guard lk(p_.Routes.subnetRouteMu);
  for (const auto& [k, peer] : keys) (void)ops.SetRoute("remove", {k});
}

void RouteManager::Pass() {
  auto log = RouteLog();
  tun::RouteOps& ops = *env_.ops;
  // One snapshot serves the whole pass, so its exit decisions rest on the same link states.
  const a2a::LinkSnapshot links = a2a::SnapshotLinks(&p_.LinkStatus);
  auto wan = env_.wan();
  // Without a WAN or its address the pass ends before the bypass check, and existing routes stay
  // as they are.
  if (!wan || wan->empty()) return;
  auto wanIP = env_.wanIPv4(*wan);
  if (!wanIP) return;
  // Prepare runs before the bypass check, so it is also called in passes that end there. When it
  // returns false, the pass goes on in the plane's mode.
  const bool agent = agentMode_ && agent_.Prepare(view_);
  if (env_.envRuleMatch && env_.envRuleMatch() == envrule::kBypassTunnel) {
    log.Debug("bypass_tunnel env rule matched, removing tunnel routes");
    removeTunnelRoutes();
    return;
  }
  // Resolved before the route-to-exit lock is taken, which the receive path takes too.
  const std::vector<std::string> servers = env_.serverAddrs ? env_.serverAddrs() : std::vector<std::string>();
  if (agent) {
    agent_.Pass(view_, env_, links, *wan, *wanIP, servers);
    return;
  }
  {
    std::lock_guard lk(p_.Routes.routeToExitMu);
    if (p_.Routes.dns.empty()) (void)ops.ModifyReslovConf("");
    // The removal is repeated in each pass without an exit node, which also clears routes left
    // from when one was set.
    if (p_.Routes.routeToExit.empty()) {
      log.Debug("No exit node specified, removing route to exit node");
      (void)ops.SetRoute("remove", p_.Routes.subnets);
      (void)SetDefaultRoute("disable");
      (void)ops.ModifyReslovConf("");
    } else {
      a2a::ExitRouteWork(view_, env_, links, *wan, *wanIP, servers, false);
    }
  }
  const auto keys = SubnetKeySnapshot(p_);
  std::lock_guard lk(p_.Routes.subnetRouteMu);
  for (const auto& [k, peer] : keys) {
    if (In(*wanIP, k)) {
      (void)ops.SetRoute("remove", {k});
      log.Debugf("Highest priority IP address {} is in subnet {}, no route added", *wanIP, k);
    } else {
      (void)ops.SetRoute("add", {k});
      log.Debugf("Added route for subnet {} as highest priority IP address {} is not in it", k, *wanIP);
    }
  }
}

void RouteManager::Stop() {
  auto log = RouteLog();
  tun::RouteOps& ops = *env_.ops;
  log.Debug("Data plane context done, removing all routes");
  std::vector<std::string> subnets;
  {
    std::lock_guard lk(p_.Routes.routeToExitMu);
    // Copied so that the route operations below run without the lock.
    subnets = p_.Routes.subnets;
  }
  (void)ops.SetRoute("remove", subnets);
  if (agentMode_) agent_.Stop(env_);
  (void)SetDefaultRoute("disable");
  for (const auto& [k, peer] : SubnetKeySnapshot(p_)) (void)ops.SetRoute("remove", {k});
  // A pass that ran into the teardown may have added a host route after the device's
  // own clean-up; none outlives the plane.
  (void)ops.RemoveAllEndPointRoute();
}

void RouteManager::Run(const util::ContextPtr& ctx, util::TimerService& timers) {
  util::Ticker ticker(kRoutePassInterval, timers);
  util::RecvCase<util::MonoTime> tick(ticker.C());
  while (util::Select(ctx, tick).ok()) {
    // A tick and the end of the context can be ready together; this second check keeps a last pass
    // from adding routes during the teardown.
    if (ctx->Done()) break;
    Pass();
  }
  ticker.Stop();
  Stop();
}

void StartRouteManager(const DataPlanePtr& plane) {
  if (!plane->TunDev) return;
  // Members are destroyed in reverse order, so the manager goes before the operations its
  // environment points to.
  struct Task {
    std::unique_ptr<tun::RouteOps> ops;
    std::unique_ptr<RouteManager> manager;
  };
  auto task = std::make_shared<Task>();
  task->ops = tun::TunRouteOps(plane->TunDev);
  task->manager = std::make_unique<RouteManager>(*plane, HostRouteEnv(*plane, *task->ops));
  // The plane keeps only a weak reference, so a call after the task has ended does nothing.
  plane->A2A.routeManager = [weak = std::weak_ptr<Task>(task)] {
    if (auto t = weak.lock()) t->manager->EnableAgentMode();
  };
  // The closure owns both the plane and the task, which keeps the manager's references valid until
  // Stop has returned.
  util::Go(plane->Ctx, plane->WG,
           util::TaskExit("Exiting route manager", util::LogLevel::Debug, "dataplane",
                          {{"module", "dataplane"}, {"fn", "set_route"}}),
           [plane, task](const util::ContextPtr& ctx) { task->manager->Run(ctx, plane->timers); });
}

}  // namespace vantle::dataplane::forwarding
