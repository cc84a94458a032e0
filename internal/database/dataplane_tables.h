// The data plane's stored records, one table each (the table name is in Schema()).
// Plain values; the header fields come from database::Model. Records keyed by a peer
// or node ID carry it in `Id` (a text primary key); the others use Model::ID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/table.h"

namespace vantle::database::dataplane {

// dataplane_cfg: the node's own identity and settings; one row.
struct CfgDB : Model {
  std::string Id;  // the node's peer ID
  std::string Iface;
  std::string IpAddr;
  std::string DeviceName;
  std::string OS;
  std::string PrivateKey;  // marshalled key, base64
  std::vector<std::string> LAN;
  bool ExitNode = false;
  std::string RouteToExit;
  std::string DNS;
  std::string SiteName;
  bool Auth = false;
  uint64_t AuthTimeout = 0;
  static const Table<CfgDB>& Schema();
};

// dataplane_peer_cfg: one row per neighbour.
struct PeerCfgDB : Model {
  std::string Id;
  std::string IpAddr;
  std::string DeviceName;
  std::string OS;
  std::vector<std::string> LAN;
  bool ExitNode = false;
  std::string RouteToExit;
  std::string SiteName;
  bool Status = false;
  std::string ExpireTime;  // "2023-12-31 23:59:59 +0000 UTC"; "" = no end date
  static const Table<PeerCfgDB>& Schema();
};

// dataplane_forwarding_table: forwarding rules; the four match fields are unique
// together (index "unique").
struct ForwardingRuleDB : Model {
  std::string SrcIpAddr;
  std::string DstIpAddr;
  std::string SrcPort;
  std::string DstPort;
  std::string Protocol;
  std::string Priority;  // decimal text
  std::string NextHop;
  static const Table<ForwardingRuleDB>& Schema();
};

// Per-peer settings announced over the agent-to-agent protocol, keyed by peer ID.
struct DeviceInfoDB : Model {
  std::string Id;
  std::string DeviceName;
  std::string OS;
  static const Table<DeviceInfoDB>& Schema();
};

struct ExitNodeModeDB : Model {
  std::string Id;
  bool Enable = false;
  static const Table<ExitNodeModeDB>& Schema();
};

// dataplane_lan_subnet: a subnet owned by a dataplane_lan_subnet_sharing row.
struct LANSubnetDB : Model {
  std::string LANSubnetSharingId;
  std::string Subnet;
  bool Enable = false;
  static const Table<LANSubnetDB>& Schema();
};

// dataplane_lan_subnet_sharing; `Subnets` are rows of dataplane_lan_subnet (not a
// column), loaded only on request.
struct LANSubnetSharingDB : Model {
  std::string Id;
  bool Enable = false;
  std::vector<LANSubnetDB> Subnets;
  static const Table<LANSubnetSharingDB>& Schema();
};

struct ExitNodeDB : Model {
  std::string RouteToExitId;
  std::string DeviceName;
  std::string IP;
  static const Table<ExitNodeDB>& Schema();
};

struct RouteSubnetDB : Model {
  std::string RouteToExitId;
  std::string Subnet;
  static const Table<RouteSubnetDB>& Schema();
};

// dataplane_route_to_exit; `ExitNode` and `Subnets` are rows of child tables.
struct RouteToExitDB : Model {
  std::string Id;
  bool Enable = false;
  std::string DNS;
  ExitNodeDB ExitNode;
  std::vector<RouteSubnetDB> Subnets;
  static const Table<RouteToExitDB>& Schema();
};

struct TunnelModeDB : Model {
  std::string Id;
  std::string Mode;  // e.g. "high_throughput"
  static const Table<TunnelModeDB>& Schema();
};

struct DHTConfigDB : Model {
  std::string Id;
  bool Enable = false;
  static const Table<DHTConfigDB>& Schema();
};

// dataplane_pending_task: the row itself marks a pending task for the peer.
struct PendingTaskDB : Model {
  std::string Id;
  static const Table<PendingTaskDB>& Schema();
};

// dataplane_secure_option_table: one row, rebuilt on every change.
struct SecureOptionDB : Model {
  bool DisableDataPlaneOnBoot = false;
  bool DisableDHT = false;
  bool DisableRelayTransport = false;
  bool DisableUDPHolePunch = false;
  bool DisableMDNSDiscover = false;
  static const Table<SecureOptionDB>& Schema();
};

struct EnvRuleDB : Model {
  std::string Name;
  std::string MatchCondition;  // e.g. "wan_subnet"
  std::vector<std::string> ConditionValue;
  std::string Action;  // e.g. "bypass_tunnel"
  static const Table<EnvRuleDB>& Schema();
};

// dataplane_relay_addrs: one row, updated in place.
struct RelayAddrsDB : Model {
  std::vector<std::string> MultiAddrs;
  std::vector<std::string> IdentificationMultiAddrs;
  int64_t RateLimitMbps = 0;
  static const Table<RelayAddrsDB>& Schema();
};

// dataplane_route_subnet_to_exit_table: one row, rebuilt on every change.
struct RouteSubnetToExitDB : Model {
  std::vector<std::string> Subnet;
  static const Table<RouteSubnetToExitDB>& Schema();
};

struct DailyTrafficDB : Model {
  std::string PeerId;
  int64_t Tx = 0;
  int64_t Rx = 0;
  static const Table<DailyTrafficDB>& Schema();
};

struct DailyTrafficHistoryDB : Model {
  std::string PeerId;
  int64_t Tx = 0;
  int64_t Rx = 0;
  static const Table<DailyTrafficHistoryDB>& Schema();
};

struct ServicesDB : Model {
  std::string Name;
  std::string Type;  // e.g. "http"
  std::string Port;
  std::string Protocol;  // "tcp" or "udp"
  std::string ListenIP;
  std::string Username;
  bool Whitelist = false;
  bool ProxyEnabled = false;
  bool ProxyHTTPS = false;
  std::string ProxyPort;
  static const Table<ServicesDB>& Schema();
};

struct ServiceWhitelistDB : Model {
  bool Enable = false;
  static const Table<ServiceWhitelistDB>& Schema();
};

struct MTUDB : Model {
  int MTU = 0;
  static const Table<MTUDB>& Schema();
};

}  // namespace vantle::database::dataplane
