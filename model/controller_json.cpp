// JSON keys of the controller records, in output order.
#include "model/codec.h"
#include "model/controller.h"

namespace vantle::model::controller {

// Each entry ties a JSON key to a member, and the key is spelt independently of the member's name.
// Styles differ between records: Dashboard has "deviceName" but LinkStatus has "device_name".
// Changing a key therefore changes the exchanged format, while renaming a member does not. Because
// replies are matched without regard to case, two keys of one record must differ by more than
// case. kOmitEmpty decides whether an empty value is written: a RetryAfterSeconds of 0 leaves its
// key out, whereas a RateLimitMbps of 0, which lacks the flag, is written as 0. A new member needs
// an entry here to be carried.
VANTLE_JSON_FIELDS(Usage, Field("cpu", &Usage::CPU), Field("memory", &Usage::Memory),
                   Field("storage", &Usage::Storage))
VANTLE_JSON_FIELDS(SystemInfo, Field("uptime", &SystemInfo::Uptime),
                   Field("version", &SystemInfo::Version))
VANTLE_JSON_FIELDS(Dashboard, Field("status", &Dashboard::Status),
                   Field("deviceName", &Dashboard::DeviceName),
                   Field("ipAddress", &Dashboard::IpAddress), Field("usage", &Dashboard::Usage),
                   Field("systemInfo", &Dashboard::SystemInfo))
VANTLE_JSON_FIELDS(HardwareInfo, Field("version", &HardwareInfo::Version),
                   Field("model", &HardwareInfo::Model),
                   Field("systemModel", &HardwareInfo::SystemModel),
                   Field("architecture", &HardwareInfo::Architecture),
                   Field("os", &HardwareInfo::OS))
VANTLE_JSON_FIELDS(Wan, Field("type", &Wan::Type), Field("ip", &Wan::IP))
VANTLE_JSON_FIELDS(Network, Field("wans", &Network::WANs))
VANTLE_JSON_FIELDS(APIService, Field("http", &APIService::Http), Field("https", &APIService::Https))
VANTLE_JSON_FIELDS(DataPlane, Embed<dataplane::Node>(), Field("neighbors", &DataPlane::Neighbors),
                   Field("secure_option", &DataPlane::SecureOption))
VANTLE_JSON_FIELDS(DataPlaneTraffic, Field("id", &DataPlaneTraffic::ID),
                   Field("nodeStatus", &DataPlaneTraffic::NodeStatus),
                   Field("dataPlaneTrafficList", &DataPlaneTraffic::DataPlaneTrafficList))
VANTLE_JSON_FIELDS(DataPlaneService, Field("services", &DataPlaneService::Services))
VANTLE_JSON_FIELDS(EndDevice, Field("hostname", &EndDevice::Hostname), Field("ip", &EndDevice::IP),
                   Field("mac", &EndDevice::MAC))
VANTLE_JSON_FIELDS(ControlSessionInfo, Field("id", &ControlSessionInfo::ID),
                   Field("startedAt", &ControlSessionInfo::StartedAt),
                   Field("magicLinkAutoSend", &ControlSessionInfo::MagicLinkAutoSend, kOmitEmpty))
VANTLE_JSON_FIELDS(InventoryReport, Field("sn", &InventoryReport::SN),
                   Field("dashboard", &InventoryReport::Dashboard),
                   Field("hardware", &InventoryReport::Hardware),
                   Field("network", &InventoryReport::Network),
                   Field("apiService", &InventoryReport::APIService),
                   Field("dataPlane", &InventoryReport::DataPlane),
                   Field("dataPlaneTraffic", &InventoryReport::DataPlaneTraffic),
                   Field("dataPlaneService", &InventoryReport::DataPlaneService),
                   Field("agentSubnets", &InventoryReport::AgentSubnets),
                   Field("agentEndDevice", &InventoryReport::AgentEndDevice),
                   Field("capabilities", &InventoryReport::Capabilities, kOmitEmpty),
                   Field("controlSession", &InventoryReport::ControlSession, kOmitEmpty))

VANTLE_JSON_FIELDS(DataPlaneRelay, Field("multi_addrs", &DataPlaneRelay::MultiAddrs),
                   Field("identification_multi_addrs", &DataPlaneRelay::IdentificationMultiAddrs),
                   Field("rate_limit_mbps", &DataPlaneRelay::RateLimitMbps))
VANTLE_JSON_FIELDS(ControlPlaneRelay, Field("multi_addrs", &ControlPlaneRelay::MultiAddrs),
                   Field("identification_multi_addrs",
                         &ControlPlaneRelay::IdentificationMultiAddrs),
                   Field("rate_limit_mbps", &ControlPlaneRelay::RateLimitMbps))

VANTLE_JSON_FIELDS(DeviceAuthDecision, Field("protocolVersion", &DeviceAuthDecision::ProtocolVersion),
                   Field("required", &DeviceAuthDecision::Required),
                   Field("sessionID", &DeviceAuthDecision::SessionID),
                   Field("state", &DeviceAuthDecision::State),
                   Field("dataPlaneAllowed", &DeviceAuthDecision::DataPlaneAllowed),
                   Field("challengeExpiresAt", &DeviceAuthDecision::ChallengeExpiresAt, kOmitEmpty),
                   Field("retryAfterSeconds", &DeviceAuthDecision::RetryAfterSeconds, kOmitEmpty),
                   Field("verifiedAt", &DeviceAuthDecision::VerifiedAt, kOmitEmpty),
                   Field("email", &DeviceAuthDecision::Email, kOmitEmpty))

VANTLE_JSON_FIELDS(InventoryReportResponse,
                   Field("AppStoreUpdatedAt", &InventoryReportResponse::AppStoreUpdatedAt, kTime),
                   Field("reportMode", &InventoryReportResponse::ReportMode),
                   Field("isFirst", &InventoryReportResponse::IsFirst),
                   Field("logPrograms", &InventoryReportResponse::LogPrograms),
                   Field("dataPlaneRelay", &InventoryReportResponse::DataPlaneRelay),
                   Field("controlPlaneRelay", &InventoryReportResponse::ControlPlaneRelay),
                   Field("dataPlane", &InventoryReportResponse::DataPlane),
                   Field("deviceAuth", &InventoryReportResponse::DeviceAuth))

VANTLE_JSON_FIELDS(MagicLinkResendRequest, Field("sn", &MagicLinkResendRequest::SN),
                   Field("controlSession", &MagicLinkResendRequest::ControlSession))
VANTLE_JSON_FIELDS(MagicLinkResendResult, Field("status", &MagicLinkResendResult::Status),
                   Field("result", &MagicLinkResendResult::Result),
                   Field("email", &MagicLinkResendResult::Email, kOmitEmpty),
                   Field("retryAfterSeconds", &MagicLinkResendResult::RetryAfterSeconds, kOmitEmpty),
                   Field("error", &MagicLinkResendResult::Error, kOmitEmpty))
VANTLE_JSON_FIELDS(DeviceList, Field("peerId", &DeviceList::PeerID), Field("status", &DeviceList::Status))
VANTLE_JSON_FIELDS(InventoryListResponse, Field("deviceList", &InventoryListResponse::Devices),
                   Field("status", &InventoryListResponse::Status),
                   Field("err_message", &InventoryListResponse::ErrMessage))

VANTLE_JSON_FIELDS(ControllerDiscover, Field("ID", &ControllerDiscover::ID),
                   Field("IP", &ControllerDiscover::IP))
VANTLE_JSON_FIELDS(DiscoverAccept, Field("SN", &DiscoverAccept::SN),
                   Field("AuthKey", &DiscoverAccept::AuthKey),
                   Field("VantleAgentID", &DiscoverAccept::VANTLEAGENTID),
                   Field("id", &DiscoverAccept::ID), Field("IP", &DiscoverAccept::IP),
                   Field("address", &DiscoverAccept::Address), Field("name", &DiscoverAccept::Name),
                   Field("disable_dht", &DiscoverAccept::DisableDHT),
                   Field("version_type", &DiscoverAccept::VersionType))
VANTLE_JSON_FIELDS(Profile, Field("deviceName", &Profile::DeviceName), Field("vpn", &Profile::VPN),
                   Field("controlPlaneRelay", &Profile::ControlPlaneRelay))
VANTLE_JSON_FIELDS(DiscoverResponse, Field("name", &DiscoverResponse::Name),
                   Field("sn", &DiscoverResponse::SN), Field("model", &DiscoverResponse::Model),
                   Field("version", &DiscoverResponse::Version), Field("IP", &DiscoverResponse::IP),
                   Field("status", &DiscoverResponse::Status), Field("id", &DiscoverResponse::ID),
                   Field("nodeID", &DiscoverResponse::NodeID),
                   Field("dataPlaneNodeID", &DiscoverResponse::DataPlaneNodeID),
                   Field("os", &DiscoverResponse::OS))

VANTLE_JSON_FIELDS(LinkStatus, Field("tx", &LinkStatus::Tx), Field("rx", &LinkStatus::Rx),
                   Field("tx_per_sec", &LinkStatus::TxPerSec),
                   Field("rx_per_sec", &LinkStatus::RxPerSec),
                   Field("latency", &LinkStatus::Latency), Field("jitter", &LinkStatus::Jitter),
                   Field("status", &LinkStatus::Status), Field("protocol", &LinkStatus::Protocol),
                   Field("endpoint", &LinkStatus::EndPoint),
                   Field("tunnel_ip", &LinkStatus::TunnelIP),
                   Field("device_name", &LinkStatus::DeviceName))
VANTLE_JSON_FIELDS(NeighborStatus, Field("id", &NeighborStatus::Id),
                   Field("status", &NeighborStatus::Status), Field("tx", &NeighborStatus::TX),
                   Field("rx", &NeighborStatus::RX), Field("latency", &NeighborStatus::Latency),
                   Field("jitter", &NeighborStatus::Jitter),
                   Field("protocol", &NeighborStatus::Protocol),
                   Field("endpoint", &NeighborStatus::EndPoint),
                   Field("tunnel_ip", &NeighborStatus::TunnelIP))
VANTLE_JSON_FIELDS(NodeStatus, Field("status", &NodeStatus::Status))
VANTLE_JSON_FIELDS(StatusOutput, Field("id", &StatusOutput::Id),
                   Field("is_provision", &StatusOutput::IsProvision),
                   Field("node_status", &StatusOutput::NodeStatus),
                   Field("neighbor_status", &StatusOutput::NeighborStatus),
                   Field("status", &StatusOutput::Status))

}  // namespace vantle::model::controller
