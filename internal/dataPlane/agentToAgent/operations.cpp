// The operations on the settings of any agent of the overlay: the own-node branch on
// the local stores, the remote branch over the protocol with a local copy and, for a
// neighbour that cannot be reached, a pending task.
#include <mutex>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/agentToAgent/rules.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/service/services.h"
#include "internal/logger/logger.h"
#include "internal/network/nat/nat.h"
#include "internal/system/system.h"
#include "model/json.h"
#include "p2pstack/core/peer/peer_id.h"
#include "util/utf8.h"

namespace vantle::dataplane::agenttoagent {
namespace {

using model::network::NATTypeOutput;

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", fn}}); }

// One set for the whole process; mu guards both functions, which are empty until a setter is
// called.
struct Hooks {
  std::mutex mu;
  std::function<util::Status(const std::string&)> tunnelMode;
  std::function<util::Status(bool)> dht;
};
// Deliberately not destroyed, so a task still running at process exit can lock the mutex.
Hooks& TheHooks() {
  static auto* h = new Hooks;
  return *h;
}

// The parsed reply of a request: its type, its `error` and its record.
template <class Out>
util::Result<Out> CheckReply(const std::string& bytes, std::string_view requestType) {
  VTRY_ASSIGN(md::CtlMsg msg, ParseCtlMsg(bytes));
  // Checked before the data, because the record to decode into depends on the request that was
  // sent.
  if (msg.CtlType != ReplyType(requestType)) return util::Error::New("unexpected response type");
  Out out{};
  // A reply without data is accepted and leaves the record at its defaults. Data that does not
  // decode is reported ahead of the peer's own error text.
  if (!msg.Data.empty()) {
    VTRY(model::FromJson(std::string_view(reinterpret_cast<const char*>(msg.Data.data()), msg.Data.size()), out));
  }
  if (!msg.Error.empty()) return util::Error::New(msg.Error);
  // Set here and not taken from the peer: a matching reply without an error counts as success.
  out.Status = true;
  return out;
}

// The common start of the members that read the node record: the record, and whether
// the target is this agent (else it must be a peer identifier).
struct Target {
  md::Cfg self;
  bool own = false;
};
// When the node record cannot be read the call fails for every target, since own and remote cannot
// be told apart.
util::Result<Target> Resolve(const std::string& target) {
  VTRY_ASSIGN(md::Cfg self, cfg::GetCfg());
  Target t{std::move(self), false};
  t.own = target == t.self.Id;
  // The decoded value is not kept; the call rejects a malformed identifier before it is used as a
  // key in the stores or as an address.
  if (!t.own) VTRY(p2p::peer::Decode(target));
  return t;
}

// The remote Get: the reply's record, or the stored copy when the exchange fails.
template <class Out, class Stored>
util::Result<Out> RemoteGet(Plane& plane, std::string_view type, const std::string& target, Stored&& stored) {
  auto reply = SendCtlMsgWithResponse(plane.host, type, "", target);
  // Only a failed exchange falls back to the copy. A reply that arrived but refuses or does not
  // parse is returned as an error and not hidden behind stored data.
  if (!reply) return stored();
  return CheckReply<Out>(*reply, type);
}

// The remote Set after its local copy is stored: a pending task when the exchange fails.
util::Result<md::Output> RemoteSet(Plane& plane, std::string_view type, const std::string& payload,
                                   const std::string& target) {
  auto reply = SendCtlMsgWithResponse(plane.host, type, payload, target);
  if (!reply) {
    // If the task cannot be saved the whole call fails, because nothing would be left to bring the
    // change to the neighbour later.
    VTRY(cfg::SaveAgentToAgentPendingTask(target));
    md::Output out;
    out.Status = true;
    out.Pending = true;
    return out;
  }
  // A refusal by the peer comes back as an error and leaves no pending task.
  return CheckReply<md::Output>(*reply, type);
}

md::Output Ok() {
  md::Output o;
  o.Status = true;
  return o;
}

// An unreadable list gives an empty result, the same as having no neighbours.
std::vector<std::string> NeighbourTunnelIPs() {
  std::vector<std::string> ips;
  auto peers = cfg::GetPeerCfgList();
  if (!peers) return ips;
  for (const auto& p : model::Items(*peers)) ips.push_back(p.IpAddr.substr(0, p.IpAddr.find('/')));
  return ips;
}

}  // namespace

// One slot shared by the whole process, emptied by the announcement loop.
util::Chan<bool>& AgentToAgentInfoTrigger() {
  static auto* ch = new util::Chan<bool>(1);
  return *ch;
}
// A send to a full slot is dropped without loss: the waiting signal leads to a pass that reads the
// settings afresh. For this to hold, a change must be saved before the trigger is fired.
void FireAgentToAgentInfoTrigger() { (void)AgentToAgentInfoTrigger().TrySend(true); }

// Replaces the earlier hook; an empty function brings back the direct write to the store.
void SetApplyTunnelModeHook(std::function<util::Status(const std::string&)> hook) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().tunnelMode = std::move(hook);
}
void SetApplyDHTConfigHook(std::function<util::Status(bool)> hook) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().dht = std::move(hook);
}

