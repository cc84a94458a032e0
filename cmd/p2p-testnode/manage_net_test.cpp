// Two agents on one veth that do not list each other, with mDNS discovery on: adding
// each as the other's neighbour through the management commands makes the tunnel
// carry pings without a restart; deleting the neighbour on one side stops them and
// drops it from that side's status.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace {

using json = nlohmann::json;
using vantle::p2ptestnode::testing::AgentPair;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using namespace std::chrono_literals;

// Up to `tries` one-second pings of `addr`; true at the first answer (or, with
// `answered` false, at the first loss).
bool PingUntil(const NetNamespace& ns, const std::string& addr, bool answered, int tries) {
  for (int i = 0; i < tries; ++i) {
    const bool ok = ns.Exec({"ping", "-c", "1", "-W", "1", addr}, 10s).ok();
    if (ok == answered) return true;
  }
  return false;
}

// Sends one command and returns its JSON answer (null when none came).
json Command(NsChild& agent, const std::string& line) {
  if (!agent.WriteLine(line)) return json();
  const std::string answer = agent.WaitFor("{", 60s);
  return json::parse(answer, nullptr, false);
}

TEST(TestNodeAgentManagement, NeighboursAddedAndDeletedAtRunTime) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  AgentPair pair("mga", "mgb");
  ASSERT_NO_FATAL_FAILURE(pair.Make("vma", "10.83.0.1/24", "vmb", "10.83.0.2/24"));
  const NetNamespace& a = pair.a;
  const std::string &idA = pair.idA, &idB = pair.idB;

  NsChild agentA(a, {P2P_TESTNODE, "agent", "--root", pair.rootA.path(), "--port", "4511", "--tun", "10.0.0.1/24"},
                 true);
  NsChild agentB(pair.b, {P2P_TESTNODE, "agent", "--root", pair.rootB.path(), "--port", "4512", "--tun", "10.0.0.2/24"},
                 true);
  ASSERT_TRUE(agentA.ok() && agentB.ok());
  ASSERT_NE(agentA.WaitFor("ready"), "") << agentA.Output();
  ASSERT_NE(agentB.WaitFor("ready"), "") << agentB.Output();

  const json atA = Command(agentA, R"(add-neighbor [{"id":")" + idB + R"(","ip_addr":"10.0.0.2/24"}])");
  const json atB = Command(agentB, R"(add-neighbor [{"id":")" + idA + R"(","ip_addr":"10.0.0.1/24"}])");
  EXPECT_EQ(atA, (json{{"status", true}})) << agentA.Output();
  EXPECT_EQ(atB, (json{{"status", true}})) << agentB.Output();
  EXPECT_TRUE(PingUntil(a, "10.0.0.2", true, 30)) << agentA.Output() << agentB.Output();

  json status = Command(agentA, "status");
  ASSERT_TRUE(status.contains("neighbor_status")) << status.dump();
  ASSERT_EQ(status["neighbor_status"].size(), 1u) << status.dump();
  EXPECT_EQ(status["neighbor_status"][0]["id"], idB);

  EXPECT_EQ(Command(agentA, "delete-neighbor " + idB), (json{{"status", true}})) << agentA.Output();
  EXPECT_TRUE(PingUntil(a, "10.0.0.2", false, 10)) << agentA.Output();
  status = Command(agentA, "status");
  EXPECT_TRUE(status["neighbor_status"].empty()) << status.dump();

  EXPECT_EQ(agentA.Terminate(), 0) << agentA.Output();
  EXPECT_EQ(agentB.Terminate(), 0) << agentB.Output();
}

}  // namespace
