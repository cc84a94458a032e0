/*
 * Carries out management requests for the data plane: reading and changing the node's settings,
 * its neighbours, links, services, relays and exit subnets. Changes combine a write to the stored
 * configuration through cfg with an update of the live plane, by direct calls or by "DP-" events
 * sent through Send. RegisterDataPlaneEvents binds those event names to handlers, so an event sent
 * by a Management method comes back in through the dispatcher. The methods share Impl, which picks
 * the PlaneControl and holds the event helpers. A plane's fields are read and written under that
 * plane's own mutexes, and routeToExitMu must be free before an event is sent.
 */
#include "internal/dataPlane/dataPlane/management.h"

#include <algorithm>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/event_payloads.h"
#include "internal/dataPlane/forwarding/events.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/eventSender/event_sender.h"
#include "internal/eventSender/event_server.h"
#include "internal/logger/logger.h"
#include "internal/system/system.h"
#include "model/json.h"
#include "platform/command.h"
#include "util/text.h"
#include "util/time_text.h"

namespace vantle::dataplane::dataplane {

namespace a2a = vantle::dataplane::agenttoagent;
namespace fw = vantle::dataplane::forwarding;
using json = nlohmann::json;

namespace {

// Shared by SetNode and AddNeighbor, so both refuse the combination with the same text.
const char* kConflict = "'exit_node' cannot be true while 'route_to_exit' is not empty";

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

// Gives the text form in which LANs are compared. Order counts: the lists {a, b} and {b, a} give
// "a,b" and "b,a", which count as different.
std::string JoinLAN(const model::List<std::string>& lan) { return fmt::format("{}", fmt::join(model::Items(lan), ",")); }

// The stored comma-joined LAN as a list; an empty text is an empty list.
std::vector<std::string> SplitLAN(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // For the last piece comma is npos, so the length is far larger than what is left and substr
    // cuts it at the end of the text. "a,b" gives "a" and "b"; "a,,b" keeps an empty item in the
    // middle.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// "ipset vN.M..." with N >= 6: the protocol that the hash sets of authentication need.
template <class T>
util::Status StatusOf(const util::Result<T>& r) {
  // Drops the value and keeps the error, so that a call returning a Result can be used with VTRY
  // or stored where only success matters.
  return r ? util::Status() : util::Status(r.error());
}

// Runs the tool itself and reads the major version from its output: "ipset v7.15" captures 7 and
// passes, "ipset v5.1" captures 5 and fails. A command that cannot be run, or output without the
// pattern, counts as not supported.
bool IpsetSupported(const std::string& path) {
  auto out = platform::RunCommand(path, {"version"});
  if (!out) return false;
  static const std::regex kVersion(R"(ipset v(\d+)\.)");
  std::smatch m;
  return std::regex_search(*out, m, kVersion) && std::stoi(m[1].str()) >= 6;
}

// The fields a node record and a neighbour record share.
template <class Record>
md::Node SharedFields(const Record& r) {
  // The record keeps the LAN as one text while the node model has a list, hence the split; the
  // other fields are copied as they are.
  md::Node n;
  n.IpAddr = r.IpAddr;
  n.Id = r.Id;
  n.DeviceName = r.DeviceName;
  n.OS = r.OS;
  n.LAN = SplitLAN(r.LAN);
  n.ExitNode = r.ExitNode;
  n.RouteToExit = r.RouteToExit;
  n.SiteName = r.SiteName;
  return n;
}

// Adds the fields that are filled in for the own node and not for a neighbour: DNS and
// authentication.
md::Node NodeOf(const md::Cfg& c) {
  md::Node n = SharedFields(c);
  n.DNS = c.DNS;
  n.Auth = c.Auth;
  n.AuthTimeout = c.AuthTimeout;
  return n;
}

// Adds the expiry time, which NodeOf does not fill in.
md::Node NeighborOf(const md::PeerCfg& p) {
  md::Node n = SharedFields(p);
  n.ExpireTime = p.ExpireTime;
  return n;
}

// Must the neighbour's link be announced again for this change?
bool MustReannounce(const md::PeerCfg& stored, const md::Node& node) {
  return stored.IpAddr != node.IpAddr || (stored.LAN != JoinLAN(node.LAN) && stored.Status);
}

// The record is written under the `id` argument; n.Id is not consulted. Callers choose the status:
// edits pass the stored one, additions pass true.
util::Result<md::PeerCfg> StorePeer(std::string_view mode, const std::string& id, const md::Node& n, bool status) {
  return cfg::SetupPeer2Cfg(mode, id, n.IpAddr, n.DeviceName, n.ExitNode, n.OS, cfg::LanText(model::Items(n.LAN)),
                            n.RouteToExit, n.SiteName, n.ExpireTime, status);
}

// Writes the record back with its own values and changes the status alone, because the edit call
// takes the full set of fields.
util::Result<md::PeerCfg> StorePeerStatus(const md::PeerCfg& p, bool status) {
  return cfg::SetupPeer2Cfg(cfg::kModeEdit, p.Id, p.IpAddr, p.DeviceName, p.ExitNode, p.OS, cfg::LanText(p.LAN),
                            p.RouteToExit, p.SiteName, p.ExpireTime, status);
}

}  // namespace

struct Management::Impl {
  ManagementEnv env;
  std::unique_ptr<PlaneControl> owned;

