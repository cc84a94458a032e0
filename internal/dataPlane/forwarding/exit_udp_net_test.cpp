// The exit node's UDP relay over real sockets: an exit namespace and an outside host.
#include <gtest/gtest.h>

#include <barrier>
#include <set>

#include "internal/dataPlane/forwarding/exit_guard.h"
#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace exittest;
using util::testutil::Eventually;

// Drives the exit with hand-made packets and watches what the fake plane receives. The tests need
// network administration rights for the namespaces and are skipped without them.
class ExitUDP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(rig_.ok);
    running_.Set(plane_);
  }
  // What peer `peer` at `client`:`port` sends towards the outside host's `dport`.
  bool Send(const std::string& peer, uint32_t client, uint16_t port, uint16_t dport, std::string_view payload,
            uint8_t ttl = 64) {
    std::vector<uint8_t> body(payload.begin(), payload.end());
    auto packet = Packet(client, kFarAddr, 17, UdpSegment(client, kFarAddr, port, dport, body), ttl);
    // A socket belongs to the network namespace of the thread that creates it, so the call has to
    // run inside the exit's for the flow to open there.
    return rig_.exit_ns.Run([&] { return exit_.handleExitNodePacketFromPeer(*plane_, packet, peer); });
  }

  ExitRig rig_;
  // Flow ages move only when a test advances this clock, so idle limits can be tested to the
  // second without waiting.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Running running_;
  std::shared_ptr<FakePlane> plane_ = TwoPeerPlane();
  // Declared last and so destroyed first, while the timers, the plane holder and the clock it uses
  // still exist.
  ExitNode exit_{{.timers = &timers_, .current_running = running_.Fn(), .host_addresses = {}}};
};

TEST_F(ExitUDP, TheFirstTTLStaysTheFlowsAndAReplyIsAWholeCheckedPacket) {
  FarUdpServer server(rig_.far, 7000, 1000);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(Send("peerA", kClientA, 5000, 7000, "q1", 1));
  auto first = plane_->WaitSent(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Send("peerA", kClientA, 5000, 7000, "q2", 64));
  ASSERT_TRUE(plane_->WaitSent(1));
  // The second query asked for 64 but arrives with 1 as well, since the socket's time to live is
  // set once, from the datagram that opened the flow.
  EXPECT_EQ(server.Ttls(), (std::vector<int>{1, 1}));

  const std::vector<uint8_t>& p = first->packet;
  EXPECT_EQ(first->peer, "peerA");
  // The 1000 bytes of the answer plus 20 of IPv4 header and 8 of UDP header.
  ASSERT_EQ(p.size(), 1028u);
  EXPECT_EQ(Word(p, 2), 1028);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 17);
  EXPECT_EQ(Quad(p, 12), kFarAddr);
  EXPECT_EQ(Quad(p, 16), kClientA);
  EXPECT_EQ(Word(p, 20), 7000);
  EXPECT_EQ(Word(p, 22), 5000);
  // The UDP length counts its own header: 8 + 1000.
  EXPECT_EQ(Word(p, 24), 1008);
  EXPECT_EQ(RefChecksum(std::span<const uint8_t>(p.data(), 20)), 0);
  std::span<const uint8_t> udp(p.data() + 20, p.size() - 20);
  // The sum includes the stored checksum, so 0 means that it matches the payload and both
  // addresses.
  EXPECT_EQ(RefChecksum(udp, RefPseudo(kFarAddr, kClientA, udp.size())), 0);
  EXPECT_EQ(p.back(), 'r');
}

TEST_F(ExitUDP, AnIdleFlowEndsBetween60And90Seconds) {
  FarUdpServer server(rig_.far, 7001, 0);
  ASSERT_TRUE(Send("peerA", kClientA, 5001, 7001, "hello"));
  ASSERT_TRUE(plane_->WaitSent(0));
  ASSERT_EQ(exit_.UDPFlowCount(), 1u);
  clock_.Advance(std::chrono::seconds(60));
  exit_.Sync();
  // At exactly 60 seconds the flow stays, because the check asks for more than 60.
  EXPECT_EQ(exit_.UDPFlowCount(), 1u);
  clock_.Advance(std::chrono::seconds(30));
  exit_.Sync();
  // The next check comes at 90 seconds, finds the flow idle for 90 and removes it.
  EXPECT_EQ(exit_.UDPFlowCount(), 0u);
  // The client's next datagram opens the flow again.
  ASSERT_TRUE(Send("peerA", kClientA, 5001, 7001, "again"));
  ASSERT_TRUE(plane_->WaitSent(1));
  EXPECT_EQ(exit_.UDPFlowCount(), 1u);
}

TEST_F(ExitUDP, TheSweepRemovesAt121SecondsAndKeepsAt120) {
  ASSERT_TRUE(Send("peerA", kClientA, 5002, 7002, "x"));
  // A nonzero port shows that the socket is open, so the sweep below meets a finished flow.
  ASSERT_NE(exit_.UDPFlowLocalPort("peerA", kClientA, 5002, kFarAddr, 7002), 0);
  const util::MonoTime now = clock_.Now();
  // The time is passed in and the clock stands still, so the flow's own idle timer cannot be what
  // removes it.
  exit_.SweepUDPAt(now + std::chrono::seconds(120));
  EXPECT_EQ(exit_.UDPFlowCount(), 1u);
  exit_.SweepUDPAt(now + std::chrono::seconds(121));
  EXPECT_EQ(exit_.UDPFlowCount(), 0u);
  EXPECT_EQ(exit_.UDPFlowLocalPort("peerA", kClientA, 5002, kFarAddr, 7002), 0);
}

