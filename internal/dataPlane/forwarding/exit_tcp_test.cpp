// The exit's TCP where no destination is dialled: the parser and the answers to
// segments that open nothing.
#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "internal/dataPlane/forwarding/exit_tcp.h"
#include "internal/dataPlane/forwarding/exit_test_util.h"
#include "util/clock.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace exittest;

constexpr uint32_t kClient = 0x0a000002;  // 10.0.0.2, peerA
// The parser table puts this address in SYNs, but the fixture tests send it only segments without
// the SYN flag, so they start no dial to it.
constexpr uint32_t kOutside = 0xcb00710a;  // 203.0.113.10

// Rows damage a packet by byte offset, counting on a 20-byte IPv4 header: byte 3 is the low byte
// of the total length, byte 7 that of the fragment offset, and byte 32 (20 + 12) holds the TCP
// data offset in its upper four bits. So 0xf0 claims 15 words, or 60 bytes of TCP header, where
// only 20 follow.
TEST(ExitTCPParse, SegmentsTable) {
  auto seg = [] { return TcpOut().From(kClient, 5000).To(kOutside, 80).Flags(kTCPAck); };
  auto syn = [](std::vector<uint8_t> options) {
    return TcpPacket(TcpOut().From(kClient, 5000).To(kOutside, 80).Seq(7).Flags(kTCPSyn).Options(std::move(options)));
  };
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool parsed;
    // An empty value means the option was not taken from the segment, which differs from a value
    // of 0. Malformed options leave these empty but do not reject the segment, and a shift of 15
    // is lowered to 14.
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
    std::size_t payload;
  } cases[] = {
      {"39 bytes", [&] { auto p = TcpPacket(seg()); p.pop_back(); return p; }(), false, none, none, 0},
      {"bare ACK", TcpPacket(seg()), true, none, none, 0},
      {"data offset 4 words", [&] { auto p = TcpPacket(seg().Payload(std::vector<uint8_t>(8))); p[32] = 0x40; return p; }(),
       false, none, none, 0},
      {"data offset past the end", [&] { auto p = TcpPacket(seg()); p[32] = 0xf0; return p; }(), false, none, none, 0},
      {"total length past the bytes", [&] { auto p = TcpPacket(seg()); p[3] = 60; return p; }(), false, none, none, 0},
      {"bytes past the total length are no payload",
       [&] { auto p = TcpPacket(seg().Payload({1, 2})); p.resize(50); return p; }(), true, none, none, 2},
      {"a later fragment", [&] { auto p = TcpPacket(seg()); p[7] = 8; return p; }(), false, none, none, 0},
      {"SYN with MSS and window scale", syn({2, 4, 0x05, 0xb4, 1, 3, 3, 7}), true, 1460, 7, 0},
      {"SYN with a shift over 14", syn({1, 3, 3, 15}), true, none, 14, 0},
      {"SYN without options", syn({}), true, none, none, 0},
      {"SYN whose option runs past the header", syn({1, 1, 2, 8}), true, none, none, 0},
      {"SYN with a zero-length option", syn({2, 0, 3, 3}), true, none, none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseTCPPacket(c.packet);
    ASSERT_EQ(s.has_value(), c.parsed);
    // A rejected row ends here, so its remaining columns are never compared.
    if (!s) continue;
    EXPECT_EQ(s->mss, c.mss);
    EXPECT_EQ(s->wscale, c.wscale);
    EXPECT_EQ(s->payload.size(), c.payload);
  }
}

// Order is judged by distance modulo 2^32: 0x10 lies 272 past 0xFFFFFF00, so it counts as later
// although it is the smaller number. The segment size is the MTU less 40 bytes of headers, but at
// least 536: 1420 gives 1380, while 500 would give 460 and is raised.
TEST(ExitTCPParse, SequenceComparisonsHoldAcrossTheWrap) {
  EXPECT_TRUE(SeqLT(0xFFFFFF00u, 0x10u));
  EXPECT_TRUE(SeqGT(0x10u, 0xFFFFFF00u));
  EXPECT_FALSE(SeqLT(0x10u, 0x10u));
  EXPECT_TRUE(SeqLE(0x10u, 0x10u));
  EXPECT_EQ(ExitTCPMSS(1420), 1380);
  EXPECT_EQ(ExitTCPMSS(500), 536);
}

