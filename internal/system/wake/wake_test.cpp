// The wake detector driven tick by tick on a manual clock.
#include "internal/system/wake/wake.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/testing/log_capture.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

class WakeTest : public ::testing::Test {
 protected:
  WakeTest()
      : clock_(MonoTime(1000s), WallTime(1'700'000'000s)), monitor_(clock_), detector_(monitor_) {
    monitor_.RegisterOnWake([this] { calls_.push_back("first"); }, "first");
    monitor_.RegisterOnWake([this] { calls_.push_back("second"); }, "second");
  }

  // A regular tick: both clocks move by the tick interval.
  void Tick() {
    clock_.Advance(wakeTickInterval);
    detector_.Tick();
  }
  void Ticks(Duration awake) {
    for (Duration d{}; d < awake; d += wakeTickInterval) Tick();
  }
  // The tick that follows a sleep: the monotonic clock moved one interval, the wall
  // clock `wall_gap`.
  void TickAfterSleep(Duration wall_gap) {
    const WallTime before = clock_.WallNow();
    clock_.Advance(wakeTickInterval);
    clock_.SetWallNow(before + wall_gap);
    detector_.Tick();
  }

  ManualClock clock_;
  WakeMonitor monitor_;
  WakeDetector detector_;
  std::vector<std::string> calls_;
};

TEST_F(WakeTest, RegularTicksNeverWake) {
  Ticks(10min);
  EXPECT_EQ(monitor_.WakeCount(), 0u);
  EXPECT_FALSE(monitor_.RecentlyWoken());
  EXPECT_EQ(monitor_.WakeRecoverySuppressionSource(), "");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WakeTest, GapThreshold) {
  TickAfterSleep(47s);  // exactly the threshold: not a wake
  EXPECT_EQ(monitor_.WakeCount(), 0u);

  TickAfterSleep(47001ms);
  EXPECT_EQ(monitor_.WakeCount(), 1u);
  EXPECT_EQ(monitor_.LastWakeSource(), "wall_clock_gap");
  EXPECT_EQ(monitor_.LastWakeGap(), 47001ms);
  EXPECT_EQ(calls_, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WakeTest, WakesWithinTheBurstWindowMerge) {
  TickAfterSleep(10min);
  ASSERT_EQ(monitor_.WakeCount(), 1u);

  // 30 s awake, then a second gap: not even reported.
  Ticks(30s);
  TickAfterSleep(2min);
  EXPECT_EQ(monitor_.WakeCount(), 1u);

  // A long sleep that ends under 120 s of awake time after the reported wake.
  Ticks(60s);
  TickAfterSleep(1h);
  EXPECT_EQ(monitor_.WakeCount(), 1u);

  // 120 s of regular ticks later, a sleep is a new wake.
  Ticks(120s);
  TickAfterSleep(5min);
  EXPECT_EQ(monitor_.WakeCount(), 2u);
  EXPECT_EQ(monitor_.LastWakeGap(), 5min);
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(WakeTest, NotifyMergesOnTheWallClock) {
  EXPECT_TRUE(monitor_.NotifyWakeEvent("test", 1min));
  clock_.Advance(119s);
  EXPECT_FALSE(monitor_.NotifyWakeEvent("test", 1min));
  clock_.Advance(1s);
  EXPECT_TRUE(monitor_.NotifyWakeEvent("other", 2min));
  EXPECT_EQ(monitor_.WakeCount(), 2u);
  EXPECT_EQ(monitor_.LastWakeSource(), "other");
}

TEST_F(WakeTest, GuardWindow) {
  TickAfterSleep(1h);
  clock_.Advance(44s);
  EXPECT_TRUE(monitor_.RecentlyWoken());
  EXPECT_EQ(monitor_.WakeRecoverySuppressionSource(), "wall_clock_gap");
  EXPECT_EQ(monitor_.WakeRecoverySuppressionGap(), 1h);

  clock_.Advance(1s);
  EXPECT_FALSE(monitor_.RecentlyWoken());
  EXPECT_EQ(monitor_.WakeRecoverySuppressionSource(), "");
  EXPECT_EQ(monitor_.WakeRecoverySuppressionGap(), Duration::zero());
  // The last wake stays readable after the window.
  EXPECT_EQ(monitor_.LastWakeSource(), "wall_clock_gap");
}

TEST_F(WakeTest, ThrowingHookIsLoggedAndLaterHooksRun) {
  ScopedLogCapture logs;
  WakeMonitor m(clock_);
  std::vector<int> ran;
  m.RegisterOnWake([&] { ran.push_back(0); });
  m.RegisterOnWake(nullptr);  // absent: ignored, takes no index
  m.RegisterOnWake([] { throw std::runtime_error("boom"); }, "broken");
  m.RegisterOnWake([&] { ran.push_back(2); });

  ASSERT_TRUE(m.NotifyWakeEvent("wall_clock_gap", 1min));
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
  ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.Find("Wake hook 1 failed", &e));
  EXPECT_EQ(e.level, LogLevel::Warn);
  bool has_error = false, has_name = false;
  for (const auto& f : e.fields) {
    has_error |= f.key == "error" && f.value == "boom";
    has_name |= f.key == "hook" && f.value == "broken";
  }
  EXPECT_TRUE(has_error && has_name);

  // The next wake runs every hook again.
  clock_.Advance(wakeBurstStableDuration);
  ASSERT_TRUE(m.NotifyWakeEvent("wall_clock_gap", 1min));
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 0, 2}));
}

TEST_F(WakeTest, HookRegisteredDuringHooksRunsFromTheNextWake) {
  int late = 0;
  monitor_.RegisterOnWake([&] { monitor_.RegisterOnWake([&] { ++late; }); });
  ASSERT_TRUE(monitor_.NotifyWakeEvent("wall_clock_gap", 1min));
  EXPECT_EQ(late, 0);
  clock_.Advance(wakeBurstStableDuration);
  ASSERT_TRUE(monitor_.NotifyWakeEvent("wall_clock_gap", 1min));
  EXPECT_EQ(late, 1);
}

TEST_F(WakeTest, ClockSetBackIsNoWake) {
  Tick();
  const WallTime before = clock_.WallNow();
  clock_.Advance(wakeTickInterval);
  clock_.SetWallNow(before - 1h);
  detector_.Tick();
  Ticks(10s);
  EXPECT_EQ(monitor_.WakeCount(), 0u);
}

}  // namespace
}  // namespace vantle::util
