/*
 * Stores the data plane's settings, one table or group of tables per topic. Settings of a peer are
 * keyed by its ID and mostly go through SavePeerRow, ListAll and RemoveByID; those with child
 * rows, LAN sharing and route to exit, write parent and children in one transaction. Secure
 * options, relay addresses and exit subnets are read as a single record without a peer ID, and
 * environment rules are replaced as a whole list. Getters differ in how they treat a missing row:
 * some store a default, some only return one, and those without a Result also hide read errors
 * behind it.
 */
#include "internal/dataPlane/cfg/settings.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/store_util.h"

namespace vantle::dataplane::cfg {
namespace {

using namespace internal;
using dbdp::DeviceInfoDB;
using dbdp::DHTConfigDB;
using dbdp::EnvRuleDB;
using dbdp::ExitNodeDB;
using dbdp::ExitNodeModeDB;
using dbdp::LANSubnetDB;
using dbdp::LANSubnetSharingDB;
using dbdp::PendingTaskDB;
using dbdp::RelayAddrsDB;
using dbdp::RouteSubnetDB;
using dbdp::RouteSubnetToExitDB;
using dbdp::RouteToExitDB;
using dbdp::SecureOptionDB;
using dbdp::TunnelModeDB;

// Takes the ID as it comes and deletes for good. Done reduces the outcome to a status, so the
// caller does not learn how many rows were removed.
template <class T>
util::Status RemoveByID(const std::string& id) {
  return Done(db::DeletePermanently<T>(*db::Database(), db::Sql("id = ?", id)));
}

template <class T>
util::Result<std::vector<T>> ListAll() {
  auto d = db::Database();
  VTRY(Ensure<T>(*d));
  return db::Find<T>(*d);
}

// Insert-or-update of one per-peer row in its own transaction.
template <class T, class Fill>
util::Status SavePeerRow(const std::string& id, Fill&& fill) {
  // The ID is checked before the database is used, so a call without one fails without side
  // effects. `fill` sets only the columns of its topic; the ID is handed to UpsertPeerRow
  // separately.
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  VTRY(Ensure<T>(*d));
  return d->Transaction(
      [&](db::Tx& tx) { return UpsertPeerRow<T>(tx, id, std::forward<Fill>(fill)); });
}

// ---- LAN subnet sharing ----

util::Status WriteLANSharing(db::Tx& tx, bool enable, const std::vector<LANSubnet>& subnets,
                             const std::string& id) {
  // Replaces the peer's subnets instead of merging them: after saving {A, B} and then {C}, only C
  // remains. It has to run inside the caller's transaction, because a failure after the delete
  // would otherwise leave the peer with its old subnets gone and the new ones incomplete.
  VTRY(UpsertPeerRow<LANSubnetSharingDB>(tx, id, [&](LANSubnetSharingDB& r) { r.Enable = enable; }));
  VTRY(Done(db::DeletePermanently<LANSubnetDB>(tx, db::Sql("lan_subnet_sharing_id = ?", id))));
  for (const auto& s : subnets) {
    LANSubnetDB child;
    // Children carry the peer ID as their link to the parent, so they can be found and deleted
    // without reading the parent row first.
    child.LANSubnetSharingId = id;
    child.Subnet = s.Subnet;
    child.Enable = s.Enable;
    VTRY(db::Create(tx, child));
  }
  return {};
}

// Accepts any session, which lets callers read the children in the same transaction as the parent
// row.
util::Result<std::vector<LANSubnetDB>> LANChildren(db::Session& s, const std::string& id) {
  return db::Find<LANSubnetDB>(s, db::Sql("lan_subnet_sharing_id = ?", id));
}

// ---- Route to exit ----

util::Status WriteRouteToExit(db::Tx& tx, const std::string& id, bool enable,
                              const std::string& exitDeviceName, const std::string& exitIP,
                              const std::string& dns, const std::vector<std::string>& subnets) {
  // Writes the parent, its one exit node and its subnets, and must run in a transaction like
  // WriteLANSharing. The children are deleted and inserted again, so nothing from an earlier save
  // mixes with the new values.
  VTRY(UpsertPeerRow<RouteToExitDB>(tx, id, [&](RouteToExitDB& r) {
    r.Enable = enable;
    r.DNS = dns;
  }));
  VTRY(Done(db::DeletePermanently<ExitNodeDB>(tx, db::Sql("route_to_exit_id = ?", id))));
  // An exit node row is written even when name and address are empty, as they are for the default
  // that GetRouteToExit stores.
  ExitNodeDB exit;
  exit.RouteToExitId = id;
  exit.DeviceName = exitDeviceName;
  exit.IP = exitIP;
  VTRY(db::Create(tx, exit));
  VTRY(Done(db::DeletePermanently<RouteSubnetDB>(tx, db::Sql("route_to_exit_id = ?", id))));
  for (const auto& s : subnets) {
    RouteSubnetDB child;
    child.RouteToExitId = id;
    child.Subnet = s;
    VTRY(db::Create(tx, child));
  }
  return {};
}

// The exit node and subnets of a route-to-exit row.
util::Status LoadRouteChildren(db::Session& s, RouteToExitDB& row) {
  // A missing exit node is not an error and leaves row.ExitNode as it was; other failures are
  // returned, so a broken read cannot pass for "no exit node". A missing set of subnets simply
  // gives an empty list.
  auto exit = db::First<ExitNodeDB>(s, db::Sql("route_to_exit_id = ?", row.Id));
  if (exit) {
    row.ExitNode = *exit;
  } else if (!IsNotFound(exit.error())) {
    return exit.error();
  }
  VTRY_ASSIGN(row.Subnets, db::Find<RouteSubnetDB>(s, db::Sql("route_to_exit_id = ?", row.Id)));
  return {};
}

// ---- Secure options ----

SecureOption FromRow(const SecureOptionDB& r) {
  SecureOption o;
  o.DisableDataPlaneOnBoot = r.DisableDataPlaneOnBoot;
  o.DisableDHT = r.DisableDHT;
  o.DisableUDPHolePunch = r.DisableUDPHolePunch;
  o.DisableRelayTransport = r.DisableRelayTransport;
  o.DisableMDNSDiscover = r.DisableMDNSDiscover;
  return o;
}

// Fills a row supplied by the caller and touches only the five options, so other fields of that
// row keep their values.
void ToRow(const SecureOption& o, SecureOptionDB& r) {
  r.DisableDataPlaneOnBoot = o.DisableDataPlaneOnBoot;
  r.DisableDHT = o.DisableDHT;
  r.DisableRelayTransport = o.DisableRelayTransport;
  r.DisableUDPHolePunch = o.DisableUDPHolePunch;
  r.DisableMDNSDiscover = o.DisableMDNSDiscover;
}

SecureOption DefaultSecureOption() {
  SecureOption o;
  // Without a stored record DHT counts as disabled; the other four options keep the initial values
  // of SecureOption.
  o.DisableDHT = true;
  return o;
}

// Names must be unique within the list, and an empty name counts as a name too: one passes, two
// are refused as duplicates. The views in `names` point into `rules`, which outlives the set.
util::Status ValidateEnvRules(const std::vector<EnvRule>& rules) {
  std::set<std::string_view> names;
  for (const auto& r : rules) {
    if (!names.insert(r.Name).second) return util::Errorf("duplicate environment rule name {:?}", r.Name);
  }
  return {};
}

}  // namespace

// ---- Exit-node mode ----

util::Status SaveExitNode(bool enable, const std::string& id) {
  return SavePeerRow<ExitNodeModeDB>(id, [&](ExitNodeModeDB& r) { r.Enable = enable; });
}

// A read that can write: when the peer has no row, "disabled" is stored and returned, so the peer
// shows up in ExitNodeList afterwards. Because the default goes through SaveExitNode, an empty ID
// without a row ends in an error instead of false.
util::Result<bool> GetExitNode(const std::string& id) {
  auto d = db::Database();
  VTRY(Ensure<ExitNodeModeDB>(*d));
  auto row = db::First<ExitNodeModeDB>(*d, db::Sql("id = ?", id));
  if (row) return row->Enable;
  // Must come before the default is saved, or a failed read could overwrite a stored "enabled".
  if (!IsNotFound(row.error())) return row.error();
  VTRY(SaveExitNode(false, id));
  return false;
}

util::Result<std::vector<ExitNodeModeDB>> ExitNodeList() { return ListAll<ExitNodeModeDB>(); }

util::Status RemoveExitNode(const std::string& id) { return RemoveByID<ExitNodeModeDB>(id); }

// ---- LAN subnet sharing ----

util::Status SaveLANSubnetSharing(bool enable, const std::vector<LANSubnet>& subnets,
                                  const std::string& id) {
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  VTRY((Ensure<LANSubnetSharingDB, LANSubnetDB>(*d)));
  return d->Transaction([&](db::Tx& tx) { return WriteLANSharing(tx, enable, subnets, id); });
}

util::Result<LANSubnetSharing> GetLANSubnetSharing(const std::string& id) {
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  VTRY((Ensure<LANSubnetSharingDB, LANSubnetDB>(*d)));
  LANSubnetSharing out;
  // Lookup, default and children share one transaction, so the switch and its subnets belong to
  // the same state.
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    auto row = db::First<LANSubnetSharingDB>(tx, db::Sql("id = ?", id));
    if (!row) {
      if (!IsNotFound(row.error())) return row.error();
      // First read of this peer: the default is stored as disabled with no subnets, and `out` goes
      // back with its initial values.
      return WriteLANSharing(tx, false, {}, id);
    }
    out.Enable = row->Enable;
    VTRY_ASSIGN(auto children, LANChildren(tx, id));
    for (const auto& c : children) out.List.push_back(LANSubnet{c.Subnet, c.Enable});
    return {};
  }));
  return out;
}