TEST_F(ExitUDP, QueriesSentAtOnceOnANewFlowAreAllAnswered) {
  FarUdpServer server(rig_.far, 7003, 0);
  constexpr int kFlows = 20;
  for (int i = 0; i < kFlows; ++i) {
    // Releases both threads together, so they compete to create the flow. The loser's datagram may
    // arrive while the socket is still opening and must then wait in the queue.
    std::barrier start(2);
    auto query = [&](const char* which) {
      start.arrive_and_wait();
      Send("peerA", kClientA, static_cast<uint16_t>(6000 + i), 7003, fmt::format("{}-{}", i, which));
    };
    std::thread a([&] { query("a"); }), b([&] { query("b"); });
    a.join();
    b.join();
  }
  ASSERT_TRUE(Eventually([&] { return plane_->SentCount() >= 2 * kFlows; }));
  std::set<std::string> answers;
  for (const auto& s : plane_->AllSent()) answers.emplace(s.packet.begin() + 28, s.packet.end());
  // The set drops duplicates, so 40 entries mean that each of the 2 * 20 queries got its own
  // answer, none lost or repeated.
  EXPECT_EQ(answers.size(), 2u * kFlows);
  // Both queries of a round use the same client port, so they must share one flow.
  EXPECT_EQ(exit_.UDPFlowCount(), static_cast<std::size_t>(kFlows));
}

TEST_F(ExitUDP, RepliesGoThroughThePlaneRunningWhenTheyArrive) {
  FarUdpServer server(rig_.far, 7004, 0);
  ASSERT_TRUE(Send("peerA", kClientA, 5004, 7004, "one"));
  ASSERT_TRUE(plane_->WaitSent(0));
  const uint16_t port = exit_.UDPFlowLocalPort("peerA", kClientA, 5004, kFarAddr, 7004);

  // Only the way back is cut: Send still hands plane_ to the exit directly, so "two" goes out and
  // its answer is what gets dropped.
  running_.Set(nullptr);  // the plane is disabled: the reply has nowhere to go
  ASSERT_TRUE(Send("peerA", kClientA, 5004, 7004, "two"));
  // Waits for the drop before a new plane is set, otherwise the answer to "two" could still reach
  // that plane and arrive ahead of "three".
  ASSERT_TRUE(Eventually([&] { return exit_.drops().Count(kDropExitNoPlane) == 1; }));

  auto next = TwoPeerPlane();
  running_.Set(next);  // enabled again: a new plane
  ASSERT_TRUE(Send("peerA", kClientA, 5004, 7004, "three"));
  auto reply = next->WaitSent(0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->packet.begin() + 28, reply->packet.end()), "three");
  // The old plane saw only the answer to "one", so the flow did not hold on to the plane it
  // started with.
  EXPECT_EQ(plane_->SentCount(), 1u);
  EXPECT_EQ(exit_.UDPFlowLocalPort("peerA", kClientA, 5004, kFarAddr, 7004), port);  // the same flow
}

TEST_F(ExitUDP, FlowsAreBoundedPerPeerAndKeyedByPeer) {
  exit_.SetSettings({.allow_subnets = {}, .udp_flows_per_peer = 2});
  // The third port exceeds the limit of 2, yet Send returns true: the exit has dealt with the
  // packet even when it drops it.
  for (uint16_t port : {5100, 5101, 5102}) ASSERT_TRUE(Send("peerA", kClientA, port, 7005, "x"));
  EXPECT_EQ(exit_.UDPFlowCount(), 2u);
  EXPECT_EQ(exit_.drops().Count(kDropExitFlowLimit), 1u);
  ASSERT_TRUE(Send("peerB", kClientB, 5100, 7005, "x"));
  // peerB opens a flow although peerA is at its limit, because the count is kept per peer.
  EXPECT_EQ(exit_.UDPFlowCount(), 3u);
  EXPECT_NE(exit_.UDPFlowLocalPort("peerB", kClientB, 5100, kFarAddr, 7005), 0);
  // peerA has a flow with this client address and port, but the peer is part of the key, so asking
  // as peerB finds nothing.
  EXPECT_EQ(exit_.UDPFlowLocalPort("peerB", kClientA, 5100, kFarAddr, 7005), 0);
}

TEST_F(ExitUDP, TheExitRefusesItsOwnAddress) {
  // Builds the packet by hand because Send only addresses the outside host.
  ASSERT_TRUE(rig_.exit_ns.Run([&] {
    std::vector<uint8_t> body = {1};
    auto packet = Packet(kClientA, kExitAddr, 17, UdpSegment(kClientA, kExitAddr, 5200, 22, body));
    return exit_.handleExitNodePacketFromPeer(*plane_, packet, "peerA");
  }));
  EXPECT_EQ(exit_.drops().Count(kDropExitRefused), 1u);
  // The refusal comes before a flow is registered, so it takes no place in the limits.
  EXPECT_EQ(exit_.UDPFlowCount(), 0u);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
