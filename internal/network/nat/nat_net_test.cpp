// NAT-type detection through real Linux NAT: a client namespace, optionally behind a
// router namespace with an nftables masquerade, and a server namespace running the
// two-address STUN test server. The namespaces have no default route.
#include <gtest/gtest.h>

#include "internal/network/nat/nat.h"
#include "internal/network/nat/stun_test_server.h"
#include "platform/testing/netns.h"

namespace vantle::network {
namespace {

using namespace std::chrono_literals;
using platform::testing::NetNamespace;

struct Case {
  const char* name;
  const char* masquerade;  // nullptr: no NAT; else the masquerade statement's flags
  NATType want;            // of the detection (RFC 5780 decides)
  NATType want_classic;    // of the classic tests alone
};

class NATNetTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  }
  static void Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  static void Exec(const NetNamespace& ns, std::vector<std::string> argv) {
    auto r = ns.Exec(argv, 5s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // A veth pair from `a` (name `an`) to `b` (name `bn`), both ends up.
  static void Link(const NetNamespace& a, const std::string& an, const NetNamespace& b,
                   const std::string& bn) {
    Ip(a, {"link", "add", an, "type", "veth", "peer", "name", bn, "netns", b.name()});
    Ip(a, {"link", "set", an, "up"});
    Ip(b, {"link", "set", bn, "up"});
  }
};

TEST_P(NATNetTest, DetectsTheNATType) {
  const Case& c = GetParam();
  NetNamespace cli("natc"), srv("nats");
  std::unique_ptr<NetNamespace> router;
  ASSERT_TRUE(cli.ok() && srv.ok());
  if (!c.masquerade) {
    Link(cli, "c0", srv, "s0");
    Ip(cli, {"addr", "add", "10.0.1.10/24", "dev", "c0"});
  } else {
    router = std::make_unique<NetNamespace>("natr");
    ASSERT_TRUE(router->ok());
    Link(cli, "c0", *router, "n0");
    Link(*router, "n1", srv, "s0");
    Ip(cli, {"addr", "add", "192.168.77.2/24", "dev", "c0"});
    Ip(cli, {"route", "add", "10.0.1.0/24", "via", "192.168.77.1"});
    Ip(*router, {"addr", "add", "192.168.77.1/24", "dev", "n0"});
    Ip(*router, {"addr", "add", "10.0.1.254/24", "dev", "n1"});
    Exec(*router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    Exec(*router, {"nft", "add", "table", "ip", "nat"});
    Exec(*router, {"nft", "add", "chain", "ip", "nat", "post",
                   "{ type nat hook postrouting priority 100 ; }"});
    std::vector<std::string> rule = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "n1",
                                     "masquerade"};
    if (*c.masquerade) rule.push_back(c.masquerade);
    Exec(*router, rule);
  }
  Ip(srv, {"addr", "add", "10.0.1.1/24", "dev", "s0"});
  Ip(srv, {"addr", "add", "10.0.1.2/24", "dev", "s0"});

  std::unique_ptr<testing::StunTestServer> server;
  srv.Run([&] {
    testing::StunTestServer::Options o;
    o.primary_ip = "10.0.1.1";
    o.alternate_ip = "10.0.1.2";
    o.primary_port = 3478;
    o.alternate_port = 3479;
    auto s = testing::StunTestServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  });
  ASSERT_TRUE(server);

  NATDetectionSettings settings;
  settings.servers = {"10.0.1.1:3478"};
  settings.request_timeout = 250ms;
  cli.Run([&] {
    NATDetection got = NATDetector(settings).Detect();
    EXPECT_EQ(got.type, c.want) << got.mapping << " / " << got.filtering;
    EXPECT_EQ(got.method, "RFC5780");
    for (NATMethod m : {NATMethod::RFC5389, NATMethod::RFC3489}) {
      BehaviorResult r = RunNATAttempt(m, settings.servers[0], settings.request_timeout,
                                       util::Background());
      EXPECT_EQ(NATTypeFromText(ClassifyNATBehavior(r.mapping, r.filtering)), c.want_classic)
          << NATMethodName(m) << ": " << r.mapping << " / " << r.filtering;
    }
  });
  srv.Run([&] { server.reset(); });
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, NATNetTest,
    ::testing::Values(
        Case{"NoNAT", nullptr, NATType::FullCone, NATType::FullCone},
        // A port-preserving masquerade. The classic sequence sees it as symmetric: the
        // answer its change request provokes from the alternate address is dropped
        // but leaves a conntrack entry for that address and the mapped port, so the
        // next request, sent to that address, must be given another port. RFC 5780's
        // tests, each on a fresh socket, see through it.
        Case{"Masquerade", "", NATType::PortRestrictedCone, NATType::Symmetric},
        Case{"MasqueradeRandomPorts", "fully-random", NATType::Symmetric, NATType::Symmetric}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantle::network
