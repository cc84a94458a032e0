#include "quic/packing/mtu_discoverer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using ackhandler::Time;

constexpr auto kRTT = 10ms;

struct Fixture {
  Fixture() { rtt.UpdateRTT(kRTT, 0ms); }
  utils::RTTStats rtt;
  Time now = Time{} + 1h;
};

struct Probe {
  protocol::ByteCount size;
  bool acked;
};

struct SearchCase {
  const char* name;
  protocol::ByteCount start, bound;
  std::vector<Probe> probes;
  protocol::ByteCount finalSize;
  bool done;
};

// One probe every 5 smoothed RTTs, each the midpoint the search calls for.
TEST(MTUFinder, SearchSequences) {
  const SearchCase cases[] = {
      {"no loss", 1280, 1452, {{1366, true}, {1409, true}, {1430, true}, {1441, true}}, 1441, true},
      {"peer announces 1350", 1280, mtuUpperBound(1350), {{1315, true}, {1332, true}}, 1332, true},
      {"peer announces 0", 1280, mtuUpperBound(0), {{1366, true}}, 1366, false},
      {"peer announces 1500", 1280, mtuUpperBound(1500), {{1366, true}}, 1366, false},
      {"loss during the search",
       1280,
       1452,
       {{1366, false}, {1323, true}, {1387, true}, {1419, true}, {1435, true}},
       1435,
       true},
      // The third loss pushes the bound out: the next midpoint is taken against 1366.
      {"three losses", 1280, 1452, {{1366, false}, {1323, false}, {1301, false}, {1290, true}, {1328, true}}, 1328,
       false},
      {"start within 21 bytes of the bound", 1280, 1300, {}, 1280, true},
      {"peer below the start size", 1280, 1200, {}, 1200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::vector<std::pair<protocol::ByteCount, bool>> updates;
    auto tracer = std::make_shared<logging::ConnectionTracer>();
    tracer->UpdatedMTU = [&](protocol::ByteCount s, bool d) { updates.emplace_back(s, d); };
    auto f = mtuFinder::New(c.start, c.bound, &fx.rtt, tracer);
    EXPECT_FALSE(f->ShouldSendProbe(fx.now + 1h));  // not started
    f->Start(fx.now);
    for (const auto& p : c.probes) {
      EXPECT_FALSE(f->ShouldSendProbe(fx.now + 5 * kRTT - 1ns));
      fx.now += 5 * kRTT;
      ASSERT_TRUE(f->ShouldSendProbe(fx.now));
      auto [ping, size] = f->GetPing(fx.now);
      ASSERT_EQ(size, p.size);
      EXPECT_FALSE(f->ShouldSendProbe(fx.now + 1h));  // one in flight at a time
      if (p.acked) {
        ping.Handler->OnAcked(ping.Frame);
        EXPECT_EQ(f->CurrentSize(), p.size);
      } else {
        ping.Handler->OnLost(ping.Frame);
      }
    }
    EXPECT_EQ(f->CurrentSize(), c.finalSize);
    if (c.done) {
      EXPECT_FALSE(f->ShouldSendProbe(fx.now + 1h));
    }
    if (!c.probes.empty() && c.probes.back().acked) {
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back(), std::make_pair(c.finalSize, c.done));
    }
  }
}

// Against a path that carries up to `carries` bytes (larger probes are lost), the
// search ends within 21 bytes below it, from the default start of either family.
TEST(MTUFinder, SettlesBelowWhatThePathCarries) {
  struct Case {
    protocol::ByteCount start, carries;
  };
  for (const Case c : {Case{1252, 1272}, Case{1252, 1322}, Case{1232, 1302}, Case{1252, 1452}, Case{1232, 1240}}) {
    SCOPED_TRACE(::testing::Message() << c.start << " on a path of " << c.carries);
    Fixture fx;
    auto f = mtuFinder::New(c.start, 1452, &fx.rtt, nullptr);
    f->Start(fx.now);
    int probes = 0;
    for (; probes < 20 && f->ShouldSendProbe(fx.now += 5 * kRTT); ++probes) {
      auto [ping, size] = f->GetPing(fx.now);
      if (size <= c.carries) {
        ping.Handler->OnAcked(ping.Frame);
      } else {
        ping.Handler->OnLost(ping.Frame);
      }
    }
    EXPECT_LT(probes, 20) << "the search does not end";
    EXPECT_LE(f->CurrentSize(), c.carries);
    EXPECT_GE(f->CurrentSize(), c.carries - 21);
  }
}

TEST(MTUFinder, ResetIgnoresEarlierProbesAndWaitsAgain) {
  Fixture fx;
  auto f = mtuFinder::New(1280, 1452, &fx.rtt, nullptr);
  f->Start(fx.now);
  fx.now += 5 * kRTT;
  auto [ping, size] = f->GetPing(fx.now);
  EXPECT_EQ(size, 1366);
  const Time resetAt = fx.now + 1ms;
  f->Reset(resetAt, 1280, 1400);
  ping.Handler->OnAcked(ping.Frame);  // late: changes nothing
  EXPECT_EQ(f->CurrentSize(), 1280);
  EXPECT_FALSE(f->ShouldSendProbe(resetAt + 5 * kRTT - 1ns));
  ASSERT_TRUE(f->ShouldSendProbe(resetAt + 5 * kRTT));
  EXPECT_EQ(f->GetPing(resetAt + 5 * kRTT).second, (1280 + 1400) / 2);
}

// Discovery off (or no DF): never started, so a path change must not start probing.
TEST(MTUFinder, ResetOfAnUnstartedFinderDoesNotProbe) {
  Fixture fx;
  auto f = mtuFinder::New(1280, 1452, &fx.rtt, nullptr);
  f->Reset(fx.now, 1280, 1452);
  EXPECT_FALSE(f->ShouldSendProbe(fx.now + 1h));
  EXPECT_EQ(f->CurrentSize(), 1280);
  // Once started it probes as usual.
  f->Start(fx.now);
  EXPECT_TRUE(f->ShouldSendProbe(fx.now + 5 * kRTT));
}

// A probe's handler must neither keep its finder alive nor reach it once it is gone
// (the connection ended while the probe was in flight).
TEST(MTUFinder, HandlerOutlivingTheFinderDoesNothing) {
  Fixture fx;
  int updates = 0;
  auto tracer = std::make_shared<logging::ConnectionTracer>();
  tracer->UpdatedMTU = [&](protocol::ByteCount, bool) { ++updates; };
  auto f = mtuFinder::New(1280, 1452, &fx.rtt, tracer);
  f->Start(fx.now);
  auto acked = f->GetPing(fx.now + 5 * kRTT).first;
  const std::weak_ptr<mtuFinder> weak = f;
  f.reset();
  EXPECT_TRUE(weak.expired()) << "the handler holds its finder";
  acked.Handler->OnAcked(acked.Frame);
  acked.Handler->OnLost(acked.Frame);
  EXPECT_EQ(updates, 0) << "a finder that is gone reported a size";
}

}  // namespace
}  // namespace quic
