// GET "/api/v1/network/nat/type" on the daemon's engine in a client namespace, with
// the two-address STUN test server in a server namespace and, between them, either a
// plain link or a router namespace with an nftables masquerade.
#include <gtest/gtest.h>

#include "api/features/controlplane/routes_fixture_testing.h"
#include "api/features/network/network.h"
#include "internal/network/nat/nat.h"
#include "internal/network/nat/stun_test_server.h"
#include "platform/testing/netns.h"

namespace vantle::api::features::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::NetNamespace;

struct Case {
  const char* name;
  const char* masquerade;  // nullptr: no NAT; else the masquerade statement's flags
  json want;
};

class NATRoute : public testing::RoutesFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // The server starts inside the client namespace, in the test.
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    // Calls CfgTest's set-up directly and passes over RoutesFixture's, because the server must not
    // start in the test's own namespace.
    CfgTest::SetUp();
  }
  void TearDown() override {
    // The server goes first, so its handlers are gone when the detector's settings return to the
    // defaults. The detector is shared by the process, and settings left behind would reach later
    // tests.
    api_.server.reset();
    vantle::network::DefaultNATDetector().SetSettings({});
    // gtest calls TearDown after a skip in SetUp too, so this repeats the condition under which
    // CfgTest::SetUp ran.
    if (platform::testing::HaveNetAdmin()) CfgTest::TearDown();
  }
  // A failed ASSERT in this helper returns from the helper alone; the test body goes on with the
  // failure recorded.
  static void Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  static void Exec(const NetNamespace& ns, std::vector<std::string> argv) {
    auto r = ns.Exec(argv, 5s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Creates a veth pair with the far end placed directly in b, then brings both ends up. Addresses
  // are left to the caller.
  static void Link(const NetNamespace& a, const std::string& an, const NetNamespace& b, const std::string& bn) {
    Ip(a, {"link", "add", an, "type", "veth", "peer", "name", bn, "netns", b.name()});
    Ip(a, {"link", "set", an, "up"});
    Ip(b, {"link", "set", bn, "up"});
  }
};

TEST_P(NATRoute, AnswersTheRatingOfTheDetectedType) {
  const Case& c = GetParam();
  NetNamespace cli("apic"), srv("apis");
  std::unique_ptr<NetNamespace> router;
  ASSERT_TRUE(cli.ok() && srv.ok());
  if (!c.masquerade) {
    Link(cli, "c0", srv, "s0");
    Ip(cli, {"addr", "add", "10.0.1.10/24", "dev", "c0"});
  } else {
    router = std::make_unique<NetNamespace>("apir");
    ASSERT_TRUE(router->ok());
    Link(cli, "c0", *router, "n0");
    Link(*router, "n1", srv, "s0");
    Ip(cli, {"addr", "add", "192.168.77.2/24", "dev", "c0"});
    Ip(cli, {"route", "add", "10.0.1.0/24", "via", "192.168.77.1"});
    Ip(*router, {"addr", "add", "192.168.77.1/24", "dev", "n0"});
    Ip(*router, {"addr", "add", "10.0.1.254/24", "dev", "n1"});
    // The router must forward between n0 and n1, or the client's packets stop there.
    Exec(*router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    Exec(*router, {"nft", "add", "table", "ip", "nat"});
    // Postrouting is where the source address is rewritten, once routing has chosen the way out;
    // the rule's oifname limits that to n1.
    Exec(*router, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
    std::vector<std::string> rule = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "n1", "masquerade"};
    if (*c.masquerade) rule.push_back(c.masquerade);
    Exec(*router, rule);
  }
  // Two addresses, with two ports below, let the detection see whether the mapping depends on the
  // peer it talks to.
  Ip(srv, {"addr", "add", "10.0.1.1/24", "dev", "s0"});
  Ip(srv, {"addr", "add", "10.0.1.2/24", "dev", "s0"});

  std::unique_ptr<vantle::network::testing::StunTestServer> stun;
  // Started inside the server namespace, because a socket belongs to the namespace it is opened
  // in.
  srv.Run([&] {
    vantle::network::testing::StunTestServer::Options o;
    o.primary_ip = "10.0.1.1";
    o.alternate_ip = "10.0.1.2";
    o.primary_port = 3478;
    o.alternate_port = 3479;
    auto s = vantle::network::testing::StunTestServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    stun = std::move(*s);
  });
  // An ASSERT inside the lambda leaves just the lambda, so the result is checked again here.
  ASSERT_TRUE(stun);

  vantle::network::NATDetectionSettings settings;
  settings.servers = {"10.0.1.1:3478"};
  // Some probes may get no answer behind the masquerade, and a short timeout keeps the test quick.
  settings.request_timeout = 250ms;
  vantle::network::DefaultNATDetector().SetSettings(settings);
  // The server's threads, and the detection they start, live in the client namespace.
  cli.Run([&] { StartServer(); });
  const testing::Reply r = cli.Run([&] { return Do("GET", "/network/nat/type"); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), c.want) << r.body;
  // Shows that the detection did talk to the test server.
  EXPECT_GT(stun->requests(), 0);
  // The server is a fixture member and would outlive the namespaces, which are local to this test,
  // so it is stopped here. The STUN server is released inside its own namespace for the same
  // reason.
  api_.server.reset();
  srv.Run([&] { stun.reset(); });
}

// With fully-random the kernel picks a random source port for each new mapping, so the port seen
// outside differs by destination, which is what makes a NAT symmetric. Without NAT the expected
// type is "Full Cone".
INSTANTIATE_TEST_SUITE_P(
    Topologies, NATRoute,
    ::testing::Values(
        Case{"NoNAT", nullptr,
             json{{"nat_type", "Full Cone"},
                  {"p2p_compatibility", "High"},
                  {"description",
                   "This NAT type is highly compatible with P2P. Once a mapping is created, most peers can connect "
                   "back directly."},
                  {"status", true}}},
        Case{"MasqueradeRandomPorts", "fully-random",
             json{{"nat_type", "Symmetric"},
                  {"p2p_compatibility", "Low"},
                  {"description",
                   "Direct P2P is often difficult with this NAT type. Relay or intermediary traversal support is "
                   "commonly required."},
                  {"status", true}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantle::api::features::network
