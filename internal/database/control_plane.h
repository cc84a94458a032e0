// The control plane's stored settings (node identity, the controller as peer, secure
// options, relay addresses) and the device serial number, over the shared handle.
//
// The rebuilding saves replace their one-row table in a single transaction and
// report failures. Reads of absent rows give the documented defaults.
// Thread safety: any thread; statements are serialised by the database handle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/database/controller_tables.h"
#include "util/result.h"

namespace vantle::database::controlplane {

// Replaces the control_plane_cfg row; the key is stored base64 (standard, padded).
util::Status SaveNodeCfg(const std::string& iface, const std::string& ip_addr,
                         const std::string& peer_id, std::span<const uint8_t> private_key,
                         const std::string& version_type);
util::Status SavePeerCfg(const std::string& peer_id, const std::string& ip_addr);
util::Status SaveSecureOption(bool disable_dht, bool disable_relay_transport,
                              bool disable_udp_hole_punch, bool disable_mdns);

// ErrRecordNotFound when there is no row (or no table).
util::Result<controller::CfgDB> GetNodeCfg();
util::Result<controller::PeerCfgDB> GetPeerCfg();
// Without a row: disable_dht true, the other three false.
controller::SecureOptionDB GetSecureOption();

struct RelayAddrs {
  std::vector<std::string> MultiAddrs;
  std::vector<std::string> IdentificationMultiAddrs;
  int64_t RateLimitMbps = 0;
};
// Without a row: two empty lists and 1024.
RelayAddrs GetRelayAddrs();
// Stores the relay list and rate; the identification list only when given.
util::Status UpdateRelayAddrs(const std::vector<std::string>& relays,
                              const std::optional<std::vector<std::string>>& identification,
                              int64_t rate_limit_mbps);

inline constexpr int64_t kDefaultRelayRateLimitMbps = 1024;

}  // namespace vantle::database::controlplane

namespace vantle::database {

// The device serial number of this database file: a version-4 UUID made on the first
// call and stored in the serial_number row with id 1. Concurrent first calls agree on
// one value. Fails when the database is unavailable or the row cannot be made.
util::Result<std::string> LoadSN();

}  // namespace vantle::database
