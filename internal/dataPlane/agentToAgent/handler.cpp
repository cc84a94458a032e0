// The answering side: a stored neighbour's request, served for this agent, and its
// announcements, stored as the local copies of its settings.
#include "internal/dataPlane/agentToAgent/handler.h"

#include <sys/socket.h>

#include <map>
#include <mutex>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/agentToAgent/rules.h"
#include "internal/dataPlane/agentToAgent/stream_io.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/service/services.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/logger/logger.h"
#include "internal/network/nat/nat.h"
#include "model/json.h"
#include "platform/net_config.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/peer_id.h"
#include "util/text.h"

namespace vantle::dataplane::agenttoagent {
namespace {

// A neighbour's streams in the handler at once: past this, its next one is reset, so
// that no neighbour holds more than its share of the host's handler threads (a NAT
// type request waits for the detection, up to a minute).
constexpr int kMaxStreamsPerPeer = 4;

// Counts open streams by peer. A peer has an entry only while its count is between 1 and 4, so the
// map does not grow with peers that have finished.
class PeerStreams {
 public:
  // Checking and counting happen under one lock, so two streams cannot both take the last place.
  // With four open, the fifth gets false and is not counted; Leave must therefore follow a true
  // result only, once for each.
  bool Enter(const std::string& peer) {
    std::lock_guard lk(mu_);
    int& n = open_[peer];
    if (n >= kMaxStreamsPerPeer) return false;
    ++n;
    return true;
  }
  void Leave(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> open_;
};

// Made on first use and never destroyed, so handler threads still running while the process exits
// can go on using it.
PeerStreams& OpenStreams() {
  static auto* s = new PeerStreams;
  return *s;
}

logger::Entry HandlerLog(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", fn}}); }

// A failed result becomes a default record with the error text beside it, so the asking side gets
// a record of the expected type either way.
template <class Out>
std::string ReplyOf(std::string_view type, const util::Result<Out>& r) {
  const Out rec = r ? *r : Out{};
  return EncodeCtlMsg(ReplyType(type), model::ToJson(rec), r ? std::string() : r.error().Message());
}

md::Output Served() {
  md::Output o;
  o.Status = true;
  return o;
}

// The hook wins when set. Otherwise the configuration is read again for each call, so a changed
// admin list counts from the next request.
std::vector<std::string> AdminPeers(Plane& plane) {
  if (plane.adminPeers) return plane.adminPeers();
  return config::VANTLEAGENTCFG().AgentToAgent.AdminPeers;
}

// A neighbour's edit: only the whitelist mark of a listed service.
util::Result<md::Output> EditFromNeighbour(const md::Service& requested) {
  VTRY_ASSIGN(auto list, service::List(false));
  // What is passed on to Edit is the result of comparing the request with the list, not the
  // neighbour's record itself. Each VTRY returns on failure, so a refused or failed edit sends no
  // trigger.
  VTRY_ASSIGN(md::Service edit, WhitelistOnlyEdit(model::Items(list.Services), requested));
  VTRY(service::Edit(edit));
  FireAgentToAgentInfoTrigger();
  return Served();
}

util::Result<md::Output> RenameFromNeighbour(const std::string& name) {
  // The name is checked before anything is written, because the rename goes into the configuration
  // file.
  VTRY(CheckDeviceName(name));
  VTRY(config::Rename(name));
  return Served();
}

util::Result<md::Output> WhitelistFromNeighbour(bool enable) {
  VTRY(service::SetWhitelistEnabled(enable));
  // Signals only after the switch was stored, so that the next announcement carries the new state.
  FireAgentToAgentInfoTrigger();
  return Served();
}

// The reply to a request this agent may serve, acted on for the own identifier.
std::string Act(const Request& req, const std::string& self, const std::string& remote, Plane& plane) {
  // The payload already has the type that belongs to the request, which is what makes each
  // std::get valid. A type without a branch runs on to the last return, so a new request type
  // needs its branch before that.
  const std::string_view type = req.kind->type;
  const auto& p = req.payload;
  if (type == "GetNATType") {
    const int nat = plane.detectNAT ? plane.detectNAT() : static_cast<int>(network::DetectNATType());
    return EncodeCtlMsg(ReplyType(type), model::ToJson(RateNATType(nat)), "");
  }
  if (type == "GetServices") {
    // The payload is optional for this type; when left out, the list is given without a refresh.
    const auto* in = std::get_if<md::ServicesInput>(&p);
    return ReplyOf(type, service::List(in ? in->Refresh : false));
  }
  if (type == "EditService") return ReplyOf(type, EditFromNeighbour(std::get<md::Service>(p)));
  if (type == "GetDHTConfig") {
    auto opts = cfg::GetSecureOptionCfg();
    // The stored option is the opposite of the reported one: DisableDHT false gives enable true.
    // Options that cannot be read are reported as off.
    return ReplyOf(type, util::Result<md::DHTConfigOutput>(md::DHTConfigOutput{opts ? !opts->DisableDHT : false, true}));
  }
  // With the own identifier as target, the setting operations act on this agent, so a neighbour's
  // request passes the same checks as a local one.
  if (type == "SetDHTConfig") return ReplyOf(type, SetDHTConfig(std::get<md::DHTConfigInput>(p).Enable, self, plane));
  if (type == "RenameConfig") return ReplyOf(type, RenameFromNeighbour(std::get<md::RenameInput>(p).DeviceName));
  if (type == "GetTunnelMode") {
    return ReplyOf(type, util::Result<md::TunnelModeOutput>(md::TunnelModeOutput{cfg::GetTunnelModeByID(self), true}));
  }
  if (type == "SetTunnelMode") {
    const std::string& mode = std::get<md::TunnelModeInput>(p).Mode;
    HandlerLog("set_tunnel_mode").Debugf("Received request to set tunnel mode from peer {}", remote);
    return ReplyOf(type, SetTunnelMode(mode, self, plane));
  }
  if (type == "GetExitNodeConfig") return ReplyOf(type, GetExitNodeConfig(self, plane));
  if (type == "SetExitNodeConfig") {
    const bool enable = std::get<md::ExitNodeModeInput>(p).Enable;
    HandlerLog("set_exit_node_config").Debugf("Received request to set exit node config {} from peer {}", enable, remote);
    return ReplyOf(type, SetExitNodeConfig(self, plane, enable));
  }
  if (type == "SetServiceWhitelist") {
    return ReplyOf(type, WhitelistFromNeighbour(std::get<md::ServiceWhitelistInput>(p).Enable));
  }
  if (type == "GetRouteToExitConfig") return ReplyOf(type, GetRouteToExitConfig(self, plane));
  if (type == "SetRouteToExitConfig") {
    return ReplyOf(type, SetRouteToExitConfig(self, plane, std::get<md::RouteToExitInput>(p)));
  }
  if (type == "GetTransportCapability") {
    // The positions are raw_vnet_stream, ip_batch_stream, ip_datagram and status, so only the raw
    // stream is reported as unsupported.
    return EncodeCtlMsg(ReplyType(type), model::ToJson(md::TransportCapabilityOutput{false, true, true, true}), "");
  }
  if (type == "GetLANSubnetSharingConfig") return ReplyOf(type, GetLANSubnetSharingConfig(self, plane));
  // SetLANSubnetSharingConfig, the last request of the table.
  const auto& in = std::get<md::LANSubnetSharingInput>(p);
  return ReplyOf(type, SetLANSubnetSharingConfig(self, plane, in.Enable, model::Items(in.List)));
}

// While a pending task exists, the copies waiting for replay are not overwritten.
bool HeldForReplay(const std::string& peer) {
  if (!cfg::GetAgentToAgentPendingTask(peer)) return false;
  auto log = HandlerLog("recv_handler");
  log.Debugf("Processing pending task for agent to agent info from {}", peer);
  // The copies are what a replay would send. If one of the three cannot be read, the hold is given
  // up and the announcement may overwrite them.
  if (auto r = cfg::GetRouteToExit(peer); !r) {
    log.Debugf("Failed to get route to exit config for pending task with peer {}: {}", peer, r.error().Message());
    return false;
  }
  if (auto r = cfg::GetExitNode(peer); !r) {
    log.Debugf("Failed to get exit node config for pending task with peer {}: {}", peer, r.error().Message());
    return false;
  }
  if (auto r = cfg::GetLANSubnetSharing(peer); !r) {
    log.Debugf("Failed to get LAN subnet sharing config for pending task with peer {}: {}", peer,
               r.error().Message());
    return false;
  }
  return true;  // the tunnel mode and DHT reads never fail
}

Answer StoreAnnouncement(md::AgentToAgentInfo info, const std::string& remote, Plane& plane) {
  auto log = HandlerLog("recv_handler");
  // The id inside the message is only the sender's claim, while remote comes from the connection.
  // Demanding that they agree keeps one neighbour from overwriting the copies of another.
  if (info.Id != remote) {
    log.WithField({"peer_id", util::ShortString(remote)}).Debug("announcement names another peer; dropped");
    return {true, ""};
  }
  // The values a neighbour announces end up in routes and names: checked like requests.
  if (auto st = CheckDeviceName(info.DeviceInfo.DeviceName); !st) return {true, ""};
  if (auto st = CheckTunnelMode(info.TunnelMode.Mode); !st) return {true, ""};
  if (auto st = CheckRouteToExit(info.RouteToExit, nullptr); !st) return {true, ""};
  const auto& subnets = model::Items(info.LANSubnetSharing.List);
  log.Debugf("Received agent to agent info from peer {}: {} LAN subnets, {} route subnets", remote, subnets.size(),
             model::Items(info.RouteToExit.Subnets).size());
  // Comes before the hold, so a waiting task does not delay the service list. An announcement
  // without this section leaves the known list as it was.
  if (info.ServiceWhitelist) service::SetPeerWhitelistServices(remote, *info.ServiceWhitelist);
  if (HeldForReplay(remote)) return {false, ""};

  std::vector<std::string> dropped;
  const auto kept = FilterAnnouncedSubnets(subnets, plane.ownNetworks ? plane.ownNetworks() : HostNetworks(), dropped);
  for (const auto& why : dropped) {
    log.WithField({"peer_id", util::ShortString(remote)}).Infof("announced LAN subnet dropped: {}", why);
  }
  const auto& r = info.RouteToExit;
  // The saves form a chain on st: the first failure skips the ones after it, and the return turns
  // it into a reset.
  util::Status st = cfg::SaveDeviceInfo(info.DeviceInfo.DeviceName, info.DeviceInfo.OS, remote);
  if (st) st = cfg::SaveExitNode(info.ExitNodeMode.Enable, remote);
  if (st) {
    log.Debugf("Saving LAN subnet sharing config ({} subnets) for peer {}", kept.size(), remote);
    st = cfg::SaveLANSubnetSharing(info.LANSubnetSharing.Enable, kept, remote);
    if (!st) log.Debugf("Failed to save LAN subnet sharing config for peer {}: {}", remote, st.error().Message());
  }
  if (st) st = cfg::SaveRouteToExit(remote, r.Enable, r.ExitNode.DeviceName, r.ExitNode.IP, r.DNS, model::Items(r.Subnets));
  if (st) st = cfg::SaveTunnelMode(info.TunnelMode.Mode, remote);
  if (st) st = cfg::SaveDHTConfig(info.DHTConfig.Enable, remote);
  return {!st.ok(), ""};
}

}  // namespace

bool IsNeighbour(const std::string& peer) {
  auto p = cfg::GetPeerCfg(peer);
  // A lookup may succeed with an empty record, so the id must be present and equal as well.
  return p && !p->Id.empty() && p->Id == peer;
}

std::vector<platform::IPNet> HostNetworks() {
  std::vector<platform::IPNet> nets;
  auto addrs = platform::ListAllAddresses(AF_INET);
  if (!addrs) return nets;
  for (const auto& a : *addrs) nets.push_back({a.addr.local.Masked(a.addr.prefix), a.addr.prefix});
  return nets;
}

// Decodes, sends announcements their own way, finds the own identity, checks permission for
// changes and then acts. A reset answer stands for a message that gets no reply at all.
Answer Serve(std::string_view bytes, const std::string& remote, Plane& plane) {
  auto req = DecodeRequest(bytes);
  if (!req) {
    HandlerLog("recv_handler")
        .WithField({"peer_id", util::ShortString(remote)})
        .Debugf("refused control message: {}", req.error().Message());
    return {true, ""};
  }
  // Handled before the permission check, because an announcement alters only the copies kept for
  // its sender and not this agent's settings.
  if (req->kind->type == kAnnouncementType) {
    return StoreAnnouncement(std::move(std::get<md::AgentToAgentInfo>(req->payload)), remote, plane);
  }
  // The answering node's identity is the profile's; without a node, the profile's.
  std::string self;
  if (plane.host) {
    self = plane.host->ID().String();
  } else if (auto c = cfg::GetCfg()) {
    self = c->Id;
  } else {
    return {true, ""};
  }
  const std::string_view type = req->kind->type;
  // Only changes need an administrator; reads are answered for whoever reaches this point, which
  // RecvHandler limits to stored neighbours.
  if (req->kind->changes) {
    auto audit = HandlerLog("recv_handler").WithFields({{"peer", remote}, {"type", type}});
    if (auto allowed = MayServe(*req->kind, remote, AdminPeers(plane)); !allowed) {
      audit.Info("agent-to-agent change refused");
      // A refusal is a proper reply and not a reset, so the asking side can show the reason.
      return {false, EncodeCtlMsg(ReplyType(type), model::ToJson(md::Output{}), allowed.error().Message())};
    }
    // Written before the change is carried out: the line says it was permitted, and the reply says
    // whether it worked.
    audit.Info("agent-to-agent change served");
  }
  return {false, Act(*req, self, remote, plane)};
}

void RecvHandler(const std::shared_ptr<p2p::network::Stream>& stream, Plane& plane) {
  auto& s = *stream;
  const std::string remote = s.Conn()->RemotePeer().String();
  // The order matters: a stranger is turned away before Enter, so it takes no place in the count.
  // When Enter refuses, nothing was counted, and returning without Leave is right.
  if (!IsNeighbour(remote) || !OpenStreams().Enter(remote)) {
    (void)s.Reset();
    return;
  }
  // Gives the place back on every return below. It is created only after Enter succeeded, and it
  // refers to remote, which was declared earlier and so outlives it.
  struct Leave {
    const std::string& peer;
    ~Leave() { OpenStreams().Leave(peer); }
  } leave{remote};
  // Receiving is bounded as sending is: the whole message within the exchange limit.
  (void)s.SetReadDeadline(util::SystemClock().Now() + kExchangeLimit);
  auto bytes = ReadMessage(s, kAnnouncementCap);
  if (!bytes) {
    (void)s.Reset();
    return;
  }
  Answer a = Serve(*bytes, remote, plane);
  if (a.reset) {
    (void)s.Reset();
    return;
  }
  // An empty reply is the stored announcement: nothing is written and the stream is just closed.
  if (!a.reply.empty()) {
    (void)s.SetWriteDeadline(util::SystemClock().Now() + kExchangeLimit);
    auto w = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.reply.data()), a.reply.size()));
    // CloseWrite marks the end of the reply for the reader. If it or the write fails, the reset
    // tells the other side not to take a partial reply for a whole one.
    if (w.Err || !s.CloseWrite()) {
      (void)s.Reset();
      return;
    }
  }
  (void)s.Close();
}

