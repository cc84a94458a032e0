/*
 * Keeps the control plane's settings in one-row tables reached through the shared handle, which is
 * never null, so an unopened file shows up as an error from the operation itself. Node, peer and
 * secure-option saves go through RebuildSave, which recreates the table and so needs no earlier
 * migration. Relay addresses and the serial number are kept across calls, so their functions
 * migrate first and write inside a transaction.
 */
#include "internal/database/control_plane.h"

#include "internal/database/conn.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "model/codec.h"
#include "util/random.h"

namespace vantle::database {
namespace {

std::string Base64(std::span<const uint8_t> in) { return model::codec::EncodeBase64(in); }

}  // namespace

namespace controlplane {

util::Status SaveNodeCfg(const std::string& iface, const std::string& ip_addr,
                         const std::string& peer_id, std::span<const uint8_t> private_key,
                         const std::string& version_type) {
  controller::CfgDB rec;
  rec.Id = peer_id;
  rec.Iface = iface;
  rec.IpAddr = ip_addr;
  rec.PrivateKey = Base64(private_key);
  rec.VersionType = version_type;
  return RebuildSave(*Database(), rec);
}

util::Status SavePeerCfg(const std::string& peer_id, const std::string& ip_addr) {
  controller::PeerCfgDB rec;
  rec.Id = peer_id;
  rec.IpAddr = ip_addr;
  return RebuildSave(*Database(), rec);
}

util::Status SaveSecureOption(bool disable_dht, bool disable_relay_transport,
                              bool disable_udp_hole_punch, bool disable_mdns) {
  controller::SecureOptionDB rec;
  rec.DisableDHT = disable_dht;
  rec.DisableRelayTransport = disable_relay_transport;
  rec.DisableUDPHolePunch = disable_udp_hole_punch;
  rec.DisableMDNS = disable_mdns;
  return RebuildSave(*Database(), rec);
}

util::Result<controller::CfgDB> GetNodeCfg() { return First<controller::CfgDB>(*Database()); }

util::Result<controller::PeerCfgDB> GetPeerCfg() {
  return First<controller::PeerCfgDB>(*Database());
}

// Any failed read, not just a missing row, ends in the defaults, so a caller can't tell an
// unavailable database from unset options.
controller::SecureOptionDB GetSecureOption() {
  auto r = First<controller::SecureOptionDB>(*Database());
  if (r) return *r;
  controller::SecureOptionDB def;
  def.DisableDHT = true;
  return def;
}

RelayAddrs GetRelayAddrs() {
  auto db = Database();
  (void)MigrateOnce<controller::RelayAddrsDB>(*db);
  RelayAddrs out;
  // Set before the read because the struct's own default is 0, and a failed read returns this
  // value with both lists empty.
  out.RateLimitMbps = kDefaultRelayRateLimitMbps;
  auto r = First<controller::RelayAddrsDB>(*db);
  if (!r) return out;
  out.MultiAddrs = r->MultiAddrs;
  out.IdentificationMultiAddrs = r->IdentificationMultiAddrs;
  out.RateLimitMbps = r->RateLimitMbps;
  return out;
}

util::Status UpdateRelayAddrs(const std::vector<std::string>& relays,
                              const std::optional<std::vector<std::string>>& identification,
                              int64_t rate_limit_mbps) {
  auto db = Database();
  (void)MigrateOnce<controller::RelayAddrsDB>(*db);
  // Read and write in one transaction so a concurrent update is not half lost.
  return db->Transaction([&](Tx& tx) -> util::Status {
    controller::RelayAddrsDB rec;
    auto r = First<controller::RelayAddrsDB>(tx);
    if (r) {
      // Starting from the stored row keeps its key, so Save updates it instead of inserting a
      // second one, and keeps the identification list.
      rec = *r;
    } else if (!Is(r.error(), ErrRecordNotFound)) {
      // Only a missing row may go on to the insert; any other error ends the transaction with
      // nothing written.
      return r.error();
    }
    rec.MultiAddrs = relays;
    // An absent list leaves the stored one alone, while a given but empty list clears it.
    if (identification) rec.IdentificationMultiAddrs = *identification;
    rec.RateLimitMbps = rate_limit_mbps;
    return Save(tx, rec);
  });
}

}  // namespace controlplane

util::Result<std::string> LoadSN() {
  auto db = Database();
  auto found = First<SerialNumberDB>(*db, Sql("id = ?", 1));
  if (found) return found->SN;
  // Runs before the transaction because MigrateOnce must not be called inside one. An unavailable
  // database, whose error the first read drops, is reported from here.
  VTRY(MigrateOnce<SerialNumberDB>(*db));
  VTRY_ASSIGN(std::string sn, util::NewUUIDv4());
  std::string stored;
  VTRY(db->Transaction([&](Tx& tx) -> util::Status {
    Value now = NowValue();
    // Of two first calls racing, the second insert is ignored and both read the first.
    VTRY(Exec(tx, Sql("INSERT OR IGNORE INTO serial_number (id, created_at, updated_at, sn) "
                      "VALUES (1, ?, ?, ?)",
                      now, now, sn)));
    // An ignored insert still succeeds, so the row is read back: the number made here may have
    // lost the race.
    auto row = First<SerialNumberDB>(tx, Sql("id = ?", 1));
    if (!row) return row.error();
    stored = row->SN;
    return {};
  }));
  return stored;
}

}  // namespace vantle::database