util::Result<std::vector<LANSubnetSharingDB>> GetLANSubnetSharingList() {
  auto d = db::Database();
  VTRY((Ensure<LANSubnetSharingDB, LANSubnetDB>(*d)));
  std::vector<LANSubnetSharingDB> rows;
  // The parents and all their children are read in one transaction, so no list entry combines a
  // switch from before a save with subnets from after it.
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY_ASSIGN(rows, db::Find<LANSubnetSharingDB>(tx));
    for (auto& r : rows) {
      VTRY_ASSIGN(r.Subnets, LANChildren(tx, r.Id));
    }
    return {};
  }));
  return rows;
}

util::Status RemoveLANSubnetSharing(const std::string& id) {
  // Parent and subnets go together: children left behind would still carry the ID and turn up
  // again once the peer got a new parent row.
  return db::Database()->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY(Done(db::DeletePermanently<LANSubnetSharingDB>(tx, db::Sql("id = ?", id))));
    return Done(db::DeletePermanently<LANSubnetDB>(tx, db::Sql("lan_subnet_sharing_id = ?", id)));
  });
}

// ---- Route to exit ----

util::Status SaveRouteToExit(const std::string& id, bool enable, const std::string& exitDeviceName,
                             const std::string& exitIP, const std::string& dns,
                             const std::vector<std::string>& subnets) {
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  VTRY((Ensure<RouteToExitDB, ExitNodeDB, RouteSubnetDB>(*d)));
  return d->Transaction([&](db::Tx& tx) {
    return WriteRouteToExit(tx, id, enable, exitDeviceName, exitIP, dns, subnets);
  });
}

