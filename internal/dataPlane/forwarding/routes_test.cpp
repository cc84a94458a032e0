// The route upkeep's passes against a recorder of route operations: the environment
// rules, the route to the exit node in its link states, the subnet lists, the shared
// subnets, and the agent-to-agent mode over real stores.
#include "internal/dataPlane/forwarding/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/envRule/env_rule.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/logger/log_lines_testing.h"

namespace vantle::dataplane::forwarding {
namespace {

namespace md = vantle::model::dataplane;
using testing::NewPeerID;

// The host's routing state as the operations leave it.
class Recorder final : public tun::RouteOps {
 public:
  util::Status SetRoute(std::string_view action, const std::vector<std::string>& subnets) override {
    for (const auto& s : subnets) {
      if (action == "add") routes.insert(s);
      if (action == "remove") routes.erase(s);
    }
    return {};
  }
  util::Status SetIPv6LeakProtection(std::string_view action) override {
    if (action == "enable") v6 = true;
    if (action == "disable") v6 = false;
    return {};
  }
  util::Status AddEndPointRoute(std::string_view endpoint) override {
    endpoints.insert(std::string(endpoint));
    return {};
  }
  util::Status RemoveAllEndPointRoute() override {
    endpoints.clear();
    return {};
  }
  util::Status ModifyReslovConf(std::string_view d) override {
    dns = std::string(d);
    return {};
  }

  std::set<std::string> routes;
  bool v6 = false;  // the unreachable ::/1 and 8000::/1
  std::set<std::string> endpoints;
  std::string dns;
};

const std::set<std::string> kSplit{"0.0.0.0/1", "128.0.0.0/1"};
const std::set<std::string> kNone{};

class RoutesTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
    ASSERT_TRUE(self.ok());
    self_ = self->Id;
    exitPeer_ = NewPeerID().String();
    manager_ = std::make_unique<RouteManager>(p(), Env());
  }
  void TearDown() override {
    manager_.reset();
    PlaneTest::TearDown();
  }

  agenttoagent::RouteEnv Env() {
    agenttoagent::RouteEnv env;
    env.ops = &rec_;
    env.wan = [this]() -> util::Result<std::string> { return wan_; };
    env.wanIPv4 = [this](std::string_view) -> util::Result<std::string> { return wanIP_; };
    env.envRuleMatch = [this] {
      envrule::Inputs in;
      in.rules = [this]() -> util::Result<std::vector<md::EnvRule>> { return rules_; };
      in.wan = [this]() -> util::Result<std::string> { return wan_; };
      in.subnetOf = [](std::string_view) -> util::Result<std::string> { return std::string("192.168.1.0/24"); };
      return envrule::CheckEnvRuleMatch(in);
    };
    env.isDirect = [this](const p2p::peer::ID&) { return direct_; };
    env.serverAddrs = [] { return std::vector<std::string>{"198.51.100.7", "198.51.100.8"}; };
    env.controllerConnected = [this] { return connected_; };
    env.failClosed = [this] { return failClosed_; };
    env.ownNetworks = [this] { return own_; };
    return env;
  }

  // The exit node as this plane's route to exit, with its link.
  void ExitAt(const std::string& status, const std::string& endpoint, std::vector<std::string> subnets = {}) {
    {
      std::lock_guard lk(p().Routes.routeToExitMu);
      p().Routes.routeToExit = "10.0.0.5";
      p().Routes.dns = "10.0.0.5";
      p().Routes.subnets = std::move(subnets);
    }
    Link(exitPeer_, "10.0.0.5", status, endpoint);
  }
  void Link(const std::string& peer, const std::string& tunnel, const std::string& status,
            const std::string& endpoint) {
    md::LinkStatus l;
    l.TunnelIP = tunnel;
    l.Status = status;
    l.EndPoint = endpoint;
    p().LinkStatus.Store(peer, l);
  }
  void SharedKey(const std::string& subnet) { p().PeerTable.Store(subnet, NewPeerID()); }
  std::string ConnStatus() {
    std::lock_guard lk(p().Routes.routeToExitMu);
    return p().RouteToExitConnStatus;
  }
  bool HasKey(const std::string& k) {
    std::shared_lock lk(p().PktHdlPeerTableMux);
    return p().PeerTable.Load(k).has_value() && p().PktHdlPeerTable.contains(k);
  }

