// Inbound "/dataplane/v1" streams through the handler: bytes a neighbour writes on a
// real yamux stream, read on readiness, come out as TUN batch writes; broken frames
// close the stream, packets it cannot take are passed over and the stream goes on;
// sequenced frames are reordered with the gap given up on the plane's ManualClock.
#include "internal/dataPlane/forwarding/receive_stream.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/frames.h"
#include "internal/dataPlane/forwarding/receive_test_util.h"
#include "internal/dataPlane/forwarding/reorder.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testing::ReceiveTest;
using testing::StreamPair;
using testpkt::kPeerA;
using testpkt::kPeerB;
using testpkt::kSelf;
using util::testutil::Eventually;
using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes LE(uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
Bytes Plain(const Bytes& pkt) { return Cat({LE(pkt.size(), 2), pkt}); }
Bytes Ext(uint8_t type, const Bytes& payload) { return Cat({{0xFF, 0xFF, type}, LE(payload.size(), 4), payload}); }
Bytes IPBatch(std::initializer_list<Bytes> entries) {
  Bytes payload;
  for (const Bytes& e : entries) payload = Cat({payload, LE(e.size(), 2), e});
  return Ext(kFrameIPBatch, payload);
}
Bytes VNetHeader() { return Bytes(10, 0); }
Bytes Raw(const Bytes& pkt) { return Ext(kFrameRawVNet, Cat({VNetHeader(), pkt})); }
Bytes Seq(uint64_t seq, const Bytes& pkt) { return Ext(kFrameSeqRawVNet, Cat({LE(seq, 8), VNetHeader(), pkt})); }

// A 100-byte UDP packet from the peer to this agent, told apart by its source port.
Bytes P(uint16_t n, uint32_t src = kPeerA) { return testpkt::Udp(src, kSelf, n, 2000, 72); }
Bytes Oversize(std::size_t len) { return testpkt::Udp(kPeerA, kSelf, 7, 2000, len - 28); }

class StreamHandlerTest : public ReceiveTest {
 protected:
  // A new stream from the peer, handed to the handler.
  // The sessions end first, so that no stream still holds a handler's job.
  void TearDown() override {
    pair_.reset();
    ReceiveTest::TearDown();
  }

  std::shared_ptr<p2p::yamux::Stream> Stream(const p2p::peer::ID& from) {
    auto ends = pair_->Open(from, self_);
    EXPECT_TRUE(ends.in);
    streamHandler(plane_, ends.in);
    return ends.out;
  }
  static void Send(p2p::yamux::Stream& s, const Bytes& b, std::size_t chunk = 0) {
    if (chunk == 0) chunk = b.size();
    for (std::size_t at = 0; at < b.size(); at += chunk) {
      const std::size_t n = std::min(chunk, b.size() - at);
      ASSERT_FALSE(s.Write(std::span<const uint8_t>(b).subspan(at, n)).Err);
    }
  }
  // True when the handler ended the stream before the shared deadline: its sender
  // reads the end (or the reset that bytes sent after the close may draw).
  static bool ClosedByReceiver(p2p::yamux::Stream& s) {
    (void)s.SetReadDeadline(util::testutil::Soon());
    uint8_t b[16];
    auto r = s.Read(b);
    return r.N == 0 && r.Err && !util::Is(r.Err, p2p::manet::ErrIOTimeout);
  }
  bool Written(const Bytes& pkt) const {
    for (const Bytes& p : tun_->Packets()) {
      if (p == pkt) return true;
    }
    return false;
  }

  std::unique_ptr<StreamPair> pair_ = std::make_unique<StreamPair>();
};

TEST_F(StreamHandlerTest, FramesToPacketsAndVerdicts) {
  // Another joined peer: its address is not the sender's.
  const p2p::peer::ID other = testing::NewPeerID();
  Join(other, "10.0.0.3");

  const Bytes probe = testpkt::Udp(kPeerA, kSelf, 9999, 2000, 20);
  struct Case {
    std::string_view name;
    Bytes bytes;
    Packets written;
    bool closed;
    std::string_view drop = {};
    std::size_t chunk = 0;  // write in pieces of this size
  };
  const Case cases[] = {
      {"a plain frame", Plain(P(1)), {P(1)}, false},
      {"frames in one-byte writes", Cat({Plain(P(1)), IPBatch({P(2)})}), {P(1), P(2)}, false, {}, 1},
      {"unknown frame type", {0xFF, 0xFF, 0x04, 0, 0, 0, 0}, {}, true},
      {"plain frame of 10 bytes", Cat({LE(10, 2), Bytes(10, 0x45)}), {}, true},
      {"packet over the MTU is skipped", Cat({Plain(Oversize(1281)), Plain(P(1))}), {P(1)}, false, kDropOversizeFrame},
      {"IP batch entry of 12 bytes passed over", IPBatch({P(1), Bytes(12, 0x45), P(2)}), {P(1), P(2)}, false},
      {"IP batch entry over the MTU skipped", IPBatch({P(1), Oversize(1300), P(2)}), {P(1), P(2)}, false,
       kDropOversizeFrame},
      {"IP batch entry of 0 after two good ones", Ext(kFrameIPBatch, Cat({LE(100, 2), P(1), LE(100, 2), P(2), LE(0, 2)})),
       {}, true},
      {"IP batch entry running past the payload", Ext(kFrameIPBatch, Cat({LE(100, 2), P(1), LE(200, 2), P(2)})), {},
       true},
      {"raw frame of 25 bytes", Ext(kFrameRawVNet, Bytes(25, 0)), {}, false, kDropShortRawVNetFrame},
      {"raw frame", Raw(P(1)), {P(1)}, false},
      {"source of another peer", Cat({Plain(P(1, kPeerB)), Plain(P(2))}), {P(2)}, false, kDropSourceNotPeer},
      {"an empty IP batch and a padding word", Cat({Ext(kFrameIPBatch, {}), LE(0, 2), Plain(P(1))}), {P(1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = tun_->Packets().size();
    auto since = [&] {
      Packets all = tun_->Packets();
      return Packets(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    const uint64_t drops = c.drop.empty() ? 0 : plane_->ReceiveDrops->Count(c.drop);

    auto s = Stream(peer_);
    Send(*s, c.bytes, c.chunk);
    Send(*s, Plain(probe));
    if (c.closed) {
      EXPECT_TRUE(ClosedByReceiver(*s));
      EXPECT_EQ(since(), c.written);
    } else {
      ASSERT_TRUE(Eventually([&] { return since().size() == c.written.size() + 1; }));
      Packets want = c.written;
      want.push_back(probe);
      EXPECT_EQ(since(), want);
      ASSERT_TRUE(s->CloseWrite().ok());
      EXPECT_TRUE(ClosedByReceiver(*s));  // the end of the stream ends the handler
    }
    if (!c.drop.empty()) {
      EXPECT_GT(plane_->ReceiveDrops->Count(c.drop), drops);
    }
  }
}

TEST_F(StreamHandlerTest, BatchesAreWhatHasArrivedUpToSixtyFour) {
  auto s = Stream(peer_);
  Send(*s, Cat({Plain(P(1)), Plain(P(2))}));
  ASSERT_TRUE(Eventually([&] { return tun_->Packets().size() == 2; }));
  Send(*s, Plain(P(3)));
  ASSERT_TRUE(Eventually([&] { return tun_->Packets().size() == 3; }));
  auto writes = tun_->Writes();
  ASSERT_EQ(writes.size(), 2u);  // the two frames of one write in one batch, the third alone
  EXPECT_EQ(writes[0].packets, (Packets{P(1), P(2)}));

  Bytes many;
  Packets want = tun_->Packets();
  for (uint16_t i = 0; i < 150; ++i) {
    many = Cat({many, Plain(P(100 + i))});
    want.push_back(P(100 + i));
  }
  Send(*s, many);
  ASSERT_TRUE(Eventually([&] { return tun_->Packets().size() == want.size(); }));
  EXPECT_EQ(tun_->Packets(), want);
  for (const auto& w : tun_->Writes()) EXPECT_LE(w.packets.size(), static_cast<std::size_t>(kBatchSize));

  // The received bytes reach link status.
  int64_t rx = 0;
  while (auto sample = plane_->LinkStatusChan->TryRecv()) {
    EXPECT_EQ(sample->PeerId, peer_.String());
    rx += sample->Rx;
  }
  ASSERT_TRUE(s->CloseWrite().ok());
  EXPECT_TRUE(ClosedByReceiver(*s));
  while (auto sample = plane_->LinkStatusChan->TryRecv()) rx += sample->Rx;
  EXPECT_EQ(rx, 153 * 100);
}

TEST_F(StreamHandlerTest, SequencedFramesAreReordered) {
  const Bytes probe = testpkt::Udp(kPeerA, kSelf, 9999, 2000, 20);
  auto s = Stream(peer_);
  Send(*s, Seq(5, P(5)));
  ASSERT_TRUE(Eventually([&] { return Written(P(5)); }));
  Send(*s, Cat({Seq(7, P(7)), Plain(probe)}));
  ASSERT_TRUE(Eventually([&] { return Written(probe); }));
  EXPECT_FALSE(Written(P(7)));  // held behind the gap
  Send(*s, Seq(6, P(6)));
  ASSERT_TRUE(Eventually([&] { return Written(P(7)); }));
  auto writes = tun_->Writes();
  EXPECT_TRUE(writes.back().raw);
  EXPECT_EQ(writes.back().packets, (Packets{P(6), P(7)}));  // one write for both

  // A new stream starts a new order; a gap is given up 500 ms after the frame behind it.
  auto s2 = Stream(peer_);
  Send(*s2, Cat({Seq(5, P(15)), Seq(7, P(17)), Plain(probe)}));
  ASSERT_TRUE(Eventually([&] { return Written(P(15)) && tun_->Packets().back() == probe; }));
  clock_.Advance(499ms);
  EXPECT_FALSE(Written(P(17)));
  EXPECT_EQ(timers_.ArmedCount(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Written(P(17)); }));
  // 6 comes too late: its turn was given up.
  const std::size_t before = tun_->Packets().size();
  Send(*s2, Cat({Seq(6, P(16)), Plain(P(18))}));
  ASSERT_TRUE(Eventually([&] { return Written(P(18)); }));
  EXPECT_FALSE(Written(P(16)));
  EXPECT_EQ(tun_->Packets().size(), before + 1);
}

TEST_F(StreamHandlerTest, StreamsOfOtherPeersAndStreamsAtShutdown) {
  // A peer that is not joined: reset unread.
  auto stranger = Stream(testing::NewPeerID());
  (void)stranger->SetReadDeadline(util::testutil::Soon());
  uint8_t b[8];
  auto r = stranger->Read(b);
  EXPECT_TRUE(r.Err && !util::Is(r.Err, p2p::manet::ErrEOF)) << (r.Err ? r.Err.Message() : "no error");

  // A stream that is open when the plane stops is closed, and its task is done.
  auto s = Stream(peer_);
  Send(*s, Plain(P(1)));
  ASSERT_TRUE(Eventually([&] { return Written(P(1)); }));
  plane_->Cancel();
  EXPECT_TRUE(ClosedByReceiver(*s));
  plane_->WG.Wait();
  EXPECT_TRUE(tun_->Packets() == Packets{P(1)});
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