util::Result<RouteToExitOutput> GetRouteToExit(const std::string& id) {
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  VTRY((Ensure<RouteToExitDB, ExitNodeDB, RouteSubnetDB>(*d)));
  RouteToExitOutput out;
  // Makes the list present before the lookup, so a peer without subnets yields an empty list and
  // not an absent one, also on the path that stores the default.
  out.Subnets.emplace();
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    auto row = db::First<RouteToExitDB>(tx, db::Sql("id = ?", id));
    if (!row) {
      if (!IsNotFound(row.error())) return row.error();
      // Like the LAN sharing getter, the first read stores a disabled default, here with an empty
      // exit node and no subnets.
      return WriteRouteToExit(tx, id, false, "", "", "", {});
    }
    VTRY(LoadRouteChildren(tx, *row));
    out.Enable = row->Enable;
    out.DNS = row->DNS;
    out.ExitNode = model::dataplane::ExitNode{row->ExitNode.DeviceName, row->ExitNode.IP};
    for (const auto& s : row->Subnets) out.Subnets->push_back(s.Subnet);
    return {};
  }));
  return out;
}

util::Result<std::vector<RouteToExitDB>> GetRouteToExitList() {
  auto d = db::Database();
  VTRY((Ensure<RouteToExitDB, ExitNodeDB, RouteSubnetDB>(*d)));
  std::vector<RouteToExitDB> rows;
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY_ASSIGN(rows, db::Find<RouteToExitDB>(tx));
    for (auto& r : rows) VTRY(LoadRouteChildren(tx, r));
    return {};
  }));
  return rows;
}

