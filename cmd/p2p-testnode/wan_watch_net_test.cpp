// Two agents in two namespaces joined by two veth pairs, A running its WAN watcher,
// with pings from A to B. Replacing A's default route by one through the second pair
// restarts A's plane once and the pings come back; flushing dp-tun0's address and
// signalling a wake puts the address back without a restart, and the pings come back.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kPingBack = 20s;     // after the restart
constexpr auto kAddressBack = 10s;  // after the wake

// Reads the child's output until a line contains `needle`; false when none did within
// `within`.
bool WaitForText(NsChild& child, const std::string& needle, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!child.Saw(needle)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (child.ReadLine(left).empty() && !child.Saw(needle)) return false;
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WanWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(a_.ok() && b_.ok());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "wa1", "type", "veth", "peer", "name", "wb1", "netns", b_.name()},
             {"link", "add", "wa2", "type", "veth", "peer", "name", "wb2", "netns", b_.name()},
             {"addr", "add", "10.84.0.1/24", "dev", "wa1"},
             {"addr", "add", "10.85.0.1/24", "dev", "wa2"},
             {"link", "set", "wa1", "up"},
             {"link", "set", "wa2", "up"},
             {"route", "add", "default", "via", "10.84.0.2", "dev", "wa1"}}) {
      auto r = a_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.84.0.2/24", "dev", "wb1"},
                                                                   {"addr", "add", "10.85.0.2/24", "dev", "wb2"},
                                                                   {"link", "set", "wb1", "up"},
                                                                   {"link", "set", "wb2", "up"}}) {
      auto r = b_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    idA_ = AgentID(a_, rootA_);
    idB_ = AgentID(b_, rootB_);
    ASSERT_TRUE(idA_.starts_with("12D3KooW") && idB_.starts_with("12D3KooW"));
    agentA_ = std::make_unique<NsChild>(
        a_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootA_.path(), "--port", "4331", "--tun",
                                     "10.201.0.1/24", "--watch-wan", "--peer",
                                     idB_ + "=10.201.0.2/24@/ip4/10.84.0.2/udp/4332/quic-v1"});
    agentB_ = std::make_unique<NsChild>(
        b_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootB_.path(), "--port", "4332", "--tun",
                                     "10.201.0.2/24", "--peer",
                                     idA_ + "=10.201.0.1/24@/ip4/10.84.0.1/udp/4331/quic-v1"});
    ASSERT_TRUE(agentA_->ok() && agentB_->ok());
    ASSERT_NE(agentA_->WaitFor("ready"), "") << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("ready"), "") << agentB_->Output();
    ASSERT_NE(agentA_->WaitFor("link " + vantle::util::ShortString(idB_) + " direct", 30s), "")
        << agentA_->Output();
  }
  void TearDown() override {
    for (auto* agent : {agentB_.get(), agentA_.get()}) {
      if (agent) {
        EXPECT_EQ(agent->Terminate(), 0) << agent->Output();
      }
    }
  }

  bool PingOnce() {
    auto out = a_.Exec({"ping", "-n", "-c", "1", "-w", "1", "10.201.0.2"}, 10s);
    return out && out->find("1 received") != std::string::npos;
  }
  // Pings at most once a second until one answer comes; false when none came within
  // `within`.
  bool PingsComeBack(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto next = std::chrono::steady_clock::now() + 1s;
      if (PingOnce()) return true;
      std::this_thread::sleep_until(std::min(next, end));  // a ping that failed at once
    }
    return false;
  }

  NetNamespace a_{"wwa"}, b_{"wwb"};
  TempDir rootA_{"vantle-agent"}, rootB_{"vantle-agent"};
  std::string idA_, idB_;
  std::unique_ptr<NsChild> agentA_, agentB_;
};

TEST_F(WanWatch, ANewDefaultRouteRestartsThePlaneOnceAndAWakeRestoresTheAddress) {
  ASSERT_TRUE(PingsComeBack(20s)) << agentA_->Output();
  // The first tick records the WAN; the change must come after it.
  ASSERT_NE(agentA_->WaitFor("wan tick", 30s), "") << agentA_->Output();

  auto r = a_.Ip({"route", "replace", "default", "via", "10.85.0.2", "dev", "wa2"});
  ASSERT_TRUE(r) << r.error().Message();
  // Seen at one of the next ticks (the WAN answer is cached up to 10 s).
  ASSERT_TRUE(WaitForText(*agentA_, "dataplane restarted after highest priority WAN changed", 60s))
      << agentA_->Output();
  EXPECT_TRUE(PingsComeBack(kPingBack)) << agentA_->Output();
  ASSERT_TRUE(PingsComeBack(30s)) << agentA_->Output();
  EXPECT_EQ(Count(agentA_->Output(), "Highest priority WAN changed from wa1 to wa2"), 1u) << agentA_->Output();

  r = a_.Ip({"addr", "flush", "dev", "dp-tun0"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(::kill(agentA_->pid(), SIGUSR2), 0);
  ASSERT_NE(agentA_->WaitFor("wake recorded", 10s), "") << agentA_->Output();
  EXPECT_TRUE(WaitForText(*agentA_, "TUN interface address restored after wake", kAddressBack)) << agentA_->Output();
  EXPECT_TRUE(agentA_->Saw("Closing libp2p connections after wake to force reconnect")) << agentA_->Output();
  EXPECT_TRUE(PingsComeBack(30s)) << agentA_->Output();
  EXPECT_FALSE(agentA_->Saw("Restarting dataplane after wake")) << agentA_->Output();
  EXPECT_EQ(Count(agentA_->Output(), "Disabling dataplane"), 1u) << agentA_->Output();
}

}  // namespace
