// Records exchanged with the controller: the inventory report and its answer, the
// provisioning profile and discovery records, the device-authorisation decision and the
// control plane's status and relay records; and the report pace rule GetDuration.
//
// Plain values without behaviour or locking; JSON form as in model/codec.h (ToJson /
// FromJson in model/json.h). Fields that the discovery protocol also carries in its
// tag-length-value form name their tag in a kTlv constant of the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/dataplane.h"
#include "model/json_fwd.h"
#include "model/types.h"
#include "util/result.h"

namespace vantle::model::controller {

// The controller's choice of report pace: "auto", "normal", "immediate", "asynchronous".
using ReportMode = std::string;
// Heart-beat status code; the agent writes "3".
using HeartBeatStatus = std::string;
// WAN kind; the highest-priority WAN is reported with type 4.
using WanType = std::uint64_t;

// The wait before the next inventory report, given the mode (absent: nullptr) and the
// round trip of the last report. Exact, case-sensitive comparison; unknown modes and
// no mode give 30 s.
std::chrono::nanoseconds GetDuration(const ReportMode* mode, std::chrono::nanoseconds rtt);
inline std::chrono::nanoseconds GetDuration(const ReportMode& mode,
                                            std::chrono::nanoseconds rtt) {
  return GetDuration(&mode, rtt);
}

struct Usage {
  std::string CPU;
  std::string Memory;
  std::string Storage;
};

struct SystemInfo {
  std::string Uptime;   // "100 days, 12:30:30.22"
  std::string Version;  // agent version, "1.1.10"
};

struct Dashboard {
  HeartBeatStatus Status;
  std::string DeviceName;
  std::string IpAddress;  // IPv4 address
  controller::Usage Usage;
  controller::SystemInfo SystemInfo;
};

struct HardwareInfo {
  std::string Version;
  std::string Model;
  std::string SystemModel;
  std::string Architecture;
  std::string OS;
};

struct Wan {
  WanType Type = 0;
  std::string IP;
};

struct Network {
  List<Wan> WANs;
};

struct APIService {
  std::string Http;
  std::string Https;
};

// The node's data plane as the controller sees it: written flat, the node's own keys
// first, then neighbors and secure_option.
struct DataPlane : dataplane::Node {
  List<dataplane::Node> Neighbors;
  dataplane::SecureOption SecureOption;
};

struct DataPlaneTraffic {
  std::string ID;
  dataplane::NodeStatus NodeStatus;
  List<dataplane::NeighborStatus> DataPlaneTrafficList;
};

struct DataPlaneService {
  List<dataplane::Service> Services;
};

struct EndDevice {
  std::string Hostname;
  std::string IP;
  std::string MAC;
};

// Subnets behind the agent, and the devices in them.
using AgentSubnet = std::vector<std::string>;
using AgentEndDevice = std::vector<EndDevice>;

struct ControlSessionInfo {
  std::string ID;
  std::string StartedAt;
  std::optional<bool> MagicLinkAutoSend;  // omit when absent; written when present
};

// The periodic inventory report (agent to controller). Absent parts are written as null.
struct InventoryReport {
  std::string SN;
  std::optional<controller::Dashboard> Dashboard;
  std::optional<HardwareInfo> Hardware;
  std::optional<controller::Network> Network;
  std::optional<controller::APIService> APIService;
  std::optional<controller::DataPlane> DataPlane;
  std::optional<controller::DataPlaneTraffic> DataPlaneTraffic;
  std::optional<controller::DataPlaneService> DataPlaneService;
  List<std::string> AgentSubnets;
  List<EndDevice> AgentEndDevice;
  std::map<std::string, std::int64_t> Capabilities;   // omit
  std::optional<ControlSessionInfo> ControlSession;  // omit
};

// Relay addresses, each "/ip4/$ip/udp/$port/quic-v1/p2p/$peer_id".
struct DataPlaneRelay {
  List<std::string> MultiAddrs;
  List<std::string> IdentificationMultiAddrs;
  std::int64_t RateLimitMbps = 0;
};
struct ControlPlaneRelay {
  List<std::string> MultiAddrs;
  List<std::string> IdentificationMultiAddrs;
  std::int64_t RateLimitMbps = 0;
};
// The controller's own relay settings: the data plane's records, with the same keys.
using dataplane::SelfOwnRelayAddrsInput;
using dataplane::SelfOwnRelayAddrsOutput;

struct DeviceAuthDecision {
  std::int64_t ProtocolVersion = 0;
  bool Required = false;
  std::string SessionID;
  std::string State;
  bool DataPlaneAllowed = false;
  std::string ChallengeExpiresAt;      // omit
  std::int64_t RetryAfterSeconds = 0;  // omit
  std::string VerifiedAt;              // omit
  std::string Email;                   // omit
};

// The controller's answer to an inventory report.
struct InventoryReportResponse {
  std::string AppStoreUpdatedAt;  // date-time text; accepted, not used
  controller::ReportMode ReportMode;
  bool IsFirst = false;
  List<std::string> LogPrograms;
  // Absent (missing or null): leave the plane's own relays as they are.
  std::optional<controller::DataPlaneRelay> DataPlaneRelay;
  std::optional<controller::ControlPlaneRelay> ControlPlaneRelay;
  std::optional<controller::DataPlane> DataPlane;
  std::optional<DeviceAuthDecision> DeviceAuth;
};

// The reply to an inventory report: one JSON object, its keys matched without regard
// to case; a value of the wrong type under a known key fails the whole reply.
util::Result<InventoryReportResponse> ParseInventoryReportResponse(std::string_view text);

// The agent's request for a new device-verification mail.
struct MagicLinkResendRequest {
  std::string SN;
  ControlSessionInfo ControlSession;  // without MagicLinkAutoSend
};
// The controller's answer to it; absent keys stay empty or 0.
struct MagicLinkResendResult {
  bool Status = false;
  std::string Result;  // "unknown_session" and "cooldown" are acted on
  std::string Email;
  std::int64_t RetryAfterSeconds = 0;
  std::string Error;
};
// Read as the inventory reply is (keys without case, a wrong type fails it all).
util::Result<MagicLinkResendResult> ParseMagicLinkResendResult(std::string_view text);

// The devices the controller lists for an agent.
struct DeviceList {
  std::string PeerID;
  std::string Status;
};
struct InventoryListResponse {
  List<DeviceList> Devices;
  bool Status = false;
  std::string ErrMessage;
};
util::Result<InventoryListResponse> ParseInventoryListResponse(std::string_view text);

// A controller's discovery request.
struct ControllerDiscover {
  static constexpr int kTlvID = 101;
  static constexpr int kTlvIP = 304;
  std::string ID;
  std::uint32_t IP = 0;  // IPv4 address as a number
};

// The provisioning data inside a profile.
struct DiscoverAccept {
  static constexpr int kTlvSN = 301;
  static constexpr int kTlvAuthKey = 302;
  static constexpr int kTlvVANTLEAGENTID = 303;
  static constexpr int kTlvID = 304;
  static constexpr int kTlvIP = 305;
  static constexpr int kTlvAddress = 306;
  static constexpr int kTlvName = 307;
  static constexpr int kTlvDisableDHT = 308;
  std::string SN;
  Bytes AuthKey;
  std::string VANTLEAGENTID;
  std::string ID;
  std::uint32_t IP = 0;  // IPv4 address as a number
  std::string Address;
  std::string Name;
  bool DisableDHT = false;
  std::string VersionType;  // JSON only, "onprem"
};

// The provisioning profile received from a controller.
struct Profile {
  std::string DeviceName;
  DiscoverAccept VPN;
  std::optional<controller::ControlPlaneRelay> ControlPlaneRelay;
};

// The agent's answer to a discovery.
struct DiscoverResponse {
  static constexpr int kTlvName = 201;
  static constexpr int kTlvSN = 202;
  static constexpr int kTlvModel = 203;
  static constexpr int kTlvVersion = 204;
  static constexpr int kTlvIP = 205;
  static constexpr int kTlvStatus = 206;
  static constexpr int kTlvID = 207;
  static constexpr int kTlvNodeID = 208;
  static constexpr int kTlvDataPlaneNodeID = 214;
  static constexpr int kTlvOS = 215;
  std::string Name;
  std::string SN;
  std::string Model;
  std::string Version;
  std::string IP;
  std::string Status;
  std::string ID;
  std::string NodeID;
  std::string DataPlaneNodeID;
  std::string OS;
};

// Control-plane status records.
struct LinkStatus {
  std::int64_t Tx = 0;
  std::int64_t Rx = 0;
  std::int64_t TxPerSec = 0;
  std::int64_t RxPerSec = 0;
  double Latency = 0;
  double Jitter = 0;
  std::string Status;
  std::string Protocol;
  std::string EndPoint;
  std::string TunnelIP;
  std::string DeviceName;
};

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
};

