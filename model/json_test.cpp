/*
 * Pins the JSON form of the model records in both directions. The golden tests build records in
 * lambdas and compare the whole output of ToJson, or a slice of it, with literal text, so a change
 * of key, key order, null handling or omission shows up as a failure. The text tests drive
 * codec::Writer directly for string escaping and number formatting. The decode tests feed text to
 * FromJson and ParseJson and check kept fields, error paths and key matching. FullNode and
 * kFullNode describe the same record and have to change together; the tests share no mutable state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "model/controller.h"
#include "model/dataplane.h"
#include "model/json.h"
#include "model/management.h"

namespace vantle::model {
namespace {

namespace dp = dataplane;
namespace ctl = controller;

// One row of a golden table. The record is built inside the callable, so a row can fill its fields
// step by step and cut the result down to the part it cares about.
struct Golden {
  const char* name;
  std::function<std::string()> encode;
  // An owning string and not a char pointer, because one controller row assembles its expectation
  // at run time from kFullNode and kEmptyNode.
  std::string want;
};

// Compares byte for byte, so key order and the absence of whitespace are part of the expectation.
// EXPECT_EQ lets the remaining rows run after a mismatch, and the row name in the message tells
// which record differed.
void ExpectGolden(const std::vector<Golden>& table) {
  for (const auto& g : table) EXPECT_EQ(g.encode(), g.want) << g.name;
}

// Gives all twelve members of Node a value other than the default, so a key dropped by the codec
// cannot hide behind an empty value. The golden tests and the round-trip test both use it; a
// member added to Node should be set here and added to kFullNode and kEmptyNode as well.
dp::Node FullNode() {
  dp::Node n;
  n.IpAddr = "10.0.0.1/24";
  n.Id = "12D3KooWA";
  n.DeviceName = "mac";
  n.OS = "linux";
  // Two entries rather than one, so the separator between list items and their order are covered
  // too.
  n.LAN = std::vector<std::string>{"192.168.0.0/24", "10.1.0.0/16"};
  n.ExitNode = true;
  n.RouteToExit = "10.0.0.9";
  n.DNS = "8.8.8.8";
  n.SiteName = "hq";
  n.Auth = true;
  // The largest 64-bit unsigned value. A double cannot hold it and would round it to
  // 18446744073709551616, so the exact digits in the output prove that the integer is never passed
  // through floating point.
  n.AuthTimeout = 18446744073709551615ull;
  n.ExpireTime = "2023-12-31 23:59:59 +0000 UTC";
  return n;
}

// Adjacent raw literals are joined by the compiler into one line of JSON; the comma that separates
// two members sits at the end of a piece. The order follows the field list of Node, not the order
// of assignments in FullNode.
constexpr const char* kFullNode =
    R"({"ip_addr":"10.0.0.1/24","id":"12D3KooWA","device_name":"mac","os":"linux",)"
    R"("lan":["192.168.0.0/24","10.1.0.0/16"],"exit_node":true,"route_to_exit":"10.0.0.9",)"
    R"("dns":"8.8.8.8","site_name":"hq","auth":true,"auth_timeout":18446744073709551615,)"
    R"("expire_time":"2023-12-31 23:59:59 +0000 UTC"})";
// A default Node still shows all its keys. The list is the one member that turns into null,
// because an unset List is different from an empty one; texts become "", numbers 0 and flags
// false.
constexpr const char* kEmptyNode =
    R"({"ip_addr":"","id":"","device_name":"","os":"","lan":null,"exit_node":false,)"
    R"("route_to_exit":"","dns":"","site_name":"","auth":false,"auth_timeout":0,"expire_time":""})";

// Covers the four shapes an empty member can take in these records: a plain default value, null
// for an unset list, [] for a list that is set but has no items, and no key at all for fields
// marked kOmitEmpty.
TEST(RecordJsonTest, DataPlaneGolden) {
  ExpectGolden({
      {"node full", [] { return ToJson(FullNode()); }, kFullNode},
      {"node empty", [] { return ToJson(dp::Node{}); }, kEmptyNode},
      {"status output with retry and neighbours",
       [] {
         dp::StatusOutput s;
         s.Id = "me";
         s.NodeStatus.TunnelIP = "10.0.0.1";
         // Filled in member order, Tx then Rx; the differing numbers reveal swapped keys.
         s.NodeStatus.DailyTraffic = {1, 2};
         s.NodeStatus.Status = true;
         dp::NeighborStatus n;
         n.Id = "peer";
         n.Status = "direct";
         // The two ends of the signed 64-bit range, 9223372036854775807 and -9223372036854775808.
         // Both have to appear digit by digit, which rules out a detour through double and a
         // negation of the minimum, which would overflow.
         n.TX = std::numeric_limits<std::int64_t>::max();
         n.RX = std::numeric_limits<std::int64_t>::min();
         // 12.5 and 0.25 are exact in binary, so their shortest decimal text is beyond doubt.
         n.Latency = 12.5;
         n.Jitter = 0.25;
         // Just the history member is set while DailyTraffic stays at zero. Both have the same
         // type, so this is what shows that each one is written under its own key.
         n.HistoryDailyTraffic = {3, 4};
         s.NeighborStatus = std::vector<dp::NeighborStatus>{n};
         s.EnableRecoveryPending = true;
         // Setting the text is what makes the key appear. The next row encodes a default record,
         // where enable_recovery_pending is still written as false but the retry key is gone.
         s.EnableRecoveryRetryAt = "2026-07-17T15:30:00Z";
         s.Status = true;
         return ToJson(s);
       },
       R"({"id":"me","node_status":{"tunnel_ip":"10.0.0.1","os":"","device_name":"",)"
       R"("daily_traffic":{"tx":1,"rx":2},"history_daily_traffic":{"tx":0,"rx":0},"status":true},)"
       R"("neighbor_status":[{"id":"peer","status":"direct","tx":9223372036854775807,)"
       R"("rx":-9223372036854775808,"latency":12.5,"jitter":0.25,"protocol":"","endpoint":"",)"
       R"("tunnel_ip":"","daily_traffic":{"tx":0,"rx":0},"history_daily_traffic":{"tx":3,"rx":4},)"
       R"("os":"","device_name":"","quality":""}],"enable_recovery_pending":true,)"
       R"("enable_recovery_retry_at":"2026-07-17T15:30:00Z","status":true})"},
      {"status output without retry: no retry key, absent list is null",
       [] { return ToJson(dp::StatusOutput{}); },
       R"({"id":"","node_status":{"tunnel_ip":"","os":"","device_name":"",)"
       R"("daily_traffic":{"tx":0,"rx":0},"history_daily_traffic":{"tx":0,"rx":0},"status":false},)"
       R"("neighbor_status":null,"enable_recovery_pending":false,"status":false})"},
      {"present empty list is []",
       [] {
         dp::StatusOutput s;
         // emplace makes the list present with no items, which has to read [] and not the null of
         // an unset list.
         s.NeighborStatus.emplace();
         const std::string j = ToJson(s);
         // The slice is exactly as long as the expected text: 17 characters for the quoted key,
         // one for the colon, two for the brackets and one for the comma make 21. Were the key
         // missing, find would return npos and substr would throw, which also fails the test.
         return j.substr(j.find("\"neighbor_status\""), 21);
       },
       R"("neighbor_status":[],)"},
      {"transport capability, raw stream only",
       [] {
         // The two optional stream flags stay false and vanish from the output, whereas Status is
         // false too but keeps its key because it is not marked kOmitEmpty.
         dp::TransportCapabilityOutput t;
         t.RawVNetStream = true;
         return ToJson(t);
       },
       R"({"raw_vnet_stream":true,"status":false})"},
      {"transport capability, all",
       [] { return ToJson(dp::TransportCapabilityOutput{true, true, true, true}); },
       R"({"raw_vnet_stream":true,"ip_batch_stream":true,"ip_datagram":true,"status":true})"},
      {"ctl msg bytes as base64",
       [] {
         dp::CtlMsg m;
         m.CtlType = "GetInfo";
         const std::string body = R"({"enable":true})";
         // Data holds raw bytes, so the body is copied by iterators instead of being assigned as
         // text. It then travels as a base64 string and not as a nested object: 15 bytes make 20
         // characters without padding. In the row after this one an unset Data becomes null, not
         // "".
         m.Data.assign(body.begin(), body.end());
         return ToJson(m);
       },
       R"({"ctl_type":"GetInfo","data":"eyJlbmFibGUiOnRydWV9","error":""})"},
      {"ctl msg without data", [] { return ToJson(dp::CtlMsg{}); },
       R"({"ctl_type":"","data":null,"error":""})"},
      {"agent info without whitelist",
       [] { return ToJson(dp::AgentToAgentInfo{}); },
       R"({"id":"","device_info":{"device_name":"","os":""},"exit_node_mode":{"enable":false},)"
       R"("lan_subnet_sharing":{"enable":false,"list":null},"route_to_exit":{"enable":false,)"
       R"("exit_node":{"device_name":"","ip":""},"dns":"","subnets":null},)"
       R"("tunnel_mode":{"mode":""},"dht_config":{"enable":false}})"},
      {"agent info with an empty whitelist record",
       [] {
         dp::AgentToAgentInfo a;
         // The record is present although all its own members are empty. kOmitEmpty looks at
         // whether the optional holds a value, so the key is written here and missing in the row
         // before, where the optional is unset.
         a.ServiceWhitelist.emplace();
         const std::string j = ToJson(a);
         // Cutting from the key to the end works because this is the last field; the second
         // closing brace in the expectation belongs to the surrounding record.
         return j.substr(j.find("\"service_whitelist\""));
       },
       R"("service_whitelist":{"services":null,"whitelist_enabled":false,"status":false}})"},
      {"service full",
       [] {
         // The values are positional and follow the declaration order of Service. Several
         // neighbours share a type, so reordering members in the struct would still compile but
         // put values under other keys. Ports are texts, hence "80" with quotes in the output.
         return ToJson(dp::Service{"web", "http", "80", "tcp", "0.0.0.0", "root", true, true, true,
                                   "8443", true, true, "bind: address in use"});
       },
       R"({"name":"web","type":"http","port":"80","protocol":"tcp","listen_ip":"0.0.0.0",)"
       R"("username":"root","whitelist":true,"proxy_enabled":true,"proxy_https":true,)"
       R"("proxy_port":"8443","proxy_available":true,"proxy_running":true,)"
       R"("proxy_error":"bind: address in use"})"},
      {"secure option keeps its own key order",
       [] { return ToJson(dp::SecureOption{true, false, true, false, true}); },
       R"({"disable_dataplane_on_boot":true,"disable_dht":false,"disable_udp_hole_punch":true,)"
       R"("disable_relay_transport":false,"disable_mdns_discover":true})"},
      {"link status",
       [] {
         dp::LinkStatus l;
         // Tx and RxPerSec are set while Rx and TxPerSec stay zero, so exchanging total and rate,
         // or sent and received, changes the text.
         l.Tx = 1;
         l.RxPerSec = 2;
         // One value on each far side of the range written in plain decimals: 1e-7 and 1e21 both
         // switch to exponent form, without a padded exponent and with an explicit plus sign for
         // the large one.
         l.Latency = 1e-7;
         l.Jitter = 1e21;
         l.Status = "relay";
         l.EndPoint = "10.1.1.1:8002";
         l.Quality = "good";
         return ToJson(l);
       },
       R"({"tx":1,"rx":0,"tx_per_sec":0,"rx_per_sec":2,"latency":1e-7,"jitter":1e+21,)"
       R"("status":"relay","protocol":"","endpoint":"10.1.1.1:8002","tunnel_ip":"",)"
       R"("daily_traffic":{"tx":0,"rx":0},"device_name":"","quality":"good","os":""})"},
      {"get node output",
       [] {
         dp::GetNodeOutput g;
         g.Node.Id = "n";
         // The inner vector is named explicitly because ConditionValue is itself a List; the
         // braces then fill name, condition, values and action in that order.
         g.EnvRules = std::vector<dp::EnvRule>{{"r", "wan_subnet", std::vector<std::string>{"1.0.0.0/8"},
                                               "bypass_tunnel"}};
         // An empty neighbour list next to a filled rule list: the first gives [], the second an
         // array of objects.
         g.Neighbor.emplace();
         g.Status = true;
         const std::string j = ToJson(g);
         // Starts at env_rules, so the node and secure_option parts before it are left out of the
         // comparison; the full form of a node is pinned by the first rows.
         return j.substr(j.find("\"env_rules\""));
       },
       R"("env_rules":[{"name":"r","match_condition":"wan_subnet","condition_value":["1.0.0.0/8"],)"
       R"("action":"bypass_tunnel"}],"neighbor":[],"status":true})"},
      {"link", [] { return ToJson(dp::Link{"a", std::vector<dp::LinkNeighbor>{{"b"}}}); },
       R"({"id":"a","neighbor":[{"id":"b"}]})"},
      {"hole punch event",
       [] {
         return ToJson(dp::HolePunchEvent{"p", "DPDT", "StartHolePunch", "go", "2025-10-19T10:30:45Z"});
       },
       R"({"peer_id":"p","mechanism":"DPDT","event_type":"StartHolePunch","msg":"go",)"
       R"("timestamp":"2025-10-19T10:30:45Z"})"},
      {"relay addrs output",
       [] {
         dp::SelfOwnRelayAddrsOutput o;
         // Just one of the two address lists is set. The other is expected as null, which keeps
         // the two keys apart even though their members have the same type.
         o.MultiAddrs = std::vector<std::string>{"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/X"};
         o.RateLimitMbps = 100;
         o.Status = true;
         return ToJson(o);
       },
       R"({"multi_addrs":["/ip4/1.2.3.4/udp/4001/quic-v1/p2p/X"],"identification_multi_addrs":null,)"
       R"("rate_limit_mbps":100,"status":true})"},
  });
}

// Controller records mix key styles: the report uses camelCase, the node fields inside the data
// plane keep snake_case, and DiscoverAccept has keys such as SN and AuthKey beside id and
// disable_dht. The expected texts fix these spellings one by one.
TEST(RecordJsonTest, ControllerGolden) {
  ExpectGolden({
      {"report without parts or session",
       [] {
         ctl::InventoryReport r;
         // With nothing but the serial number set, unset parts appear as null, but capabilities
         // and controlSession have no key at all.
         r.SN = "SN1";
         return ToJson(r);
       },
       R"({"sn":"SN1","dashboard":null,"hardware":null,"network":null,"apiService":null,)"
       R"("dataPlane":null,"dataPlaneTraffic":null,"dataPlaneService":null,"agentSubnets":null,)"
       R"("agentEndDevice":null})"},
      {"report with every part",
       [] {
         ctl::InventoryReport r;
         r.SN = "SN1";
         // Nested braces fill the usage and system information records in place. The figures are
         // texts, so they keep their quotes in the output.
         r.Dashboard = ctl::Dashboard{"3", "mac", "192.168.1.2", {"12", "40", "3"}, {"5 days, 1:00:00.00", "1.1.10"}};
         r.Hardware = ctl::HardwareInfo{"1", "m", "sm", "x86_64", "linux"};
         r.Network = ctl::Network{std::vector<ctl::Wan>{{4, "192.168.1.2"}}};
         r.APIService = ctl::APIService{"8080", "none"};
         // A present part with nothing in it is an object whose list is null, {"services":null},
         // unlike the plain null of the two data-plane parts that stay unset in this report.
         r.DataPlaneService.emplace();
         // Present but empty, so agentSubnets is [] here and null in the row before.
         r.AgentSubnets = std::vector<std::string>{};
         r.AgentEndDevice = std::vector<ctl::EndDevice>{{"h", "192.168.1.3", "aa:bb"}};
         // Given as b then a but expected as a then b: the output is ordered by key and does not
         // depend on the order of insertion.
         r.Capabilities = {{"b", 2}, {"a", 1}};
         // The last value is optional, and a false that was set explicitly is still written. The
         // next row passes nullopt instead and loses the key, so a reader can tell "off" from "not
         // stated".
         r.ControlSession = ctl::ControlSessionInfo{"s1", "2025-01-01T00:00:00Z", false};
         return ToJson(r);
       },
       R"({"sn":"SN1","dashboard":{"status":"3","deviceName":"mac","ipAddress":"192.168.1.2",)"
       R"("usage":{"cpu":"12","memory":"40","storage":"3"},)"
       R"("systemInfo":{"uptime":"5 days, 1:00:00.00","version":"1.1.10"}},)"
       R"("hardware":{"version":"1","model":"m","systemModel":"sm","architecture":"x86_64","os":"linux"},)"
       R"("network":{"wans":[{"type":4,"ip":"192.168.1.2"}]},"apiService":{"http":"8080","https":"none"},)"
       R"("dataPlane":null,"dataPlaneTraffic":null,"dataPlaneService":{"services":null},)"
       R"("agentSubnets":[],"agentEndDevice":[{"hostname":"h","ip":"192.168.1.3","mac":"aa:bb"}],)"
       R"("capabilities":{"a":1,"b":2},)"
       R"("controlSession":{"id":"s1","startedAt":"2025-01-01T00:00:00Z","magicLinkAutoSend":false}})"},
      {"session without auto-send",
       [] { return ToJson(ctl::ControlSessionInfo{"s1", "t", std::nullopt}); },
       R"({"id":"s1","startedAt":"t"})"},
      {"controller data plane is flat",
       [] {
         ctl::DataPlane d;
         // The controller's data plane derives from Node. The cast assigns the inherited part
         // alone, and the expected text shows those members at the top level, not under a key of
         // their own: kFullNode without its closing brace, followed by the neighbours and the
         // secure options.
         static_cast<dp::Node&>(d) = FullNode();
         // One default neighbour, so the list must contain kEmptyNode in full; empty members are
         // not dropped inside an array either.
         d.Neighbors = std::vector<dp::Node>{dp::Node{}};
         return ToJson(d);
       },
       std::string(kFullNode).substr(0, std::string(kFullNode).size() - 1)
           .append(",\"neighbors\":[")
           .append(kEmptyNode)
           .append("],\"secure_option\":{\"disable_dataplane_on_boot\":false,\"disable_dht\":false,"
                   "\"disable_udp_hole_punch\":false,\"disable_relay_transport\":false,"
                   "\"disable_mdns_discover\":false}}")},
      {"discover accept with auth key",
       [] {
         ctl::DiscoverAccept a;
         a.SN = "S";
         // Starts with a zero byte, which would cut the key short if it were handled as a C
         // string, and has one byte above 0x7f. Four bytes make eight base64 characters, the last
         // two of them padding.
         a.AuthKey = {0x00, 0xff, 0x10, 0x20};
         a.VANTLEAGENTID = "V";
         a.ID = "I";
         // All 32 bits set must come out as 4294967295; a signed 32-bit conversion would print -1.
         a.IP = 0xffffffffu;
         a.Address = "10.0.0.1";
         a.Name = "ctl";
         a.DisableDHT = true;
         a.VersionType = "onprem";
         return ToJson(a);
       },
       R"({"SN":"S","AuthKey":"AP8QIA==","VantleAgentID":"V","id":"I","IP":4294967295,)"
       R"("address":"10.0.0.1","name":"ctl","disable_dht":true,"version_type":"onprem"})"},
      {"device auth decision, omitted fields empty",
       [] { return ToJson(ctl::DeviceAuthDecision{2, true, "sid", "pending", false, "", 0, "", ""}); },
       R"({"protocolVersion":2,"required":true,"sessionID":"sid","state":"pending","dataPlaneAllowed":false})"},
      {"device auth decision, all set",
       [] {
         // Here the fields that were empty or 0 in the row before are filled, and their keys
         // appear between the fixed ones in declaration order. DataPlaneAllowed is different: the
         // row before wrote it although it was false.
         return ToJson(ctl::DeviceAuthDecision{2, true, "sid", "verified", true, "c", 30, "v", "a@b.c"});
       },
       R"({"protocolVersion":2,"required":true,"sessionID":"sid","state":"verified",)"
       R"("dataPlaneAllowed":true,"challengeExpiresAt":"c","retryAfterSeconds":30,)"
       R"("verifiedAt":"v","email":"a@b.c"})"},
      {"report response, empty",
       [] { return ToJson(ctl::InventoryReportResponse{}); },
       R"({"AppStoreUpdatedAt":"0001-01-01T00:00:00Z","reportMode":"","isFirst":false,)"
       R"("logPrograms":null,"dataPlaneRelay":null,"controlPlaneRelay":null,"dataPlane":null,"deviceAuth":null})"},
      {"control-plane status",
       [] {
         ctl::StatusOutput s;
         s.Id = "c";
         s.IsProvision = true;
         s.NodeStatus.Status = true;
         // Distinct numbers from 1 to 4 expose any exchange among traffic, latency and jitter. A
         // whole-valued latency is written as 3, without a decimal point.
         s.NeighborStatus = std::vector<ctl::NeighborStatus>{{"p", "relay", 1, 2, 3, 4, "quic", "e", "t"}};
         return ToJson(s);
       },
       R"({"id":"c","is_provision":true,"node_status":{"status":true},"neighbor_status":[{"id":"p",)"
       R"("status":"relay","tx":1,"rx":2,"latency":3,"jitter":4,"protocol":"quic","endpoint":"e",)"
       R"("tunnel_ip":"t"}],"status":false})"},
      {"discover response",
       [] { return ToJson(ctl::DiscoverResponse{"n", "s", "m", "v", "i", "st", "id", "nid", "dpid", "os"}); },
       R"({"name":"n","sn":"s","model":"m","version":"v","IP":"i","status":"st","id":"id",)"
       R"("nodeID":"nid","dataPlaneNodeID":"dpid","os":"os"})"},
  });
}

// Several rows come in pairs, one with the optional members empty and one with them filled, to
// show which keys disappear. In UpdateProgress, for example, an empty error text drops its key,
// while a byte count of 0 is still written.
TEST(RecordJsonTest, ManagementGolden) {
  ExpectGolden({
      {"error without code", [] { return ToJson(ErrorMsg{false, "boom", ""}); },
       R"({"status":false,"err_message":"boom"})"},
      {"error with code", [] { return ToJson(ErrorMsg{false, "x", "controller_unreachable"}); },
       R"({"status":false,"err_message":"x","err_code":"controller_unreachable"})"},
      {"successful login", [] { return ToJson(auth::LoginOutput{"me", true, "", ""}); },
       R"({"username":"me","status":true})"},
      {"failed login",
       [] { return ToJson(auth::LoginOutput{"me", false, "controller_unreachable", "Controller is unreachable"}); },
       R"({"username":"me","status":false,"err_code":"controller_unreachable",)"
       R"("err_message":"Controller is unreachable"})"},
      {"toggle without failure", [] { return ToJson(service::ServiceToggleOutput{true, false, true, true, ""}); },
       R"({"enable":true,"enable_on_boot":false,"status":true,"pending":true})"},
      {"toggle with failure", [] { return ToJson(service::ServiceToggleOutput{false, false, true, false, "e"}); },
       R"({"enable":false,"enable_on_boot":false,"status":true,"pending":false,"last_error":"e"})"},
      {"config input",
       [] { return ToJson(config::ConfigInput{"k", "h", true, false, "0", "none", "4001", "4002"}); },
       R"({"provision_key":"k","host_name":"h","disable_check_update":true,)"
       R"("enable_intranet_mode":false,"mgmt_port_http":"0","mgmt_port_https":"none",)"
       R"("controlplane_tun_port":"4001","dataplane_tun_port":"4002"})"},
      {"profiles",
       [] {
         profile::Profiles p;
         // Two entries with opposite in_used flags, so the flag is checked in both states and the
         // array order is fixed.
         p.Profiles = std::vector<profile::Profile>{{"default", "vantle-agent.db", true},
                                                    {"work", "vantle-agent-1.db", false}};
         return ToJson(p);
       },
       R"({"profiles":[{"name":"default","database_name":"vantle-agent.db","in_used":true},)"
       R"({"name":"work","database_name":"vantle-agent-1.db","in_used":false}]})"},
      {"traffic series",
       [] {
         network::Traffic t;
         t.Time = std::vector<std::string>{"1672531199000"};
         // Negative zero keeps its sign and is written as -0, while positive zero is plain 0. Time
         // is a list of texts, so its long number stays in quotes.
         t.Tx = std::vector<double>{0.0, 1.5, -0.0};
         // Present without samples, hence [] in the output and not null.
         t.Rx.emplace();
         t.Status = true;
         return ToJson(t);
       },
       R"({"time":["1672531199000"],"tx":[0,1.5,-0],"rx":[],"status":true})"},
      {"update progress, omitted fields empty",
       [] { return ToJson(system::UpdateProgress{"downloading", 50, "m", "", "", 5, 10}); },
       R"({"status":"downloading","percent":50,"message":"m","downloaded_bytes":5,"total_bytes":10})"},
      {"update progress, all",
       [] { return ToJson(system::UpdateProgress{"failed", 0, "m", "e", "1.2.0", 0, 0}); },
       R"({"status":"failed","percent":0,"message":"m","error":"e","new_version":"1.2.0",)"
       R"("downloaded_bytes":0,"total_bytes":0})"},
      {"device auth status, minimal",
       [] { return ToJson(device_auth::StatusOutput{true, true, "pending", false, "", "", "", 0, false}); },
       R"({"negotiated":true,"required":true,"state":"pending","data_plane_allowed":false,)"
       R"("magic_link_sent":false})"},
      {"device auth status, all",
       [] { return ToJson(device_auth::StatusOutput{true, true, "verified", true, "s", "e", "v", 9, true}); },
       R"({"negotiated":true,"required":true,"state":"verified","data_plane_allowed":true,)"
       R"("session_id":"s","email":"e","verified_at":"v","resend_available_in_seconds":9,)"
       R"("magic_link_sent":true})"},
      {"resend output, minimal", [] { return ToJson(device_auth::ResendOutput{true, "sent", "", 0, ""}); },
       R"({"status":true,"result":"sent"})"},
      {"dashboard",
       [] {
         // The inner braces fill the uptime record. All measurements are texts here, so a value
         // such as 40.0 keeps its trailing zero, which a JSON number written by this codec would
         // lose.
         return ToJson(dashboard::InfoOutput{{"5", "sec"}, "4", "32", "7.74", "23.58", "41.75", "40.0", "3", true});
       },
       R"({"uptime":{"number":"5","unit":"sec"},"cpu_cores":"4","cpu_usage":"32","mem_total":"7.74",)"
       R"("mem_usage":"23.58","cpu_temperature":"41.75","disk_total":"40.0","disk_usage":"3","status":true})"},
  });
}

// Guards the rule that the field list of Cfg leaves PrivateKey out. Adding an entry for it would
// break the output half or the input half of this test.
TEST(RecordJsonTest, PrivateKeyNeverInJson) {
  dp::Cfg c;
  c.Id = "me";
  c.PrivateKey = "c2VjcmV0";
  const std::string j = ToJson(c);
  EXPECT_EQ(j.find("private_key"), std::string::npos) << j;
  // Looks for the value as well as the key name, so the secret would be noticed under a different
  // key too.
  EXPECT_EQ(j.find("c2VjcmV0"), std::string::npos) << j;

  // A key offered on input is not taken either.
  dp::Cfg in;
  // The decoding has to succeed: private_key is treated as an unknown key and skipped, not
  // rejected. The id beside it is still taken, which shows that the document was really read.
  ASSERT_TRUE(FromJson(R"({"id":"x","private_key":"c2VjcmV0"})", in).ok());
  EXPECT_EQ(in.Id, "x");
  EXPECT_TRUE(in.PrivateKey.empty());

  // Copying the struct keeps it.
  const dp::Cfg copy = c;
  // The exclusion concerns JSON alone. Code that needs the key has to copy the struct, since a
  // round trip through text would lose it.
  EXPECT_EQ(copy.PrivateKey, "c2VjcmV0");
}

TEST(JsonTextTest, EscapingOfTexts) {
  struct Case {
    // An owning string with a length, needed for the row with an embedded zero byte: it passes a
    // count of 6, where a plain literal would end after "nul".
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\ bs\b ff\f", R"("tab\tnl\ncr\r\\ bs\b ff\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"truncated \xe2\x82", R"("truncated \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // A new writer for each case, because str() returns what has been accumulated and the previous
    // text would otherwise stand in front.
    codec::Writer w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(JsonTextTest, NumbersKeepTheirValue) {
  struct Case {
    double in;
    const char* want;
  };
  // Rows lie on both sides of the switch in notation: 1e20 is written out in full and 1e21 is not,
  // 0.000001 is plain and 1e-7 is not. Fractions use the shortest text that gives the same double
  // back, so 0.1 stays 0.1. NaN and infinity have no JSON spelling and become null.
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},          {1.5, "1.5"},          {100, "100"},
      {1e20, "100000000000000000000"},           {1e21, "1e+21"},       {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},                    {1e-7, "1e-7"},        {1.25e-10, "1.25e-10"},
      {0.1, "0.1"},       {123456789.125, "123456789.125"},
      {std::nan(""), "null"},                    {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    codec::Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

// FromJson updates a record instead of replacing it, so the outcome for a field depends on whether
// its key is missing, null or set.
TEST(JsonDecodeTest, UnknownMissingAndNullKeys) {
  dp::Node n;
  n.DeviceName = "kept";
  // Filled beforehand so that the null in the document has something to clear; on a default record
  // the later check would pass without any effect of the decoder.
  n.LAN = std::vector<std::string>{"x"};
  // The unknown key carries an object with an array inside, so skipping it means passing over a
  // whole nested value, after which the following keys must still be read.
  ASSERT_TRUE(FromJson(R"({"id":"p","unknown":{"deep":[1,2]},"lan":null,"auth_timeout":7})", n).ok());
  EXPECT_EQ(n.Id, "p");
  EXPECT_EQ(n.DeviceName, "kept");  // missing key leaves the field
  EXPECT_FALSE(n.LAN.has_value());  // null empties a list
  EXPECT_EQ(n.AuthTimeout, 7u);

  // null, [] and a missing key all read as no items.
  for (const char* text : {R"({"list":null})", R"({"list":[]})", R"({})"}) {
    // ParseJson starts from a fresh record, which is why a missing key leaves the list unset here
    // and does not keep an older value.
    auto out = ParseJson<dp::LANSubnetSharingInput>(text);
    ASSERT_TRUE(out.ok()) << text;
    // Items is used instead of dereferencing the list, since null and a missing key leave the
    // optional unset and dereferencing that is undefined behaviour.
    EXPECT_TRUE(Items(out->List).empty()) << text;
  }
}

// Encodes, decodes and encodes again. Equal texts show that nothing written was lost or altered in
// between; the checks on single values then look at the decoded record itself.
TEST(JsonDecodeTest, RoundTripKeepsEveryField) {
  ctl::InventoryReportResponse r;
  r.AppStoreUpdatedAt = "2025-01-01T00:00:00Z";
  r.ReportMode = "auto";
  r.IsFirst = true;
  r.LogPrograms = std::vector<std::string>{"daemon"};
  // emplace returns the new record, so the limit is set in the same statement. The negative value
  // makes sure that the sign survives.
  r.DataPlaneRelay.emplace().RateLimitMbps = -5;
  // An unset list between two filled members has to come back unset, or the second text would show
  // [] in place of null.
  r.ControlPlaneRelay = ctl::ControlPlaneRelay{std::vector<std::string>{"/ip4/1.1.1.1"}, std::nullopt, 3};
  r.DataPlane.emplace();
  static_cast<dp::Node&>(*r.DataPlane) = FullNode();
  r.DataPlane->Neighbors = std::vector<dp::Node>{FullNode()};
  // The empty verification time is left out of the text, so after decoding it is the default again
  // and the second encoding omits it as well.
  r.DeviceAuth = ctl::DeviceAuthDecision{2, true, "s", "pending", false, "c", 30, "", "e"};
  const std::string text = ToJson(r);
  auto back = ParseJson<ctl::InventoryReportResponse>(text);
  // Stops the test before back is dereferenced, as a failed result holds no record.
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ToJson(*back), text);
  // Checks the number after decoding, so a reader that goes through double would be caught here
  // even if the text comparison had missed it.
  EXPECT_EQ(back->DataPlane->AuthTimeout, 18446744073709551615ull);
  EXPECT_EQ(back->DataPlane->Neighbors->at(0).LAN->at(1), "10.1.0.0/16");

  auto accept = ParseJson<ctl::DiscoverAccept>(R"({"AuthKey":"AP8QIA==","IP":167772161})");
  ASSERT_TRUE(accept.ok());
  // The extra parentheses keep the commas of the braced list from being taken as separators
  // between macro arguments.
  EXPECT_EQ(accept->AuthKey, (Bytes{0x00, 0xff, 0x10, 0x20}));
  EXPECT_EQ(accept->IP, 167772161u);
}

// Errors name the field in which decoding stopped. The path uses JSON keys joined by dots and
// carries no array index, so a wrong item of lan is reported simply as lan.
TEST(JsonDecodeTest, BadInputFailsWithThePath) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
  // Three kinds of failure: text that is not one complete document, a value of the wrong type, and
  // a number that does not fit. With an array at the root there is no key to name, so the message
  // says "value". The last row is 18446744073709551616, one more than the largest 64-bit unsigned
  // value.
  const Case cases[] = {
      {"", "invalid JSON"},
      {R"({"id":)", "invalid JSON"},
      {R"({"id":"a"} trailing)", "invalid JSON"},
      {R"([])", "cannot decode value: expected object, got array"},
      {R"({"exit_node":"yes"})", "cannot decode exit_node: expected boolean, got string"},
      {R"({"lan":"x"})", "cannot decode lan: expected array, got string"},
      {R"({"lan":[1]})", "cannot decode lan: expected string, got number"},
      {R"({"auth_timeout":-1})", "auth_timeout: negative value"},
      {R"({"auth_timeout":1.5})", "auth_timeout: expected unsigned integer, got number"},
      {R"({"auth_timeout":18446744073709551616})", "auth_timeout: expected unsigned integer"},
  };
  for (const auto& c : cases) {
    // FromJson decodes straight into its argument, so a new record keeps fields set by one failing
    // case out of the next.
    dp::Node n;
    const auto st = FromJson(c.text, n);
    // An assertion, because error() is read right after it and is meaningful only for a failed
    // status.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.text << " -> " << st.error().Message();
  }

  // The same through several levels. The first row passes through an object, a list and an item
  // and reports dataPlane.neighbors.exit_node. The second holds 9223372036854775808, one above the
  // signed 64-bit maximum, and has to be refused instead of wrapping to a negative limit.
  const Case nested[] = {
      {R"({"dataPlane":{"neighbors":[{"exit_node":1}]}})",
       "cannot decode dataPlane.neighbors.exit_node: expected boolean, got number"},
      {R"({"dataPlaneRelay":{"rate_limit_mbps":9223372036854775808}})",
       "dataPlaneRelay.rate_limit_mbps: integer out of range"},
      {R"({"deviceAuth":{"protocolVersion":"2"}})", "deviceAuth.protocolVersion: expected integer"},
  };
  for (const auto& c : nested) {
    ctl::InventoryReportResponse r;
    const auto st = FromJson(c.text, r);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.text << " -> " << st.error().Message();
  }

  for (const char* text : {R"({"IP":4294967296})", R"({"AuthKey":"AP8QIA="})", R"({"AuthKey":"A===")",
                           R"({"AuthKey":"AP8Q!A==")", R"({"AuthKey":"AP==AP==")"}) {
    // One number that needs 33 bits, then four malformed base64 texts: padding too short, padding
    // too long, a character outside the alphabet, and padding in the middle. All must be refused
    // rather than cut down to a usable prefix.
    ctl::DiscoverAccept a;
    EXPECT_FALSE(FromJson(text, a).ok()) << text;
  }
}

// With kControllerDocument a key matches whatever its case, and when several spellings are present
// exactly one has to win by a fixed rule.
TEST(JsonDecodeTest, ControllerDocumentsMatchKeysWithoutCase) {
  struct Case {
    const char* text;
    bool ok;
    const char* mode;     // ReportMode after decoding
    const char* session;  // DeviceAuth->SessionID, "" when absent
  };
  // The exact row lists the true spelling second, so position in the text cannot be what decides.
  // In the next row both spellings are inexact, and upper case wins because it sorts before lower
  // case in bytes. Folding also reaches nested records: the first row finds SessionId inside
  // deviceauth, and the last fails on a text where the nested limit needs a number.
  const Case cases[] = {
      {R"({"REPORTMODE":"auto","deviceauth":{"SessionId":"s1"}})", true, "auto", "s1"},
      {R"({"ReportMode":"normal","reportMode":"immediate"})", true, "immediate", ""},  // exact wins
      {R"({"REPORTMODE":"a","reportmode":"b"})", true, "a", ""},  // else the first in byte order
      {R"({"report_mode":"x","reportMod":"y"})", true, "", ""},   // no key differs only in case
      {R"({"REPORTMODE":5})", false, "", ""},                    // a wrong type still fails all
      {R"({"reportMode":"auto","DATAPLANERELAY":{"RATE_LIMIT_MBPS":"9"}})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseJson<ctl::InventoryReportResponse>(c.text, kControllerDocument);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A failed result has no record to inspect, so the checks below are for the accepted
    // documents.
    if (!c.ok) continue;
    EXPECT_EQ(r->ReportMode, c.mode) << c.text;
    // The authentication part is optional, and reading through it when it is unset would be
    // undefined; an absent one is compared as an empty text.
    EXPECT_EQ(r->DeviceAuth ? r->DeviceAuth->SessionID : "", c.session) << c.text;
  }
  // Without the option only the exact spelling counts.
  auto exact = ParseJson<ctl::InventoryReportResponse>(R"({"REPORTMODE":5,"reportMode":"auto"})");
  // Under the default options REPORTMODE is just an unknown key, so its number is skipped and
  // causes no type error, while the same spelling and value fail in the table above.
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->ReportMode, "auto");
}

}  // namespace
}  // namespace vantle::model