// ---- exit-node mode ----

util::Result<md::ExitNodeModeOutput> GetExitNodeConfig(const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  auto stored = [&]() -> util::Result<md::ExitNodeModeOutput> {
    VTRY_ASSIGN(bool on, cfg::GetExitNode(target));
    // For this agent either source is enough: the settings store or the flag in the node record.
    // For a neighbour only the store counts.
    return md::ExitNodeModeOutput{on || (t.own && t.self.ExitNode), true};
  };
  // The own agent is answered from the stores and needs no host.
  if (t.own) return stored();
  return RemoteGet<md::ExitNodeModeOutput>(plane, "GetExitNodeConfig", target, stored);
}

util::Result<md::Output> SetExitNodeConfig(const std::string& target, Plane& plane, bool enable) {
  VTRY_ASSIGN(Target t, Resolve(target));
  if (t.own) {
    // Exit node and route to exit exclude each other on this agent; SetRouteToExitConfig holds the
    // other half of the rule. Switching off needs no check.
    if (enable) {
      VTRY_ASSIGN(auto route, cfg::GetRouteToExit(target));
      if (route.Enable) return util::Error::New("Home Node cannot be enabled when Route to Home Node is enabled");
    }
    Log("set_exit_node_config").Debugf("Saving exit node config {} for peer {}", enable, target);
    VTRY(cfg::SaveExitNode(enable, target));
    FireAgentToAgentInfoTrigger();
    return Ok();
  }
  // The copy must be stored before the exchange. When the neighbour cannot be reached, the pending
  // task records only its id, and the replay reads the value to send from this store.
  VTRY(cfg::SaveExitNode(enable, target));
  return RemoteSet(plane, "SetExitNodeConfig", model::ToJson(md::ExitNodeModeInput{enable}), target);
}

// ---- LAN subnet sharing ----

util::Result<md::LANSubnetSharingOutput> GetLANSubnetSharingConfig(const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  auto stored = [&]() -> util::Result<md::LANSubnetSharingOutput> {
    VTRY_ASSIGN(auto s, cfg::GetLANSubnetSharing(target));
    if (!t.own) {
      Log("get_lan_subnet_sharing_config").Debugf("LAN subnet sharing list for peer {}: {} subnets", target, s.List.size());
    }
    return md::LANSubnetSharingOutput{s.Enable, s.List, true};
  };
  if (t.own) return stored();
  return RemoteGet<md::LANSubnetSharingOutput>(plane, "GetLANSubnetSharingConfig", target, stored);
}

util::Result<md::Output> SetLANSubnetSharingConfig(const std::string& target, Plane& plane, bool enable,
                                                   const std::vector<md::LANSubnet>& list) {
  VTRY_ASSIGN(Target t, Resolve(target));
  // Own and remote lists pass the same check, ahead of any write, so a refused list changes
  // neither the store nor the neighbour.
  VTRY(CheckLANSubnetSharing(list));
  VTRY(cfg::SaveLANSubnetSharing(enable, list, target));
  if (t.own) {
    FireAgentToAgentInfoTrigger();
    return Ok();
  }
  return RemoteSet(plane, "SetLANSubnetSharingConfig", model::ToJson(md::LANSubnetSharingInput{enable, list}), target);
}

