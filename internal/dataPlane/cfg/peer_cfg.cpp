/*
 * Moves peer records and forwarding rules between database rows and model values. A write goes
 * from SetupPeer2Cfg into SetupPeer2CfgList, which checks the whole batch, calls Ensure for the
 * table and then inserts or updates inside one transaction. Reads of one peer tell "no row" apart
 * from a failed query, and the end-date check is built on that read.
 */
#include "internal/dataPlane/cfg/peer_cfg.h"

#include <set>

#include "internal/dataPlane/cfg/store_util.h"
#include "util/time_parse.h"

namespace vantle::dataplane::cfg {
namespace {

using namespace internal;
using dbdp::ForwardingRuleDB;
using dbdp::PeerCfgDB;

PeerCfg FromRow(const PeerCfgDB& r) {
  PeerCfg p;
  p.IpAddr = r.IpAddr;
  p.Id = r.Id;
  p.DeviceName = r.DeviceName;
  p.OS = r.OS;
  // The row holds the subnets as a list while PeerCfg carries one comma-joined text, so reading
  // joins and ToRow splits.
  p.LAN = Join(r.LAN);
  p.ExitNode = r.ExitNode;
  p.RouteToExit = r.RouteToExit;
  p.SiteName = r.SiteName;
  p.Status = r.Status;
  p.ExpireTime = r.ExpireTime;
  return p;
}

PeerCfgDB ToRow(const PeerCfg& p) {
  PeerCfgDB r;
  r.Id = p.Id;
  r.IpAddr = p.IpAddr;
  r.DeviceName = p.DeviceName;
  r.OS = p.OS;
  r.LAN = Split(p.LAN);
  r.ExitNode = p.ExitNode;
  r.RouteToExit = p.RouteToExit;
  r.SiteName = p.SiteName;
  r.Status = p.Status;
  r.ExpireTime = p.ExpireTime;
  return r;
}

// Runs before the database is touched, so a refused batch leaves no trace. `seen` holds views into
// the strings of `peers`, which outlive it; with IDs p1, p2, p1 the third insert reports false and
// the batch is refused.
util::Status ValidatePeers(std::string_view mode, const std::vector<PeerCfg>& peers) {
  if (mode != kModeAdd && mode != kModeEdit) {
    return util::Errorf("unknown peer configuration mode {:?}", mode);
  }
  std::set<std::string_view> seen;
  for (const auto& p : peers) {
    VTRY(RequirePeerID(p.Id));
    if (!seen.insert(p.Id).second) return util::Errorf("duplicate peer ID {}", p.Id);
  }
  return {};
}

// Binds p.LAN as the joined text, the form an insert also leaves in the column, so ToRow is not
// needed here. The arguments follow the order of the placeholders, which puts the ID last.
util::Status EditPeer(db::Tx& tx, const PeerCfg& p) {
  // An edit of an unknown peer changes nothing: no insert behind an update.
  auto r = db::Exec(tx, db::Sql("UPDATE dataplane_peer_cfg SET ip_addr = ?, device_name = ?, os = ?, "
                                "lan = ?, exit_node = ?, route_to_exit = ?, site_name = ?, "
                                "status = ?, expire_time = ?, updated_at = ? "
                                "WHERE id = ? AND deleted_at IS NULL",
                                p.IpAddr, p.DeviceName, p.OS, p.LAN, p.ExitNode, p.RouteToExit,
                                p.SiteName, p.Status, p.ExpireTime, NowValue(), p.Id));
  if (!r) return r.error();
  return {};
}

}  // namespace

LanText::LanText(const std::vector<std::string>& list) : text_(Join(list)) {}

util::Result<PeerCfgList> GetPeerCfgList() {
  auto d = db::Database();
  VTRY(Ensure<PeerCfgDB>(*d));
  VTRY_ASSIGN(auto rows, db::Find<PeerCfgDB>(*d));
  std::vector<PeerCfg> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow(r));
  return PeerCfgList(std::move(out));
}

util::Result<PeerCfg> GetPeerCfg(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<PeerCfgDB>(*d);
  auto row = db::First<PeerCfgDB>(*d, db::Sql("id = ?", id));
  if (row) return FromRow(*row);
  // Only a not-found error becomes an empty record; any other failure is passed on, because a
  // known peer would otherwise look new.
  if (IsNotFound(row.error())) return PeerCfg{};
  return row.error();
}

util::Result<PeerCfg> SetupPeer2Cfg(std::string_view mode, const std::string& id,
                                    const std::string& ipAddr, const std::string& deviceName,
                                    bool exitNode, const std::string& os, const LanText& lan,
                                    const std::string& routeToExit, const std::string& siteName,
                                    const std::string& expireTime, bool status) {
  PeerCfg p;
  p.IpAddr = ipAddr;
  p.Id = id;
  p.DeviceName = deviceName;
  p.OS = os;
  p.LAN = lan.text();
  p.ExitNode = exitNode;
  p.RouteToExit = routeToExit;
  p.SiteName = siteName;
  p.Status = status;
  p.ExpireTime = expireTime;
  VTRY(SetupPeer2CfgList(mode, {p}));
  return p;
}

util::Result<PeerCfgList> SetupPeer2CfgList(std::string_view mode, const std::vector<PeerCfg>& peers) {
  VTRY(ValidatePeers(mode, peers));
  auto d = db::Database();
  VTRY(Ensure<PeerCfgDB>(*d));
  // An error for one peer fails the transaction, so rows written earlier in the batch are not
  // kept.
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    for (const auto& p : peers) {
      if (mode == kModeAdd) {
        PeerCfgDB row = ToRow(p);
        VTRY(db::Create(tx, row));
      } else {
        VTRY(EditPeer(tx, p));
      }
    }
    return {};
  }));
  // Returns the input, not a fresh read: an edit of an unknown peer also hands back its record
  // although no row exists.
  return PeerCfgList(peers);
}

util::Status RemovePeer2Cfg(const std::string& id) {
  auto r = db::DeletePermanently<PeerCfgDB>(*db::Database(), db::Sql("id = ?", id));
  if (!r) return r.error();
  return {};
}

util::Result<ForwardingRuleList> GetForwardingRuleList() {
  auto d = db::Database();
  VTRY(Ensure<ForwardingRuleDB>(*d));
  VTRY_ASSIGN(auto rows, db::Find<ForwardingRuleDB>(*d));
  std::vector<model::dataplane::ForwardingRule> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The values are matched by position, so they must stay in the member order of ForwardingRule.
    out.push_back({r.SrcIpAddr, r.DstIpAddr, r.SrcPort, r.DstPort, r.Protocol, r.Priority, r.NextHop});
  }
  return ForwardingRuleList(std::move(out));
}

std::optional<util::WallTime> ParseExpireTime(std::string_view s) {
  // "2006-01-02 15:04:05.999999999 -0700 MST"; the zone's name is not interpreted.
  static constexpr util::TimeLayout kExpire{" ", ".,", true, util::TimeZoneForm::kOffsetAndName, false};
  return util::ParseTime(s, kExpire);
}

// A failed read is answered like a missing or unreadable date: not expired. The comparison is
// strict, so a link ending at 12:00:00 still counts as valid at 12:00:00 and as expired at
// 12:00:01.
LinkExpiry CheckLinkExpireTime(const std::string& id, const util::Clock& clock) {
  auto peer = GetPeerCfg(id);
  if (!peer || peer->ExpireTime.empty()) return {};
  auto end = ParseExpireTime(peer->ExpireTime);
  if (!end) return {};
  return LinkExpiry{*end < clock.WallNow(), *end};
}

}  // namespace vantle::dataplane::cfg
