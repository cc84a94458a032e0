/*
 * Declares how each stored record type maps to its SQLite table. A Schema() call builds its Table
 * on first use, adding columns in a chain where each step returns the same object, and later calls
 * return that object unchanged. The call order sets the column order and the order of columns in a
 * shared index. Types that call TextKey have a text id; the others keep the integer id from the
 * header. AllTables() runs every Schema() here and collects the results.
 */
#include "internal/database/tables.h"

namespace vantle::database {
namespace dataplane {

const Table<CfgDB>& CfgDB::Schema() {
  // The table is allocated once and never freed, so the reference stays valid until the process
  // ends, even in static destructors. C++ makes the first initialization of a local static
  // thread-safe. auth_timeout keeps its 64 bits in a signed column: the largest uint64_t value is
  // stored as -1 and read back unchanged.
  static const auto& t = (*new Table<CfgDB>("dataplane_cfg"))
                             .TextKey(&CfgDB::Id)
                             .Text("iface", &CfgDB::Iface)
                             .Text("ip_addr", &CfgDB::IpAddr)
                             .Text("device_name", &CfgDB::DeviceName)
                             .Text("os", &CfgDB::OS)
                             .Text("private_key", &CfgDB::PrivateKey)
                             .List("lan", &CfgDB::LAN)
                             .Bool("exit_node", &CfgDB::ExitNode)
                             .Text("route_to_exit", &CfgDB::RouteToExit)
                             .Text("dns", &CfgDB::DNS)
                             .Text("site_name", &CfgDB::SiteName)
                             .Bool("auth", &CfgDB::Auth, Default("false"))
                             .UInt("auth_timeout", &CfgDB::AuthTimeout, Default("0"));
  return t;
}

// expire_time is a plain text column, so it does not go through ParseTime and comes back exactly
// as written. lan is one text: the items "a" and "b" are stored as "a,b".
const Table<PeerCfgDB>& PeerCfgDB::Schema() {
  static const auto& t = (*new Table<PeerCfgDB>("dataplane_peer_cfg"))
                             .TextKey(&PeerCfgDB::Id)
                             .Text("ip_addr", &PeerCfgDB::IpAddr)
                             .Text("device_name", &PeerCfgDB::DeviceName)
                             .Text("os", &PeerCfgDB::OS)
                             .List("lan", &PeerCfgDB::LAN)
                             .Bool("exit_node", &PeerCfgDB::ExitNode)
                             .Text("route_to_exit", &PeerCfgDB::RouteToExit)
                             .Text("site_name", &PeerCfgDB::SiteName)
                             .Bool("status", &PeerCfgDB::Status)
                             .Text("expire_time", &PeerCfgDB::ExpireTime);
  return t;
}

const Table<ForwardingRuleDB>& ForwardingRuleDB::Schema() {
  // Four columns share this index name, so they form one unique index over src_ip_addr,
  // dst_ip_addr, src_port and dst_port. protocol is outside it: two rules that differ only there
  // conflict. UNIQUE is an SQL keyword, so the name must be quoted in SQL.
  constexpr ColumnOptions kRuleKey = Unique("unique");
  static const auto& t = (*new Table<ForwardingRuleDB>("dataplane_forwarding_table"))
                             .Text("src_ip_addr", &ForwardingRuleDB::SrcIpAddr, kRuleKey)
                             .Text("dst_ip_addr", &ForwardingRuleDB::DstIpAddr, kRuleKey)
                             .Text("src_port", &ForwardingRuleDB::SrcPort, kRuleKey)
                             .Text("dst_port", &ForwardingRuleDB::DstPort, kRuleKey)
                             .Text("protocol", &ForwardingRuleDB::Protocol)
                             .Text("priority", &ForwardingRuleDB::Priority)
                             .Text("next_hop", &ForwardingRuleDB::NextHop);
  return t;
}

const Table<DeviceInfoDB>& DeviceInfoDB::Schema() {
  static const auto& t = (*new Table<DeviceInfoDB>("dataplane_device_info"))
                             .TextKey(&DeviceInfoDB::Id)
                             .Text("device_name", &DeviceInfoDB::DeviceName)
                             .Text("os", &DeviceInfoDB::OS);
  return t;
}

// enable is written as 0 or 1; on reading, a nonzero integer and the text "true" count as true.
const Table<ExitNodeModeDB>& ExitNodeModeDB::Schema() {
  static const auto& t = (*new Table<ExitNodeModeDB>("dataplane_exit_node_mode"))
                             .TextKey(&ExitNodeModeDB::Id)
                             .Bool("enable", &ExitNodeModeDB::Enable);
  return t;
}

// LANSubnetDB rows link to a row here through lan_subnet_sharing_id. The mapping declares no
// foreign key, so code that deletes a row here has to deal with those rows itself.
const Table<LANSubnetSharingDB>& LANSubnetSharingDB::Schema() {
  static const auto& t = (*new Table<LANSubnetSharingDB>("dataplane_lan_subnet_sharing"))
                             .TextKey(&LANSubnetSharingDB::Id)
                             .Bool("enable", &LANSubnetSharingDB::Enable);
  return t;
}

// The index on the link column is not unique, so many subnets can share one lan_subnet_sharing_id.
const Table<LANSubnetDB>& LANSubnetDB::Schema() {
  static const auto& t =
      (*new Table<LANSubnetDB>("dataplane_lan_subnet"))
          .Text("lan_subnet_sharing_id", &LANSubnetDB::LANSubnetSharingId, Indexed())
          .Text("subnet", &LANSubnetDB::Subnet)
          .Bool("enable", &LANSubnetDB::Enable);
  return t;
}

// Two tables hold a route_to_exit_id, ExitNodeDB and RouteSubnetDB. Writing a record together with
// its rows there belongs in one Transaction, so that a failure leaves none of it half stored.
const Table<RouteToExitDB>& RouteToExitDB::Schema() {
  static const auto& t = (*new Table<RouteToExitDB>("dataplane_route_to_exit"))
                             .TextKey(&RouteToExitDB::Id)
                             .Bool("enable", &RouteToExitDB::Enable)
                             .Text("dns", &RouteToExitDB::DNS);
  return t;
}

const Table<ExitNodeDB>& ExitNodeDB::Schema() {
  static const auto& t =
      (*new Table<ExitNodeDB>("dataplane_exit_node"))
          .Text("route_to_exit_id", &ExitNodeDB::RouteToExitId, Indexed())
          .Text("device_name", &ExitNodeDB::DeviceName)
          .Text("ip", &ExitNodeDB::IP);
  return t;
}

// route_to_exit_id is text to match the text key of RouteToExitDB. A subnet takes a row of its
// own, unlike the joined list in RouteSubnetToExitDB.
const Table<RouteSubnetDB>& RouteSubnetDB::Schema() {
  static const auto& t =
      (*new Table<RouteSubnetDB>("dataplane_route_subnet"))
          .Text("route_to_exit_id", &RouteSubnetDB::RouteToExitId, Indexed())
          .Text("subnet", &RouteSubnetDB::Subnet);
  return t;
}

// The table name does not follow the type name. It is also part of index names such as
// idx_dataplane_tun_mode_table_id, so a change would point the program at a different table.
const Table<TunnelModeDB>& TunnelModeDB::Schema() {
  static const auto& t = (*new Table<TunnelModeDB>("dataplane_tun_mode_table"))
                             .TextKey(&TunnelModeDB::Id)
                             .Text("mode", &TunnelModeDB::Mode);
  return t;
}

const Table<DHTConfigDB>& DHTConfigDB::Schema() {
  static const auto& t = (*new Table<DHTConfigDB>("dataplane_dht_config_table"))
                             .TextKey(&DHTConfigDB::Id)
                             .Bool("enable", &DHTConfigDB::Enable);
  return t;
}

// Has no columns beyond the text id and the three header times, so a row says only that this id is
// present and since when.
const Table<PendingTaskDB>& PendingTaskDB::Schema() {
  static const auto& t =
      (*new Table<PendingTaskDB>("dataplane_pending_task")).TextKey(&PendingTaskDB::Id);
  return t;
}

// The id is an integer here. Save on a record whose ID is 0 inserts a new row, so changing the
// stored one needs the ID it was read with.
const Table<SecureOptionDB>& SecureOptionDB::Schema() {
  static const auto& t =
      (*new Table<SecureOptionDB>("dataplane_secure_option_table"))
          .Bool("disable_data_plane_on_boot", &SecureOptionDB::DisableDataPlaneOnBoot)
          .Bool("disable_dht", &SecureOptionDB::DisableDHT)
          .Bool("disable_relay_transport", &SecureOptionDB::DisableRelayTransport)
          .Bool("disable_udp_hole_punch", &SecureOptionDB::DisableUDPHolePunch)
          .Bool("disable_m_dns_discover", &SecureOptionDB::DisableMDNSDiscover);
  return t;
}

// The given index name differs from the default, which would be idx_dataplane_env_rule_table_name.
// A second rule with the same name fails to insert.
const Table<EnvRuleDB>& EnvRuleDB::Schema() {
  static const auto& t =
      (*new Table<EnvRuleDB>("dataplane_env_rule_table"))
          .Text("name", &EnvRuleDB::Name,
                Unique("idx_dataplane_env_rule_name"))
          .Text("match_condition", &EnvRuleDB::MatchCondition)
          .List("condition_value", &EnvRuleDB::ConditionValue)
          .Text("action", &EnvRuleDB::Action);
  return t;
}

const Table<RelayAddrsDB>& RelayAddrsDB::Schema() {
  static const auto& t =
      (*new Table<RelayAddrsDB>("dataplane_relay_addrs"))
          .List("multi_addrs", &RelayAddrsDB::MultiAddrs)
          .List("identification_multi_addrs", &RelayAddrsDB::IdentificationMultiAddrs)
          .Int("rate_limit_mbps", &RelayAddrsDB::RateLimitMbps);
  return t;
}

const Table<RouteSubnetToExitDB>& RouteSubnetToExitDB::Schema() {
  static const auto& t = (*new Table<RouteSubnetToExitDB>("dataplane_route_subnet_to_exit_table"))
                             .List("subnet", &RouteSubnetToExitDB::Subnet);
  return t;
}

// One row per peer_id is allowed. SQLite keeps index names unique across the whole database, so no
// other table may use idx_peer_id.
const Table<DailyTrafficDB>& DailyTrafficDB::Schema() {
  static const auto& t =
      (*new Table<DailyTrafficDB>("dataplane_daily_traffic"))
          .Text("peer_id", &DailyTrafficDB::PeerId, Unique("idx_peer_id"))
          .Int("tx", &DailyTrafficDB::Tx)
          .Int("rx", &DailyTrafficDB::Rx);
  return t;
}

// Unique() without a name gives idx_dataplane_daily_traffic_history_peer_id, which does not
// collide with idx_peer_id. Here too a peer_id can appear in only one row.
const Table<DailyTrafficHistoryDB>& DailyTrafficHistoryDB::Schema() {
  static const auto& t =
      (*new Table<DailyTrafficHistoryDB>("dataplane_daily_traffic_history"))
          .Text("peer_id", &DailyTrafficHistoryDB::PeerId, Unique())
          .Int("tx", &DailyTrafficHistoryDB::Tx)
          .Int("rx", &DailyTrafficHistoryDB::Rx);
  return t;
}

const Table<ServicesDB>& ServicesDB::Schema() {
  // port and protocol must be unique as a pair: 53 may appear once with tcp and once with udp, but
  // a second 53 with tcp is refused. Both are text, so "80" and "080" count as different.
  constexpr ColumnOptions kPortProtocol = Unique("idx_port_protocol");
  static const auto& t = (*new Table<ServicesDB>("dataplane_services"))
                             .Text("name", &ServicesDB::Name)
                             .Text("type", &ServicesDB::Type)
                             .Text("port", &ServicesDB::Port, kPortProtocol)
                             .Text("protocol", &ServicesDB::Protocol, kPortProtocol)
                             .Text("listen_ip", &ServicesDB::ListenIP)
                             .Text("username", &ServicesDB::Username)
                             .Bool("whitelist", &ServicesDB::Whitelist, Default("false"))
                             .Bool("proxy_enabled", &ServicesDB::ProxyEnabled)
                             .Bool("proxy_https", &ServicesDB::ProxyHTTPS)
                             .Text("proxy_port", &ServicesDB::ProxyPort);
  return t;
}

// DEFAULT applies only when a statement leaves the column out. Insert names every column except an
// id that SQLite assigns, so it stores the member's value and the default matters for other
// statements.
const Table<ServiceWhitelistDB>& ServiceWhitelistDB::Schema() {
  static const auto& t =
      (*new Table<ServiceWhitelistDB>("dataplane_service_whitelist"))
          .Bool("enable", &ServiceWhitelistDB::Enable, Default("false"));
  return t;
}

const Table<MTUDB>& MTUDB::Schema() {
  static const auto& t = (*new Table<MTUDB>("dataplane_mtu_table")).Int("mtu", &MTUDB::MTU);
  return t;
}

}  // namespace dataplane

namespace controller {

// A different type from dataplane::CfgDB with its own table; only the namespace tells the two
// names apart in code.
const Table<CfgDB>& CfgDB::Schema() {
  static const auto& t = (*new Table<CfgDB>("control_plane_cfg"))
                             .TextKey(&CfgDB::Id)
                             .Text("iface", &CfgDB::Iface)
                             .Text("ip_addr", &CfgDB::IpAddr)
                             .Text("private_key", &CfgDB::PrivateKey)
                             .Text("version_type", &CfgDB::VersionType);
  return t;
}

const Table<PeerCfgDB>& PeerCfgDB::Schema() {
  static const auto& t = (*new Table<PeerCfgDB>("control_plane_peer_cfg"))
                             .TextKey(&PeerCfgDB::Id)
                             .Text("ip_addr", &PeerCfgDB::IpAddr);
  return t;
}

// The mDNS column is disable_m_dns here but disable_m_dns_discover in the dataplane table, so SQL
// text written for one does not fit the other.
const Table<SecureOptionDB>& SecureOptionDB::Schema() {
  static const auto& t = (*new Table<SecureOptionDB>("control_plane_secure_option_table"))
                             .Bool("disable_dht", &SecureOptionDB::DisableDHT)
                             .Bool("disable_udp_hole_punch", &SecureOptionDB::DisableUDPHolePunch)
                             .Bool("disable_m_dns", &SecureOptionDB::DisableMDNS)
                             .Bool("disable_relay_transport", &SecureOptionDB::DisableRelayTransport);
  return t;
}

const Table<RelayAddrsDB>& RelayAddrsDB::Schema() {
  static const auto& t =
      (*new Table<RelayAddrsDB>("control_plane_relay_addrs"))
          .List("multi_addrs", &RelayAddrsDB::MultiAddrs)
          .List("identification_multi_addrs", &RelayAddrsDB::IdentificationMultiAddrs)
          .Int("rate_limit_mbps", &RelayAddrsDB::RateLimitMbps);
  return t;
}

// This table name lacks the control_plane_ prefix of the other controller tables, so a search by
// prefix misses it.
const Table<ProvisionOptionDB>& ProvisionOptionDB::Schema() {
  static const auto& t = (*new Table<ProvisionOptionDB>("provision_option_table"))
                             .Bool("disable_m_dns", &ProvisionOptionDB::DisableMDNS)
                             .Bool("disable_relay", &ProvisionOptionDB::DisableRelay)
                             .Bool("disable_multicast", &ProvisionOptionDB::DisableMulticast);
  return t;
}

}  // namespace controller

// sn has no unique index, so the table itself accepts several rows. Select with first set then
// takes the live row with the lowest id.
const Table<SerialNumberDB>& SerialNumberDB::Schema() {
  static const auto& t =
      (*new Table<SerialNumberDB>("serial_number")).Text("sn", &SerialNumberDB::SN);
  return t;
}

const Table<JumpToServiceDB>& JumpToServiceDB::Schema() {
  static const auto& t = (*new Table<JumpToServiceDB>("jump_to_service"))
                             .Text("name", &JumpToServiceDB::Name, Unique())
                             .Text("type", &JumpToServiceDB::Type)
                             .Text("port", &JumpToServiceDB::Port);
  return t;
}

// Save writes both columns from the record, so load the stored row before changing just one of
// them.
const Table<ServiceToggleDB>& ServiceToggleDB::Schema() {
  static const auto& t = (*new Table<ServiceToggleDB>("service_toggle"))
                             .Bool("enable", &ServiceToggleDB::Enable)
                             .Bool("enable_on_boot", &ServiceToggleDB::EnableOnBoot);
  return t;
}

// A second row with the same username is refused through idx_auth_account_username, and Insert
// returns that error.
const Table<AccountDB>& AccountDB::Schema() {
  static const auto& t = (*new Table<AccountDB>("auth_account"))
                             .Text("username", &AccountDB::Username, Unique())
                             .Text("password", &AccountDB::Password);
  return t;
}

// No default is declared, and a missing table or row gives no record, so the caller decides what
// absence means.
const Table<RequiredDB>& RequiredDB::Schema() {
  static const auto& t =
      (*new Table<RequiredDB>("device_auth_required")).Bool("required", &RequiredDB::Required);
  return t;
}

// The first call builds every table listed, so an invalid name in one of them stops the program
// here at the latest. The pointers can be kept, as the tables are never freed.
const std::vector<const TableMeta*>& AllTables() {
  static const auto* all = new std::vector<const TableMeta*>{
      &dataplane::CfgDB::Schema(),
      &dataplane::PeerCfgDB::Schema(),
      &dataplane::ForwardingRuleDB::Schema(),
      &dataplane::DeviceInfoDB::Schema(),
      &dataplane::ExitNodeModeDB::Schema(),
      &dataplane::LANSubnetSharingDB::Schema(),
      &dataplane::LANSubnetDB::Schema(),
      &dataplane::RouteToExitDB::Schema(),
      &dataplane::ExitNodeDB::Schema(),
      &dataplane::RouteSubnetDB::Schema(),
      &dataplane::TunnelModeDB::Schema(),
      &dataplane::DHTConfigDB::Schema(),
      &dataplane::PendingTaskDB::Schema(),
      &dataplane::SecureOptionDB::Schema(),
      &dataplane::EnvRuleDB::Schema(),
      &dataplane::RelayAddrsDB::Schema(),
      &dataplane::RouteSubnetToExitDB::Schema(),
      &dataplane::DailyTrafficDB::Schema(),
      &dataplane::DailyTrafficHistoryDB::Schema(),
      &dataplane::ServicesDB::Schema(),
      &dataplane::ServiceWhitelistDB::Schema(),
      &dataplane::MTUDB::Schema(),
      &controller::CfgDB::Schema(),
      &controller::PeerCfgDB::Schema(),
      &controller::SecureOptionDB::Schema(),
      &controller::RelayAddrsDB::Schema(),
      &controller::ProvisionOptionDB::Schema(),
      &SerialNumberDB::Schema(),
      &JumpToServiceDB::Schema(),
      &ServiceToggleDB::Schema(),
      &AccountDB::Schema(),
      &RequiredDB::Schema(),
  };
  return *all;
}

}  // namespace vantle::database