  const std::set<std::string> kHostRoutes{"203.0.113.5/32", "198.51.100.7/32", "198.51.100.8/32"};

  Recorder rec_;
  std::unique_ptr<RouteManager> manager_;
  std::string self_, exitPeer_;
  std::string wan_ = "eth0";
  std::string wanIP_ = "192.168.1.20";
  std::vector<md::EnvRule> rules_;
  bool direct_ = true;
  bool connected_ = true;
  bool failClosed_ = false;
  std::vector<platform::IPNet> own_;
};

TEST(EnvRule, MatchesTheWANSubnetAndSkipsWhatItCannotDo) {
  using Rules = std::vector<md::EnvRule>;
  const md::EnvRule bypass{"home", " WAN_Subnet ", std::vector<std::string>{" 192.168.1.0/24 "}, "Bypass Tunnel"};
  const md::EnvRule host{"home", "wan_subnet", std::vector<std::string>{"192.168.1.20/24"}, "bypass_tunnel"};
  const md::EnvRule other{"cafe", "wan_subnet", std::vector<std::string>{"192.168.1.0/24"}, "use tunnel"};
  const md::EnvRule ssid{"ssid", "wifi_name", std::vector<std::string>{"192.168.1.0/24"}, "bypass_tunnel"};
  struct Case {
    const char* name;
    Rules rules;
    std::string want;
    std::string logged;
  } cases[] = {
      {"blanks and case", {bypass}, "bypass_tunnel", "matched env rule home for WAN subnet 192.168.1.0/24"},
      {"the address is no subnet", {host}, "", ""},
      {"another action, then the next rule", {other, bypass}, "bypass_tunnel", "unsupported action: use tunnel"},
      {"another condition, then the next rule", {ssid, bypass}, "bypass_tunnel",
       "unsupported match condition: wifi_name"},
      {"no rules", {}, "", ""},
  };
  for (const auto& c : cases) {
    logger::LogLines lines;
    int wanLookups = 0;
    envrule::Inputs in;
    in.rules = [&]() -> util::Result<Rules> { return c.rules; };
    in.wan = [&]() -> util::Result<std::string> {
      ++wanLookups;
      return std::string("eth0");
    };
    in.subnetOf = [](std::string_view iface) -> util::Result<std::string> {
      EXPECT_EQ(iface, "eth0");
      return std::string("192.168.1.0/24");
    };
    EXPECT_EQ(envrule::CheckEnvRuleMatch(in), c.want) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(lines.Find(c.logged)) << c.name << "\n" << lines.Text();
    }
    if (c.rules.empty()) {
      EXPECT_EQ(wanLookups, 0);
    }
  }
  EXPECT_EQ(envrule::normalizeAction("  Bypass Tunnel "), "bypass_tunnel");
}