  // Prefers the control given in env. Otherwise `owned` must be set, which the constructor sees
  // to.
  PlaneControl& plane() { return env.plane ? *env.plane : *owned; }

  // The whole exchange; a transport failure or the dispatcher's "error" is the error.
  util::Status Send(std::string_view event, std::string data) {
    // Waits for the reply for at most env.eventLimit, so a caller holding a lock that the event's
    // handler needs would block it.
    auto r = eventsender::SendEventWithTimeout(eventsender::EventRequest(event, std::move(data)), env.eventLimit);
    if (r.error) return r.error;
    return {};
  }
  util::Status SendPeer(std::string_view event, const md::PeerCfg& peer, std::string_view fn) {
    auto st = Send(event, model::ToJson(peer));
    if (!st) {
      // Cuts the "DP-" prefix for the log, so "DP-NewJoinedPeer" appears as "NewJoinedPeer". Event
      // names passed here must therefore be at least three characters long.
      Log(fn).Debugf("failed to send {} event: {}", event.substr(3), st.error().Message());
    }
    return st;
  }

  // Builds the payload that turns the exit node off, with the address the plane holds at this
  // moment rather than a requested one. Without a plane the address is empty. The lock ends before
  // the caller sends the text.
  static std::string ExitOff(const DataPlane* p) {
    std::string ip;
    if (p) {
      std::shared_lock lk(p->CfgMux);
      ip = p->Cfg.IpAddr;
    }
    return json{{"enableExit", false}, {"ipAddr", ip}}.dump();
  }
  // Builds the payload that turns the route to an exit off. It names the subnets the plane
  // masquerades now, since those are the ones to undo; without a plane the list is empty.
  static std::string RouteOff(const DataPlane* p) {
    std::vector<std::string> subnets;
    if (p) {
      std::shared_lock lk(p->CfgMux);
      subnets = p->MasqueradeSubnet;
    }
    return json{{"action", "disable"}, {"masqueradeSubnet", subnets}, {"routeToExit", ""}, {"dns", ""}}.dump();
  }

  // After a neighbour change: the current plane's Peers become the stored list.
  void RefreshPeers() {
    DataPlanePtr p = plane().Current();
    if (!p) return;
    // The stored list is read before CfgMux is taken, which keeps the lock short. If the read
    // fails, the plane keeps the Peers it had.
    auto list = cfg::GetPeerCfgList();
    if (!list) return;
    std::unique_lock lk(p->CfgMux);
    p->Peers = model::Items(*list);
  }

  // Forgets a neighbour that is no longer listed: its agent-to-agent data (the stored
  // part alone without a node) and its whitelist state.
  void ForgetNeighbor(const std::string& id) {
    DataPlanePtr p = plane().Current();
    a2a::Plane none;
    a2a::RemoveAgentToAgentData(id, p ? p->A2A : none);
    service::DefaultWhitelist().RemovePeer(id);
  }

