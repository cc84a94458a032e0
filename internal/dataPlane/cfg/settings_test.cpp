/*
 * Drives the settings functions through their public calls and checks the outcome from two sides:
 * through the matching read, and by counting rows or querying columns directly. The direct look
 * shows what a read by peer ID would hide, such as child rows left behind by a replace or a
 * remove. Within a test the steps build on one another: rows saved early are the starting state of
 * later checks, so moving a step changes the expected counts and values. One test breaks the
 * database between two healthy phases and then confirms that the values stored before the break
 * are still there.
 */
#include "internal/dataPlane/cfg/settings.h"

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"

namespace vantle::dataplane::cfg {
namespace {

namespace tables = database::dataplane;

class SettingsTest : public CfgTest {
 protected:
  // Counts one table's rows over all peers. The result is unwrapped without a check, so call this
  // only while the database is working.
  template <class T>
  int64_t Rows() {
    return database::Count<T>(*database::Database()).value();
  }
};

// Reads of a peer never seen: their defaults, and the three that store them.
TEST_F(SettingsTest, PerPeerDefaults) {
  auto exit = GetExitNode("peer-x");
  ASSERT_TRUE(exit.ok());
  EXPECT_FALSE(*exit);
  // Nothing was saved yet, so the single row listed here was written by the read above.
  ASSERT_EQ(ExitNodeList()->size(), 1u);
  EXPECT_FALSE(ExitNodeList()->front().Enable);
  ASSERT_TRUE(SaveExitNode(true, "peer-x").ok());  // through the update path
  EXPECT_TRUE(*GetExitNode("peer-x"));
  // Still one row: the save changed the row that the read had stored instead of adding a second.
  EXPECT_EQ(Rows<tables::ExitNodeModeDB>(), 1);

  auto lan = GetLANSubnetSharing("peer-x");
  ASSERT_TRUE(lan.ok());
  EXPECT_FALSE(lan->Enable);
  EXPECT_TRUE(lan->List.empty());
  EXPECT_EQ(Rows<tables::LANSubnetSharingDB>(), 1);

  auto route = GetRouteToExit("peer-x");
  ASSERT_TRUE(route.ok());
  EXPECT_FALSE(route->Enable);
  EXPECT_TRUE(route->ExitNode.DeviceName.empty() && route->ExitNode.IP.empty());
  EXPECT_TRUE(route->DNS.empty());
  // Subnets is optional in the output, and a peer without a row must give a present, empty list.
  // The presence check has to come before the dereference on the next line.
  ASSERT_TRUE(route->Subnets.has_value());
  EXPECT_TRUE(route->Subnets->empty());
  EXPECT_FALSE(route->Status);
  EXPECT_EQ(Rows<tables::RouteToExitDB>(), 1);
  // The stored default includes the exit node child, although its name and IP are both empty.
  EXPECT_EQ(Rows<tables::ExitNodeDB>(), 1);

  // The default is reached in two ways: first with no row at all, then with a row whose mode is
  // the empty text. Only the third step, with a non-empty mode, changes the answer.
  EXPECT_EQ(GetTunnelModeByID("peer-x"), "high_throughput");
  ASSERT_TRUE(SaveTunnelMode("", "peer-x").ok());
  EXPECT_EQ(GetTunnelModeByID("peer-x"), "high_throughput");
  ASSERT_TRUE(SaveTunnelMode("low_latency", "peer-x").ok());
  EXPECT_EQ(GetTunnelModeByID("peer-x"), "low_latency");

  EXPECT_FALSE(GetDHTConfigByID("peer-x"));
  ASSERT_TRUE(SaveDHTConfig(true, "peer-x").ok());
  EXPECT_TRUE(GetDHTConfigByID("peer-x"));

  // Device info falls back to the peer's configuration.
  EXPECT_EQ(GetDeviceInfo("peer-x").DeviceName, "");
  // Without a device info row the answer comes from this configuration. The two saves below then
  // take precedence over it, and the second updates the first one's row, so the list stays at one
  // entry.
  ASSERT_TRUE(SetupPeer2Cfg(kModeAdd, "peer-x", "", "from-peer-cfg", false, "linux", "", "", "", "", true).ok());
  EXPECT_EQ(GetDeviceInfo("peer-x").DeviceName, "from-peer-cfg");
  EXPECT_EQ(GetDeviceInfo("peer-x").OS, "linux");
  ASSERT_TRUE(SaveDeviceInfo("announced", "macOS", "peer-x").ok());
  ASSERT_TRUE(SaveDeviceInfo("renamed", "macOS", "peer-x").ok());
  EXPECT_EQ(GetDeviceInfo("peer-x").DeviceName, "renamed");
  EXPECT_EQ(GetDeviceInfoList()->size(), 1u);

  auto none = GetAgentToAgentPendingTask("peer-x");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(util::Is(none.error(), database::ErrRecordNotFound));
  ASSERT_TRUE(SaveAgentToAgentPendingTask("peer-x").ok());
  ASSERT_TRUE(SaveAgentToAgentPendingTask("peer-x").ok());  // already pending
  EXPECT_EQ(GetAgentToAgentPendingTask("peer-x")->Id, "peer-x");
  EXPECT_EQ(GetAgentToAgentPendingTaskList()->size(), 1u);

  // The seven functions have the same signature, so the braced list deduces to one function
  // pointer type. A remove with a different signature would not compile here and needs its own
  // call.
  for (auto remove : {RemoveExitNode, RemoveLANSubnetSharing, RemoveRouteToExit, RemoveDeviceInfo,
                      RemoveAgentToAgentPendingTask, RemoveTunnelMode, RemoveDHTConfig}) {
    ASSERT_TRUE(remove("peer-x").ok());
  }
  // Counts cannot be negative, so a sum of 0 proves each table empty. There are eight tables for
  // seven removes because the exit node row must go together with its route.
  EXPECT_EQ(Rows<tables::ExitNodeModeDB>() + Rows<tables::LANSubnetSharingDB>() +
                Rows<tables::RouteToExitDB>() + Rows<tables::ExitNodeDB>() +
                Rows<tables::DeviceInfoDB>() + Rows<tables::PendingTaskDB>() +
                Rows<tables::TunnelModeDB>() + Rows<tables::DHTConfigDB>(),
            0);
  // An empty peer ID is refused, not stored as a row of its own.
  EXPECT_FALSE(SaveExitNode(true, "").ok());
}

// A replay deletes a task only when nothing saved it again since the replay read it,
// however soon after the first save the second one comes.
TEST_F(SettingsTest, PendingTaskSavedAgainOutlivesTheReplayThatReadIt) {
  ASSERT_TRUE(SaveAgentToAgentPendingTask("peer-p").ok());
  const auto seen = GetAgentToAgentPendingTask("peer-p")->UpdatedAt;
  ASSERT_TRUE(SaveAgentToAgentPendingTask("peer-p").ok());
  // Strictly greater matters: both saves can fall within one tick of the clock. If the time stayed
  // equal, the old `seen` would still match and the removal below would drop the newer request.
  EXPECT_GT(GetAgentToAgentPendingTask("peer-p")->UpdatedAt, seen);
  EXPECT_EQ(RemoveAgentToAgentPendingTaskIfUnchanged("peer-p", seen).value(), false);
  EXPECT_EQ(GetAgentToAgentPendingTaskList()->size(), 1u);

  // With the time read afresh the row matches and is deleted. Repeating the call with the same
  // time then finds no row, which is reported as false and not as an error.
  const auto now = GetAgentToAgentPendingTask("peer-p")->UpdatedAt;
  EXPECT_EQ(RemoveAgentToAgentPendingTaskIfUnchanged("peer-p", now).value(), true);
  EXPECT_FALSE(GetAgentToAgentPendingTask("peer-p").ok());
  EXPECT_EQ(RemoveAgentToAgentPendingTaskIfUnchanged("peer-p", now).value(), false);
}

TEST_F(SettingsTest, ParentsWithChildrenRoundTrip) {
  std::vector<LANSubnet> subnets = {{"10.1.0.0/24", true}, {"10.2.0.0/24", false}};
  ASSERT_TRUE(SaveLANSubnetSharing(true, subnets, "peer-a").ok());
  // The second peer is the control: replacing or removing the children of peer-a must not touch
  // its subnet.
  ASSERT_TRUE(SaveLANSubnetSharing(false, {{"172.16.0.0/12", true}}, "peer-b").ok());
  auto lan = GetLANSubnetSharing("peer-a");
  ASSERT_TRUE(lan.ok());
  EXPECT_TRUE(lan->Enable);
  ASSERT_EQ(lan->List.size(), 2u);
  EXPECT_EQ(lan->List[0].Subnet, "10.1.0.0/24");
  EXPECT_TRUE(lan->List[0].Enable);
  EXPECT_EQ(lan->List[1].Subnet, "10.2.0.0/24");
  EXPECT_FALSE(lan->List[1].Enable);
  auto lans = GetLANSubnetSharingList();
  ASSERT_TRUE(lans.ok());
  ASSERT_EQ(lans->size(), 2u);
  // Checks by position: peer-a with two subnets comes first, peer-b second, so this also relies on
  // the order of the list.
  EXPECT_EQ((*lans)[0].Subnets.size(), 2u);
  EXPECT_EQ((*lans)[1].Subnets[0].Subnet, "172.16.0.0/12");
  // Saving again with no subnets leaves none (the other peer's stay).
  ASSERT_TRUE(SaveLANSubnetSharing(true, {}, "peer-a").ok());
  EXPECT_TRUE(GetLANSubnetSharing("peer-a")->List.empty());
  // Three child rows were stored, two for peer-a and one for peer-b. The empty save removed the
  // first two, which leaves 1.
  EXPECT_EQ(Rows<tables::LANSubnetDB>(), 1);
  ASSERT_TRUE(RemoveLANSubnetSharing("peer-b").ok());
  EXPECT_EQ(Rows<tables::LANSubnetDB>(), 0);

  ASSERT_TRUE(SaveRouteToExit("peer-a", true, "exit-box", "10.8.0.1", "8.8.8.8",
                              {"0.0.0.0/1", "128.0.0.0/1"})
                  .ok());
  // The second save differs from the first in exit node, DNS and subnets, so any value left over
  // from the first would show in the checks below.
  ASSERT_TRUE(SaveRouteToExit("peer-a", true, "exit-box-2", "10.8.0.7", "1.1.1.1", {"10.0.0.0/8"}).ok());
  auto route = GetRouteToExit("peer-a");
  ASSERT_TRUE(route.ok());
  EXPECT_TRUE(route->Enable);
  EXPECT_EQ(route->ExitNode.DeviceName, "exit-box-2");
  EXPECT_EQ(route->ExitNode.IP, "10.8.0.7");
  EXPECT_EQ(route->DNS, "1.1.1.1");
  EXPECT_EQ(*route->Subnets, (std::vector<std::string>{"10.0.0.0/8"}));
  // Two saves leave one exit node row, so the old child was not kept beside the new one.
  EXPECT_EQ(Rows<tables::ExitNodeDB>(), 1);
  auto routes = GetRouteToExitList();
  ASSERT_TRUE(routes.ok());
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].ExitNode.IP, "10.8.0.7");
  ASSERT_EQ((*routes)[0].Subnets.size(), 1u);
  ASSERT_TRUE(RemoveRouteToExit("peer-a").ok());
  EXPECT_EQ(Rows<tables::RouteToExitDB>() + Rows<tables::ExitNodeDB>() + Rows<tables::RouteSubnetDB>(), 0);
}