util::Status RemoveRouteToExit(const std::string& id) {
  // Removes the parent and both kinds of children in one transaction; an error in a later delete
  // also undoes the earlier ones.
  return db::Database()->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY(Done(db::DeletePermanently<RouteToExitDB>(tx, db::Sql("id = ?", id))));
    VTRY(Done(db::DeletePermanently<ExitNodeDB>(tx, db::Sql("route_to_exit_id = ?", id))));
    return Done(db::DeletePermanently<RouteSubnetDB>(tx, db::Sql("route_to_exit_id = ?", id)));
  });
}

// ---- Device info ----

util::Status SaveDeviceInfo(const std::string& deviceName, const std::string& os,
                            const std::string& id) {
  return SavePeerRow<DeviceInfoDB>(id, [&](DeviceInfoDB& r) {
    r.DeviceName = deviceName;
    r.OS = os;
  });
}

// Never reports an error: a stored device row wins, even if its fields are empty, then the peer
// configuration is asked, and if that has no row or cannot be read both fields come back empty.
DeviceInfo GetDeviceInfo(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<DeviceInfoDB>(*d);
  auto row = db::First<DeviceInfoDB>(*d, db::Sql("id = ?", id));
  if (row) return DeviceInfo{row->DeviceName, row->OS};
  PeerCfg peer = GetPeerCfg(id).value_or(PeerCfg{});
  return DeviceInfo{peer.DeviceName, peer.OS};
}

util::Result<std::vector<DeviceInfoDB>> GetDeviceInfoList() { return ListAll<DeviceInfoDB>(); }

util::Status RemoveDeviceInfo(const std::string& id) { return RemoveByID<DeviceInfoDB>(id); }

// ---- Pending agent-to-agent work ----

util::Status SaveAgentToAgentPendingTask(const std::string& id) {
  VTRY(RequirePeerID(id));
  auto d = db::Database();
  VTRY(Ensure<PendingTaskDB>(*d));
  return d->Transaction([&](db::Tx& tx) -> util::Status {
    auto row = db::First<PendingTaskDB>(tx, db::Sql("id = ?", id));
    if (row) {
      // Stored times have millisecond steps: a save within the same step still counts.
      const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
      // The new time is always later than the stored one. With 1000 ms stored, a save at 1000 ms
      // writes 1001, a save at 5000 ms writes 5000, and a clock set back to 900 ms still writes
      // 1001.
      const db::Time next = std::max<db::Time>(now, row->UpdatedAt + std::chrono::milliseconds(1));
      return Done(db::Exec(tx, db::Sql("UPDATE dataplane_pending_task SET updated_at = ? WHERE id = ?",
                                       db::ToValue(next), id)));
    }
    if (!IsNotFound(row.error())) return row.error();
    PendingTaskDB rec;
    rec.Id = id;
    return db::Create(tx, rec);
  });
}

// Lets a worker clear a task it has finished without losing a newer request: `seen` is the updated
// time it read earlier. If the task was read at 1000 and saved again as 1001, the row stays and
// the answer is false. A row that is already gone also gives false, without an error.
util::Result<bool> RemoveAgentToAgentPendingTaskIfUnchanged(const std::string& id, db::Time seen) {
  auto d = db::Database();
  VTRY(Ensure<PendingTaskDB>(*d));
  bool removed = false;
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    // Comparison and delete share the transaction, so a save cannot slip between them unnoticed.
    auto row = db::First<PendingTaskDB>(tx, db::Sql("id = ?", id));
    if (!row) return IsNotFound(row.error()) ? util::Status() : util::Status(row.error());
    if (row->UpdatedAt != seen) return {};
    // Set ahead of the delete, but it reaches the caller only when the transaction succeeds; a
    // failed delete returns the error instead.
    removed = true;
    return Done(db::DeletePermanently<PendingTaskDB>(tx, db::Sql("id = ?", id)));
  }));
  return removed;
}