  // Compares the requested node with a snapshot of the live plane and sends nothing when they
  // agree. Otherwise the order is address, exit node, route. The first failed event ends the
  // sequence, and events already handled are not rolled back.
  util::Status SetNodeEvents(DataPlane& p, const md::Node& node) {
    std::string ip, lan, route, dns;
    {
      std::shared_lock lk(p.CfgMux);
      ip = p.Cfg.IpAddr;
      lan = fmt::format("{}", fmt::join(p.MasqueradeSubnet, ","));
    }
    {
      // Taken after CfgMux is released, so the two are not nested. Both are free again before the
      // first Send; the copies made here serve the comparison.
      std::lock_guard lk(p.Routes.routeToExitMu);
      route = p.Routes.routeToExit;
      dns = p.Routes.dns;
    }
    // The LAN is compared with the subnets the plane masquerades, not with the stored record, and
    // a changed order alone is enough to count as a difference.
    const bool differs = node.IpAddr != ip || node.ExitNode != p.ExitNode.load() || node.RouteToExit != route ||
                         node.DNS != dns || JoinLAN(node.LAN) != lan;
    if (!differs) return {};
    auto fail = [](util::Status st, const char* line) {
      Log("set_node").Debug(fmt::format(fmt::runtime(line), st.error().Message()));
      return st;
    };
    // Goes first, so that the later events act on a plane that has already been told its new
    // address. ExitOff reads the plane again at each send and so carries the address held by then.
    if (node.IpAddr != ip) {
      if (auto st = Send("DP-UpdateTunAddr", json{{"ipAddr", node.IpAddr}}.dump()); !st) {
        Log("set_node").Debug("Failed to send UpdateTunAddr event");
        return st;
      }
    }
    // A node cannot be an exit and route to one, so the route is turned off before the exit is
    // enabled. The exit is also turned off first, which clears the old setup before the new
    // address is used.
    if (node.ExitNode) {
      if (auto st = Send("DP-RouteToExitNode", RouteOff(&p)); !st) {
        Log("set_node").Debug("Failed to send RouteToExitNode disable event");
        return st;
      }
      if (auto st = Send("DP-ExitNode", ExitOff(&p)); !st) return fail(st, "failed to send ExitNode event: {}");
      if (auto st = Send("DP-ExitNode", json{{"enableExit", true}, {"ipAddr", node.IpAddr}}.dump()); !st) {
        return fail(st, "failed to send ExitNode event with new IP: {}");
      }
    } else if (auto st = Send("DP-ExitNode", ExitOff(&p)); !st) {
      return fail(st, "failed to send ExitNode event: {}");
    }
    if (!node.RouteToExit.empty()) {
      if (auto st = Send("DP-ExitNode", ExitOff(&p)); !st) return fail(st, "failed to send ExitNode event: {}");
      if (auto st = Send("DP-RouteToExitNode", RouteOff(&p)); !st) {
        return fail(st, "failed to send RouteToExitNode event: {}");
      }
      // The enable payload takes the subnets from the requested node, whereas the disable payload
      // before it took those in use.
      json enable{{"action", "enable"},
                  {"masqueradeSubnet", model::Items(node.LAN)},
                  {"routeToExit", node.RouteToExit},
                  {"dns", node.DNS}};
      if (auto st = Send("DP-RouteToExitNode", enable.dump()); !st) {
        return fail(st, "failed to send RouteToExitNode event with new route: {}");
      }
    } else if (auto st = Send("DP-RouteToExitNode", RouteOff(&p)); !st) {
      return fail(st, "failed to send RouteToExitNode event: {}");
    }
    return {};
  }

  // The stored options applied to the plane: the DHT and mDNS switches of a running
  // plane, the other options as values.
  void ApplySecureOption(DataPlane& p, const md::SecureOption& o, bool running) {
    // The old flags are copied out under their own mutexes, and the locks are released before the
    // DHT and mDNS switches are called.
    bool dhtOff, mdnsOff;
    {
      std::lock_guard lk(p.DHTMux);
      dhtOff = p.SecureOption.DisableDHT;
    }
    {
      std::lock_guard lk(p.MDNSMux);
      mdnsOff = p.SecureOption.DisableMDNSDiscover;
    }
    // The option is stated as "disable" and the switch as "enabled", hence the negation:
    // DisableDHT going from false to true calls SetDHTEnabled(false). Equal flags cause no call. A
    // plane that is not running just gets the values stored below.
    if (running && o.DisableDHT != dhtOff) p.SetDHTEnabled(!o.DisableDHT);
    if (running && o.DisableMDNSDiscover != mdnsOff) p.SetMDNSEnabled(!o.DisableMDNSDiscover);
    {
      std::lock_guard lk(p.DHTMux);
      p.SecureOption.DisableDHT = o.DisableDHT;
    }
    {
      std::lock_guard lk(p.MDNSMux);
      p.SecureOption.DisableMDNSDiscover = o.DisableMDNSDiscover;
    }
    // RelayMux covers the remaining three options. SetNode reads the old relay flag under the same
    // mutex.
    std::lock_guard lk(p.RelayMux);
    p.SecureOption.DisableDataPlaneOnBoot = o.DisableDataPlaneOnBoot;
    p.SecureOption.DisableUDPHolePunch = o.DisableUDPHolePunch;
    p.SecureOption.DisableRelayTransport = o.DisableRelayTransport;
  }