// ---- route to exit ----

util::Result<md::RouteToExitOutput> GetRouteToExitConfig(const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  auto stored = [&]() -> util::Result<md::RouteToExitOutput> {
    VTRY_ASSIGN(auto r, cfg::GetRouteToExit(target));
    // The store's record is itself the output type, so the success flag is filled in here.
    r.Status = true;
    return r;
  };
  if (t.own) return stored();
  return RemoteGet<md::RouteToExitOutput>(plane, "GetRouteToExitConfig", target, stored);
}

util::Result<md::Output> SetRouteToExitConfig(const std::string& target, Plane& plane, const md::RouteToExitInput& in) {
  VTRY_ASSIGN(Target t, Resolve(target));
  const std::vector<std::string>& subnets = model::Items(in.Subnets);
  if (!t.own) {
    // For a neighbour the check gets no address list; the tunnel addresses gathered below are this
    // agent's neighbours and are used for its own route.
    VTRY(CheckRouteToExit(in, nullptr));
    VTRY(cfg::SaveRouteToExit(target, in.Enable, in.ExitNode.DeviceName, in.ExitNode.IP, in.DNS, subnets));
    return RemoteSet(plane, "SetRouteToExitConfig", model::ToJson(in), target);
  }
  const auto neighbours = NeighbourTunnelIPs();
  VTRY(CheckRouteToExit(in, &neighbours));
  // The other half of the exclusion in SetExitNodeConfig; a route that is being switched off
  // passes.
  if (in.Enable) {
    VTRY_ASSIGN(bool exitOn, cfg::GetExitNode(target));
    if (exitOn) return util::Error::New("Route to Home Node cannot be enabled when Home Node is enabled");
  }
  Log("set_route_to_exit_config")
      .Debugf("Saving route to exit config (enable {}, exit node {}, {} subnets) for peer {}", in.Enable,
              in.ExitNode.IP, subnets.size(), target);
  {
    // Without plane.routes the lock stays empty and nothing is held. Otherwise it covers the read
    // of the old route, the update in memory, the removal and the save, so that two changes cannot
    // interleave and remove the wrong subnets.
    std::unique_lock<std::mutex> lk;
    if (plane.routes) lk = std::unique_lock(plane.routes->routeToExitMu);
    // Must be read before the save below, which overwrites the subnets that have to be removed.
    VTRY_ASSIGN(auto old, cfg::GetRouteToExit(target));
    if (plane.routes) {
      plane.routes->routeToExit = in.ExitNode.IP;
      plane.routes->dns = in.DNS;
      plane.routes->subnets = subnets;
    }
    if (plane.setRoute) (void)plane.setRoute("remove", model::Items(old.Subnets));
    VTRY(cfg::SaveRouteToExit(target, in.Enable, in.ExitNode.DeviceName, in.ExitNode.IP, in.DNS, subnets));
  }
  // Fired after the lock is released and the new route is stored, so the pass it starts reads the
  // new values.
  FireAgentToAgentInfoTrigger();
  return Ok();
}

// ---- NAT type and transport capability ----

NATTypeOutput DefaultNATRecord() { return RateNATType(0); }

NATTypeOutput RateNATType(int type) {
  struct Rating {
    const char* name;
    const char* compatibility;
    const char* description;
  };
  // The position is the type number, from 0 for Unknown to 5 for Symmetric, so the order must not
  // change.
  static constexpr Rating kRatings[] = {
      {"Unknown", "Unknown",
       "The NAT type could not be determined, so P2P compatibility cannot be estimated reliably from this result."},
      {"No NAT", "Best",
       "No NAT detected. P2P direct connectivity is usually the most reliable and peers can typically connect "
       "directly."},
      {"Full Cone", "High",
       "This NAT type is highly compatible with P2P. Once a mapping is created, most peers can connect back "
       "directly."},
      {"Restricted Cone", "Medium-High",
       "Direct P2P usually works, but the peer normally needs prior outbound traffic before return traffic is "
       "accepted."},
      {"Port Restricted Cone", "Medium",
       "Direct P2P may work, but stricter port restrictions make connection success less stable across different "
       "peers and networks."},
      {"Symmetric", "Low",
       "Direct P2P is often difficult with this NAT type. Relay or intermediary traversal support is commonly "
       "required."},
  };
  // Numbers outside 1 to 5, such as -1 or 6, are rated as Unknown instead of reading past the
  // table.
  const Rating& r = kRatings[type >= 1 && type <= 5 ? type : 0];
  return NATTypeOutput{r.name, r.compatibility, r.description, true};
}