// ---- forgetting neighbours ----

void RemoveAgentToAgentData(const std::string& peer, Plane& plane) {
  auto self = cfg::GetCfg();
  // Cleanup collects ids from the stored lists, and this agent's own id can be among them;
  // returning here keeps its settings.
  if (self && peer == self->Id) return;
  (void)cfg::RemoveDHTConfig(peer);
  (void)cfg::RemoveDeviceInfo(peer);
  (void)cfg::RemoveTunnelMode(peer);
  (void)cfg::RemoveExitNode(peer);
  // A neighbour that is gone is not replayed to.
  (void)cfg::RemoveAgentToAgentPendingTask(peer);
  {
    // Stays empty when there is no route state. Otherwise the lock covers reading the route,
    // withdrawing it and deleting the row, so no change under the same mutex comes in between. The
    // block ends before the next lock, so the two mutexes are not held together.
    std::unique_lock<std::mutex> lk;
    if (plane.routes) lk = std::unique_lock(plane.routes->routeToExitMu);
    auto route = cfg::GetRouteToExit(peer);
    // The row is the record of which prefixes were routed, so they are withdrawn before it is
    // deleted, and only if the route was on.
    if (route && route->Enable && plane.setRoute) (void)plane.setRoute("remove", model::Items(route->Subnets));
    (void)cfg::RemoveRouteToExit(peer);
  }
  std::unique_lock<std::mutex> lk;
  if (plane.routes) lk = std::unique_lock(plane.routes->subnetRouteMu);
  if (auto sharing = cfg::GetLANSubnetSharing(peer)) {
    std::vector<std::string> routed;
    for (const auto& s : sharing->List) {
      if (s.Enable) routed.push_back(s.Subnet);
    }
    if (!routed.empty() && plane.setRoute) (void)plane.setRoute("remove", routed);
  }
  (void)cfg::RemoveLANSubnetSharing(peer);
}