  util::Status SetLinks(const md::Link& link, bool start);
};

Management::Management(ManagementEnv env) : impl_(std::make_unique<Impl>()) {
  impl_->env = std::move(env);
  // Without a control in env, one is made for the default plane, so plane() has a target in either
  // case.
  if (!impl_->env.plane) impl_->owned = ControlOf(Default());
}

Management::~Management() = default;

// Only a failed read of the neighbour list fails the call. A missing node record leaves the node's
// fields at their defaults, and unreadable environment rules become an empty list.
util::Result<md::GetNodeOutput> Management::GetNode() {
  md::GetNodeOutput out;
  if (auto c = cfg::GetCfg()) {
    out.Node = NodeOf(*c);
    // The agent's configured host name replaces the stored device name.
    out.Node.DeviceName = config::VANTLEAGENTCFG().HostName;
  }
  VTRY_ASSIGN(auto peers, cfg::GetPeerCfgList());
  std::vector<md::Node> neighbors;
  for (const auto& p : model::Items(peers)) neighbors.push_back(NeighborOf(p));
  out.Neighbor = std::move(neighbors);
  auto so = cfg::GetSecureOptionCfg();
  if (so) {
    out.SecureOption = *so;
  } else {
    // When the options cannot be read, DHT is reported as disabled.
    out.SecureOption.DisableDHT = true;
  }
  auto rules = cfg::GetEnvRules();
  out.EnvRules = rules ? *rules : std::vector<md::EnvRule>{};
  out.Status = true;
  return out;
}

// Works in a fixed order: check the input, send events to a running plane, store the
// configuration, update the plane's copies, and restart if the relay option changed. The checks
// come first so that refused input changes nothing.
util::Status Management::SetNode(const md::SetNodeInput& in) {
  const md::Node& node = in.Node;
  auto log = Log("set_node");
  if (node.ExitNode && !node.RouteToExit.empty()) {
    log.Error("Configuration conflict: exit_node cannot be enabled when route_to_exit is specified");
    return util::Error::New(kConflict);
  }
  if (!fw::IsEmptyOrIPv4(node.DNS)) {
    log.Error("DNS server must be an IPv4 address");
    return util::Error::New("dns must be an IPv4 address");
  }
  DataPlanePtr current = impl_->plane().Current();
  DataPlanePtr running = impl_->plane().CurrentRunning();
  // A node that already has an address must be enabled before it is edited. An empty address means
  // it has not been set up yet, so the first configuration is let through without a running plane.
  if (!running) {
    std::string address;
    if (current) {
      address = current->TunnelAddress();
    } else if (auto c = cfg::GetCfg()) {
      address = c->IpAddr;
    }
    if (!address.empty()) {
      log.Error("Data plane is disabled - enable before configuring node settings");
      return util::Error::New("the dataplane is disabled, please enable it before proceeding with the configuration");
    }
  }
  if (node.Auth && node.AuthTimeout == 0) {
    log.Error("Authentication timeout must be greater than 0 seconds");
    return util::Error::New("auth_timeout must be greater than 0");
  }
  // Checked only when authentication is requested, so other changes do not depend on ipset being
  // installed.
  if (node.Auth && !IpsetSupported(impl_->env.ipsetPath)) {
    log.Error("IPSet kernel module not loaded - required for authentication features");
    return util::Error::New("ipset kernel module is not loaded");
  }

  // A failed event returns here, before any stored configuration is written.
  if (running) VTRY(impl_->SetNodeEvents(*running, node));

  // Must be read before the update below, because it supplies the previous relay flag when there
  // is no current plane.
  auto before = cfg::GetSecureOptionCfg();
  if (!before) {
    logger::Entry(log).WithError(before.error()).Error("Failed to get current secure option configuration");
    return before.error();
  }
  auto stored = cfg::UpdateSecureOptionCfg(in.SecureOption);
  if (!stored) {
    logger::Entry(log).WithError(stored.error()).Error("Failed to update secure option");
    return stored.error();
  }
  (void)cfg::UpdateEnvRules(model::Items(in.EnvRules));
  auto record = cfg::UpdateCfg(node);
  if (!record) {
    logger::Entry(log).WithError(record.error()).Error("Failed to update node configuration");
    return record.error();
  }
  // The stored flag is the fallback; a current plane's own flag replaces it, since that is what
  // the plane was last given.
  bool relayBefore = before->DisableRelayTransport;
  if (current) {
    {
      std::unique_lock lk(current->CfgMux);
      current->Cfg = *record;
    }
    {
      // Has to come before ApplySecureOption, which overwrites this flag; read afterwards, it
      // would equal the new value and no restart would follow.
      std::lock_guard lk(current->RelayMux);
      relayBefore = current->SecureOption.DisableRelayTransport;
    }
    impl_->ApplySecureOption(*current, *stored, running != nullptr);
  }
  // Changing the relay option takes a restart, unlike the DHT and mDNS switches, which are applied
  // to the plane in place.
  if (stored->DisableRelayTransport != relayBefore) {
    log.Debug("Security configuration changed, re-initializing dataplane");
    if (impl_->plane().CurrentRunning()) (void)impl_->plane().SetStatus("disable", false);
    // Asks again instead of using an else: after a successful disable this enables the plane,
    // after a failed one the plane is still running and the step is skipped. A plane that was not
    // running is enabled as well. Both results are dropped, so SetNode still reports success.
    if (!impl_->plane().CurrentRunning()) (void)impl_->plane().SetStatus("enable", false);
    log.Debug("Dataplane re-initialization completed");
  }
  return {};
}

// Treats `nodes` as the complete wanted list: stored neighbours missing from it are removed, those
// present are edited, and the rest are added. An empty list therefore removes each stored
// neighbour.
util::Status Management::AddNeighbor(const std::vector<md::Node>& nodes) {
  auto log = Log("add_neighbor");
  for (const auto& n : nodes) {
    if (n.ExitNode && !n.RouteToExit.empty()) {
      log.Error("Configuration conflict: exit_node cannot be enabled when route_to_exit is specified");
      return util::Error::New(kConflict);
    }
  }
  const bool live = impl_->plane().CurrentRunning() != nullptr;
  VTRY_ASSIGN(auto storedList, cfg::GetPeerCfgList());
  std::map<std::string, const md::Node*> last;
  // Later entries overwrite earlier ones, so a stored neighbour listed twice takes the values of
  // its last entry. The pointers refer into `nodes`, which outlives the map.
  for (const auto& n : nodes) last[n.Id] = &n;

  for (const auto& stored : model::Items(storedList)) {
    auto it = last.find(stored.Id);
    if (it == last.end()) {
      if (auto st = cfg::RemovePeer2Cfg(stored.Id); !st) {
        logger::Entry(log).WithError(st.error()).Error("Failed to remove existing peer configuration");
        return st;
      }
      impl_->ForgetNeighbor(stored.Id);
      if (live) VTRY(impl_->SendPeer("DP-RemoveJoinedPeer", stored, "add_neighbor"));
      continue;
    }
    const md::Node& node = *it->second;
    const bool again = MustReannounce(stored, node);
    // The old record is withdrawn before the new one is written, and announced again after it, so
    // the plane drops the old address or LAN first. Unless the plane is live and one of these
    // changed, only the store is updated.
    if (again && live) VTRY(impl_->SendPeer("DP-RemoveJoinedPeer", stored, "add_neighbor"));
    auto written = StorePeer(cfg::kModeEdit, stored.Id, node, stored.Status);
    if (!written) {
      logger::Entry(log).WithError(written.error()).Error("Failed to setup peer configuration");
      return written.error();
    }
    if (again && live) VTRY(impl_->SendPeer("DP-NewJoinedPeer", *written, "add_neighbor"));
  }

  std::map<std::string, bool> known;
  // Stored IDs are marked, including those removed above, which are not in `nodes` anyway.
  for (const auto& s : model::Items(storedList)) known[s.Id] = true;
  for (const auto& node : nodes) {
    // Indexing an unknown ID inserts false, so the first entry of a new neighbour passes and a
    // repeat is skipped.
    if (known[node.Id]) continue;  // stored before, or added from its first entry
    known[node.Id] = true;
    // A new neighbour starts with its link on, while an edited one keeps its stored status.
    auto written = StorePeer(cfg::kModeAdd, node.Id, node, true);
    if (!written) {
      logger::Entry(log).WithError(written.error()).Error("Failed to setup new peer configuration");
      return written.error();
    }
    if (live) VTRY(impl_->SendPeer("DP-NewJoinedPeer", *written, "add_neighbor"));
  }
  impl_->RefreshPeers();
  return {};
}

// The `id` argument selects the record, and node.Id is not used. The stored record is needed for
// the comparison and for the removal event, so a failed read ends the call before anything
// changes.
util::Status Management::EditNeighbor(const std::string& id, const md::Node& node) {
  const bool live = impl_->plane().CurrentRunning() != nullptr;
  VTRY_ASSIGN(md::PeerCfg stored, cfg::GetPeerCfg(id));
  const bool again = MustReannounce(stored, node);
  if (again && live) VTRY(impl_->SendPeer("DP-RemoveJoinedPeer", stored, "edit_neighbor"));
  auto written = StorePeer(cfg::kModeEdit, id, node, stored.Status);
  if (!written) {
    Log("edit_neighbor").WithError(written.error()).Error("Failed to setup peer configuration");
    return written.error();
  }
  if (again && live) VTRY(impl_->SendPeer("DP-NewJoinedPeer", *written, "edit_neighbor"));
  impl_->RefreshPeers();
  return {};
}

util::Status Management::DeleteNeighbor(const std::string& id) {
  const bool live = impl_->plane().CurrentRunning() != nullptr;
  VTRY_ASSIGN(md::PeerCfg stored, cfg::GetPeerCfg(id));
  // Sent before the record is deleted: if the event fails, the neighbour stays stored and the call
  // can be repeated.
  if (live) VTRY(impl_->SendPeer("DP-RemoveJoinedPeer", stored, "delete_neighbor"));
  if (auto st = cfg::RemovePeer2Cfg(id); !st) {
    Log("delete_neighbor").WithError(st.error()).Error("Failed to remove peer configuration");
    return st;
  }
  // Comes after the removal, so the neighbour's service data is kept if the record could not be
  // deleted.
  impl_->ForgetNeighbor(id);
  impl_->RefreshPeers();
  return {};
}

// Stores each listed neighbour's link as `start`; a neighbour that changes state is
// announced to a running plane.
util::Status Management::Impl::SetLinks(const md::Link& link, bool start) {
  // One routine serves both directions; `start` selects the stored status, the event and the log
  // text. An unknown neighbour ends the loop, and the entries before it stay changed.
  const char* fn = start ? "start" : "stop";
  const bool live = plane().CurrentRunning() != nullptr;
  for (const auto& n : model::Items(link.Neighbor)) {
    auto stored = cfg::GetPeerCfg(n.Id);
    util::Status st = stored ? StatusOf(StorePeerStatus(*stored, start)) : util::Status(stored.error());
    if (!st) {
      Log(fn).WithError(st.error()).Error(start ? "Failed to start peer configuration"
                                                : "Failed to stop peer configuration");
      return st;
    }
    // `stored` was read before the write and still holds the old status, so an event goes out only
    // on a real change. Starting a link that is already on just rewrites its record.
    if (live && stored->Status != start) {
      VTRY(SendPeer(start ? "DP-NewJoinedPeer" : "DP-RemoveJoinedPeer", *stored, fn));
    }
  }
  RefreshPeers();
  return {};
}

util::Status Management::Stop(const md::Link& link) { return impl_->SetLinks(link, false); }
util::Status Management::Start(const md::Link& link) { return impl_->SetLinks(link, true); }

// Ends with the listed links on, whatever they were before. A link that was on gets a removal and
// then a join event; one that was off gets only the join. If Start fails, links it did not reach
// stay stopped.
util::Status Management::Restart(const md::Link& link) {
  if (auto st = Stop(link); !st) {
    Log("restart").WithError(st.error()).Error("Failed to stop links");
    return st;
  }
  if (auto st = Start(link); !st) {
    Log("restart").WithError(st.error()).Error("Failed to start links");
    return st;
  }
  impl_->RefreshPeers();
  return {};
}

// Has two sources: a plane that is up supplies live link data and traffic, otherwise the stored
// neighbours are listed as offline.
md::StatusOutput Management::GetStatus() {
  md::StatusOutput out;
  const EnableRecovery rec = impl_->plane().EnableRecoveryStatus();
  if (rec.Pending) {
    out.EnableRecoveryPending = true;
    out.EnableRecoveryRetryAt = util::FormatLocalTime(rec.RetryAt, 'T', true);
  }
  out.NodeStatus.OS = system::GetOS().value;
  out.NodeStatus.DeviceName = config::VANTLEAGENTCFG().HostName;
  out.Status = true;
  DataPlanePtr p = impl_->plane().Current();
  // The ID is filled in whenever a plane exists, even if it is not up.
  if (p) {
    std::shared_lock lk(p->CfgMux);
    out.Id = p->Cfg.Id;
  }
  std::vector<md::NeighborStatus> neighbors;
  if (p && p->NodeStatus.load()) {
    out.NodeStatus.TunnelIP = fw::AddressPart(p->TunnelAddress());
    out.NodeStatus.Status = true;
    std::map<std::string, md::LinkStatus> links;  // ordered by peer ID
    // Only copies entries inside the callback; the conversion and the sums are done afterwards on
    // the ordered copy.
    p->LinkStatus.Range([&](const std::string& k, const md::LinkStatus& v) {
      links.emplace(k, v);
      return true;
    });
    for (const auto& [id, link] : links) {
      md::NeighborStatus n = fw::NeighborStatusOf(id, link);
      // The node's traffic is the sum over its links: two neighbours with Tx 10 and 20 give 30.
      out.NodeStatus.DailyTraffic.Tx += n.DailyTraffic.Tx;
      out.NodeStatus.DailyTraffic.Rx += n.DailyTraffic.Rx;
      out.NodeStatus.HistoryDailyTraffic.Tx += n.HistoryDailyTraffic.Tx;
      out.NodeStatus.HistoryDailyTraffic.Rx += n.HistoryDailyTraffic.Rx;
      neighbors.push_back(std::move(n));
    }
  } else {
    // Read failures are tolerated here: the address or the neighbour list then simply stays empty.
    if (auto c = cfg::GetCfg()) out.NodeStatus.TunnelIP = fw::AddressPart(c->IpAddr);
    if (auto stored = cfg::GetPeerCfgList()) {
      for (const auto& peer : model::Items(*stored)) {
        md::NeighborStatus n;
        n.Id = peer.Id;
        n.TunnelIP = fw::AddressPart(peer.IpAddr);
        const md::DeviceInfo info = cfg::GetDeviceInfo(peer.Id);
        n.DeviceName = info.DeviceName;
        n.OS = info.OS;
        n.Status = "offline";
        n.Protocol = "unknown";
        n.EndPoint = "unknown";
        n.Quality = "Offline";
        neighbors.push_back(std::move(n));
      }
      // Gives the same order by ID as the map in the other branch, so the list does not reshuffle
      // when the plane goes up or down.
      std::sort(neighbors.begin(), neighbors.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    }
  }
  out.NeighborStatus = std::move(neighbors);
  return out;
}

namespace {

// The own ID, and whether `peer` names this node.
struct Target {
  std::string self;
  bool local;
};
// An empty peer means this node, as does its own ID. The node's stored record must be readable, or
// the service calls built on this fail at once.
util::Result<Target> TargetOf(const std::string& peer) {
  VTRY_ASSIGN(md::Cfg c, cfg::GetCfg());
  return Target{c.Id, peer.empty() || peer == c.Id};
}

util::Error NotRunning() { return util::Error::New("dataplane is not running"); }

}  // namespace

util::Result<md::ServicesOutput> Management::GetServices(const std::string& peer, bool refresh) {
  VTRY_ASSIGN(Target t, TargetOf(peer));
  DataPlanePtr p = impl_->plane().Current();
  a2a::Plane none;
  // Own services are available without a plane, with an empty one passed instead. A remote peer
  // has to be asked, which needs a plane with an agent-to-agent host.
  if (t.local) return a2a::GetServices(t.self, p ? p->A2A : none, refresh);
  if (!p || !p->A2A.host) return NotRunning();
  VTRY_ASSIGN(md::ServicesOutput out, a2a::GetServices(peer, p->A2A, refresh));
  // The fetched list also refreshes the whitelist state kept for that peer.
  service::SetPeerWhitelistServices(peer, out);
  return out;
}

util::Status Management::EditService(const std::string& peer, const md::Service& svc) {
  VTRY_ASSIGN(Target t, TargetOf(peer));
  DataPlanePtr p = impl_->plane().Current();
  a2a::Plane none;
  if (t.local) {
    VTRY(StatusOf(a2a::EditService(t.self, p ? p->A2A : none, svc)));
    // Reached only when the edit succeeded, because VTRY returns earlier on an error.
    a2a::FireAgentToAgentInfoTrigger();
    return {};
  }
  if (!p || !p->A2A.host) return NotRunning();
  VTRY(StatusOf(a2a::EditService(peer, p->A2A, svc)));
  // Reads the peer's list again with refresh set, so the whitelist follows what the peer now
  // reports. If that fails, the edited service alone is recorded, and the call still succeeds
  // because the edit itself was accepted.
  if (auto fresh = a2a::GetServices(peer, p->A2A, true)) {
    service::SetPeerWhitelistServices(peer, *fresh);
  } else {
    service::SetPeerWhitelistService(peer, svc);
  }
  return {};
}

util::Status Management::SetServiceWhitelist(const std::string& peer, bool enable) {
  VTRY_ASSIGN(Target t, TargetOf(peer));
  DataPlanePtr p = impl_->plane().Current();
  a2a::Plane none;
  if (t.local) {
    VTRY(StatusOf(a2a::SetServiceWhitelist(t.self, p ? p->A2A : none, enable)));
    a2a::FireAgentToAgentInfoTrigger();
    return {};
  }
  if (!p || !p->A2A.host) return NotRunning();
  VTRY(StatusOf(a2a::SetServiceWhitelist(peer, p->A2A, enable)));
  // Recorded straight from the argument, so the switch is kept even if the read that follows
  // fails.
  service::SetPeerWhitelistEnabled(peer, enable);
  if (auto fresh = a2a::GetServices(peer, p->A2A, true)) service::SetPeerWhitelistServices(peer, *fresh);
  return {};
}

util::Result<md::SelfOwnRelayAddrsOutput> Management::GetSelfOwnRelayAddrs() {
  VTRY_ASSIGN(md::SelfOwnRelayAddrsOutput out, cfg::GetRelayAddrs());
  out.Status = true;
  return out;
}

util::Status Management::SetSelfOwnRelayAddrs(const std::vector<std::string>& relays,
                                               const std::optional<std::vector<std::string>>& identification,
                                               int64_t rateLimitMbps) {
  // Stored first; if that fails, the current plane keeps its relay settings.
  VTRY(cfg::UpdateRelayAddrs(relays, identification, rateLimitMbps));
  if (DataPlanePtr p = impl_->plane().Current()) p->SetRelayConfig(relays, identification, rateLimitMbps);
  return {};
}

util::Result<md::RouteSubnetToExitOutput> Management::GetRouteSubnetToExit() {
  VTRY_ASSIGN(md::RouteSubnetToExitOutput out, cfg::GetRouteSubnetToExit());
  // Callers get an empty list instead of an unset one.
  if (!out.Subnet) out.Subnet = std::vector<std::string>{};
  if (DataPlanePtr p = impl_->plane().Current()) {
    std::lock_guard lk(p->Routes.routeToExitMu);
    // The route in use by the plane takes precedence over the stored one.
    out.RouteToExit = p->Routes.routeToExit;
  }
  out.Status = true;
  return out;
}

// Replaces the subnets, then checks whether the configured exit is still a neighbour; if not, the
// route is turned off and cleared from the store.
util::Status Management::SetRouteSubnetToExit(const std::vector<std::string>& subnets) {
  DataPlanePtr p = impl_->plane().Current();
  {
    // Starts without a mutex and takes one only if there is a plane. It is held from the removal
    // to the assignment, so the list being removed cannot change in between.
    std::unique_lock<std::mutex> lk;
    if (p) lk = std::unique_lock(p->Routes.routeToExitMu);
    // Needs the old subnets, so it must run before they are replaced below.
    if (p && p->TunDev) {
      (void)p->TunDev->SetRoute("remove", p->Routes.subnets);
      Log("set_route_subnet_to_exit").Debugf("Removed existing route to exit subnets: [{}]", fmt::format("{}", fmt::join(p->Routes.subnets, " ")));
    }
    VTRY(cfg::UpdateRouteSubnetToExit(subnets));
    // Follows the store, so a failed write leaves the plane's list as it was.
    if (p) p->Routes.subnets = subnets;
  }
  // Released before the event: its handler takes the same lock.
  auto node = cfg::GetCfg();
  if (!node || node->RouteToExit.empty()) return {};
  VTRY_ASSIGN(auto peers, cfg::GetPeerCfgList());
  for (const auto& peer : model::Items(peers)) {
    // The exit is still a neighbour, so its route stays. Only the address part of the neighbour's
    // entry is compared with RouteToExit.
    if (fw::AddressPart(peer.IpAddr) == node->RouteToExit) return {};
  }
  // A plane that is not running needs no event; the stored route is cleared in both cases, but
  // after a failed event it is kept.
  if (impl_->plane().CurrentRunning()) {
    if (auto st = impl_->Send("DP-RouteToExitNode", Impl::RouteOff(p.get())); !st) {
      Log("set_node").Debugf("failed to send RouteToExitNode event: {}", st.error().Message());
      return st;
    }
  }
  return cfg::UpdateRouteToExitNode("");
}

Management& DefaultManagement() {
  // Created on first use and not deleted, so it remains usable while other static objects are
  // destroyed at exit.
  static Management* m = new Management();
  return *m;
}

// ---- the "DP-" events ----

void RegisterDataPlaneEvents(eventsender::Dispatcher& d, PlaneControl& plane) {
  auto notRunning = [] { return json{{"error", "data plane is not running"}}; };
  auto status = [&plane](const char* s) {
    return [&plane, s](const json&) {
      auto st = plane.SetStatus(s, false);
      // An empty "error" text means success, which is the form Send relies on when it reports the
      // dispatcher's error.
      return json{{"error", st ? std::string() : st.error().Message()}};
    };
  };
  d.Register("DP-Up", status("enable"));
  d.Register("DP-Down", status("disable"));
  // Uses Current rather than CurrentRunning, so the status can also be asked of a plane that
  // exists but is stopped.
  d.Register("DP-GetStatus", [&plane, notRunning](const json& data) {
    DataPlanePtr p = plane.Current();
    return p ? fw::EventGetStatus(*p, data) : notRunning();
  });
  using Handler = json (*)(fw::DataPlane&, const json&);
  const std::pair<const char*, Handler> running[] = {
      {"DP-NewJoinedPeer", fw::EventNewJoinedPeer},       {"DP-RemoveJoinedPeer", fw::EventRemoveJoinedPeer},
      {"DP-AddForwardingRule", fw::EventAddForwardingRule}, {"DP-RemoveForwardingRule", fw::EventRemoveForwardingRule},
      {"DP-ExitNode", fw::EventExitNode},                 {"DP-RouteToExitNode", fw::EventRouteToExitNode},
      {"DP-UpdateTunAddr", fw::EventUpdateTunAddr},
  };
  for (const auto& [name, handler] : running) {
    // The plane is looked up at each event, so the handlers go on working after a restart.
    // `handler = handler` makes a copy, because C++17 does not let a lambda capture a structured
    // binding directly.
    d.Register(name, [&plane, notRunning, handler = handler](const json& data) {
      DataPlanePtr p = plane.CurrentRunning();
      return p ? handler(*p, data) : notRunning();
    });
  }
}

}  // namespace vantle::dataplane::dataplane