// Drives the exit without a network namespace or listener, so tests must keep to segments that
// open no connection. exit_ is declared last because its initialiser uses timers_ and running_,
// and it is therefore destroyed first.
class ExitTCPNoDial : public ::testing::Test {
 protected:
  void SetUp() override { running_.Set(plane_); }
  // Compares the plane's send count before and after, with Sync in between so that deferred work
  // is counted too. Returns the last packet sent, or nothing if the exit stayed silent; earlier
  // packets of a multiple answer would go unseen.
  std::optional<TcpIn> Answer(const TcpOut& s, const std::string& peer = "peerA") {
    const std::size_t before = plane_->SentCount();
    EXPECT_TRUE(exit_.handleExitNodePacketFromPeer(*plane_, TcpPacket(s), peer));
    exit_.Sync();
    if (plane_->SentCount() == before) return std::nullopt;
    return ReadTcp(plane_->AllSent().back().packet);
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Running running_;
  std::shared_ptr<FakePlane> plane_ = TwoPeerPlane();
  ExitNode exit_{{.timers = &timers_, .current_running = running_.Fn(), .host_addresses = {}}};
};

TEST_F(ExitTCPNoDial, SegmentsWithoutAConnectionTable) {
  struct Case {
    const char* name;
    TcpOut segment;
    bool answered;
    // Compared only in answered rows. The acknowledgement covers what the segment occupies: 1000
    // plus 3 payload bytes is 1003, a SYN at 500 gives 501, and one at 0xFFFFFFFF wraps to 0.
    uint32_t seq, ack;
  } cases[] = {
      // The reset takes the segment's acknowledgement as its sequence number, so that
      // a client still holding the connection accepts it.
      {"ACK of an unknown key", TcpOut().From(kClient, 1).To(kOutside, 80).Seq(1000).Ack(77).Flags(kTCPAck), true,
       77, 1000},
      {"data of an unknown key",
       TcpOut().From(kClient, 1).To(kOutside, 80).Seq(1000).Ack(77).Flags(kTCPAck | kTCPPsh).Payload({1, 2, 3}),
       true, 77, 1003},
      {"SYN to 127.0.0.1", TcpOut().From(kClient, 2).To(0x7f000001, 80).Seq(500).Flags(kTCPSyn), true, 0, 501},
      {"SYN to the exit's LAN", TcpOut().From(kClient, 3).To(Addr(192, 168, 1, 1), 80).Seq(0xFFFFFFFF).Flags(kTCPSyn),
       true, 0, 0},
      {"RST of an unknown key", TcpOut().From(kClient, 4).To(kOutside, 80).Flags(kTCPRst), false, 0, 0},
      {"FIN of an unknown key", TcpOut().From(kClient, 5).To(kOutside, 80).Flags(kTCPFin | kTCPAck), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Answer(c.segment);
    ASSERT_EQ(r.has_value(), c.answered);
    if (!r) continue;
    EXPECT_TRUE(r->sums_ok);
    EXPECT_EQ(r->flags, kTCPRst | kTCPAck);
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->ack, c.ack);
    // The answer swaps both address and port pairs, since the client matches a reset to its
    // connection by them.
    EXPECT_EQ(r->src, c.segment.dst);
    EXPECT_EQ(r->dst, c.segment.src);
    EXPECT_EQ(r->sport, c.segment.dport);
    EXPECT_EQ(r->dport, c.segment.sport);
  }
  // All rows share one exit, so these counts show that no row, refused SYNs included, left an
  // entry or a dial behind.
  EXPECT_EQ(exit_.TCPConnCount(), 0u);
  EXPECT_EQ(exit_.TCPDialCount(), 0u);
}

TEST_F(ExitTCPNoDial, APacketOf39BytesOrAForeignSourceIsDroppedWithoutAnAnswer) {
  auto short_packet = TcpPacket(TcpOut().From(kClient, 1).To(kOutside, 80).Flags(kTCPAck));
  short_packet.pop_back();
  // The call returns true for a dropped packet as well, so only the send count below tells a drop
  // from an answer.
  EXPECT_TRUE(exit_.handleExitNodePacketFromPeer(*plane_, short_packet, "peerA"));
  // peerB speaking with peerA's address.
  EXPECT_TRUE(exit_.handleExitNodePacketFromPeer(
      *plane_, TcpPacket(TcpOut().From(kClient, 1).To(kOutside, 80).Flags(kTCPAck)), "peerB"));
  exit_.Sync();
  EXPECT_EQ(plane_->SentCount(), 0u);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
