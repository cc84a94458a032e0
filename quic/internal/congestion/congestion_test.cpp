#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/congestion/hybrid_slow_start.h"
#include "quic/internal/congestion/pacer.h"

namespace quic::congestion {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using State = logging::CongestionState;

constexpr ByteCount kSize = 1280;
const Time kStart = Time{} + std::chrono::hours(1);

// Drives a controller the way the sent-packet handler does and records the states
// it reports.
struct Sender {
  explicit Sender(bool tuned, bool traced = true, ByteCount size = kSize) {
    if (traced) {
      tracer = std::make_shared<logging::ConnectionTracer>();
      tracer->UpdatedCongestionState = [this](State s) { states.push_back(s); };
    }
    cs = newCubicSender(&rtt, size, tracer);
    if (tuned) cs->EnableTunnelOptimizations();
  }

  PacketNumber Send(Time t = kStart) {
    cs->OnPacketSent(t, 0, next, kSize, true);
    return next++;
  }
  // Acknowledges a fresh packet while the window is full, so it may grow.
  void AckLimited() { cs->OnPacketAcked(Send(), kSize, cs->GetCongestionWindow(), kStart); }
  void GrowTo(ByteCount window) {
    for (int i = 0; i < 1'000'000 && cs->GetCongestionWindow() < window; i++) AckLimited();
    ASSERT_EQ(cs->GetCongestionWindow(), window);
  }
  void Lose() { cs->OnCongestionEvent(Send(), kSize, cs->GetCongestionWindow()); }

