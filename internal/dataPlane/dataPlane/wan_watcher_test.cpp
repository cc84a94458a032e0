// The WAN watcher as tick tables: a scripted WAN reading per tick, a stand-in
// lifecycle that records the SetStatus calls, a toggle counter and a wake record of
// the test's own on a manual clock.
#include "internal/dataPlane/dataPlane/wan_watcher.h"

#include <gtest/gtest.h>

#include "internal/logger/log_lines_testing.h"
#include "internal/dataPlane/dataPlane/plane_control_testing.h"
#include "internal/network/wan/wan_watcher_testing.h"

namespace vantle::dataplane::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;

using namespace network::testing;

// Each tick reads reading_, which Run sets just before it, and every call the watcher makes lands
// in plane_.calls. The watcher keeps its own memory of the last WAN and of the failures, so a test
// that needs this to carry over makes one watcher and passes it to several Run calls.
class WanWatcherTest : public ::testing::Test {
 protected:
  WanWatcher Make() {
    WatcherEnv e;
    e.plane = &plane_;
    e.wan = ScriptedWAN(&reading_);
    e.toggleGeneration = &plane_.generation;
    e.wake = &wake_;
    e.clock = &clock_;
    e.intranetMode = [this] { return intranet_; };
    e.takeRelayRestart = [this] { return relayRestart_.exchange(false); };
    // Built in the return statement because WanWatcher can be neither copied nor moved.
    return WanWatcher(std::move(e));
  }
  // Runs one tick per reading; returns the calls as "<tick> <call>", ticks from 1.
  std::vector<std::string> Run(WanWatcher& w, const std::vector<Reading>& ticks) {
    std::vector<std::string> out;
    for (const Reading& r : ticks) {
      // The number runs on across Run calls, so expected ticks count from the test's start unless
      // it sets tick_ back to zero.
      ++tick_;
      reading_ = r;
      // Cleared per tick so that each recorded call is labelled with the tick that made it.
      plane_.calls.clear();
      w.Tick();
      for (const auto& c : plane_.calls) out.push_back(std::to_string(tick_) + " " + c);
      clock_.Advance(kWanWatchInterval);
    }
    return out;
  }
  // Uses a new watcher, which remembers no WAN and no failures from earlier runs.
  std::vector<std::string> Run(const std::vector<Reading>& ticks) {
    auto w = Make();
    return Run(w, ticks);
  }

  util::ManualClock clock_;
  util::WakeMonitor wake_{clock_};
  FakeControl plane_;
  Reading reading_;
  int tick_ = 0;
  bool intranet_ = false;
  std::atomic<bool> relayRestart_{false};
};

