// JSON keys of the data-plane records, in output order.
#include "model/codec.h"
#include "model/dataplane.h"

namespace vantle::model::dataplane {

// Ties a key to the member it is written from and read into; the macro turns the list into the two
// hooks that VANTLE_JSON_DECLARE(Node) declares in the header. Keys are spelled out because they
// do not follow mechanically from member names: IpAddr is ip_addr, while EndPoint further down is
// endpoint. Moving an entry changes the emitted text, and a member without an entry is neither
// written nor read. Without kOmitEmpty a key is emitted even for an empty member, so a default
// Node gives "lan":null and "auth_timeout":0, while a default StatusOutput drops
// enable_recovery_retry_at.
VANTLE_JSON_FIELDS(Node, Field("ip_addr", &Node::IpAddr), Field("id", &Node::Id),
                   Field("device_name", &Node::DeviceName), Field("os", &Node::OS),
                   Field("lan", &Node::LAN), Field("exit_node", &Node::ExitNode),
                   Field("route_to_exit", &Node::RouteToExit), Field("dns", &Node::DNS),
                   Field("site_name", &Node::SiteName), Field("auth", &Node::Auth),
                   Field("auth_timeout", &Node::AuthTimeout),
                   Field("expire_time", &Node::ExpireTime))

// The private key is deliberately absent: it never leaves the process as JSON.
VANTLE_JSON_FIELDS(Cfg, Field("iface", &Cfg::Iface), Field("ip_addr", &Cfg::IpAddr),
                   Field("device_name", &Cfg::DeviceName), Field("os", &Cfg::OS),
                   Field("id", &Cfg::Id), Field("lan", &Cfg::LAN),
                   Field("exit_node", &Cfg::ExitNode), Field("route_to_exit", &Cfg::RouteToExit),
                   Field("dns", &Cfg::DNS), Field("site_name", &Cfg::SiteName),
                   Field("auth", &Cfg::Auth), Field("auth_timeout", &Cfg::AuthTimeout))

VANTLE_JSON_FIELDS(PeerCfg, Field("ip_addr", &PeerCfg::IpAddr), Field("id", &PeerCfg::Id),
                   Field("device_name", &PeerCfg::DeviceName), Field("os", &PeerCfg::OS),
                   Field("lan", &PeerCfg::LAN), Field("exit_node", &PeerCfg::ExitNode),
                   Field("route_to_exit", &PeerCfg::RouteToExit),
                   Field("site_name", &PeerCfg::SiteName), Field("status", &PeerCfg::Status),
                   Field("expire_time", &PeerCfg::ExpireTime))

VANTLE_JSON_FIELDS(SecureOption,
                   Field("disable_dataplane_on_boot", &SecureOption::DisableDataPlaneOnBoot),
                   Field("disable_dht", &SecureOption::DisableDHT),
                   Field("disable_udp_hole_punch", &SecureOption::DisableUDPHolePunch),
                   Field("disable_relay_transport", &SecureOption::DisableRelayTransport),
                   Field("disable_mdns_discover", &SecureOption::DisableMDNSDiscover))

VANTLE_JSON_FIELDS(EnvRule, Field("name", &EnvRule::Name),
                   Field("match_condition", &EnvRule::MatchCondition),
                   Field("condition_value", &EnvRule::ConditionValue),
                   Field("action", &EnvRule::Action))

VANTLE_JSON_FIELDS(ForwardingRule, Field("src_ip_addr", &ForwardingRule::SrcIpAddr),
                   Field("dst_ip_addr", &ForwardingRule::DstIpAddr),
                   Field("src_port", &ForwardingRule::SrcPort),
                   Field("dst_port", &ForwardingRule::DstPort),
                   Field("protocol", &ForwardingRule::Protocol),
                   Field("priority", &ForwardingRule::Priority),
                   Field("next_hop", &ForwardingRule::NextHop))

VANTLE_JSON_FIELDS(DeviceInfo, Field("device_name", &DeviceInfo::DeviceName),
                   Field("os", &DeviceInfo::OS))

VANTLE_JSON_FIELDS(ExitNode, Field("device_name", &ExitNode::DeviceName),
                   Field("ip", &ExitNode::IP))

VANTLE_JSON_FIELDS(LANSubnet, Field("subnet", &LANSubnet::Subnet),
                   Field("enable", &LANSubnet::Enable))

VANTLE_JSON_FIELDS(DailyTraffic, Field("tx", &DailyTraffic::Tx), Field("rx", &DailyTraffic::Rx))

VANTLE_JSON_FIELDS(Service, Field("name", &Service::Name), Field("type", &Service::Type),
                   Field("port", &Service::Port), Field("protocol", &Service::Protocol),
                   Field("listen_ip", &Service::ListenIP), Field("username", &Service::Username),
                   Field("whitelist", &Service::Whitelist),
                   Field("proxy_enabled", &Service::ProxyEnabled),
                   Field("proxy_https", &Service::ProxyHTTPS),
                   Field("proxy_port", &Service::ProxyPort),
                   Field("proxy_available", &Service::ProxyAvailable),
                   Field("proxy_running", &Service::ProxyRunning),
                   Field("proxy_error", &Service::ProxyError))

VANTLE_JSON_FIELDS(LinkStatus, Field("tx", &LinkStatus::Tx), Field("rx", &LinkStatus::Rx),
                   Field("tx_per_sec", &LinkStatus::TxPerSec),
                   Field("rx_per_sec", &LinkStatus::RxPerSec),
                   Field("latency", &LinkStatus::Latency), Field("jitter", &LinkStatus::Jitter),
                   Field("status", &LinkStatus::Status), Field("protocol", &LinkStatus::Protocol),
                   Field("endpoint", &LinkStatus::EndPoint),
                   Field("tunnel_ip", &LinkStatus::TunnelIP),
                   Field("daily_traffic", &LinkStatus::DailyTraffic),
                   Field("device_name", &LinkStatus::DeviceName),
                   Field("quality", &LinkStatus::Quality), Field("os", &LinkStatus::OS))

VANTLE_JSON_FIELDS(NeighborStatus, Field("id", &NeighborStatus::Id),
                   Field("status", &NeighborStatus::Status), Field("tx", &NeighborStatus::TX),
                   Field("rx", &NeighborStatus::RX), Field("latency", &NeighborStatus::Latency),
                   Field("jitter", &NeighborStatus::Jitter),
                   Field("protocol", &NeighborStatus::Protocol),
                   Field("endpoint", &NeighborStatus::EndPoint),
                   Field("tunnel_ip", &NeighborStatus::TunnelIP),
                   Field("daily_traffic", &NeighborStatus::DailyTraffic),
                   Field("history_daily_traffic", &NeighborStatus::HistoryDailyTraffic),
                   Field("os", &NeighborStatus::OS),
                   Field("device_name", &NeighborStatus::DeviceName),
                   Field("quality", &NeighborStatus::Quality))

VANTLE_JSON_FIELDS(NodeStatus, Field("tunnel_ip", &NodeStatus::TunnelIP),
                   Field("os", &NodeStatus::OS), Field("device_name", &NodeStatus::DeviceName),
                   Field("daily_traffic", &NodeStatus::DailyTraffic),
                   Field("history_daily_traffic", &NodeStatus::HistoryDailyTraffic),
                   Field("status", &NodeStatus::Status))

VANTLE_JSON_FIELDS(StatusOutput, Field("id", &StatusOutput::Id),
                   Field("node_status", &StatusOutput::NodeStatus),
                   Field("neighbor_status", &StatusOutput::NeighborStatus),
                   Field("enable_recovery_pending", &StatusOutput::EnableRecoveryPending),
                   Field("enable_recovery_retry_at", &StatusOutput::EnableRecoveryRetryAt,
                         kOmitEmpty),
                   Field("status", &StatusOutput::Status))

VANTLE_JSON_FIELDS(LinkNeighbor, Field("id", &LinkNeighbor::Id))
VANTLE_JSON_FIELDS(Link, Field("id", &Link::Id), Field("neighbor", &Link::Neighbor))

VANTLE_JSON_FIELDS(CtlMsg, Field("ctl_type", &CtlMsg::CtlType), Field("data", &CtlMsg::Data),
                   Field("error", &CtlMsg::Error))

VANTLE_JSON_FIELDS(Output, Field("status", &Output::Status), Field("pending", &Output::Pending, kOmitEmpty))
VANTLE_JSON_FIELDS(ExitNodeModeInput, Field("enable", &ExitNodeModeInput::Enable))
VANTLE_JSON_FIELDS(ExitNodeModeOutput, Field("enable", &ExitNodeModeOutput::Enable),
                   Field("status", &ExitNodeModeOutput::Status))
VANTLE_JSON_FIELDS(TunnelModeInput, Field("mode", &TunnelModeInput::Mode))
VANTLE_JSON_FIELDS(TunnelModeOutput, Field("mode", &TunnelModeOutput::Mode),
                   Field("status", &TunnelModeOutput::Status))
VANTLE_JSON_FIELDS(DHTConfigInput, Field("enable", &DHTConfigInput::Enable))
VANTLE_JSON_FIELDS(DHTConfigOutput, Field("enable", &DHTConfigOutput::Enable),
                   Field("status", &DHTConfigOutput::Status))
VANTLE_JSON_FIELDS(MTUInput, Field("mtu", &MTUInput::MTU))
VANTLE_JSON_FIELDS(MTUOutput, Field("mtu", &MTUOutput::MTU), Field("status", &MTUOutput::Status))
VANTLE_JSON_FIELDS(RenameInput, Field("device_name", &RenameInput::DeviceName))
VANTLE_JSON_FIELDS(ServicesInput, Field("refresh", &ServicesInput::Refresh))
VANTLE_JSON_FIELDS(ServicesOutput, Field("services", &ServicesOutput::Services),
                   Field("whitelist_enabled", &ServicesOutput::WhitelistEnabled),
                   Field("status", &ServicesOutput::Status))
VANTLE_JSON_FIELDS(ServiceWhitelistInput, Field("enable", &ServiceWhitelistInput::Enable))
VANTLE_JSON_FIELDS(ServiceWhitelistOutput, Field("enable", &ServiceWhitelistOutput::Enable),
                   Field("status", &ServiceWhitelistOutput::Status))
VANTLE_JSON_FIELDS(LANSubnetSharingInput, Field("enable", &LANSubnetSharingInput::Enable),
                   Field("list", &LANSubnetSharingInput::List))
VANTLE_JSON_FIELDS(LANSubnetSharingOutput, Field("enable", &LANSubnetSharingOutput::Enable),
                   Field("list", &LANSubnetSharingOutput::List),
                   Field("status", &LANSubnetSharingOutput::Status))
VANTLE_JSON_FIELDS(RouteToExitInput, Field("enable", &RouteToExitInput::Enable),
                   Field("exit_node", &RouteToExitInput::ExitNode),
                   Field("dns", &RouteToExitInput::DNS),
                   Field("subnets", &RouteToExitInput::Subnets))
VANTLE_JSON_FIELDS(RouteToExitOutput, Field("enable", &RouteToExitOutput::Enable),
                   Field("exit_node", &RouteToExitOutput::ExitNode),
                   Field("dns", &RouteToExitOutput::DNS),
                   Field("subnets", &RouteToExitOutput::Subnets),
                   Field("status", &RouteToExitOutput::Status))
VANTLE_JSON_FIELDS(RouteSubnetToExitInput, Field("subnet", &RouteSubnetToExitInput::Subnet))
VANTLE_JSON_FIELDS(RouteSubnetToExitOutput,
                   Field("route_to_exit", &RouteSubnetToExitOutput::RouteToExit),
                   Field("subnet", &RouteSubnetToExitOutput::Subnet),
                   Field("status", &RouteSubnetToExitOutput::Status))
VANTLE_JSON_FIELDS(ExitNodeListOutput, Field("list", &ExitNodeListOutput::List),
                   Field("status", &ExitNodeListOutput::Status))
VANTLE_JSON_FIELDS(AddNeighborInput, Field("neighbor", &AddNeighborInput::Neighbor))
VANTLE_JSON_FIELDS(EditNeighborInput, Field("neighbor", &EditNeighborInput::Neighbor))
VANTLE_JSON_FIELDS(SetNodeInput, Field("node", &SetNodeInput::Node),
                   Field("secure_option", &SetNodeInput::SecureOption),
                   Field("env_rules", &SetNodeInput::EnvRules))
VANTLE_JSON_FIELDS(GetNodeOutput, Field("node", &GetNodeOutput::Node),
                   Field("secure_option", &GetNodeOutput::SecureOption),
                   Field("env_rules", &GetNodeOutput::EnvRules),
                   Field("neighbor", &GetNodeOutput::Neighbor),
                   Field("status", &GetNodeOutput::Status))
VANTLE_JSON_FIELDS(SelfOwnRelayAddrsInput, Field("multi_addrs", &SelfOwnRelayAddrsInput::MultiAddrs),
                   Field("identification_multi_addrs",
                         &SelfOwnRelayAddrsInput::IdentificationMultiAddrs),
                   Field("rate_limit_mbps", &SelfOwnRelayAddrsInput::RateLimitMbps))
VANTLE_JSON_FIELDS(SelfOwnRelayAddrsOutput,
                   Field("multi_addrs", &SelfOwnRelayAddrsOutput::MultiAddrs),
                   Field("identification_multi_addrs",
                         &SelfOwnRelayAddrsOutput::IdentificationMultiAddrs),
                   Field("rate_limit_mbps", &SelfOwnRelayAddrsOutput::RateLimitMbps),
                   Field("status", &SelfOwnRelayAddrsOutput::Status))

VANTLE_JSON_FIELDS(AgentToAgentInfo, Field("id", &AgentToAgentInfo::Id),
                   Field("device_info", &AgentToAgentInfo::DeviceInfo),
                   Field("exit_node_mode", &AgentToAgentInfo::ExitNodeMode),
                   Field("lan_subnet_sharing", &AgentToAgentInfo::LANSubnetSharing),
                   Field("route_to_exit", &AgentToAgentInfo::RouteToExit),
                   Field("tunnel_mode", &AgentToAgentInfo::TunnelMode),
                   Field("dht_config", &AgentToAgentInfo::DHTConfig),
                   Field("service_whitelist", &AgentToAgentInfo::ServiceWhitelist, kOmitEmpty))

VANTLE_JSON_FIELDS(TransportCapabilityOutput,
                   Field("raw_vnet_stream", &TransportCapabilityOutput::RawVNetStream),
                   Field("ip_batch_stream", &TransportCapabilityOutput::IPBatchStream, kOmitEmpty),
                   Field("ip_datagram", &TransportCapabilityOutput::IPDatagram, kOmitEmpty),
                   Field("status", &TransportCapabilityOutput::Status))

VANTLE_JSON_FIELDS(HolePunchEvent, Field("peer_id", &HolePunchEvent::PeerId),
                   Field("mechanism", &HolePunchEvent::Mechanism),
                   Field("event_type", &HolePunchEvent::EventType),
                   Field("msg", &HolePunchEvent::Msg),
                   Field("timestamp", &HolePunchEvent::TimeStamp))

std::string Validate(const RenameInput& in) {
  // The result is a reason and not a success flag, so callers test it for emptiness: "" means the
  // rename may go on. A missing device_name key and an explicit "" end up the same here, because
  // decoding leaves the default empty string in place when the key is absent. Length is the sole
  // criterion; a name of one space counts as present. The two literals decay to const char* and
  // become the returned std::string.
  return in.DeviceName.empty() ? "device_name is required" : "";
}

}  // namespace vantle::model::dataplane