util::Result<PendingTaskDB> GetAgentToAgentPendingTask(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<PendingTaskDB>(*d);
  // Unlike most getters here, a missing row is passed on as a not-found error, so callers have to
  // tell it apart from other failures.
  return db::First<PendingTaskDB>(*d, db::Sql("id = ?", id));
}

util::Result<std::vector<PendingTaskDB>> GetAgentToAgentPendingTaskList() {
  return ListAll<PendingTaskDB>();
}

util::Status RemoveAgentToAgentPendingTask(const std::string& id) {
  return RemoveByID<PendingTaskDB>(id);
}

// ---- Tunnel mode ----

util::Status SaveTunnelMode(const std::string& mode, const std::string& id) {
  return SavePeerRow<TunnelModeDB>(id, [&](TunnelModeDB& r) { r.Mode = mode; });
}

std::string GetTunnelModeByID(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<TunnelModeDB>(*d);
  auto row = db::First<TunnelModeDB>(*d, db::Sql("id = ?", id));
  // A missing row, a failed read and an empty stored mode all lead to the default, so callers get
  // a mode in each case but cannot see which one applied.
  if (!row || row->Mode.empty()) return kDefaultTunnelMode;
  return row->Mode;
}

util::Status RemoveTunnelMode(const std::string& id) { return RemoveByID<TunnelModeDB>(id); }

util::Status UpdateTunnelMode(const std::string& mode) {
  // The local node's mode lives in the same table as those of the peers, under the node's own ID.
  // Without a readable node configuration there is no key to write to, so the error is returned.
  VTRY_ASSIGN(Cfg self, GetCfg());
  return SaveTunnelMode(mode, self.Id);
}

std::string GetTunnelMode() {
  auto self = GetCfg();
  // The reading side is more lenient than UpdateTunnelMode: if the node's own ID cannot be read,
  // the default mode is used.
  if (!self) return kDefaultTunnelMode;
  return GetTunnelModeByID(self->Id);
}

// ---- DHT switch of a peer ----

util::Status SaveDHTConfig(bool enable, const std::string& id) {
  return SavePeerRow<DHTConfigDB>(id, [&](DHTConfigDB& r) { r.Enable = enable; });
}

bool GetDHTConfigByID(const std::string& id) {
  auto d = db::Database();
  (void)Ensure<DHTConfigDB>(*d);
  auto row = db::First<DHTConfigDB>(*d, db::Sql("id = ?", id));
  // A missing row and a failed read both count as "off". This switch is kept per peer and is
  // separate from DisableDHT in the secure options.
  return row && row->Enable;
}

util::Status RemoveDHTConfig(const std::string& id) { return RemoveByID<DHTConfigDB>(id); }

// ---- Secure options ----

util::Result<SecureOption> UpdateSecureOptionCfg(const SecureOption& options) {
  SecureOptionDB rec;
  // The record is built from the argument alone, so callers have to pass all five options;
  // UpdateDHTConfig is the way to change just the DHT option.
  ToRow(options, rec);
  VTRY(db::RebuildSave(*db::Database(), rec));
  return options;
}

util::Result<SecureOption> GetSecureOptionCfg() {
  auto d = db::Database();
  (void)Ensure<SecureOptionDB>(*d);
  auto row = db::First<SecureOptionDB>(*d);
  if (row) return FromRow(*row);
  // The default is returned but not stored, so a plain read leaves the table empty. Other errors
  // are passed on and not mistaken for the default.
  if (IsNotFound(row.error())) return DefaultSecureOption();
  return row.error();
}

util::Status UpdateDHTConfig(bool enable) {
  auto d = db::Database();
  VTRY(Ensure<SecureOptionDB>(*d));
  // Read and write in one transaction, so the other four options are never lost.
  return d->Transaction([&](db::Tx& tx) -> util::Status {
    auto row = db::First<SecureOptionDB>(tx);
    if (!row && !IsNotFound(row.error())) return row.error();
    SecureOptionDB rec;
    if (row) {
      rec = *row;
    } else {
      // With no record yet, the defaults supply the other four options, so a first DHT change
      // leads to the same values GetSecureOptionCfg reported before, apart from DHT.
      ToRow(DefaultSecureOption(), rec);
    }
    // The stored option is the negative of the argument: enable = true writes DisableDHT = false.
    rec.DisableDHT = !enable;
    return db::Save(tx, rec);
  });
}