// An exit node reached directly, no subnet list: the split default route with the
// host routes of the endpoint and every server, the DNS through the exit, while the
// controller is connected; host routes only while it is not; all gone with the relay.
TEST_F(RoutesTest, ExitOverItsLinkStates) {
  connected_ = false;
  ExitAt("direct", "203.0.113.5:4001");
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kNone);
  EXPECT_EQ(rec_.endpoints, kHostRoutes);
  EXPECT_FALSE(rec_.v6);

  connected_ = true;
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kSplit);
  EXPECT_TRUE(rec_.v6);
  EXPECT_EQ(rec_.dns, "10.0.0.5");
  EXPECT_EQ(ConnStatus(), "direct");

  direct_ = false;
  Link(exitPeer_, "10.0.0.5", "relay", "203.0.113.5:4001");
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kNone);
  EXPECT_FALSE(rec_.v6);
  EXPECT_EQ(rec_.dns, "");
  EXPECT_EQ(ConnStatus(), "relay");
  EXPECT_EQ(rec_.endpoints, kHostRoutes);

  // Still relayed, yet a direct connection exists: the route comes back in the pass.
  direct_ = true;
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kSplit);

  // No route to exit any more: everything of it goes, the host routes stay.
  {
    std::lock_guard lk(p().Routes.routeToExitMu);
    p().Routes.routeToExit.clear();
    p().Routes.dns.clear();
  }
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kNone);
  EXPECT_FALSE(rec_.v6);
  EXPECT_EQ(rec_.endpoints, kHostRoutes);
}

// Held closed, the split default route stands as long as a route to exit is set,
// whatever the link and the controller; held open, only over a direct link.
TEST_F(RoutesTest, FailClosedKeepsTheSplitRouteWhereFailOpenDropsIt) {
  struct Case {
    const char* name;
    std::string status;  // "" for no link entry
    bool direct;
    bool connected;
  } cases[] = {
      {"relayed", "relay", false, true},
      {"offline", "offline", false, true},
      {"no link yet", "", false, true},
      {"controller away", "direct", true, false},
  };
  for (bool closed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closed ? " closed" : " open"));
      rec_ = Recorder();
      // What an earlier pass over a direct link left.
      rec_.routes = kSplit;
      rec_.v6 = true;
      failClosed_ = closed;
      direct_ = c.direct;
      connected_ = c.connected;
      p().LinkStatus.Delete(exitPeer_);
      ExitAt(c.status.empty() ? "direct" : c.status, "203.0.113.5:4001");
      if (c.status.empty()) p().LinkStatus.Delete(exitPeer_);
      manager_->Pass();
      if (closed) {
        EXPECT_EQ(rec_.routes, kSplit);
        EXPECT_TRUE(rec_.v6);
        EXPECT_TRUE(rec_.endpoints.contains("198.51.100.7/32"));
        EXPECT_EQ(rec_.dns, "10.0.0.5");
      } else if (c.status.empty() || !c.connected) {
        // No entry, or no controller: what was there stays untouched.
        EXPECT_EQ(rec_.routes, kSplit);
      } else {
        EXPECT_EQ(rec_.routes, kNone);
        EXPECT_FALSE(rec_.v6);
      }
    }
  }
}

// A subnet that holds the exit's endpoint gets no route, and the subnets after it are
// still routed.
TEST_F(RoutesTest, SubnetListSkipsTheOneHoldingTheEndpoint) {
  rec_.routes = {"10.2.0.0/16", "0.0.0.0/1", "128.0.0.0/1"};
  ExitAt("direct", "10.2.0.9:4001", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));
  EXPECT_TRUE(rec_.endpoints.empty());

  ExitAt("direct", "203.0.113.5:4001", {"10.1.0.0/16", "192.168.0.0/16", "10.3.0.0/16"});
  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"10.1.0.0/16", "10.3.0.0/16"})) << "the WAN's subnet";
}

// A neighbour's shared subnet that holds the WAN address gets no route; others do.
TEST_F(RoutesTest, SharedSubnetHoldingTheWANAddressIsNotRouted) {
  SharedKey("192.168.1.0/24");
  SharedKey("172.16.0.0/16");
  rec_.routes = {"192.168.1.0/24"};
  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"172.16.0.0/16"}));
}