TEST_F(SettingsTest, NodeWideSettings) {
  auto opts = GetSecureOptionCfg();
  ASSERT_TRUE(opts.ok());
  EXPECT_TRUE(opts->DisableDHT);
  EXPECT_FALSE(opts->DisableDataPlaneOnBoot || opts->DisableUDPHolePunch ||
               opts->DisableRelayTransport || opts->DisableMDNSDiscover);
  // No options were saved so far, so this read-modify-write starts from the defaults and only
  // DisableDHT changes, from true to false.
  ASSERT_TRUE(UpdateDHTConfig(true).ok());
  opts = GetSecureOptionCfg();
  EXPECT_FALSE(opts->DisableDHT || opts->DisableDataPlaneOnBoot || opts->DisableUDPHolePunch ||
               opts->DisableRelayTransport || opts->DisableMDNSDiscover);

  // The values alternate so that two swapped fields would be noticed. DisableDHT is the second one
  // and starts as false, which lets UpdateDHTConfig(false) below visibly turn it to true.
  SecureOption set{true, false, true, false, true};
  auto echoed = UpdateSecureOptionCfg(set);
  ASSERT_TRUE(echoed.ok());
  ASSERT_TRUE(UpdateDHTConfig(false).ok());  // the other four stay
  opts = GetSecureOptionCfg();
  EXPECT_TRUE(opts->DisableDataPlaneOnBoot);
  EXPECT_TRUE(opts->DisableDHT);
  EXPECT_TRUE(opts->DisableUDPHolePunch);
  EXPECT_FALSE(opts->DisableRelayTransport);
  EXPECT_TRUE(opts->DisableMDNSDiscover);
  EXPECT_EQ(Rows<tables::SecureOptionDB>(), 1);
  // Queries the column by its literal name, spelled m_dns, so a change in the table mapping fails
  // here even if saving and reading still agree with each other.
  EXPECT_EQ(QueryText("SELECT disable_m_dns_discover FROM dataplane_secure_option_table"), "1");

  auto relays = GetRelayAddrs();
  ASSERT_TRUE(relays.ok());
  EXPECT_EQ(relays->RateLimitMbps, 1024);
  EXPECT_TRUE(relays->MultiAddrs->empty() && relays->IdentificationMultiAddrs->empty());
  const std::vector<std::string> own = {"/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/5.6.7.8/tcp/4001"};
  ASSERT_TRUE(UpdateRelayAddrs(own, std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"}, 50).ok());
  ASSERT_TRUE(UpdateRelayAddrs({own[0]}, std::nullopt, 60).ok());  // keeps identification
  relays = GetRelayAddrs();
  EXPECT_EQ(*relays->MultiAddrs, std::vector<std::string>{own[0]});
  EXPECT_EQ(*relays->IdentificationMultiAddrs, std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"});
  EXPECT_EQ(relays->RateLimitMbps, 60);
  ASSERT_TRUE(UpdateRelayAddrs(own, std::vector<std::string>{}, 70).ok());  // clears it
  EXPECT_TRUE(GetRelayAddrs()->IdentificationMultiAddrs->empty());
  // Pins the stored text itself: both addresses in one column with a bare comma between them.
  EXPECT_EQ(QueryText("SELECT multi_addrs FROM dataplane_relay_addrs"), own[0] + "," + own[1]);

  // Reading the exit subnets before any write does not create their table.
  auto subnets = GetRouteSubnetToExit();
  ASSERT_TRUE(subnets.ok());
  EXPECT_TRUE(subnets->Subnet->empty());
  // sqlite_master is SQLite's own list of existing tables, so a count of 0 shows that the read
  // left the schema alone.
  EXPECT_EQ(QueryText("SELECT count(*) FROM sqlite_master WHERE name = "
                      "'dataplane_route_subnet_to_exit_table'"),
            "0");
  ASSERT_TRUE(UpdateRouteSubnetToExit({"10.0.0.0/8", "172.16.0.0/12"}).ok());
  ASSERT_TRUE(UpdateRouteSubnetToExit({"192.168.0.0/16"}).ok());
  EXPECT_EQ(*GetRouteSubnetToExit()->Subnet, std::vector<std::string>{"192.168.0.0/16"});
  EXPECT_EQ(Rows<tables::RouteSubnetToExitDB>(), 1);
}

TEST_F(SettingsTest, EnvRulesReplacedWholeOrNotAtAll) {
  EnvRule a{"office", "wan_subnet", std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}, "bypass_tunnel"};
  EnvRule b{"cafe", "wan_subnet", std::nullopt, "use_tunnel"};
  ASSERT_TRUE(UpdateEnvRules({a, b}).ok());
  EXPECT_EQ(QueryText("SELECT condition_value FROM dataplane_env_rule_table WHERE name = 'office'"),
            "10.0.0.0/8,192.168.0.0/16");
  auto rules = GetEnvRules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Name, "office");
  EXPECT_EQ(*(*rules)[0].ConditionValue, *a.ConditionValue);
  EXPECT_EQ((*rules)[0].Action, "bypass_tunnel");
  // Saved as absent but read back as present and empty, so a caller cannot expect nullopt to
  // survive a round trip.
  EXPECT_TRUE((*rules)[1].ConditionValue->empty());

  // Two rules of one name: refused, and the stored rules are untouched.
  EnvRule dup = a;
  dup.Action = "use_tunnel";
  // The repeated name comes last, behind a new rule and a valid one, so an implementation that
  // writes while it checks would already have changed the table.
  auto r = UpdateEnvRules({EnvRule{"home", "wan_subnet", std::nullopt, "x"}, a, dup});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("office"), std::string::npos);
  ASSERT_EQ(GetEnvRules()->size(), 2u);
  // The count alone would not prove the table untouched: had home and office been written before
  // the refusal, there would also be two rows. The first action would then be "x" instead of
  // "bypass_tunnel".
  EXPECT_EQ(GetEnvRules()->front().Action, "bypass_tunnel");

  ASSERT_TRUE(UpdateEnvRules({}).ok());
  EXPECT_TRUE(GetEnvRules()->empty());
}