// Forgets each stored neighbour that has no entry in the link table. Without a link table nobody
// counts as present, and all stored ids but the own one are forgotten.
util::Status CleanupAgentToAgentData(Plane& plane) {
  std::set<std::string> present;
  if (plane.links) {
    plane.links->Range([&](const std::string& id, const md::LinkStatus&) {
      present.insert(id);
      return true;
    });
  }
  // All four lists are read before the first removal, so a failed read returns with nothing
  // deleted, and the removals do not disturb the lists being walked.
  VTRY_ASSIGN(auto devices, cfg::GetDeviceInfoList());
  VTRY_ASSIGN(auto exits, cfg::ExitNodeList());
  VTRY_ASSIGN(auto routes, cfg::GetRouteToExitList());
  VTRY_ASSIGN(auto sharings, cfg::GetLANSubnetSharingList());
  std::vector<std::string> stored;
  // A neighbour may have a row in only some of the lists, so the ids of all four are joined;
  // repeats are sorted out below.
  for (const auto& r : devices) stored.push_back(r.Id);
  for (const auto& r : exits) stored.push_back(r.Id);
  for (const auto& r : routes) stored.push_back(r.Id);
  for (const auto& r : sharings) stored.push_back(r.Id);
  std::set<std::string> done;
  for (const auto& id : stored) {
    // The insert reports false for an id already seen, so a neighbour found in several lists is
    // removed once and its routes are withdrawn once.
    if (present.count(id) || !done.insert(id).second) continue;
    RemoveAgentToAgentData(id, plane);
  }
  return {};
}

}  // namespace vantle::dataplane::agenttoagent
