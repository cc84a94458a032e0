// The agent-to-agent protocol at work on the data plane: the operations by which an
// agent reads and changes the settings of any agent of its overlay (itself included),
// the handler that answers a neighbour's request, the announcements of this agent's
// settings, the forgetting of departed neighbours, and the replay of changes that did
// not reach their neighbour.
//
// Each operation names its target by peer identifier text. The own identifier (the
// node record's id) works on the local stores and the running data plane; any other
// target must be a peer identifier (else its parse error) and is asked over the
// protocol, a Set storing its value as the local copy first. A Set whose neighbour
// cannot be reached records a pending task and answers success with `pending` true.
//
// Thread safety: every function may be called from any thread; the blocking ones
// (every operation with a remote target, the handler, the loops) from a thread that may
// block, never an executor job. The data plane's route-to-exit values are read and
// written under `Plane::routes->routeToExitMu`; the subnet routes under
// `subnetRouteMu`; the two are never held together.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/sharded_map.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "model/dataplane.h"
#include "model/management.h"
#include "platform/ip.h"

namespace p2p::host {
class Host;
}
namespace p2p::network {
class Stream;
}

namespace vantle::dataplane::agenttoagent {

namespace md = vantle::model::dataplane;

// The data plane's route-to-exit values, which the route manager installs.
struct RouteState {
  std::mutex routeToExitMu;  // guards the three values below
  std::mutex subnetRouteMu;  // held while neighbours' subnet routes change
  std::string routeToExit;   // the exit node's tunnel address
  std::string dns;
  std::vector<std::string> subnets;
};

using LinkTable = util::ShardedMap<std::string, md::LinkStatus>;

// "add" or "remove" of IPv4 prefixes through the tunnel device.
using RouteSetter = std::function<util::Status(std::string_view action, const std::vector<std::string>& prefixes)>;

// What the protocol is given of the running data plane. Null members are absent: no
// node (every exchange fails), no link table (no neighbour is online), no route setter
// (no route changes).
struct Plane {
  p2p::host::Host* host = nullptr;
  LinkTable* links = nullptr;
  RouteState* routes = nullptr;
  RouteSetter setRoute;
  // The agent's tunnel address with prefix length; empty until it is set.
  std::function<std::string()> tunnelAddress;
  // The networks of this agent's interfaces, which no announced subnet may overlap.
  std::function<std::vector<platform::IPNet>()> ownNetworks;
  // The configuration's administrators; unset: agent_to_agent.admin_peers.
  std::function<std::vector<std::string>()> adminPeers;
  // This host's NAT type number (0 to 5); unset: the process-wide detection.
  std::function<int()> detectNAT;
  // Hands the data plane's route task its agent-to-agent mode (routes.h); called once
  // by RunAgentToAgent when the tunnel address is set. Must not block.
  std::function<void()> routeManager;
  // Timers of the announcement and replay loops; null: the process-wide service.
  util::TimerService* timers = nullptr;
  // Tests: told on the loop's thread when each announcement pass of RunAgentToAgent ends.
  std::function<void()> afterPass;
};

// ---- process-wide slots ----

// One slot of empty signals: any number sent before the next announcement pass cause
// one extra pass. Senders never wait.
util::Chan<bool>& AgentToAgentInfoTrigger();
void FireAgentToAgentInfoTrigger();

// Filled by the data plane's control: store the agent's own tunnel mode or DHT switch
// and apply it to a running data plane. Empty: only stored.
void SetApplyTunnelModeHook(std::function<util::Status(const std::string&)> hook);
void SetApplyDHTConfigHook(std::function<util::Status(bool)> hook);

// ---- operations ----

util::Result<md::ExitNodeModeOutput> GetExitNodeConfig(const std::string& target, Plane& plane);
util::Result<md::Output> SetExitNodeConfig(const std::string& target, Plane& plane, bool enable);
util::Result<md::LANSubnetSharingOutput> GetLANSubnetSharingConfig(const std::string& target, Plane& plane);
util::Result<md::Output> SetLANSubnetSharingConfig(const std::string& target, Plane& plane, bool enable,
                                                   const std::vector<md::LANSubnet>& list);
util::Result<md::RouteToExitOutput> GetRouteToExitConfig(const std::string& target, Plane& plane);
util::Result<md::Output> SetRouteToExitConfig(const std::string& target, Plane& plane, const md::RouteToExitInput& in);
// Never fails: the default record ("Unknown") whenever nothing better is known.
model::network::NATTypeOutput GetNATType(const std::string& target, Plane& plane);
util::Result<md::TransportCapabilityOutput> GetTransportCapability(const std::string& target, Plane& plane);
util::Result<md::ServicesOutput> GetServices(const std::string& target, Plane& plane, bool refresh = false);
util::Result<md::Output> EditService(const std::string& target, Plane& plane, const md::Service& service);
util::Result<md::Output> SetServiceWhitelist(const std::string& target, Plane& plane, bool enable);
util::Result<md::Output> RenameConfig(const std::string& name, const std::string& target, Plane& plane);
util::Result<md::TunnelModeOutput> GetTunnelMode(const std::string& target, Plane& plane);
util::Result<md::Output> SetTunnelMode(const std::string& mode, const std::string& target, Plane& plane);
util::Result<md::DHTConfigOutput> GetDHTConfig(const std::string& target, Plane& plane);
util::Result<md::Output> SetDHTConfig(bool enable, const std::string& target, Plane& plane);

// The usable exit nodes: stored neighbours whose exit-node mode is on, then this agent
// under its host name when its own stored mode is on.
util::Result<md::ExitNodeListOutput> GetExitNodeList();
// This agent's announcement (the services rescanned).
util::Result<md::AgentToAgentInfo> GetAgentToAgentInfo(Plane& plane);

// The NAT rating of a type number: "No NAT" ... "Symmetric", anything else "Unknown".
model::network::NATTypeOutput RateNATType(int type);
model::network::NATTypeOutput DefaultNATRecord();

// ---- transport ----

// One request and its reply, read to its end; the whole exchange within `limit`, the
// reply within kMessageCap (past either the stream is reset). Errors: "node is nil,
// cannot send control message to peer %s", the peer identifier's parse error, the
// stream's.
util::Result<std::string> SendCtlMsgWithResponse(p2p::host::Host* host, std::string_view type, std::string_view data,
                                                 const std::string& peer);
// A one-way message under ctx, within kExchangeLimit.
util::Status SendCtlMsg(const util::ContextPtr& ctx, p2p::host::Host& host, std::string_view type,
                        std::string_view data, const std::string& peer);

// ---- the answering side ----

// The handler of inbound agent-to-agent streams. Only stored neighbours are served;
// changes only for administrators, with each remote change (served or refused) one
// Info line.
void RecvHandler(const std::shared_ptr<p2p::network::Stream>& stream, Plane& plane);

// Forgets what this agent stored of a neighbour (its pending task included) and removes
// the routes made for it. Nothing for the own identifier.
void RemoveAgentToAgentData(const std::string& peer, Plane& plane);
// RemoveAgentToAgentData for every stored neighbour absent from the link table.
util::Status CleanupAgentToAgentData(Plane& plane);

// One announcement to every neighbour of the link table that is not "offline".
void AnnouncementPass(const util::ContextPtr& ctx, Plane& plane);
// One replay of every pending task; a task goes only when all six steps were answered
// and it was not saved again meanwhile.
void ReplayPendingTasks(Plane& plane);

// Waits for the tunnel address, forgets departed neighbours, starts the pending-task
// handler as a task on `wg` (util::Go), hands the route task its agent-to-agent mode
// (Plane::routeManager), registers RecvHandler,
// then announces at once, every 10 s and after each trigger, until ctx ends. Its
// caller runs it as a task of its own ("Exiting agent to agent module"). `plane` must
// outlive the node's handlers: the data plane closes its node before dropping it.
void RunAgentToAgent(const util::ContextPtr& ctx, Plane& plane, util::WaitGroup& wg);
// The replay every 10 s, the first 10 s after the start, until ctx ends.
void PendingTaskHandler(const util::ContextPtr& ctx, Plane& plane);

}  // namespace vantle::dataplane::agenttoagent
