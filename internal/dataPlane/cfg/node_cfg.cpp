/*
 * Keeps the node's identity record, its settings and the MTU in the database, and builds the
 * in-memory Cfg from the stored row. A new identity is generated in memory first and then written
 * in one transaction, which Init does unconditionally and GetOrInitCfg does only after a read
 * reports that no record exists. Setting updates load the current row, change some columns and
 * save it whole, so they need an existing record. LoadNodeIdentity sits on top of GetOrInitCfg and
 * checks that key and peer ID belong together before handing them out.
 */
#include "internal/dataPlane/cfg/node_cfg.h"

#include <openssl/crypto.h>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/store_util.h"
#include "internal/logger/logger.h"
#include "internal/system/system.h"

namespace vantle::dataplane::cfg {
namespace {

using namespace internal;
using dbdp::CfgDB;
using dbdp::MTUDB;

// The row as Cfg with the stored base64 key decoded into the raw key protobuf.
util::Result<Cfg> FromRow(const CfgDB& row) {
  Cfg c;
  c.Iface = row.Iface;
  c.IpAddr = row.IpAddr;
  c.DeviceName = row.DeviceName;
  c.OS = row.OS;
  c.Id = row.Id;
  c.LAN = Join(row.LAN);
  c.ExitNode = row.ExitNode;
  c.RouteToExit = row.RouteToExit;
  c.DNS = row.DNS;
  c.SiteName = row.SiteName;
  c.Auth = row.Auth;
  c.AuthTimeout = row.AuthTimeout;
  // Only the base64 layer is checked here: an empty column decodes to an empty key and passes.
  // Whether the bytes form a usable key is decided in LoadNodeIdentity.
  if (!Base64Decode(row.PrivateKey, c.PrivateKey)) {
    return util::Error::New("failed to decode the node's private key: illegal base64 data");
  }
  return c;
}

// A new identity as the row to store and the Cfg to hand back.
struct NewIdentity {
  CfgDB row;
  Cfg cfg;
};

util::Result<NewIdentity> MakeIdentity(const std::string& iface) {
  VTRY_ASSIGN(p2p::crypto::KeyPair kp, p2p::crypto::GenerateEd25519Key());
  auto marshalled = p2p::crypto::MarshalPrivateKey(*kp.priv);
  if (!marshalled) return util::Errorf("failed to marshal the node's private key: {}", marshalled.error());
  auto id = p2p::peer::IDFromPrivateKey(*kp.priv);
  if (!id) {
    // The buffer already holds the serialized private key, so this early return has to wipe it
    // too.
    OPENSSL_cleanse(marshalled->data(), marshalled->size());
    return util::Errorf("failed to derive the node's peer ID: {}", id.error());
  }
  NewIdentity out;
  out.cfg.Iface = iface;
  out.cfg.Id = id->String();
  out.cfg.PrivateKey.assign(marshalled->begin(), marshalled->end());
  OPENSSL_cleanse(marshalled->data(), marshalled->size());
  out.row.Id = out.cfg.Id;
  out.row.Iface = iface;
  out.row.PrivateKey = Base64Encode(out.cfg.PrivateKey);
  return out;
}

void LogCreated(const std::string& id) {
  logger::With({{"module", "dataplane"}, {"fn", "init"}})
      .WithField({"peer_id", id})
      .Info("Created a new data-plane node identity");
}

}  // namespace

util::Result<Cfg> Init(const std::string& iface) {
  auto d = db::Database();
  VTRY(Ensure<CfgDB>(*d));
  // Generated before the transaction opens, so a failure here leaves the existing record in place.
  VTRY_ASSIGN(NewIdentity made, MakeIdentity(iface));
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY(DeleteAll<CfgDB>(tx));
    return db::Create(tx, made.row);
  }));
  LogCreated(made.cfg.Id);
  return made.cfg;
}

util::Result<Cfg> GetCfg() {
  auto d = db::Database();
  // A failed migration shows up as the failure of the read.
  (void)Ensure<CfgDB>(*d);
  VTRY_ASSIGN(CfgDB row, db::First<CfgDB>(*d));
  VTRY_ASSIGN(Cfg c, FromRow(row));
  c.DeviceName = config::VANTLEAGENTCFG().HostName;
  c.OS = system::GetOS().value;
  return c;
}

