// The data plane's record about the node itself: its libp2p identity (an Ed25519 key
// stored as base64 of its key protobuf, with the 52-character "12D3KooW..." peer ID),
// the tunnel interface label, the node settings assigned by the controller or the
// management API, and the data-plane MTU.
//
// An identity is made only when the database truly holds no node record
// (GetOrInitCfg); a read error or an undecodable stored key is reported, never
// answered with a new identity. Writes of several columns or rows are one transaction.
// The private key is never logged, and the JSON form of Cfg leaves it out.
//
// Thread safety: plain functions over the shared database handle; any thread.
#pragma once

#include <string>

#include "util/result.h"
#include "model/dataplane.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::dataplane::cfg {

using model::dataplane::Cfg;

// The interface label both callers give a new identity.
inline constexpr const char* kDataPlaneIface = "dp-tun0";

// MTU bounds of the tunnel device and the packet buffers sized from it.
inline constexpr int kDefaultMTU = 1280;
inline constexpr int kMinMTU = 576;
inline constexpr int kMaxMTU = 9000;

// Makes a fresh Ed25519 identity and replaces any node record with one holding only
// `iface`, the peer ID and the key (delete and insert in one transaction; a failed
// write is returned). The result carries the raw key protobuf in PrivateKey.
util::Result<Cfg> Init(const std::string& iface);

// The node record. PrivateKey holds the raw key protobuf (decoded from base64);
// device_name is the configured host name and os the detected operating system,
// whatever the row holds. ErrRecordNotFound (database.h) when there is no record.
util::Result<Cfg> GetCfg();

// GetCfg, making the identity (as Init) only when there is no node record. The check
// and the creation share one transaction, so concurrent first callers agree on one
// identity. Any other failure is returned and nothing is written.
util::Result<Cfg> GetOrInitCfg(const std::string& iface);

// Writes the node settings of `node` (ip_addr, device_name, os, lan joined with ",",
// exit_node, route_to_exit, dns, site_name, auth, auth_timeout) in one statement and
// returns the record with the node's values (no host-name or OS substitution). Fails
// when there is no node record.
util::Result<Cfg> UpdateCfg(const model::dataplane::Node& node);
util::Status UpdateRouteToExitNode(const std::string& address);

// Stores the MTU; values outside [kMinMTU, kMaxMTU] are refused.
util::Status UpdateMTU(int mtu);
// The stored MTU, kDefaultMTU when none is stored, it cannot be read or it lies
// outside the bounds.
int GetMTU();

// The node's own identity as the daemon runs with it.
struct NodeIdentity {
  Cfg cfg;
  p2p::crypto::PrivKeyPtr key;
  p2p::peer::ID id;
};
// GetOrInitCfg, then decodes the stored key and refuses it unless it is an Ed25519 key
// whose stored public half is the one its seed derives and whose peer ID is the stored
// one.
util::Result<NodeIdentity> LoadNodeIdentity(const std::string& iface);

}  // namespace vantle::dataplane::cfg