// ---- Environment rules ----

util::Result<std::vector<EnvRule>> UpdateEnvRules(const std::vector<EnvRule>& rules) {
  // Checked before the delete, so a list with a repeated name leaves the stored rules alone.
  VTRY(ValidateEnvRules(rules));
  auto d = db::Database();
  VTRY(Ensure<EnvRuleDB>(*d));
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    // The new list takes the place of the old one, and an empty list therefore clears the rules.
    // Since delete and inserts share the transaction, a failed insert brings the previous rules
    // back.
    VTRY(DeleteAll<EnvRuleDB>(tx));
    for (const auto& r : rules) {
      EnvRuleDB row;
      row.Name = r.Name;
      row.MatchCondition = r.MatchCondition;
      row.ConditionValue = model::Items(r.ConditionValue);
      row.Action = r.Action;
      VTRY(db::Create(tx, row));
    }
    return {};
  }));
  return rules;
}

util::Result<std::vector<EnvRule>> GetEnvRules() {
  VTRY_ASSIGN(auto rows, ListAll<EnvRuleDB>());
  std::vector<EnvRule> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // `rows` is a local copy that is not used again, so the condition values can be moved out
    // instead of copied.
    out.push_back(EnvRule{r.Name, r.MatchCondition, std::move(r.ConditionValue), r.Action});
  }
  return out;
}

// ---- Relay addresses ----

util::Status UpdateRelayAddrs(const std::vector<std::string>& relays,
                              const std::optional<std::vector<std::string>>& identification,
                              int64_t rateLimitMbps) {
  auto d = db::Database();
  VTRY(Ensure<RelayAddrsDB>(*d));
  // One transaction: a failed read never turns into wiping the stored identification list.
  return d->Transaction([&](db::Tx& tx) -> util::Status {
    RelayAddrsDB rec;
    auto row = db::First<RelayAddrsDB>(tx);
    if (row) {
      // Starting from the stored record preserves what this call does not set, above all the
      // identification list.
      rec = *row;
    } else if (!IsNotFound(row.error())) {
      return row.error();
    }
    rec.MultiAddrs = relays;
    // An absent argument keeps the stored list, while a present but empty one clears it.
    if (identification) rec.IdentificationMultiAddrs = *identification;
    rec.RateLimitMbps = rateLimitMbps;
    return db::Save(tx, rec);
  });
}

util::Result<SelfOwnRelayAddrsOutput> GetRelayAddrs() {
  auto d = db::Database();
  (void)Ensure<RelayAddrsDB>(*d);
  SelfOwnRelayAddrsOutput out;
  // Both lists and the rate limit get their defaults first, so the "no record" path can return
  // `out` directly with present, empty lists.
  out.MultiAddrs.emplace();
  out.IdentificationMultiAddrs.emplace();
  out.RateLimitMbps = kDefaultRelayRateLimitMbps;
  auto row = db::First<RelayAddrsDB>(*d);
  if (!row) {
    if (IsNotFound(row.error())) return out;
    return row.error();
  }
  out.MultiAddrs = row->MultiAddrs;
  out.IdentificationMultiAddrs = row->IdentificationMultiAddrs;
  // Once a record exists its rate is returned as stored, also when it is 0; the default applies
  // only without a record.
  out.RateLimitMbps = row->RateLimitMbps;
  return out;
}

// ---- Subnets routed to the exit node ----

util::Status UpdateRouteSubnetToExit(const std::vector<std::string>& subnets) {
  RouteSubnetToExitDB rec;
  rec.Subnet = subnets;
  return db::RebuildSave(*db::Database(), rec);
}

util::Result<RouteSubnetToExitOutput> GetRouteSubnetToExit() {
  RouteSubnetToExitOutput out;
  // A node without a record reports a present, empty list; a read error is returned and not shown
  // as "no subnets".
  out.Subnet.emplace();
  auto row = db::First<RouteSubnetToExitDB>(*db::Database());
  if (row) {
    out.Subnet = row->Subnet;
  } else if (!IsNotFound(row.error())) {
    return row.error();
  }
  return out;
}

}  // namespace vantle::dataplane::cfg
