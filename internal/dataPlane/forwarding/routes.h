// The data plane's route upkeep: one task that makes a pass every 5 s, the first 5 s
// after the start, keeping the host's routes in step with the plane: the shared LAN
// subnets through "dp-tun0", and the route to the exit node (the split default route
// 0.0.0.0/1 + 128.0.0.0/1 with the IPv6 leak protection and the endpoint host routes,
// or the chosen destination subnets) with its DNS.
//
// Two modes. The plane's mode works from the plane's fields as the controller's
// settings set them. The agent-to-agent mode, handed over by RunAgentToAgent once the
// tunnel address is set, takes over while the node record names no exit node and no
// neighbour record shares a subnet: it routes the own stored route to exit and the
// neighbours' LAN subnet sharing. In both modes a matching "bypass_tunnel" environment
// rule removes the tunnel routes and nothing adds them while it matches; the endpoint
// host routes stay. When the plane's context ends, every route the task made goes.
//
// Thread safety: Pass, Stop and the tunnel-route operations run on the task's thread
// (tests call them directly); EnableAgentMode from any thread. A pass holds
// Routes.routeToExitMu for its exit-node work, then Routes.subnetRouteMu for the subnet
// work, never both.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "internal/dataPlane/agentToAgent/routes.h"
#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::chrono::seconds kRoutePassInterval{5};

class RouteManager {
 public:
  // `env.ops` is used for every route change; its other members as routes.h says.
  RouteManager(DataPlane& p, agenttoagent::RouteEnv env);

  void EnableAgentMode() { agentMode_ = true; }
  bool AgentMode() const { return agentMode_; }

  // One pass; a pass without a WAN interface or its address does nothing.
  void Pass();
  // At the end of the plane: the subnet routes, the split default route, the shared
  // subnets' routes and the endpoint host routes.
  void Stop();
  // Passes every kRoutePassInterval of `timers` until ctx ends, then Stop.
  void Run(const util::ContextPtr& ctx, util::TimerService& timers);

  // The exit node's subnets and split default route, the tunnel DNS and the shared
  // subnets' routes removed; the endpoint host routes stay.
  void removeTunnelRoutes();
  util::Status SetDefaultRoute(std::string_view mode);

 private:
  DataPlane& p_;
  agenttoagent::RouteEnv env_;
  agenttoagent::RouteView view_;
  agenttoagent::AgentRoutes agent_;
  std::atomic<bool> agentMode_{false};
};

// The host's facts for the upkeep of plane `p`, with `ops` for the route changes.
agenttoagent::RouteEnv HostRouteEnv(DataPlane& p, tun::RouteOps& ops);

// Starts the route task of a plane with a device (counted in WG) and hands it to the
// agent-to-agent protocol; nothing without a device.
void StartRouteManager(const DataPlanePtr& p);

}  // namespace vantle::dataplane::forwarding