// Reads that feed a read-modify-write, or configure the whole node, report a broken
// database instead of answering defaults; the writes then change nothing.
TEST_F(SettingsTest, NodeWideReadFailuresAreReported) {
  // Most of these values differ from the defaults, so the reads after the restore can tell stored
  // values from a fallback.
  ASSERT_TRUE(UpdateSecureOptionCfg(SecureOption{true, true, true, true, true}).ok());
  ASSERT_TRUE(UpdateRelayAddrs({"/ip4/1.2.3.4/tcp/1"}, std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"}, 5).ok());
  ASSERT_TRUE(UpdateEnvRules({EnvRule{"office", "wan_subnet", std::nullopt, "bypass_tunnel"}}).ok());

  BreakDatabase();
  EXPECT_FALSE(GetSecureOptionCfg().ok());
  // Going on with defaults after a failed read would overwrite the other four options, so the
  // failure has to stop the write.
  EXPECT_FALSE(UpdateDHTConfig(true).ok());
  EXPECT_FALSE(GetRelayAddrs().ok());
  // With nullopt the stored identification addresses must be read first, and that read fails here.
  EXPECT_FALSE(UpdateRelayAddrs({}, std::nullopt, 1).ok());
  EXPECT_FALSE(GetEnvRules().ok());
  EXPECT_FALSE(GetRouteSubnetToExit().ok());
  EXPECT_FALSE(ExitNodeList().ok());
  EXPECT_FALSE(GetExitNode("peer-a").ok());
  // Per-peer reads keep their defaults.
  EXPECT_EQ(GetTunnelModeByID("peer-a"), "high_throughput");
  EXPECT_FALSE(GetDHTConfigByID("peer-a"));
  RestoreDatabase();

  // DisableDHT is still true, although UpdateDHTConfig(true) would have made it false, so the
  // failed call wrote nothing.
  auto opts = GetSecureOptionCfg();
  EXPECT_TRUE(opts->DisableDataPlaneOnBoot && opts->DisableDHT && opts->DisableMDNSDiscover);
  EXPECT_EQ(*GetRelayAddrs()->IdentificationMultiAddrs, std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"});
  EXPECT_EQ(GetEnvRules()->size(), 1u);
}

TEST_F(SettingsTest, OwnTunnelModeLivesUnderTheNodeID) {
  EXPECT_FALSE(UpdateTunnelMode("low_latency").ok());  // no node record yet
  // Unlike the update, the read hides the missing node record behind the default mode.
  EXPECT_EQ(GetTunnelMode(), "high_throughput");
  // Init supplies the node record whose Id is the key of the node's own tunnel mode.
  auto self = Init(kDataPlaneIface);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(GetTunnelMode(), "high_throughput");
  ASSERT_TRUE(UpdateTunnelMode("low_latency").ok());
  EXPECT_EQ(GetTunnelMode(), "low_latency");
  // The same row is reachable through the per-peer read, so the node's own mode shares the table
  // and key space of the peers.
  EXPECT_EQ(GetTunnelModeByID(self->Id), "low_latency");
}

}  // namespace
}  // namespace vantle::dataplane::cfg