  utils::RTTStats rtt;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  std::vector<State> states;
  std::unique_ptr<cubicSender> cs;
  PacketNumber next = 1;
};

TEST(CubicSender, InitialAndMinimumWindows) {
  struct Case {
    ByteCount size;
    bool tuned;
    ByteCount window, minimum;
  } cases[] = {
      {1280, false, 40960, 2560},
      {1280, true, 491520, 491520},
      {1452, false, 46464, 2904},
      {1452, true, 557568, 557568},
  };
  for (const auto& c : cases) {
    Sender s(c.tuned, true, c.size);
    EXPECT_EQ(s.cs->GetCongestionWindow(), c.window) << c.size << " tuned " << c.tuned;
    EXPECT_EQ(s.cs->MinCongestionWindow(), c.minimum) << c.size << " tuned " << c.tuned;
    EXPECT_TRUE(s.cs->InSlowStart());
    EXPECT_EQ(s.states, std::vector<State>{State::SlowStart});
  }
}

TEST(CubicSender, LossCutsTheWindowOncePerLossEvent) {
  Sender s(false);
  const PacketNumber before = s.Send();
  s.Send();
  s.Lose();  // pn 3: the cut
  EXPECT_EQ(s.cs->GetCongestionWindow(), 28672);
  EXPECT_FALSE(s.cs->InSlowStart());
  s.cs->OnCongestionEvent(before, kSize, 0);  // sent before the cut: same event
  EXPECT_EQ(s.cs->GetCongestionWindow(), 28672);

  // Acknowledgements of packets sent before the cut change nothing during recovery.
  s.cs->OnPacketAcked(before, kSize, 28672, kStart);
  EXPECT_TRUE(s.cs->InRecovery());
  EXPECT_EQ(s.cs->GetCongestionWindow(), 28672);

  s.Lose();  // sent after the cut: a new event
  EXPECT_EQ(s.cs->GetCongestionWindow(), 20070);
  EXPECT_EQ(s.cs->SlowStartThreshold(), 20070);
  EXPECT_EQ(s.states, (std::vector<State>{State::SlowStart, State::Recovery}));
}

TEST(CubicSender, LossFloorsAtTheMinimumWindow) {
  struct Case {
    bool tuned;
    ByteCount windowAtLoss, after;
  } cases[] = {
      {false, 3840, 2688},
      {false, 2560, 2560},  // 0.7 x 2560 is below the 2-packet minimum
      {true, 548 * kSize, 384 * kSize},
      {true, 549 * kSize, 491903},  // 384.3 packets; 0.7 in double precision truncates down
  };
  for (const auto& c : cases) {
    Sender s(c.tuned);
    if (!c.tuned) {
      // Down to the minimum first, then up by congestion avoidance.
      for (int i = 0; i < 20 && s.cs->GetCongestionWindow() > s.cs->MinCongestionWindow(); i++) s.Lose();
      ASSERT_EQ(s.cs->GetCongestionWindow(), 2560);
    }
    s.GrowTo(c.windowAtLoss);
    s.Lose();
    EXPECT_EQ(s.cs->GetCongestionWindow(), c.after) << c.windowAtLoss;
  }
}

TEST(CubicSender, RenoGrowthIsOneDatagramPerWindow) {
  Sender s(false);
  s.Lose();  // 28672 bytes, congestion avoidance
  s.Send();
  const ByteCount w = s.cs->GetCongestionWindow();
  const int64_t acksPerStep = w / kSize;  // 22
  for (int64_t i = 0; i < acksPerStep - 1; i++) s.AckLimited();
  EXPECT_EQ(s.cs->GetCongestionWindow(), w);
  s.AckLimited();
  EXPECT_EQ(s.cs->GetCongestionWindow(), w + kSize);
  EXPECT_EQ(s.states.back(), State::CongestionAvoidance);
}

TEST(CubicSender, GrowthStopsAtTenThousandPackets) {
  Sender s(false);
  s.GrowTo(10000 * kSize);
  s.states.clear();
  s.AckLimited();
  EXPECT_EQ(s.cs->GetCongestionWindow(), 10000 * kSize);
  EXPECT_TRUE(s.states.empty());
}

TEST(CubicSender, NotWindowLimitedIsApplicationLimited) {
  Sender s(false);
  const ByteCount w = s.cs->GetCongestionWindow();
  struct Case {
    ByteCount inFlight;
    bool grows;
  } cases[] = {
      {0, false},
      {w / 2, false},     // at most half the window in slow start
      {w / 2 + 1, true},  // more than half
      {w, true},
  };
  for (const auto& c : cases) {
    Sender t(false);
    t.cs->OnPacketAcked(t.Send(), kSize, c.inFlight, kStart);
    EXPECT_EQ(t.cs->GetCongestionWindow() > w, c.grows) << c.inFlight;
    EXPECT_EQ(t.states.back(), c.grows ? State::SlowStart : State::ApplicationLimited) << c.inFlight;
  }
  // In congestion avoidance only the 3 free packets count.
  s.Lose();
  s.Send();
  const ByteCount cut = s.cs->GetCongestionWindow();
  s.cs->OnPacketAcked(s.Send(), kSize, cut - 3 * kSize - 1, kStart);
  EXPECT_EQ(s.states.back(), State::ApplicationLimited);
  s.cs->OnPacketAcked(s.Send(), kSize, cut - 3 * kSize, kStart);
  EXPECT_EQ(s.states.back(), State::CongestionAvoidance);
}

TEST(CubicSender, SetMaxDatagramSizeMovesOnlyAMinimumWindow) {
  Sender atMin(false);
  for (int i = 0; i < 20; i++) atMin.Lose();
  ASSERT_EQ(atMin.cs->GetCongestionWindow(), 2560);
  atMin.cs->SetMaxDatagramSize(1452);
  EXPECT_EQ(atMin.cs->GetCongestionWindow(), 2904);

  Sender above(false);
  above.cs->SetMaxDatagramSize(1452);
  EXPECT_EQ(above.cs->GetCongestionWindow(), 40960);
  EXPECT_EQ(above.cs->Pacer().Budget(kStart), 14520);  // the burst follows the new size

  EXPECT_DEATH(above.cs->SetMaxDatagramSize(1400), "quic BUG in congestion: decreased max datagram size from 1452 to 1400");
}

TEST(CubicSender, BandwidthEstimate) {
  Sender s(false);
  EXPECT_EQ(s.cs->BandwidthEstimate(), UINT64_MAX);
  s.rtt.UpdateRTT(milliseconds(100), nanoseconds(0));
  EXPECT_EQ(s.cs->BandwidthEstimate(), uint64_t{40960} * 10 * 8);
}

TEST(CubicSender, BehaviourIsTheSameWithoutTracer) {
  Sender traced(true), plain(true, false);
  for (auto* s : {&traced, &plain}) {
    s->GrowTo(600 * kSize);
    s->Lose();
    for (int i = 0; i < 1000; i++) s->AckLimited();
  }
  EXPECT_EQ(traced.cs->GetCongestionWindow(), plain.cs->GetCongestionWindow());
  EXPECT_EQ(traced.cs->SlowStartThreshold(), plain.cs->SlowStartThreshold());
}

TEST(CubicSender, HybridSlowStartEndsSlowStart) {
  Sender s(false);
  s.rtt.UpdateRTT(milliseconds(10), nanoseconds(0));
  s.Send();
  for (int i = 0; i < 7; i++) {
    s.rtt.UpdateRTT(milliseconds(20), nanoseconds(0));
    s.cs->MaybeExitSlowStart();
    EXPECT_TRUE(s.cs->InSlowStart());
  }
  s.rtt.UpdateRTT(milliseconds(20), nanoseconds(0));
  s.cs->MaybeExitSlowStart();  // the 8th sample of the round: 20 ms > 10 ms + 4 ms
  EXPECT_FALSE(s.cs->InSlowStart());
  EXPECT_EQ(s.cs->SlowStartThreshold(), 40960);
  EXPECT_EQ(s.states.back(), State::CongestionAvoidance);
}

TEST(HybridSlowStart, DelayThresholdAndSmallWindows) {
  struct Case {
    nanoseconds minRTT, roundMin;
    bool found;
  } cases[] = {
      {milliseconds(10), microseconds(14000), false},  // 1.25 ms raised to 4 ms
      {milliseconds(10), microseconds(14001), true},
      {milliseconds(64), microseconds(72000), false},  // 8 ms
      {milliseconds(64), microseconds(72001), true},
      {milliseconds(200), microseconds(216000), false},  // 25 ms capped at 16 ms
      {milliseconds(200), microseconds(216001), true},
  };
  for (const auto& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    bool exit = false;
    for (int i = 0; i < 8; i++) exit = h.ShouldExitSlowStart(c.roundMin + milliseconds(i), c.minRTT, 16);
    EXPECT_EQ(h.HystartFound(), c.found) << c.minRTT.count() << " " << c.roundMin.count();
    EXPECT_EQ(exit, c.found);
  }

  // An increase found at a window of 10 packets does not end slow start at that
  // sample; a found increase answers yes from the next sample on.
  HybridSlowStart h;
  bool exit = false;
  for (int i = 0; i < 8; i++) exit = h.ShouldExitSlowStart(milliseconds(30), milliseconds(10), 10);
  EXPECT_TRUE(h.HystartFound());
  EXPECT_FALSE(exit);
  EXPECT_TRUE(h.ShouldExitSlowStart(milliseconds(30), milliseconds(10), 16));

  // Only the first 8 samples of a round count; a new round starts after its last packet.
  HybridSlowStart r;
  r.OnPacketSent(5);
  for (int i = 0; i < 7; i++) r.ShouldExitSlowStart(milliseconds(11), milliseconds(10), 16);
  r.OnPacketAcked(6);
  EXPECT_FALSE(r.Started());
  for (int i = 0; i < 7; i++) r.ShouldExitSlowStart(milliseconds(30), milliseconds(10), 16);
  EXPECT_FALSE(r.HystartFound());
  EXPECT_TRUE(r.ShouldExitSlowStart(milliseconds(30), milliseconds(10), 16));  // 8th of the new round
}

// A fixed rate source; bandwidth in bits per second.
struct Rate {
  Bandwidth bw = 0;
  pacer Make() {
    return pacer([this] { return bw; });
  }
};

// Bits per second for an adjusted rate of `adj` bytes per second (adj divisible by 5).
constexpr Bandwidth ForAdjusted(uint64_t adj) { return adj * 4 / 5 * 8; }

TEST(Pacer, BurstSize) {
  struct Case {
    Bandwidth bw;
    ByteCount size;
    ByteCount burst;
  } cases[] = {
      {8'000'000, 1280, 12800},            // 2 ms is only 2500 bytes
      {80'000'000'000, 1280, 25'000'000},  // 2 ms at 12.5 GB/s
      {UINT64_MAX, 1280, 12800},           // before the first RTT sample
      {UINT64_MAX, 1452, 14520},          {0, 1280, 12800},
  };
  for (const auto& c : cases) {
    Rate r{c.bw};
    pacer p = r.Make();
    p.SetMaxDatagramSize(c.size);
    EXPECT_EQ(p.Budget(kStart), c.burst) << c.bw;
    EXPECT_EQ(p.TimeUntilSend(), Time{}) << c.bw;
  }
}

TEST(Pacer, ChargesAndRefills) {
  Rate r{ForAdjusted(1'250'000)};
  pacer p = r.Make();
  p.SentPacket(kStart, 12000);
  EXPECT_EQ(p.Budget(kStart), 800);
  EXPECT_EQ(p.Budget(kStart + milliseconds(1)), 2050);
  EXPECT_EQ(p.Budget(kStart + std::chrono::seconds(1)), 12800);  // capped at the burst
  p.SentPacket(kStart, 5000);                                    // more than the budget: none left, never negative
  EXPECT_EQ(p.Budget(kStart), 0);

  // After a larger datagram size, 1300 bytes no longer allow a packet.
  p.SetMaxDatagramSize(1452);
  p.SentPacket(kStart + microseconds(1040), 0);
  EXPECT_EQ(p.Budget(kStart + microseconds(1040)), 1300);
  EXPECT_NE(p.TimeUntilSend(), Time{});
}

TEST(Pacer, TimeUntilSend) {
  struct Case {
    Bandwidth bw;
    ByteCount budgetLeft;
    nanoseconds wait;
  } cases[] = {
      {ForAdjusted(1'280'000), 0, milliseconds(1)},
      {ForAdjusted(12'800'000), 0, milliseconds(1)},  // 100 us raised to 1 ms
      {ForAdjusted(128'000), 0, milliseconds(10)},
      {799'999 * 8, 0, nanoseconds(1'280'003)},          // 999998 B/s, rounded up
      {ForAdjusted(128'000), 1279, microseconds(1000)},  // 1 byte: 7.8 us raised to 1 ms
      {7, 0, milliseconds(1)},                           // no refill at all: never divides by zero
  };
  for (const auto& c : cases) {
    Rate r{c.bw};
    pacer p = r.Make();
    p.SentPacket(kStart, p.Budget(kStart) - c.budgetLeft);
    ASSERT_EQ(p.Budget(kStart), c.budgetLeft);
    EXPECT_EQ(p.TimeUntilSend(), kStart + c.wait) << c.bw;
  }
  Rate zero{7};
  pacer p = zero.Make();
  p.SentPacket(kStart, 12800);
  EXPECT_EQ(p.Budget(kStart + std::chrono::hours(1)), 0);
}

}  // namespace
}  // namespace quic::congestion