struct NodeStatus {
  bool Status = false;
};

struct StatusOutput {
  std::string Id;
  bool IsProvision = false;
  controller::NodeStatus NodeStatus;
  List<controller::NeighborStatus> NeighborStatus;
  bool Status = false;
};

// The controller's DHT switch and plain reply: the data plane's records, with the same keys.
using dataplane::DHTConfigInput;
using dataplane::DHTConfigOutput;
using dataplane::Output;

VANTLE_JSON_DECLARE(Usage);
VANTLE_JSON_DECLARE(SystemInfo);
VANTLE_JSON_DECLARE(Dashboard);
VANTLE_JSON_DECLARE(HardwareInfo);
VANTLE_JSON_DECLARE(Wan);
VANTLE_JSON_DECLARE(Network);
VANTLE_JSON_DECLARE(APIService);
VANTLE_JSON_DECLARE(DataPlane);
VANTLE_JSON_DECLARE(DataPlaneTraffic);
VANTLE_JSON_DECLARE(DataPlaneService);
VANTLE_JSON_DECLARE(EndDevice);
VANTLE_JSON_DECLARE(ControlSessionInfo);
VANTLE_JSON_DECLARE(InventoryReport);
VANTLE_JSON_DECLARE(DataPlaneRelay);
VANTLE_JSON_DECLARE(ControlPlaneRelay);
VANTLE_JSON_DECLARE(DeviceAuthDecision);
VANTLE_JSON_DECLARE(InventoryReportResponse);
VANTLE_JSON_DECLARE(MagicLinkResendRequest);
VANTLE_JSON_DECLARE(MagicLinkResendResult);
VANTLE_JSON_DECLARE(DeviceList);
VANTLE_JSON_DECLARE(InventoryListResponse);
VANTLE_JSON_DECLARE(ControllerDiscover);
VANTLE_JSON_DECLARE(DiscoverAccept);
VANTLE_JSON_DECLARE(Profile);
VANTLE_JSON_DECLARE(DiscoverResponse);
VANTLE_JSON_DECLARE(LinkStatus);
VANTLE_JSON_DECLARE(NeighborStatus);
VANTLE_JSON_DECLARE(NodeStatus);
VANTLE_JSON_DECLARE(StatusOutput);

}  // namespace vantle::model::controller