// Has no error result: every failure is logged as a warning and answered with the Unknown record.
NATTypeOutput GetNATType(const std::string& target, Plane& plane) {
  auto warn = Log("get_nat_type");
  if (!plane.host) {
    warn.Warnf("node is nil, returning Unknown NAT type for peer {}", target);
    return DefaultNATRecord();
  }
  auto self = cfg::GetCfg();
  // If the node record cannot be read, the target is treated as remote and the request goes out.
  if (self && target == self->Id) {
    // A detector set on the plane takes the place of the real detection.
    return RateNATType(plane.detectNAT ? plane.detectNAT() : static_cast<int>(network::DetectNATType()));
  }
  auto reply = SendCtlMsgWithResponse(plane.host, "GetNATType", "", target);
  if (!reply) {
    warn.Warnf("failed to get NAT type from peer {}, returning Unknown: {}", target, reply.error().Message());
    return DefaultNATRecord();
  }
  auto msg = ParseCtlMsg(*reply);
  if (!msg) {
    warn.Warnf("failed to decode NAT type response from peer {}, returning Unknown: {}", target, msg.error().Message());
    return DefaultNATRecord();
  }
  // The type is the peer's text, so it is logged only when it is valid UTF-8 and shown as "?"
  // otherwise.
  if (msg->CtlType != "GetNATTypeResponse") {
    warn.Warnf("unexpected NAT type response from peer {}, returning Unknown: ctl_type={}", target,
               util::IsValidUTF8(msg->CtlType) ? msg->CtlType : "?");
    return DefaultNATRecord();
  }
  if (!msg->Error.empty()) {
    warn.Warnf("peer {} returned NAT type error, returning Unknown: {}", target, msg->Error);
    return DefaultNATRecord();
  }
  // The payload is decoded into a record that starts as Unknown. If decoding fails the partly
  // filled record is dropped and a fresh default is returned.
  NATTypeOutput out = DefaultNATRecord();
  auto st = model::FromJson(std::string_view(reinterpret_cast<const char*>(msg->Data.data()), msg->Data.size()), out);
  if (!st) {
    warn.Warnf("failed to decode NAT type payload from peer {}, returning Unknown: {}", target, st.error().Message());
    return DefaultNATRecord();
  }
  out.Status = true;
  return out;
}

util::Result<md::TransportCapabilityOutput> GetTransportCapability(const std::string& target, Plane& plane) {
  // Needed even for the own agent, unlike in GetServices, where the own branch comes first.
  if (!plane.host) return util::Errorf("node is nil, cannot get transport capability from peer {}", target);
  auto self = cfg::GetCfg();
  // The own answer is a fixed record; nothing is detected or read for it.
  if (self && target == self->Id) return md::TransportCapabilityOutput{false, true, true, true};
  // Nothing is stored for neighbours, so a failed exchange is returned to the caller.
  VTRY_ASSIGN(auto reply, SendCtlMsgWithResponse(plane.host, "GetTransportCapability", "", target));
  return CheckReply<md::TransportCapabilityOutput>(reply, "GetTransportCapability");
}

// ---- services ----

