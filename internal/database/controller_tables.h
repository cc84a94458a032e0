// The control plane's and provisioning's stored records, one table each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/table.h"

namespace vantle::database::controller {

// control_plane_cfg: the control-plane node's identity; one row, rebuilt by every save.
struct CfgDB : Model {
  std::string Id;  // peer ID
  std::string Iface;
  std::string IpAddr;
  std::string PrivateKey;  // base64 (standard alphabet, padded)
  std::string VersionType;  // e.g. "onprem"
  static const Table<CfgDB>& Schema();
};

// control_plane_peer_cfg: the controller as a peer; one row, rebuilt by every save.
struct PeerCfgDB : Model {
  std::string Id;
  std::string IpAddr;
  static const Table<PeerCfgDB>& Schema();
};

// control_plane_secure_option_table: one row, rebuilt by every save.
struct SecureOptionDB : Model {
  bool DisableDHT = false;
  bool DisableUDPHolePunch = false;
  bool DisableMDNS = false;
  bool DisableRelayTransport = false;
  static const Table<SecureOptionDB>& Schema();
};

// control_plane_relay_addrs: one row, updated in place.
struct RelayAddrsDB : Model {
  std::vector<std::string> MultiAddrs;
  std::vector<std::string> IdentificationMultiAddrs;
  int64_t RateLimitMbps = 0;
  static const Table<RelayAddrsDB>& Schema();
};

// provision_option_table: one row; a missing row reads as all false.
struct ProvisionOptionDB : Model {
  bool DisableMDNS = false;
  bool DisableRelay = false;
  bool DisableMulticast = false;
  static const Table<ProvisionOptionDB>& Schema();
};

}  // namespace vantle::database::controller