TEST_F(WanWatcherTest, ReadingsDecideTheRestarts) {
  struct Case {
    const char* name;
    std::vector<Reading> ticks;
    std::vector<std::string> calls;
  };
  // Mixes both kinds of failure to show that they add up in one count.
  const std::vector<Reading> fiveFailures{kNoRoute, kNoAddr, kNoRoute, kNoRoute, kNoAddr};
  auto then = [&](std::vector<Reading> tail) {
    auto t = fiveFailures;
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
  };
  // The disable falls on the tick after the fifth failure, hence "6 disable". In the sixth case
  // tick 7 reads empty and enables nothing, tick 8 reads a WAN and enables, and tick 9 adds no
  // restart. In the last case the good reading on tick 5 ends a run of four, so the failure on
  // tick 6 does not make five.
  const Case cases[] = {
      {"the first readable tick only records", {kEmpty, kEth0, kEth0}, {}},
      {"a new interface restarts once", {kEth0, kEth1, kEth1, kEth1}, {"2 disable", "2 enable"}},
      {"a new address on the same interface restarts once", {kEth0, kEth0New, kEth0New}, {"2 disable", "2 enable"}},
      {"empty readings neither count nor record", {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEth0}, {}},
      {"five failures disable and a readable sixth tick enables at once", then({kEth0}), {"6 disable", "6 enable"}},
      {"the first tick that reads a WAN enables", then({kNoRoute, kEmpty, kEth1, kEth0}), {"6 disable", "8 enable"}},
      {"four failures change nothing", {kNoRoute, kNoRoute, kNoRoute, kNoAddr, kEth0, kNoRoute}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tick_ = 0;
    plane_ = {};
    EXPECT_EQ(Run(c.ticks), c.calls);
  }
}

TEST_F(WanWatcherTest, AUserToggleBetweenDisableAndEnableWins) {
  // WAN change: the user switches the plane off while the watcher disables it.
  plane_.onSetStatus = [this](std::string_view s) {
    // Raising the generation inside the disable plays a user's toggle at the worst moment: the
    // watcher read the old value before, finds a new one after and leaves out the enable.
    if (s == "disable") ++plane_.generation;
  };
  EXPECT_EQ(Run({kEth0, kEth1, kEth1, kEth0}), std::vector<std::string>{"2 disable"});

  // Failure disable: the user toggles before the WAN is back.
  tick_ = 0;
  plane_ = {};
  auto w = Make();
  EXPECT_EQ(Run(w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{"6 disable"});
  // The toggle comes while the watcher still owes an enable. The same watcher w is used on, since
  // a new one would not know of that debt.
  ++plane_.generation;
  logger::LogLines lines;
  EXPECT_EQ(Run(w, {kEth0, kEth0, kEth1}), std::vector<std::string>{});
  EXPECT_TRUE(lines.Find("Skipping dataplane WAN recovery re-enable because user toggled service")) << lines.Text();
}

TEST_F(WanWatcherTest, AFailedEnableStaysPendingUntilATickEnables) {
  // The enables on ticks 2 and 4 fail and the one on tick 5 succeeds. Tick 3 has no readable WAN,
  // so no attempt is made or used up there, and tick 6 has nothing left to do.
  plane_.enableFailures = 2;
  EXPECT_EQ(Run({kEth0, kEth1, kNoRoute, kEth1, kEth1, kEth1}), (std::vector<std::string>{
                                                                    "2 disable", "2 enable", "4 enable", "5 enable"}));
  EXPECT_TRUE(plane_.running);
}

TEST_F(WanWatcherTest, DuringWakeSuppressionTheCountResetsAndTheLineIsLoggedOncePerPeriod) {
  logger::LogLines lines;
  auto w = Make();
  // Leaves four failures counted, one short of a disable, so that the wake has something to reset.
  EXPECT_EQ(Run(w, {kEth0, kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{});
  ASSERT_TRUE(wake_.NotifyWakeEvent(util::kWakeSourceWallClockGap, 90s));
  // 45 s of suppression: five ticks, the line once; the count starts again from 0.
  EXPECT_EQ(Run(w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{});
  EXPECT_EQ(lines.Matching("Skipping dataplane WAN recovery checks during wake recovery").size(), 1u);
  // Ticks 11 to 14 are failures one to four of the new count. Had the earlier four been kept, tick
  // 11 would have been the fifth and the disable would have come within this run.
  EXPECT_EQ(Run(w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{});
  // Tick 15 is the fifth failure and tick 16 disables.
  EXPECT_EQ(Run(w, {kNoRoute, kNoRoute}), std::vector<std::string>{"16 disable"});
  // A later wake is a new period.
  clock_.Advance(120s);
  ASSERT_TRUE(wake_.NotifyWakeEvent(util::kWakeSourceWallClockGap, 90s));
  // The plane was disabled on tick 16; it is set running by hand so that the watcher checks it
  // again.
  plane_.running = true;
  Run(w, {kNoRoute});
  EXPECT_EQ(lines.Matching("Skipping dataplane WAN recovery checks during wake recovery").size(), 2u);
}

// The "apply" in the expected call shows that the retry goes through applyStatus and not
// SetStatus. A retry that is not yet due stays pending, while one for an unwanted plane is cleared
// without a call.
TEST_F(WanWatcherTest, ADueRecoveryCallsTheEnable) {
  struct Case {
    bool wanted, due;
    std::vector<std::string> calls;
    bool stillPending;
  };
  for (const Case& c : {Case{true, true, {"1 apply enable"}, true}, Case{true, false, {}, true},
                       Case{false, true, {}, false}}) {
    SCOPED_TRACE(::testing::Message() << "wanted " << c.wanted << " due " << c.due);
    tick_ = 0;
    plane_ = {};
    // No plane may be running, as the retry stands for an enable that gave up.
    plane_.running = false;
    plane_.wanted = c.wanted;
    plane_.recovery.Pending = true;
    plane_.due = c.due;
    EXPECT_EQ(Run({kEth0}), c.calls);
    EXPECT_EQ(plane_.recovery.Pending, c.stillPending);
  }
}

// Taking the request would clear it, so the flag still being set after two ticks shows that
// intranet mode does not even ask. The kept request then restarts the plane on the first tick
// outside that mode.
TEST_F(WanWatcherTest, IntranetModeLeavesARelayRestartRequestSet) {
  auto w = Make();
  relayRestart_ = true;
  intranet_ = true;
  EXPECT_EQ(Run(w, {kEth0, kEth0}), std::vector<std::string>{});
  EXPECT_TRUE(relayRestart_);
  intranet_ = false;
  EXPECT_EQ(Run(w, {kEth0}), (std::vector<std::string>{"3 disable", "3 enable"}));
  EXPECT_FALSE(relayRestart_);
}

TEST_F(WanWatcherTest, NothingHappensWhileNoPlaneRunsAndNothingIsPending) {
  plane_.running = false;
  // Holds more than five failures and then a change of interface; with a running plane each would
  // have led to calls.
  EXPECT_EQ(Run({kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kEth0, kEth1}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace vantle::dataplane::dataplane
