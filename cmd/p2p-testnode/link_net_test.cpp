// Two agents in two namespaces joined by a veth pair, each given the other as a
// neighbour with --peer: both links come up direct with the other's address and port,
// and a link goes offline within two checks once the other agent is killed. Two agents
// without a route between them meet through a relay: one reserves on it, the other
// reaches it by its circuit address, and its link comes up relayed.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::p2ptestnode::testing::Link;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

// The agent's peer ID, made in its root.
TEST(TestNodeAgentLinks, DirectLinksThatGoOfflineWhenTheOtherDies) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  NetNamespace a("lka"), b("lkb");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NO_FATAL_FAILURE(Link(a, "la", "10.81.0.1/24", b, "lb", "10.81.0.2/24"));

  TempDir rootA("vantle-agent"), rootB("vantle-agent");
  const std::string idA = AgentID(a, rootA), idB = AgentID(b, rootB);
  ASSERT_TRUE(idA.starts_with("12D3KooW")) << idA;
  ASSERT_TRUE(idB.starts_with("12D3KooW")) << idB;
  EXPECT_EQ(AgentID(a, rootA), idA);  // kept, not made again

  NsChild agentA(a, {P2P_TESTNODE, "agent", "--root", rootA.path(), "--port", "4311", "--tun", "10.200.0.1/24",
                     "--peer", idB + "=10.200.0.2/24@/ip4/10.81.0.2/udp/4312/quic-v1"});
  NsChild agentB(b, {P2P_TESTNODE, "agent", "--root", rootB.path(), "--port", "4312", "--tun", "10.200.0.2/24",
                     "--peer", idA + "=10.200.0.1/24@/ip4/10.81.0.1/udp/4311/quic-v1"});
  ASSERT_TRUE(agentA.ok() && agentB.ok());
  ASSERT_NE(agentA.WaitFor("ready"), "") << agentA.Output();
  ASSERT_NE(agentB.WaitFor("ready"), "") << agentB.Output();

  const std::string directAtA = "link " + vantle::util::ShortString(idB) + " direct 10.81.0.2:4312";
  const std::string directAtB = "link " + vantle::util::ShortString(idA) + " direct 10.81.0.1:4311";
  EXPECT_NE(agentA.WaitFor(directAtA, 15s), "") << agentA.Output();
  EXPECT_NE(agentB.WaitFor(directAtB, 15s), "") << agentB.Output();

  // Killed, not stopped: its connections are not closed, the pings fail.
  ASSERT_EQ(::kill(agentB.pid(), SIGKILL), 0);
  const std::string offline = "link " + vantle::util::ShortString(idB) + " offline";
  EXPECT_NE(agentA.WaitFor(offline, 2 * 10s + 10s), "") << agentA.Output();
  EXPECT_EQ(agentA.Terminate(), 0) << agentA.Output();
}

TEST(TestNodeAgentLinks, AgentsWithoutARouteLinkThroughARelayReservation) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  NetNamespace a("lra"), r("lrr"), b("lrb");
  ASSERT_TRUE(a.ok() && r.ok() && b.ok());
  Link(r, "vra", "10.82.1.1/24", a, "var", "10.82.1.2/24");
  Link(r, "vrb", "10.82.2.1/24", b, "vbr", "10.82.2.2/24");
  EXPECT_FALSE(a.Ip({"route", "get", "10.82.2.2"})) << "A has no route to B";

  NsChild relay(r, {P2P_TESTNODE, "relay", "/ip4/10.82.1.1/udp/4401/quic-v1", "/ip4/10.82.2.1/udp/4401/quic-v1"});
  const std::string relayLine = relay.ReadLine();
  const std::string relayID = relayLine.substr(relayLine.rfind('/') + 1);
  ASSERT_TRUE(relayID.starts_with("12D3KooW")) << relayLine;

  TempDir rootA("vantle-agent"), rootB("vantle-agent");
  const std::string idA = AgentID(a, rootA), idB = AgentID(b, rootB);
  ASSERT_TRUE(idA.starts_with("12D3KooW") && idB.starts_with("12D3KooW"));
  NsChild agentB(b, {P2P_TESTNODE, "agent", "--root", rootB.path(), "--port", "4412", "--tun", "10.201.0.2/24",
                     "--reserve", "/ip4/10.82.2.1/udp/4401/quic-v1/p2p/" + relayID,
                     "--peer", idA + "=10.201.0.1/24@/ip4/10.82.1.2/udp/4411/quic-v1"});
  ASSERT_TRUE(agentB.ok());
  const std::string circuit = "circuit /ip4/10.82.2.1/udp/4401/quic-v1/p2p/" + relayID + "/p2p-circuit";
  ASSERT_NE(agentB.WaitFor(circuit, 30s), "") << agentB.Output();
  ASSERT_NE(agentB.WaitFor("ready"), "") << agentB.Output();

  // A reaches the relay on its own side of it.
  NsChild agentA(a, {P2P_TESTNODE, "agent", "--root", rootA.path(), "--port", "4411", "--tun", "10.201.0.1/24",
                     "--peer", idB + "=10.201.0.2/24@/ip4/10.82.1.1/udp/4401/quic-v1/p2p/" + relayID + "/p2p-circuit"});
  ASSERT_TRUE(agentA.ok());
  ASSERT_NE(agentA.WaitFor("ready"), "") << agentA.Output();
  EXPECT_NE(agentA.WaitFor("link " + vantle::util::ShortString(idB) + " relay", 30s), "") << agentA.Output();
  EXPECT_EQ(agentA.Terminate(), 0) << agentA.Output();
  EXPECT_EQ(agentB.Terminate(), 0) << agentB.Output();
}

}  // namespace
