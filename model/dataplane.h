// Records the data plane exchanges: node and neighbour descriptions, the inputs and
// replies of the data-plane management routes, the status and link records of the
// forwarding engine, the agent-to-agent announcement and control message, and the
// hole-punch event.
//
// Plain values without behaviour or locking. Their JSON form follows model/codec.h
// (ToJson / FromJson in model/json.h); fields flagged "omit" below are left out when
// empty. Record-typed fields are spelled with the namespace because a field often has
// the name of its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/json_fwd.h"
#include "model/types.h"

namespace vantle::model::dataplane {

// The name of an agent-to-agent operation.
using CtlType = std::string;

// A node or neighbour as the controller and the management interface describe it.
struct Node {
  std::string IpAddr;  // tunnel address with prefix length, "10.0.0.1/24"
  std::string Id;      // peer ID
  std::string DeviceName;
  std::string OS;
  List<std::string> LAN;  // LAN subnets in prefix notation
  bool ExitNode = false;  // offers itself as exit node
  std::string RouteToExit;  // address of its exit node
  std::string DNS;
  std::string SiteName;
  bool Auth = false;
  std::uint64_t AuthTimeout = 0;
  std::string ExpireTime;  // end of the link, "2023-12-31 23:59:59 +0000 UTC"; "" = none
};

// The node's own data-plane configuration in memory. PrivateKey never appears in the
// JSON form (neither written nor read); copy the struct to keep it.
struct Cfg {
  std::string Iface;
  std::string IpAddr;
  std::string DeviceName;
  std::string OS;
  std::string Id;
  std::string PrivateKey;  // the marshalled key protobuf (raw bytes); not part of the JSON form
  std::string LAN;         // comma-joined
  bool ExitNode = false;
  std::string RouteToExit;
  std::string DNS;
  std::string SiteName;
  bool Auth = false;
  std::uint64_t AuthTimeout = 0;
};

// A stored neighbour in memory.
struct PeerCfg {
  std::string IpAddr;
  std::string Id;
  std::string DeviceName;
  std::string OS;
  std::string LAN;  // comma-joined
  bool ExitNode = false;
  std::string RouteToExit;
  std::string SiteName;
  bool Status = false;  // link enabled
  std::string ExpireTime;
};
using PeerCfgList = List<PeerCfg>;

struct SecureOption {
  bool DisableDataPlaneOnBoot = false;
  bool DisableDHT = false;
  bool DisableUDPHolePunch = false;
  bool DisableRelayTransport = false;
  bool DisableMDNSDiscover = false;
};

struct EnvRule {
  std::string Name;
  std::string MatchCondition;  // "wan_subnet"
  List<std::string> ConditionValue;
  std::string Action;  // "bypass_tunnel"
};

struct ForwardingRule {
  std::string SrcIpAddr;
  std::string DstIpAddr;
  std::string SrcPort;
  std::string DstPort;
  std::string Protocol;
  std::string Priority;  // decimal text
  std::string NextHop;
};
using ForwardingRuleList = List<ForwardingRule>;

struct DeviceInfo {
  std::string DeviceName;
  std::string OS;
};

struct ExitNode {
  std::string DeviceName;
  std::string IP;
};

struct LANSubnet {
  std::string Subnet;  // "192.168.0.0/24"
  bool Enable = false;
};

// Bytes sent and received on one day.
struct DailyTraffic {
  std::int64_t Tx = 0;
  std::int64_t Rx = 0;
};

// One local service.
struct Service {
  std::string Name;
  std::string Type;      // "http"
  std::string Port;      // decimal text
  std::string Protocol;  // "tcp" or "udp"
  std::string ListenIP;
  std::string Username;
  bool Whitelist = false;  // on the peer whitelist
  bool ProxyEnabled = false;
  bool ProxyHTTPS = false;
  std::string ProxyPort;  // decimal text
  bool ProxyAvailable = false;  // a proxy can be offered for this service
  bool ProxyRunning = false;
  std::string ProxyError;  // last proxy error
};

// Per-peer live link state.
struct LinkStatus {
  std::int64_t Tx = 0;
  std::int64_t Rx = 0;
  std::int64_t TxPerSec = 0;
  std::int64_t RxPerSec = 0;
  double Latency = 0;
  double Jitter = 0;
  std::string Status;  // "direct", "relay", "idle", "offline"
  std::string Protocol;
  std::string EndPoint;  // "10.1.1.1:8002"
  std::string TunnelIP;
  dataplane::DailyTraffic DailyTraffic;
  std::string DeviceName;
  std::string Quality;  // "good"
  std::string OS;
};

// One neighbour in the status reply.
struct NeighborStatus {
  std::string Id;
  std::string Status;
  std::int64_t TX = 0;
  std::int64_t RX = 0;
  double Latency = 0;
  double Jitter = 0;
  std::string Protocol;
  std::string EndPoint;
  std::string TunnelIP;
  dataplane::DailyTraffic DailyTraffic;
  dataplane::DailyTraffic HistoryDailyTraffic;  // previous day
  std::string OS;
  std::string DeviceName;
  std::string Quality;
};

// The node itself in the status reply.
struct NodeStatus {
  std::string TunnelIP;
  std::string OS;
  std::string DeviceName;
  dataplane::DailyTraffic DailyTraffic;
  dataplane::DailyTraffic HistoryDailyTraffic;
  bool Status = false;  // data plane running
};

// The data-plane status reply.
struct StatusOutput {
  std::string Id;
  dataplane::NodeStatus NodeStatus;
  List<dataplane::NeighborStatus> NeighborStatus;
  bool EnableRecoveryPending = false;  // a retry of a failed enabling is scheduled
  std::string EnableRecoveryRetryAt;   // omit; "2026-07-17T15:30:00Z"
  bool Status = false;
};

struct LinkNeighbor {
  std::string Id;
};
struct Link {
  std::string Id;
  List<LinkNeighbor> Neighbor;
};

// The agent-to-agent control message; Data holds the operation's own JSON record.
struct CtlMsg {
  dataplane::CtlType CtlType;
  Bytes Data;
  std::string Error;  // empty on success
};

struct Output {
  bool Status = false;
  bool Pending = false;  // omit; the change waits for its neighbour to come back
};
struct ExitNodeModeInput {
  bool Enable = false;
};
struct ExitNodeModeOutput {
  bool Enable = false;
  bool Status = false;
};
struct TunnelModeInput {
  std::string Mode;  // "high_throughput"
};
struct TunnelModeOutput {
  std::string Mode;
  bool Status = false;
};
struct DHTConfigInput {
  bool Enable = false;
};
struct DHTConfigOutput {
  bool Enable = false;
  bool Status = false;
};
struct MTUInput {
  std::int64_t MTU = 0;
};
struct MTUOutput {
  std::int64_t MTU = 0;
  bool Status = false;
};
// DeviceName is required: Validate() refuses it missing or empty.
struct RenameInput {
  std::string DeviceName;
};
struct ServicesInput {
  bool Refresh = false;
};
struct ServicesOutput {
  List<Service> Services;
  bool WhitelistEnabled = false;
  bool Status = false;
};
struct ServiceWhitelistInput {
  bool Enable = false;
};
struct ServiceWhitelistOutput {
  bool Enable = false;
  bool Status = false;
};
struct LANSubnetSharingInput {
  bool Enable = false;
  model::List<LANSubnet> List;
};
struct LANSubnetSharingOutput {
  bool Enable = false;
  model::List<LANSubnet> List;
  bool Status = false;
};
struct RouteToExitInput {
  bool Enable = false;
  dataplane::ExitNode ExitNode;
  std::string DNS;
  List<std::string> Subnets;
};
struct RouteToExitOutput {
  bool Enable = false;
  dataplane::ExitNode ExitNode;
  std::string DNS;
  List<std::string> Subnets;
  bool Status = false;
};
struct RouteSubnetToExitInput {
  List<std::string> Subnet;
};
struct RouteSubnetToExitOutput {
  std::string RouteToExit;
  List<std::string> Subnet;
  bool Status = false;
};
struct ExitNodeListOutput {
  model::List<dataplane::ExitNode> List;
  bool Status = false;
};
struct AddNeighborInput {
  List<Node> Neighbor;
};
struct EditNeighborInput {
  Node Neighbor;
};
struct SetNodeInput {
  dataplane::Node Node;
  dataplane::SecureOption SecureOption;
  List<EnvRule> EnvRules;
};
struct GetNodeOutput {
  dataplane::Node Node;
  dataplane::SecureOption SecureOption;
  List<EnvRule> EnvRules;
  List<dataplane::Node> Neighbor;
  bool Status = false;
};
struct SelfOwnRelayAddrsInput {
  List<std::string> MultiAddrs;
  List<std::string> IdentificationMultiAddrs;
  std::int64_t RateLimitMbps = 0;
};
struct SelfOwnRelayAddrsOutput {
  List<std::string> MultiAddrs;
  List<std::string> IdentificationMultiAddrs;
  std::int64_t RateLimitMbps = 0;
  bool Status = false;
};

// A peer's periodic announcement of its settings.
struct AgentToAgentInfo {
  std::string Id;
  dataplane::DeviceInfo DeviceInfo;
  ExitNodeModeInput ExitNodeMode;
  LANSubnetSharingInput LANSubnetSharing;
  RouteToExitInput RouteToExit;
  TunnelModeInput TunnelMode;
  DHTConfigInput DHTConfig;
  std::optional<ServicesOutput> ServiceWhitelist;  // omit
};

// A peer's transport capabilities.
struct TransportCapabilityOutput {
  bool RawVNetStream = false;
  bool IPBatchStream = false;  // omit
  bool IPDatagram = false;     // omit
  bool Status = false;
};

// An event on the hole-punch web socket.
struct HolePunchEvent {
  std::string PeerId;
  std::string Mechanism;  // "DPDT"
  std::string EventType;  // "StartHolePunch"
  std::string Msg;
  std::string TimeStamp;  // "2025-10-19T10:30:45Z"
};

// The one validation rule of these records: the management interface refuses a rename
// whose device_name is missing or empty. Returns the reason, or "" when valid.
std::string Validate(const RenameInput& in);

VANTLE_JSON_DECLARE(Node);
VANTLE_JSON_DECLARE(Cfg);
VANTLE_JSON_DECLARE(PeerCfg);
VANTLE_JSON_DECLARE(SecureOption);
VANTLE_JSON_DECLARE(EnvRule);
VANTLE_JSON_DECLARE(ForwardingRule);
VANTLE_JSON_DECLARE(DeviceInfo);
VANTLE_JSON_DECLARE(ExitNode);
VANTLE_JSON_DECLARE(LANSubnet);
VANTLE_JSON_DECLARE(DailyTraffic);
VANTLE_JSON_DECLARE(Service);
VANTLE_JSON_DECLARE(LinkStatus);
VANTLE_JSON_DECLARE(NeighborStatus);
VANTLE_JSON_DECLARE(NodeStatus);
VANTLE_JSON_DECLARE(StatusOutput);
VANTLE_JSON_DECLARE(LinkNeighbor);
VANTLE_JSON_DECLARE(Link);
VANTLE_JSON_DECLARE(CtlMsg);
VANTLE_JSON_DECLARE(Output);
VANTLE_JSON_DECLARE(ExitNodeModeInput);
VANTLE_JSON_DECLARE(ExitNodeModeOutput);
VANTLE_JSON_DECLARE(TunnelModeInput);
VANTLE_JSON_DECLARE(TunnelModeOutput);
VANTLE_JSON_DECLARE(DHTConfigInput);
VANTLE_JSON_DECLARE(DHTConfigOutput);
VANTLE_JSON_DECLARE(MTUInput);
VANTLE_JSON_DECLARE(MTUOutput);
VANTLE_JSON_DECLARE(RenameInput);
VANTLE_JSON_DECLARE(ServicesInput);
VANTLE_JSON_DECLARE(ServicesOutput);
VANTLE_JSON_DECLARE(ServiceWhitelistInput);
VANTLE_JSON_DECLARE(ServiceWhitelistOutput);
VANTLE_JSON_DECLARE(LANSubnetSharingInput);
VANTLE_JSON_DECLARE(LANSubnetSharingOutput);
VANTLE_JSON_DECLARE(RouteToExitInput);
VANTLE_JSON_DECLARE(RouteToExitOutput);
VANTLE_JSON_DECLARE(RouteSubnetToExitInput);
VANTLE_JSON_DECLARE(RouteSubnetToExitOutput);
VANTLE_JSON_DECLARE(ExitNodeListOutput);
VANTLE_JSON_DECLARE(AddNeighborInput);
VANTLE_JSON_DECLARE(EditNeighborInput);
VANTLE_JSON_DECLARE(SetNodeInput);
VANTLE_JSON_DECLARE(GetNodeOutput);
VANTLE_JSON_DECLARE(SelfOwnRelayAddrsInput);
VANTLE_JSON_DECLARE(SelfOwnRelayAddrsOutput);
VANTLE_JSON_DECLARE(AgentToAgentInfo);
VANTLE_JSON_DECLARE(TransportCapabilityOutput);
VANTLE_JSON_DECLARE(HolePunchEvent);

}  // namespace vantle::model::dataplane
