// Circuits across three namespaces: A and B each reach the relay namespace R over a
// veth pair but have no route to each other. A reserves on two relays in R (one
// announcing a limit); B pings A through each and reads what its connection reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::p2ptestnode::testing::Link;

// A p2p-testnode child in a namespace whose standard output the test reads.
NsChild TestNode(const NetNamespace& ns, std::vector<std::string> args) {
  // The program itself goes first, so callers list just the subcommand and its arguments.
  args.insert(args.begin(), P2P_TESTNODE);
  return NsChild(ns, std::move(args));
}

std::string IDOf(const std::string& full) { return full.substr(full.rfind('/') + 1); }

TEST(TestNodeCircuit, PeersWithoutARouteMeetThroughARelay) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tca"), r("tcr"), b("tcb");
  ASSERT_TRUE(a.ok() && r.ok() && b.ok());
  Link(r, "vra", "10.81.1.1/24", a, "var", "10.81.1.2/24");
  Link(r, "vrb", "10.81.2.1/24", b, "vbr", "10.81.2.2/24");
  // If B had a route to A, a successful ping would not show that the relay was needed.
  EXPECT_FALSE(b.Ip({"route", "get", "10.81.1.2"})) << "B has no route to A";

  // Each relay listens on both subnets, one address for A and one for B; the ports 4001 and 4002
  // let both run in R.
  NsChild limited = TestNode(r, {"relay", "/ip4/10.81.1.1/udp/4001/quic-v1", "/ip4/10.81.2.1/udp/4001/quic-v1", "--limit",
                           "120", "131072"});
  NsChild open = TestNode(r, {"relay", "/ip4/10.81.1.1/udp/4002/quic-v1", "/ip4/10.81.2.1/udp/4002/quic-v1"});
  const std::string limitedID = IDOf(limited.ReadLine()), openID = IDOf(open.ReadLine());
  ASSERT_FALSE(limitedID.empty());
  ASSERT_FALSE(openID.empty());

  // --hold keeps A running and its reservations alive while B dials through them below.
  NsChild holder = TestNode(a, {"reserve", "/ip4/10.81.1.1/udp/4001/quic-v1/p2p/" + limitedID,
                          "/ip4/10.81.1.1/udp/4002/quic-v1/p2p/" + openID, "--listen",
                          "/ip4/10.81.1.2/udp/0/quic-v1", "--hold"});
  const std::string reserved = holder.ReadLine();
  ASSERT_TRUE(reserved.starts_with(limitedID + " expiration ")) << reserved;
  const std::string aID = IDOf(holder.ReadLine());
  // The lines come in relay order: expiration, then circuit address, for the first relay and then
  // for the second.
  ASSERT_TRUE(holder.ReadLine().starts_with(openID + " expiration "));
  ASSERT_FALSE(aID.empty());

  struct Case {
    std::string relay;
    std::string port;
    bool limited;
  };
  for (const auto& c : {Case{limitedID, "4001", true}, Case{openID, "4002", false}}) {
    SCOPED_TRACE(c.limited ? "limited relay" : "relay without limits");
    const std::string relayAddr = "/ip4/10.81.2.1/udp/" + c.port + "/quic-v1/p2p/" + c.relay;
    const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + aID;
    auto pinged = b.Exec({P2P_TESTNODE, "ping", circuit, "-c", "3"}, std::chrono::seconds(60));
    ASSERT_TRUE(pinged) << pinged.error().Message();
    EXPECT_EQ(p2ptestnode::testing::PingLines(*pinged), 3) << *pinged;
    EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

    auto info = b.Exec({P2P_TESTNODE, "circuit-info", circuit}, std::chrono::seconds(60));
    ASSERT_TRUE(info) << info.error().Message();
    std::string want = "remote " + relayAddr + "/p2p-circuit\n";
    want += c.limited ? "limited true\nlimit-duration 120\nlimit-data 131072\n" : "limited false\n";
    // The whole output is compared, so an extra connection or a missing limit line fails too.
    EXPECT_EQ(p2ptestnode::testing::WithoutLogLines(*info), want);
  }
}

}  // namespace