util::Result<md::ServicesOutput> GetServices(const std::string& target, Plane& plane, bool refresh) {
  auto self = cfg::GetCfg();
  // The own services need no node: they are listed before any plane runs.
  if (self && target == self->Id) return service::List(refresh);
  if (!plane.host) return util::Errorf("node is nil, cannot get services from peer {}", target);
  VTRY_ASSIGN(auto reply, SendCtlMsgWithResponse(plane.host, "GetServices", model::ToJson(md::ServicesInput{refresh}),
                                                 target));
  return CheckReply<md::ServicesOutput>(reply, "GetServices");
}

// Unlike the settings, a service edit keeps no local copy and leaves no pending task: a neighbour
// that cannot be reached is an error, and the caller has to try again.
util::Result<md::Output> EditService(const std::string& target, Plane& plane, const md::Service& svc) {
  auto self = cfg::GetCfg();
  if (self && target == self->Id) {
    VTRY(service::Edit(svc));
    return Ok();
  }
  // Tested after the own branch, so local edits work without a host.
  if (!plane.host) return util::Errorf("node is nil, cannot edit service on peer {}", target);
  VTRY_ASSIGN(auto reply, SendCtlMsgWithResponse(plane.host, "EditService", model::ToJson(svc), target));
  return CheckReply<md::Output>(reply, "EditService");
}

// Works like EditService: applied directly on this agent, and for a neighbour either answered now
// or failed.
util::Result<md::Output> SetServiceWhitelist(const std::string& target, Plane& plane, bool enable) {
  auto self = cfg::GetCfg();
  if (self && target == self->Id) {
    VTRY(service::SetWhitelistEnabled(enable));
    return Ok();
  }
  if (!plane.host) return util::Errorf("node is nil, cannot set service whitelist on peer {}", target);
  VTRY_ASSIGN(auto reply, SendCtlMsgWithResponse(plane.host, "SetServiceWhitelist",
                                                 model::ToJson(md::ServiceWhitelistInput{enable}), target));
  return CheckReply<md::Output>(reply, "SetServiceWhitelist");
}

// ---- device name ----

util::Result<md::Output> RenameConfig(const std::string& name, const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  // Checked for both branches before anything is written or sent.
  VTRY(CheckDeviceName(name));
  if (t.own) {
    // The own name is kept by the configuration, not by the device records that hold the
    // neighbours' names.
    VTRY(config::Rename(name));
    FireAgentToAgentInfoTrigger();
    return Ok();
  }
  // Name and OS are saved together, so the stored OS is read and written back; otherwise a rename
  // would lose it.
  VTRY(cfg::SaveDeviceInfo(name, cfg::GetDeviceInfo(target).OS, target));
  return RemoteSet(plane, "RenameConfig", model::ToJson(md::RenameInput{name}), target);
}

// ---- tunnel mode ----

util::Result<md::TunnelModeOutput> GetTunnelMode(const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  auto stored = [&]() -> util::Result<md::TunnelModeOutput> {
    // The lookup returns a plain value, so this fallback has no error of its own to pass on.
    return md::TunnelModeOutput{cfg::GetTunnelModeByID(target), true};
  };
  if (t.own) return stored();
  return RemoteGet<md::TunnelModeOutput>(plane, "GetTunnelMode", target, stored);
}

util::Result<md::Output> SetTunnelMode(const std::string& mode, const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  VTRY(CheckTunnelMode(mode));
  if (t.own) {
    // The hook is copied under the lock and called after it is released. It may therefore take
    // long or set hooks itself without blocking on the mutex.
    std::function<util::Status(const std::string&)> hook;
    {
      std::lock_guard lk(TheHooks().mu);
      hook = TheHooks().tunnelMode;
    }
    // A hook replaces the write to the store: when one is set, this function does not save the
    // mode itself. If either fails, nothing is announced.
    VTRY(hook ? hook(mode) : cfg::SaveTunnelMode(mode, target));
    FireAgentToAgentInfoTrigger();
    return Ok();
  }
  VTRY(cfg::SaveTunnelMode(mode, target));
  return RemoteSet(plane, "SetTunnelMode", model::ToJson(md::TunnelModeInput{mode}), target);
}

// ---- DHT switch ----

