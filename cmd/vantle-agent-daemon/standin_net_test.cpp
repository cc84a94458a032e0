// Two daemons in two network namespaces joined by a veth pair, each given the other by
// its standin_node section and no controller. The tunnel answers pings both ways, the
// boot toggle is applied, and a SIGTERM to one takes its "dp-tun0" down and leaves the
// other's link to it offline. With B naming A among its administrators, A reads B's
// services and changes B's tunnel mode, also while B is down (the change reaches B
// after its restart). Needs root.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>

#include "cmd/vantle-agent-daemon/standin_pair_test_util.h"

namespace {

using namespace vantle::daemon::testing;
using nlohmann::json;

class StandinPair : public ::testing::Test, protected StandinPairBase {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(MakePair());
  }
  void TearDown() override { StopSides(); }
};

TEST_F(StandinPair, ReachEachOtherAndOneStopsCleanly) {
  WriteConfig(a_, b_);
  WriteConfig(b_, a_);
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_NO_FATAL_FAILURE(Start(b_));

  EXPECT_TRUE(PingsAnswer(a_.ns, b_.tunnel)) << ReadFile(LogPath(a_.root.path()));
  EXPECT_TRUE(PingsAnswer(b_.ns, a_.tunnel)) << ReadFile(LogPath(b_.root.path()));

  auto toggle = Api(a_, "GET", "/service/toggle");
  ASSERT_TRUE(toggle) << "no toggle reply";
  EXPECT_EQ((*toggle)["enable"], true) << toggle->dump();
  EXPECT_EQ((*toggle)["pending"], false) << toggle->dump();

  Ended ea = StopSide(a_);
  EXPECT_TRUE(ExitedWith(ea, 0)) << ea.status << ea.err;
  EXPECT_FALSE(a_.ns.Ip({"link", "show", "dp-tun0"})) << "A's dp-tun0 outlived the daemon";
  const bool offline = Within([&] {
    auto st = Api(b_, "GET", "/dataplane/status");
    if (!st || !st->contains("neighbor_status")) return false;
    for (const auto& n : (*st)["neighbor_status"]) {
      if (n.value("id", "") == a_.id && n.value("status", "") == "offline") return true;
    }
    return false;
  });
  EXPECT_TRUE(offline) << ReadFile(LogPath(b_.root.path()));
}

TEST_F(StandinPair, AdministratorChangesTheNeighbourAlsoWhileItIsDown) {
  WriteConfig(a_, b_);
  WriteConfig(b_, a_, "agent_to_agent:\n    admin_peers:\n        - " + a_.id + "\n");
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_NO_FATAL_FAILURE(Start(b_));
  // Set-up only: a ping may be lost while a second mDNS dial of the neighbour settles
  // (seen after the first reply; the loss itself is checked by the case above), so a
  // second round of five is allowed and a lost first round is reported.
  bool settled = PingsAnswer(a_.ns, b_.tunnel);
  if (!settled) {
    std::printf("first round of pings lost a reply; trying once more\n");
    settled = PingsAnswer(a_.ns, b_.tunnel);
  }
  ASSERT_TRUE(settled) << ReadFile(LogPath(a_.root.path()));

  auto services = Api(a_, "GET", "/dataplane/services/list/" + b_.id);
  ASSERT_TRUE(services);
  EXPECT_EQ((*services)["status"], true) << services->dump();

  auto mode = [&](const StandinSide& reader) {
    auto m = Api(reader, "GET", "/dataplane/tunnelmode/" + b_.id);
    return m ? m->value("mode", "") : std::string();
  };
  auto set = Api(a_, "POST", "/dataplane/tunnelmode/" + b_.id, R"({"mode":"high_throughput"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (json{{"status", true}})) << set->dump();
  EXPECT_EQ(mode(b_), "high_throughput") << "B's own stored mode";

  // B down: the change is queued and answered as such; it reaches B once B is back.
  Ended eb = StopSide(b_);
  ASSERT_TRUE(ExitedWith(eb, 0)) << eb.status << eb.err;
  set = Api(a_, "POST", "/dataplane/tunnelmode/" + b_.id, R"({"mode":"low_latency"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (json{{"status", true}, {"pending", true}})) << set->dump();
  ASSERT_NO_FATAL_FAILURE(Start(b_));
  EXPECT_TRUE(Within([&] { return mode(b_) == "low_latency"; })) << ReadFile(LogPath(a_.root.path()));

  auto route = Api(a_, "POST", "/dataplane/routetoexit/config/" + a_.id,
                   R"({"enable":false,"exit_node":{"ip":"10.0.0.2/24"}})");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["status"], true) << route->dump();
  auto stored = Api(a_, "GET", "/dataplane/routetoexit/config/" + a_.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["exit_node"]["ip"], "10.0.0.2") << stored->dump();
}

}  // namespace
