// The exit node's ICMP relay over its raw socket: an exit namespace and an outside host.
#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/clock.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace exittest;
using util::testutil::Eventually;

// Fixture that puts an exit node between a fake plane with two peers and a real outside host.
// exit_ is declared last because it is built on the timers and the running state, and so it is
// also destroyed before them. The manual clock lets a test expire requests without waiting.
class ExitICMP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the rig, so that missing privileges skip the test instead of failing it.
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(rig_.ok);
    ASSERT_TRUE(far_icmp_.ok());
    running_.Set(plane_);
  }
  bool SendPacket(const std::string& peer, const std::vector<uint8_t>& packet) {
    // The exit opens its raw socket while it handles the first ICMP packet, and a socket belongs
    // to the namespace it is created in, so the call has to run inside the exit's.
    return rig_.exit_ns.Run([&] { return exit_.handleExitNodePacketFromPeer(*plane_, packet, peer); });
  }
  bool Ping(const std::string& peer, uint32_t client, uint16_t id, uint16_t seq, uint8_t ttl = 64, int ihl = 5) {
    return SendPacket(peer, Packet(client, kFarAddr, 1, Echo(id, seq), ttl, ihl));
  }

  ExitRig rig_;
  FarIcmp far_icmp_{rig_.far};
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Running running_;
  std::shared_ptr<FakePlane> plane_ = TwoPeerPlane();
  ExitNode exit_{{.timers = &timers_, .current_running = running_.Fn(), .host_addresses = {}}};
};

// An echo reply as the client must see it: from the outside host, to the client, with
// the client's identifier and valid checksums.
void ExpectReplyFor(const FakePlane::Sent& s, const std::string& peer, uint32_t client, uint16_t id, uint16_t seq) {
  const auto& p = s.packet;
  EXPECT_EQ(s.peer, peer);
  // 20 bytes of IPv4 header and 8 of ICMP; a shorter packet ends the helper before the reads
  // below.
  ASSERT_GE(p.size(), 28u);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(Quad(p, 12), kFarAddr);
  EXPECT_EQ(Quad(p, 16), client);
  // A block summed together with its own correct checksum gives 0.
  EXPECT_EQ(RefChecksum(std::span<const uint8_t>(p.data(), 20)), 0);
  std::span<const uint8_t> m(p.data() + 20, p.size() - 20);
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(Word(m, 4), id);
  EXPECT_EQ(Word(m, 6), seq);
  EXPECT_EQ(RefChecksum(m), 0);
}

TEST_F(ExitICMP, AnEchoGoesOutWithTheClientsTTLAndItsReplyComesBack) {
  // A client's time to live of 0 goes out as the default 64; other values must pass unchanged.
  struct Case {
    uint8_t ttl;
    int ihl;
    uint8_t on_the_wire;
  } cases[] = {{0, 5, 64}, {9, 5, 9}, {64, 6, 64}};  // IHL 6: a header with options
  uint16_t seq = 1;
  for (const Case& c : cases) {
    // Counted before the ping, so that WaitSent picks this round's reply and not an earlier one.
    const std::size_t before = plane_->SentCount();
    ASSERT_TRUE(Ping("peerA", kClientA, 0x1234, seq, c.ttl, c.ihl));
    auto seen = far_icmp_.Next(8);
    ASSERT_TRUE(seen) << "ttl " << int(c.ttl);
    EXPECT_EQ(seen->ttl, c.on_the_wire);  // one link: no router counted it down
    EXPECT_EQ(seen->src, kExitAddr);
    EXPECT_EQ(RefChecksum(seen->message), 0);
    auto reply = plane_->WaitSent(before);
    ASSERT_TRUE(reply) << "ttl " << int(c.ttl) << " ihl " << c.ihl;
    ExpectReplyFor(*reply, "peerA", kClientA, 0x1234, seq);
    ++seq;
  }
  EXPECT_TRUE(exit_.ICMPSocketOpen());
}

TEST_F(ExitICMP, TwoPeersWithOneIdentifierAndSequenceEachGetTheirOwnReply) {
  ASSERT_TRUE(Ping("peerA", kClientA, 0x4242, 7));
  ASSERT_TRUE(Ping("peerB", kClientB, 0x4242, 7));
  auto a = far_icmp_.Next(8), b = far_icmp_.Next(8);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Word(a->message, 4), Word(b->message, 4));  // the exit told them apart on the wire
  ASSERT_TRUE(Eventually([&] { return plane_->SentCount() >= 2; }));
  exit_.Sync();
  auto sent = plane_->AllSent();
  ASSERT_EQ(sent.size(), 2u);
  // The two replies may come back in either order.
  if (sent[0].peer != "peerA") std::swap(sent[0], sent[1]);
  ExpectReplyFor(sent[0], "peerA", kClientA, 0x4242, 7);
  ExpectReplyFor(sent[1], "peerB", kClientB, 0x4242, 7);
}