util::Result<Cfg> GetOrInitCfg(const std::string& iface) {
  auto d = db::Database();
  VTRY(Ensure<CfgDB>(*d));
  auto cur = GetCfg();
  // Besides a found record, this returns every error other than not-found, such as an undecodable
  // key. Going on with one of those would replace an identity that still exists.
  if (cur || !IsNotFound(cur.error())) return cur;

  VTRY_ASSIGN(NewIdentity made, MakeIdentity(iface));
  bool created = false;
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    // Another caller may have made the identity since the read above.
    auto again = db::First<CfgDB>(tx);
    // Success with created still false: the transaction writes nothing and the identity generated
    // above is dropped.
    if (again) return {};
    if (!IsNotFound(again.error())) return again.error();
    VTRY(DeleteAll<CfgDB>(tx));
    VTRY(db::Create(tx, made.row));
    created = true;
    return {};
  }));
  if (!created) return GetCfg();
  LogCreated(made.cfg.Id);
  return made.cfg;
}

util::Result<Cfg> UpdateCfg(const model::dataplane::Node& node) {
  auto d = db::Database();
  CfgDB row;
  VTRY(d->Transaction([&](db::Tx& tx) -> util::Status {
    // Loading the full row first carries Id, Iface and PrivateKey unchanged through the save.
    VTRY_ASSIGN(row, db::First<CfgDB>(tx));
    row.IpAddr = node.IpAddr;
    row.DeviceName = node.DeviceName;
    row.OS = node.OS;
    row.LAN = model::Items(node.LAN);
    row.ExitNode = node.ExitNode;
    row.RouteToExit = node.RouteToExit;
    row.DNS = node.DNS;
    row.SiteName = node.SiteName;
    row.Auth = node.Auth;
    row.AuthTimeout = node.AuthTimeout;
    return db::Save(tx, row);
  }));
  return FromRow(row);
}

util::Status UpdateRouteToExitNode(const std::string& address) {
  auto d = db::Database();
  return d->Transaction([&](db::Tx& tx) -> util::Status {
    VTRY_ASSIGN(CfgDB row, db::First<CfgDB>(tx));
    row.RouteToExit = address;
    return db::Save(tx, row);
  });
}

util::Status UpdateMTU(int mtu) {
  if (mtu < kMinMTU || mtu > kMaxMTU) {
    return util::Errorf("invalid MTU {}: must be between {} and {}", mtu, kMinMTU, kMaxMTU);
  }
  MTUDB rec;
  rec.MTU = mtu;
  return db::RebuildSave(*db::Database(), rec);
}

int GetMTU() {
  auto d = db::Database();
  (void)Ensure<MTUDB>(*d);
  auto row = db::First<MTUDB>(*d);
  // The bounds are checked again on reading because the file can hold a value that did not pass
  // UpdateMTU; a stored 65535 reads as 1280.
  if (!row || row->MTU < kMinMTU || row->MTU > kMaxMTU) return kDefaultMTU;
  return row->MTU;
}

util::Result<NodeIdentity> LoadNodeIdentity(const std::string& iface) {
  NodeIdentity out;
  VTRY_ASSIGN(out.cfg, GetOrInitCfg(iface));
  auto key = p2p::crypto::UnmarshalPrivateKey(p2p::AsBytes(out.cfg.PrivateKey));
  if (!key) return util::Errorf("failed to decode the node's private key: {}", key.error());
  // The peer ID comparison below cannot replace this check. A record with the seed of key A, the
  // public half of key B and B's peer ID would pass that comparison, and only this check refuses
  // it.
  if (auto st = p2p::crypto::ValidateEd25519PrivateKey(**key); !st) {
    return util::Errorf("refusing the node's stored identity: {}", st.error());
  }
  VTRY_ASSIGN(out.id, p2p::peer::IDFromPrivateKey(**key));
  // Catches the opposite case, an intact key stored beside another node's peer ID.
  if (out.id.String() != out.cfg.Id) {
    return util::Errorf("refusing the node's stored identity: peer ID {} does not match its key",
                        out.cfg.Id);
  }
  out.key = *key;
  return out;
}

}  // namespace vantle::dataplane::cfg
