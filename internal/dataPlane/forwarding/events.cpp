/*
 * Applies decoded event payloads to a running plane and builds the JSON replies. Each changing
 * handler decodes first and returns the error before touching the plane. After that, it either
 * calls the peer, classifier or device code or writes plane fields directly. The status handler
 * instead copies the link records, enriches each with stored device and traffic data, and adds an
 * entry for this node.
 */
#include "internal/dataPlane/forwarding/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/daily_traffic.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/event_payloads.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/peers.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "internal/p2pguard/p2pguard.h"
#include "model/json.h"

namespace vantle::dataplane::forwarding {

using json = nlohmann::json;

namespace {

json Ok() { return json::object(); }
json Fail(std::string text) { return json{{"error", std::move(text)}}; }
template <class T>
json Fail(const util::Result<T>& r) {
  return Fail(r.error().Message());
}

// Runs `rule` through the classifier's table edit and mirrors the result into the
// record's copy (which a later Run hands the classifier).
json EditRule(DataPlane& p, const json& data, bool add) {
  auto rule = DecodeForwardingRule(data);
  if (!rule) return Fail(rule);
  // Without an outbound path there is no classifier to edit: the rule is dropped and the reply is
  // still success.
  if (p.Out) {
    Classifier& c = p.Out->classifier;
    (void)(add ? c.AddForwardingRule(*rule) : c.RemoveForwardingRule(*rule));
    // The table is read back while this lock is held, so of two concurrent edits the one that
    // stores last also reads last and cannot put an older table over a newer one.
    std::unique_lock lk(p.RuleTableMux);
    p.RuleTable = c.Rules();
  }
  return Ok();
}

}  // namespace

json EventNewJoinedPeer(DataPlane& p, const json& data) {
  auto peer = DecodePeerCfg(data);
  if (!peer) return Fail(peer);
  JoinResult r = NewJoinedPeer(p, *peer);
  if (!r.status) return Fail(fmt::format("error joining new peer: {}", r.status.error().Message()));
  return Ok();
}

json EventRemoveJoinedPeer(DataPlane& p, const json& data) {
  auto peer = DecodePeerCfg(data);
  if (!peer) return Fail(peer);
  // The whole peer record is decoded and passed on, just as for a join, so a malformed field fails
  // the removal as well.
  if (auto st = RemoveJoinedPeer(p, *peer); !st) {
    return Fail(fmt::format("error remove joined peer: {}", st.error().Message()));
  }
  return Ok();
}

json EventAddForwardingRule(DataPlane& p, const json& data) { return EditRule(p, data, true); }
json EventRemoveForwardingRule(DataPlane& p, const json& data) { return EditRule(p, data, false); }

json EventExitNode(DataPlane& p, const json& data) {
  auto in = DecodeExitNode(data);
  if (!in) return Fail(in);
  p.ExitNode = in->enableExit;
  return Ok();
}

json EventRouteToExitNode(DataPlane& p, const json& data) {
  auto in = DecodeRouteToExit(data);
  if (!in) return Fail(in);
  {
    // Route and DNS change under one lock, so a reader holding it never sees the new route with
    // the old DNS halfway through an update.
    std::lock_guard lk(p.Routes.routeToExitMu);
    p.Routes.routeToExit = in->routeToExit;
    // An unset value keeps the current DNS, while an empty string replaces it.
    if (in->dns) p.Routes.dns = *in->dns;
  }
  // The route and DNS above stay applied even when this error is returned. Only the subnets keep
  // their former value.
  if (!in->subnetsError.empty()) return Fail(in->subnetsError);
  std::unique_lock lk(p.CfgMux);  // where the delivery filter reads them
  // The list is replaced, not merged, so a request without `masqueradeSubnet` empties it.
  p.MasqueradeSubnet = std::move(in->masqueradeSubnet);
  return Ok();
}

json EventUpdateTunAddr(DataPlane& p, const json& data) {
  auto in = DecodeTunAddr(data);
  if (!in) return Fail(in);
  if (!p.TunDev) return Fail("TUN device is not available");
  const std::string name = DataPlaneTunName();
  // The device is changed first. If that fails, the new address is not registered as an overlay
  // and the caller gets the device's error.
  if (auto st = p.TunDev->UpdateTunAddr(name, p.TunnelAddress(), in->ipAddr); !st) {
    return Fail(st.error().Message());
  }
  // A failed registration is only logged, because the device already has its new address, and the
  // reply is still success.
  if (auto st = p2pguard::RegisterOverlay(name, {in->ipAddr}); !st) {
    logger::With({{"module", "dataplane"}, {"fn", "update_tun_addr"}, {"ip_addr", in->ipAddr}})
        .WithError(st.error())
        .Warn("Failed to register overlay CIDR; P2P dials into the tunnel stay unguarded");
  }
  return Ok();
}

std::string LinkQuality(std::string_view status, double latency, double jitter) {
  // Tested before the numbers, since an offline link whose latency and jitter are zero would
  // otherwise come out as "Good".
  if (status == "offline") return "Offline";
  // NaN fails both comparisons, so a value that is no number is "Bad".
  return latency <= 100 && jitter <= 30 ? "Good" : "Bad";
}

std::string AddressPart(std::string_view ipAddr) { return std::string(ipAddr.substr(0, ipAddr.find('/'))); }

md::NeighborStatus NeighborStatusOf(const std::string& peer, const md::LinkStatus& link) {
  md::NeighborStatus n;
  n.Id = peer;
  n.Status = link.Status;
  n.TX = link.TxPerSec;
  n.RX = link.RxPerSec;
  n.Latency = link.Latency;
  n.Jitter = link.Jitter;
  n.Protocol = link.Protocol;
  n.EndPoint = link.EndPoint;
  n.TunnelIP = link.TunnelIP;
  n.DailyTraffic = link.DailyTraffic;
  // When there is no stored value for yesterday, the history field keeps its default.
  if (auto y = cfg::GetYesterdayTraffic(peer)) n.HistoryDailyTraffic = *y;
  const md::DeviceInfo info = cfg::GetDeviceInfo(peer);
  n.OS = info.OS;
  n.DeviceName = info.DeviceName;
  n.Quality = LinkQuality(link.Status, link.Latency, link.Jitter);
  return n;
}

json EventGetStatus(DataPlane& p, const json&) {
  // The records are copied out first, so the stored-data lookups and JSON work for each peer run
  // after Range has finished, not inside its callback.
  std::vector<std::pair<std::string, md::LinkStatus>> snapshot;
  p.LinkStatus.Range([&](const std::string& k, const md::LinkStatus& v) {
    snapshot.emplace_back(k, v);
    return true;
  });
  json out = json::object();
  for (const auto& [peer, link] : snapshot) {
    // The text goes from the model's encoder back into a JSON value. With exceptions turned off,
    // text that doesn't parse gives a discarded value instead of throwing out of the handler.
    out[peer] = json::parse(model::ToJson(NeighborStatusOf(peer, link)), nullptr, false);
  }
  std::string id, address;
  {
    // ID and address are copied under one shared lock so they belong to the same configuration,
    // and the lock is gone before the reply is built.
    std::shared_lock lk(p.CfgMux);
    id = p.Cfg.Id;
    address = p.Cfg.IpAddr;
  }
  out["_self"] = json{{"id", id}, {"device_name", config::VANTLEAGENTCFG().HostName}, {"tunnel_ip", AddressPart(address)}};
  return out;
}

}  // namespace vantle::dataplane::forwarding