TEST_F(ExitICMP, AReplyAfterItsRequestExpiredIsDropped) {
  // Keeps the outside kernel from answering, so the only replies are the ones this test sends.
  ASSERT_TRUE(rig_.far.Exec({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}).ok());
  ASSERT_TRUE(Ping("peerA", kClientA, 99, 1));
  auto late = far_icmp_.Next(8);
  ASSERT_TRUE(late);
  // A request lives 10 s and expiry runs every 5 s, so 16 s is past the latest sweep that must
  // drop it (10 + 5).
  clock_.Advance(std::chrono::seconds(16));
  exit_.Sync();
  EXPECT_EQ(exit_.ICMPPendingCount(), 0u);
  ASSERT_TRUE(Ping("peerA", kClientA, 99, 2));
  auto on_time = far_icmp_.Next(8);
  ASSERT_TRUE(on_time);
  // The outside host answers both, the late one first.
  for (auto* req : {&*late, &*on_time}) {
    // The request seen on the wire carries the exit's identifier, so the same bytes with type 0
    // make a reply that the exit can look up.
    std::vector<uint8_t> reply = req->message;
    reply[0] = 0;
    // The checksum field is part of the sum and has to be zero while it is computed.
    reply[2] = reply[3] = 0;
    const uint16_t c = RefChecksum(reply);
    reply[2] = static_cast<uint8_t>(c >> 8), reply[3] = static_cast<uint8_t>(c);
    far_icmp_.Send(kExitAddr, reply);
  }
  auto got = plane_->WaitSent(0);
  ASSERT_TRUE(got);
  ExpectReplyFor(*got, "peerA", kClientA, 99, 2);
  // Lets the loop finish its work, so that a late reply forwarded by mistake would be counted.
  exit_.Sync();
  EXPECT_EQ(plane_->SentCount(), 1u);
}

TEST_F(ExitICMP, APortUnreachableForAUDPFlowSpeaksOfTheClientsDatagram) {
  const std::vector<uint8_t> payload(11, 0x5a);
  auto packet = Packet(kClientA, kFarAddr, 17, UdpSegment(kClientA, kFarAddr, 5353, 9, payload));
  // A ping first opens the raw socket, as a traceroute's first probe would.
  ASSERT_TRUE(Ping("peerA", kClientA, 1, 1));
  ASSERT_TRUE(plane_->WaitSent(0));
  ASSERT_TRUE(SendPacket("peerA", packet));  // nothing listens on port 9
  // Packet 0 was the ping's reply, so the error is packet 1.
  auto err = plane_->WaitSent(1);
  ASSERT_TRUE(err);
  const auto& p = err->packet;
  EXPECT_EQ(err->peer, "peerA");
  // Outer IPv4 header, ICMP header, quoted IPv4 header and quoted UDP header: 56 bytes.
  ASSERT_GE(p.size(), 20u + 8 + 20 + 8);
  EXPECT_EQ(Quad(p, 12), kFarAddr);
  EXPECT_EQ(Quad(p, 16), kClientA);
  EXPECT_EQ(RefChecksum(std::span<const uint8_t>(p.data(), 20)), 0);
  std::span<const uint8_t> m(p.data() + 20, p.size() - 20);
  // Type 3 with code 3 is destination unreachable, port unreachable.
  EXPECT_EQ(m[0], 3);
  EXPECT_EQ(m[1], 3);
  EXPECT_EQ(RefChecksum(m), 0);
  std::span<const uint8_t> quoted(m.data() + 8, m.size() - 8);
  // The outside host quoted the datagram as the exit sent it; the client must find its own address
  // and port 5353 there, or it could not match the error to its socket.
  EXPECT_EQ(Quad(quoted, 12), kClientA);
  EXPECT_EQ(Quad(quoted, 16), kFarAddr);
  EXPECT_EQ(RefChecksum(quoted.first(20)), 0);
  EXPECT_EQ(Word(quoted, 20), 5353);
  EXPECT_EQ(Word(quoted, 22), 9);
  // The outside host quoted the whole datagram, so its checksum can be checked too.
  std::span<const uint8_t> udp = quoted.subspan(20);
  ASSERT_EQ(udp.size(), 8 + payload.size());
  // The UDP checksum also covers the addresses, through the pseudo-header, so it must change along
  // with the restored source.
  EXPECT_EQ(RefChecksum(udp, RefPseudo(kClientA, kFarAddr, udp.size())), 0);
}

TEST_F(ExitICMP, AnErrorAboutTCPIsDroppedWithItsLogLine) {
  util::ScopedLogCapture log;
  // Opens the raw socket, without which the exit would not read the error; its reply is the one
  // packet counted at the end.
  ASSERT_TRUE(Ping("peerA", kClientA, 1, 1));
  ASSERT_TRUE(plane_->WaitSent(0));
  std::vector<uint8_t> tcp(8, 0);
  tcp[0] = 0x9c, tcp[1] = 0x40, tcp[3] = 80;
  // Type 3 with code 1 is host unreachable; the quoted segment goes from port 40000 (0x9c40) to
  // port 80.
  std::vector<uint8_t> m = {3, 1, 0, 0, 0, 0, 0, 0};
  auto quoted = Packet(kExitAddr, Addr(198, 18, 0, 1), 6, tcp);
  m.insert(m.end(), quoted.begin(), quoted.end());
  // The ICMP checksum covers the quoted bytes too, so it is computed after they are appended.
  const uint16_t c = RefChecksum(m);
  m[2] = static_cast<uint8_t>(c >> 8), m[3] = static_cast<uint8_t>(c);
  far_icmp_.Send(kExitAddr, m);
  // The log line shows that the error was handled; the count alone could pass before it had even
  // arrived.
  EXPECT_TRUE(log.WaitFor("ICMP handleICMPError: unknown embedded proto=6", util::testutil::Soon()));
  exit_.Sync();
  EXPECT_EQ(plane_->SentCount(), 1u);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