util::Result<md::DHTConfigOutput> GetDHTConfig(const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  if (t.own) {
    // The own switch is stored inverted: DisableDHT true gives Enable false. When the options
    // cannot be read the answer is off, still with a success status.
    auto opts = cfg::GetSecureOptionCfg();
    return md::DHTConfigOutput{opts ? !opts->DisableDHT : false, true};
  }
  auto stored = [&]() -> util::Result<md::DHTConfigOutput> {
    return md::DHTConfigOutput{cfg::GetDHTConfigByID(target), true};
  };
  return RemoteGet<md::DHTConfigOutput>(plane, "GetDHTConfig", target, stored);
}

util::Result<md::Output> SetDHTConfig(bool enable, const std::string& target, Plane& plane) {
  VTRY_ASSIGN(Target t, Resolve(target));
  if (t.own) {
    // Copied under the lock and called outside it, as in SetTunnelMode.
    std::function<util::Status(bool)> hook;
    {
      std::lock_guard lk(TheHooks().mu);
      hook = TheHooks().dht;
    }
    // No trigger is fired here, so neighbours learn of the change with the next periodic
    // announcement, unless something else starts one earlier.
    VTRY(hook ? hook(enable) : cfg::UpdateDHTConfig(enable));
    return Ok();
  }
  // Stored first, as the replay of a pending task reads the value from here.
  VTRY(cfg::SaveDHTConfig(enable, target));
  return RemoteSet(plane, "SetDHTConfig", model::ToJson(md::DHTConfigInput{enable}), target);
}

// ---- lists ----

util::Result<md::ExitNodeListOutput> GetExitNodeList() {
  // The list comes from the local stores without asking the network: neighbours first, this agent
  // last. An unreadable neighbour list fails the call.
  VTRY_ASSIGN(auto peers, cfg::GetPeerCfgList());
  std::vector<md::ExitNode> list;
  for (const auto& p : model::Items(peers)) {
    auto on = cfg::GetExitNode(p.Id);
    // A neighbour whose setting cannot be read is left out and does not fail the list.
    if (!on || !*on) continue;
    list.push_back({cfg::GetDeviceInfo(p.Id).DeviceName, p.IpAddr.substr(0, p.IpAddr.find('/'))});
  }
  // When the own record cannot be read, the list holds just the neighbours.
  if (auto self = cfg::GetCfg()) {
    auto on = cfg::GetExitNode(self->Id);
    if (on && *on) {
      list.push_back({config::VANTLEAGENTCFG().HostName, self->IpAddr.substr(0, self->IpAddr.find('/'))});
    }
  }
  md::ExitNodeListOutput out;
  out.List = std::move(list);
  out.Status = true;
  return out;
}

// Each getter is called with this agent's own id, so each takes its local branch and no exchange
// takes place. One failed read fails the whole record, so a partly filled one is not announced.
util::Result<md::AgentToAgentInfo> GetAgentToAgentInfo(Plane& plane) {
  VTRY_ASSIGN(md::Cfg self, cfg::GetCfg());
  md::AgentToAgentInfo info;
  info.Id = self.Id;
  info.DeviceInfo = {config::VANTLEAGENTCFG().HostName, system::GetOS().value};
  VTRY_ASSIGN(auto exit, GetExitNodeConfig(self.Id, plane));
  info.ExitNodeMode.Enable = exit.Enable;
  VTRY_ASSIGN(auto lan, GetLANSubnetSharingConfig(self.Id, plane));
  info.LANSubnetSharing = {lan.Enable, lan.List};
  VTRY_ASSIGN(auto route, GetRouteToExitConfig(self.Id, plane));
  info.RouteToExit = {route.Enable, route.ExitNode, route.DNS, route.Subnets};
  VTRY_ASSIGN(auto mode, GetTunnelMode(self.Id, plane));
  info.TunnelMode.Mode = mode.Mode;
  VTRY_ASSIGN(auto dht, GetDHTConfig(self.Id, plane));
  info.DHTConfig.Enable = dht.Enable;
  // Asks for a refresh on each call, so each announcement that is built lists the services anew.
  VTRY_ASSIGN(auto services, service::List(true));
  info.ServiceWhitelist = services;
  return info;
}

}  // namespace vantle::dataplane::agenttoagent
