// Route upkeep shared by the data plane's route task: the split default route, the
// exit-node work of a pass, and the agent-to-agent mode, which routes what neighbours
// exchanged over this protocol (the own route to an exit node, the neighbours' LAN
// subnet sharing) while no stored record of the controller's says otherwise.
//
// A pass takes the route-to-exit lock for its exit-node work, releases it, then takes
// the subnet-route lock for its subnet work; never both. The classification keys'
// own lock is taken inside the subnet-route lock (SubnetKeys). Everything here runs on
// the route task's thread; no state but AgentRoutes' record of logged refusals, which
// only that thread touches.
//
// Log lines carry module "dataplane", fn "set_route".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/tun/route_ops.h"
#include "model/dataplane.h"
#include "p2pstack/core/peer/peer_id.h"
#include "platform/ip.h"

namespace vantle::dataplane::agenttoagent {

inline constexpr std::string_view kDefaultRouteLow = "0.0.0.0/1";
inline constexpr std::string_view kDefaultRouteHigh = "128.0.0.0/1";

// What a pass reads of the host beside the plane and the stores: the data plane fills
// the real ones, tests their own. Unset members answer no, nothing or "", except
// ownNetworks (unset: the host's interfaces); ops, wan and wanIPv4 must be set.
struct RouteEnv {
  tun::RouteOps* ops = nullptr;
  std::function<util::Result<std::string>()> wan;
  std::function<util::Result<std::string>(std::string_view iface)> wanIPv4;
  // "bypass_tunnel" while an environment rule keeps the tunnel out.
  std::function<std::string()> envRuleMatch;
  // The node has a connection to the peer that is not relayed.
  std::function<bool(const p2p::peer::ID&)> isDirect;
  // The IPv4 addresses of the default relay and bootstrap servers, in that order.
  std::function<std::vector<std::string>()> serverAddrs;
  std::function<bool()> controllerConnected;
  // The split default route regardless of the exit's link and the controller.
  std::function<bool()> failClosed;
  // The networks of the host's interfaces (WAN and LAN), which no neighbour's shared
  // subnet may overlap.
  std::function<std::vector<platform::IPNet>()> ownNetworks;
};

// The classification keys of shared subnets (PeerTable and its copies).
struct SubnetKeys {
  // The keys that hold a "/", with the peer ID text each leads to.
  std::function<std::map<std::string, std::string>()> snapshot;
  std::function<void(const std::string& subnet, const std::string& peer)> add;
  std::function<void(const std::string& subnet)> remove;
};

// The running plane's part in the upkeep.
struct RouteView {
  LinkTable* links = nullptr;
  RouteState* routes = nullptr;
  std::string* connStatus = nullptr;  // guarded by routes->routeToExitMu
  std::atomic<bool>* exitNode = nullptr;
  SubnetKeys keys;
  // Told, under routes->routeToExitMu, when the agent-to-agent mode changed the route
  // to the exit node, its DNS or its subnets (the classifier follows them).
  std::function<void()> exitChanged;
};

using LinkSnapshot = std::vector<std::pair<std::string, md::LinkStatus>>;
LinkSnapshot SnapshotLinks(const LinkTable* links);

// "enable": 0.0.0.0/1 and 128.0.0.0/1 through the tunnel, then the IPv6 leak
// protection; "disable": both removed. The first failure is returned; another mode
// does nothing.
util::Status SetDefaultRoute(tun::RouteOps& ops, std::string_view mode);

// The stored exit-node mode of the peer; else the node record's flag; false when the
// record cannot be read.
bool ExitNodeEnabled(const std::string& peer);

// The exit-node work of a pass from the exit's link on, with routes->routeToExitMu
// held: the link's state decides the split default route, the subnets' routes and
// the tunnel DNS, and sets *view.connStatus. `servers`: serverAddrs(), read before the
// lock was taken. `agentMode`: an added subnet leaves the DNS alone.
void ExitRouteWork(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links, const std::string& wan,
                   const std::string& wanIP, const std::vector<std::string>& servers, bool agentMode);

// The agent-to-agent mode of the route task.
class AgentRoutes {
 public:
  // The part of a pass that always runs: ExitNode from the stores. True when the mode
  // is in force (the node record names no exit node and no neighbour record a LAN
  // subnet) and the pass may go on with Pass; false also when a record cannot be read.
  bool Prepare(const RouteView& view);
  // The exit-node work from the own stored route to exit, then the neighbours' shared
  // subnets as routes and classification keys.
  void Pass(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links, const std::string& wan,
            const std::string& wanIP, const std::vector<std::string>& servers);
  // At the end of the plane: the stored subnets' routes and the split default route.
  void Stop(const RouteEnv& env);

 private:
  void subnetWork(const RouteView& view, const RouteEnv& env, const LinkSnapshot& links, const std::string& wanIP);

  std::string self_;                  // the own peer ID, from the last Prepare
  std::set<std::string> refused_;     // "<peer> <subnet>" refusals already logged
};

}  // namespace vantle::dataplane::agenttoagent