// A matching bypass rule takes away the split default route, the exit subnets' and
// the shared subnets' routes in either mode, keeps the host routes, and no later pass
// brings them back while it matches.
TEST_F(RoutesTest, BypassRuleRemovesTheTunnelRoutesInBothModes) {
  const md::EnvRule bypass{"home", " WAN_Subnet ", std::vector<std::string>{"192.168.1.0/24"}, "Bypass Tunnel"};
  const std::string neighbour = NewPeerID().String();
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent-to-agent mode" : "plane mode");
    rec_ = Recorder();
    rules_.clear();
    if (agent) {
      manager_->EnableAgentMode();
      ASSERT_TRUE(cfg::SaveRouteToExit(self_, true, "exit", "10.0.0.5", "10.0.0.5", {}).ok());
      ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, {{"10.20.0.0/16", true}}, neighbour).ok());
      Link(neighbour, "10.0.0.7", "direct", "203.0.113.7:4001");
      Link(exitPeer_, "10.0.0.5", "direct", "203.0.113.5:4001");
    } else {
      ExitAt("direct", "203.0.113.5:4001");
      SharedKey("172.16.0.0/16");
    }
    manager_->Pass();
    ASSERT_EQ(rec_.routes.count("0.0.0.0/1"), 1u);
    ASSERT_EQ(rec_.routes.size(), 3u);  // the halves and the shared subnet
    {
      std::lock_guard lk(p().Routes.routeToExitMu);
      p().Routes.subnets = {"10.1.0.0/16"};  // an exit subnet routed before, by hand
    }
    rec_.routes.insert("10.1.0.0/16");

    rules_ = {bypass};
    for (int pass = 0; pass < 2; ++pass) {
      manager_->Pass();
      EXPECT_EQ(rec_.routes, kNone) << pass;
      EXPECT_FALSE(rec_.v6);
      EXPECT_EQ(rec_.dns, "");
      EXPECT_EQ(rec_.endpoints, kHostRoutes);
    }
    {
      std::lock_guard lk(p().Routes.routeToExitMu);
      p().Routes.subnets.clear();
    }
  }
}

