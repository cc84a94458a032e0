// Sequenced frames of a peer reach the TUN writer in order, a gap is given up after
// 500 ms or at the holding limits, and a reset releases what is held. ManualClock time.
#include "internal/dataPlane/forwarding/reorder.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/dataPlane/forwarding/constants.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;

// Frames carry their sequence number in the first byte pair, so writes can be read back.
std::vector<uint8_t> Frame(uint64_t seq, std::size_t len = 40) {
  std::vector<uint8_t> f(len, 0);
  f[0] = static_cast<uint8_t>(seq);
  f[1] = static_cast<uint8_t>(seq >> 8);
  return f;
}

class ReorderTest : public ::testing::Test {
 protected:
  ReorderTest() : timers_(clock_), reorders_(rawPool_, timers_, Writer()) {}

  RawFrameWriteFn Writer() {
    return [this](std::span<const std::span<const uint8_t>> frames) {
      std::vector<uint64_t> w;
      for (auto f : frames) w.push_back(f[0] | f[1] << 8);
      writes_.push_back(w);
      return fail_ ? util::Status(util::Error::New("tun down")) : util::OkStatus();
    };
  }

  util::Status Deliver(uint64_t seq, std::size_t len = 40) {
    std::vector<uint8_t> f = Frame(seq, len);
    return reorders_.Get("peerA")->deliverSequencedRawFrame(seq, f);
  }
  using Writes = std::vector<std::vector<uint64_t>>;

  util::ManualClock clock_;
  util::TimerService timers_;
  CappedBufferPool rawPool_{kRawPacketBufferSize, 64, std::size_t{1} << 32};
  Writes writes_;
  bool fail_ = false;
  RawFrameReorders reorders_;
};

TEST_F(ReorderTest, FiveSevenSix) {
  ASSERT_TRUE(Deliver(5).ok());
  EXPECT_EQ(writes_, (Writes{{5}}));
  ASSERT_TRUE(Deliver(7).ok());
  EXPECT_EQ(writes_, (Writes{{5}}));
  ASSERT_TRUE(Deliver(6).ok());
  EXPECT_EQ(writes_, (Writes{{5}, {6, 7}}));  // one write for both
  EXPECT_EQ(reorders_.Get("peerA")->Held(), 0u);
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  EXPECT_EQ(rawPool_.BytesOut(), 0u);
  ASSERT_TRUE(Deliver(6).ok());  // repeated
  EXPECT_EQ(writes_.size(), 2u);
}

TEST_F(ReorderTest, FiveSevenThenSilence) {
  ASSERT_TRUE(Deliver(5).ok());
  ASSERT_TRUE(Deliver(7).ok());
  clock_.Advance(300ms);
  ASSERT_TRUE(Deliver(9).ok());  // does not push the gap's time out
  clock_.Advance(199ms);
  EXPECT_EQ(writes_, (Writes{{5}}));
  clock_.Advance(1ms);
  EXPECT_EQ(writes_, (Writes{{5}, {7}}));
  ASSERT_TRUE(Deliver(6).ok());  // its turn was given up
  EXPECT_EQ(writes_, (Writes{{5}, {7}}));
  // 9 is still held; the flush restarted the 500 ms.
  clock_.Advance(499ms);
  EXPECT_EQ(writes_.size(), 2u);
  clock_.Advance(1ms);
  EXPECT_EQ(writes_, (Writes{{5}, {7}, {9}}));
  ASSERT_TRUE(Deliver(10).ok());
  EXPECT_EQ(writes_.back(), (std::vector<uint64_t>{10}));
  EXPECT_EQ(timers_.ArmedCount(), 0u);
}

TEST_F(ReorderTest, HoldingLimitsGiveUpTheGap) {
  // By count: with small buffers the count limit comes first.
  {
    CappedBufferPool small(64, 64, std::size_t{1} << 32);
    RawFrameReorders reorders(small, timers_, Writer());
    auto r = reorders.Get("peerA");
    auto deliver = [&](uint64_t s) { return r->deliverSequencedRawFrame(s, Frame(s)); };
    ASSERT_TRUE(deliver(0).ok());
    for (uint64_t s = 2; s < 2 + kMaxHeldRawFrames - 1; ++s) ASSERT_TRUE(deliver(s).ok());
    EXPECT_EQ(writes_.size(), 1u);
    ASSERT_TRUE(deliver(2 + kMaxHeldRawFrames - 1).ok());
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_EQ(writes_[1].size(), kMaxHeldRawFrames);
    EXPECT_EQ(writes_[1].front(), 2u);
    EXPECT_EQ(r->Expected(), 2 + kMaxHeldRawFrames);
    EXPECT_EQ(small.BytesOut(), 0u);
  }

  // By bytes: each held copy takes a raw-pool buffer.
  writes_.clear();
  ASSERT_TRUE(Deliver(0).ok());
  const std::size_t fit = kMaxHeldRawFrameBytes / kRawPacketBufferSize;
  for (uint64_t s = 2; s < 2 + fit; ++s) ASSERT_TRUE(Deliver(s).ok());
  EXPECT_EQ(writes_.size(), 1u);
  EXPECT_EQ(rawPool_.BytesOut(), fit * kRawPacketBufferSize);
  ASSERT_TRUE(Deliver(2 + fit).ok());
  ASSERT_EQ(writes_.size(), 2u);
  EXPECT_EQ(writes_[1].size(), fit + 1);
  EXPECT_EQ(rawPool_.BytesOut(), 0u);
}

TEST_F(ReorderTest, ResetReleasesHeldFramesUnwritten) {
  ASSERT_TRUE(Deliver(5).ok());
  ASSERT_TRUE(Deliver(7, 70000).ok());  // larger than a pooled buffer
  ASSERT_TRUE(Deliver(8).ok());
  EXPECT_EQ(rawPool_.BytesOut(), kRawPacketBufferSize);
  reorders_.Reset("peerA");
  EXPECT_EQ(rawPool_.BytesOut(), 0u);
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  clock_.Advance(1s);
  EXPECT_EQ(writes_, (Writes{{5}}));
  // A new state starts a new order.
  ASSERT_TRUE(Deliver(100).ok());
  EXPECT_EQ(writes_, (Writes{{5}, {100}}));
}

TEST_F(ReorderTest, WriteErrorIsReturned) {
  fail_ = true;
  EXPECT_FALSE(Deliver(1).ok());
  ASSERT_TRUE(Deliver(3).ok());  // held
  EXPECT_FALSE(Deliver(2).ok());
  EXPECT_EQ(writes_, (Writes{{1}, {2, 3}}));
  // A failing gap flush is logged, not returned; the order goes on past it.
  ASSERT_TRUE(Deliver(5).ok());
  clock_.Advance(500ms);
  EXPECT_EQ(writes_.back(), (std::vector<uint64_t>{5}));
  EXPECT_EQ(reorders_.Get("peerA")->Expected(), 6u);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