// The node record's route to exit, or a neighbour record's LAN subnet, leaves the
// agent-to-agent mode only the exit-node flag.
TEST_F(RoutesTest, AgentModeStandsBackForStoredRecords) {
  const std::string neighbour = NewPeerID().String();
  ASSERT_TRUE(cfg::SaveExitNode(true, self_).ok());
  ASSERT_TRUE(cfg::SaveRouteToExit(self_, true, "exit", "10.0.0.5", "", {}).ok());
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, {{"10.20.0.0/16", true}}, neighbour).ok());
  Link(neighbour, "10.0.0.7", "direct", "203.0.113.7:4001");
  Link(exitPeer_, "10.0.0.5", "direct", "203.0.113.5:4001");
  manager_->EnableAgentMode();

  struct Case {
    const char* name;
    std::function<void()> store;
  } cases[] = {
      {"route to exit in the node record",
       [&] {
         md::Node n;
         n.Id = self_;
         n.RouteToExit = "10.0.0.9";
         ASSERT_TRUE(cfg::UpdateCfg(n).ok());
       }},
      {"a neighbour record with a LAN subnet",
       [&] {
         md::Node n;
         n.Id = self_;
         ASSERT_TRUE(cfg::UpdateCfg(n).ok());
         ASSERT_TRUE(cfg::SetupPeer2Cfg(cfg::kModeAdd, neighbour, "10.0.0.7/24", "n", false, "linux",
                                        cfg::LanText("10.9.0.0/16"), "", "", "", true)
                         .ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = Recorder();
    p().ExitNode = false;
    c.store();
    manager_->Pass();
    EXPECT_TRUE(p().ExitNode.load());
    EXPECT_EQ(rec_.routes, kNone);
    EXPECT_FALSE(HasKey("10.20.0.0/16"));
    std::lock_guard lk(p().Routes.routeToExitMu);
    EXPECT_EQ(p().Routes.routeToExit, "");
  }
}

// In force, the mode routes the own stored route to exit and the neighbours' enabled
// shares; a share turned off loses its route and its keys.
TEST_F(RoutesTest, AgentModeRoutesExchangedSettings) {
  const std::string neighbour = NewPeerID().String();
  ASSERT_TRUE(cfg::SaveRouteToExit(self_, true, "exit", "10.0.0.5", "10.0.0.5", {}).ok());
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, {{"10.20.0.0/16", true}, {"10.21.0.0/16", false}}, neighbour).ok());
  Link(neighbour, "10.0.0.7", "direct", "203.0.113.7:4001");
  Link(exitPeer_, "10.0.0.5", "direct", "203.0.113.5:4001");
  manager_->EnableAgentMode();

  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "10.20.0.0/16"}));
  EXPECT_EQ(rec_.dns, "10.0.0.5");
  EXPECT_TRUE(HasKey("10.20.0.0/16"));
  EXPECT_EQ(p().Out->routes.Resolve(0x0a140001u) ? *p().Out->routes.Resolve(0x0a140001u) : "", neighbour);
  {
    std::lock_guard lk(p().Routes.routeToExitMu);
    EXPECT_EQ(p().Routes.routeToExit, "10.0.0.5");
  }

  ASSERT_TRUE(cfg::SaveLANSubnetSharing(false, {{"10.20.0.0/16", true}}, neighbour).ok());
  ASSERT_TRUE(cfg::SaveRouteToExit(self_, false, "", "", "", {}).ok());
  manager_->Pass();
  EXPECT_EQ(rec_.routes, kNone);
  EXPECT_FALSE(HasKey("10.20.0.0/16"));
  EXPECT_FALSE(p().Out->routes.Resolve(0x0a140001u));
  EXPECT_EQ(rec_.dns, "");

  // The end of the plane takes every route it made, host routes too.
  ASSERT_TRUE(cfg::SaveRouteToExit(self_, true, "exit", "10.0.0.5", "", {"10.40.0.0/16"}).ok());
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, {{"10.20.0.0/16", true}}, neighbour).ok());
  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"10.40.0.0/16", "10.20.0.0/16"}));
  rec_.endpoints.insert("203.0.113.5/32");
  manager_->Stop();
  EXPECT_EQ(rec_.routes, kNone);
  EXPECT_TRUE(rec_.endpoints.empty());
}

// What neighbours exchanged becomes a route only when it is no default route, not
// the WAN's or an own network, and claimed by one neighbour alone; each refusal is
// logged once.
TEST_F(RoutesTest, AgentModeRefusesUnsafeShares) {
  const std::string x = NewPeerID().String(), y = NewPeerID().String();
  own_ = {{*platform::ParseIP("172.20.0.0"), 16}};
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(true,
                                        {{"0.0.0.0/1", true},
                                         {"192.168.1.0/24", true},
                                         {"172.20.1.0/24", true},
                                         {"10.30.0.0/16", true},
                                         {"10.50.0.0/16", true}},
                                        x)
                  .ok());
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, {{"10.30.5.0/24", true}, {"128.0.0.0/1", true}}, y).ok());
  Link(x, "10.0.0.7", "direct", "203.0.113.7:4001");
  Link(y, "10.0.0.8", "direct", "203.0.113.8:4001");
  rec_.routes = {"10.30.0.0/16"};  // routed before y made its claim
  manager_->EnableAgentMode();

  logger::LogLines lines;
  manager_->Pass();
  manager_->Pass();
  EXPECT_EQ(rec_.routes, (std::set<std::string>{"10.50.0.0/16"}));
  EXPECT_TRUE(HasKey("10.50.0.0/16"));
  for (const char* s : {"0.0.0.0/1", "128.0.0.0/1", "192.168.1.0/24", "172.20.1.0/24", "10.30.0.0/16", "10.30.5.0/24"}) {
    EXPECT_FALSE(HasKey(s)) << s;
    EXPECT_EQ(lines.Matching(std::string("LAN subnet ") + s + " shared by peer").size(), 1u) << s << "\n"
                                                                                           << lines.Text();
  }
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
