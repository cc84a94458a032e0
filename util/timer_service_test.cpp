#include "util/timer_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "util/ticker.h"
#include "util/wait_group.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

using testutil::Soon;

TEST(TimerService, ArmCancelResetOrderOnManualClock) {
  ManualClock clock;
  TimerService timers(clock);
  const MonoTime t0 = clock.Now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](const char* name) {
    return [&, name] { fired.emplace_back(name, clock.Now() - t0); };
  };
  Timer a(timers, record("a")), b(timers, record("b")), c(timers, record("c")),
      d(timers, record("d")), e(timers, record("e"));
  a.Reset(t0 + 10ms);
  b.Reset(t0 + 20ms);
  c.Reset(t0 + 20ms);  // same deadline as b, armed after it
  d.Reset(t0 + 5ms);
  e.ResetAfter(15ms);
  EXPECT_EQ(timers.ArmedCount(), 5u);
  EXPECT_TRUE(d.Stop());
  EXPECT_FALSE(d.Stop());
  EXPECT_FALSE(d.Armed());
  a.Reset(t0 + 30ms);  // later than before
  e.Reset(t0 + 1ms);   // earlier than before

  clock.Advance(25ms);
  using P = std::pair<std::string, Duration>;
  EXPECT_EQ(fired, (std::vector<P>{{"e", 1ms}, {"b", 20ms}, {"c", 20ms}}));
  EXPECT_TRUE(a.Armed());
  EXPECT_FALSE(b.Armed());
  EXPECT_FALSE(b.Stop());  // already fired
  EXPECT_EQ(clock.Now() - t0, 25ms);

  b.Reset(t0);  // in the past: fires on the next Advance
  clock.Advance(10ms);
  EXPECT_EQ(fired, (std::vector<P>{{"e", 1ms}, {"b", 20ms}, {"c", 20ms}, {"b", 25ms}, {"a", 30ms}}));
  EXPECT_EQ(timers.ArmedCount(), 0u);
}

TEST(TimerService, PeriodicTimersAndTickers) {
  ManualClock clock;
  TimerService timers(clock);
  int ticks = 0;
  Timer periodic(timers, [&] { ++ticks; });
  periodic.ResetPeriodic(clock.Now() + 10ms, 10ms);
  clock.Advance(35ms);
  EXPECT_EQ(ticks, 3);  // Advance steps through every period
  EXPECT_TRUE(periodic.Stop());
  clock.Advance(1s);
  EXPECT_EQ(ticks, 3);

  Ticker ticker(5s, timers);
  const MonoTime start = clock.Now();
  clock.Advance(16s);  // three ticks fall due while nobody reads: they collapse to one
  auto tick = ticker.C().TryRecv();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(*tick - start, 5s);
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
  clock.Advance(4s);
  EXPECT_EQ(ticker.C().TryRecv(), start + 20s);
  ticker.Reset(1s);
  clock.Advance(1s);
  EXPECT_EQ(ticker.C().TryRecv(), start + 21s);
  ticker.Stop();
  clock.Advance(10s);
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
}

// An expiry posted to a queue but not yet run is cancelled by a Reset or Stop made on
// that queue: the owner never sees a stale expiry.
TEST(TimerService, StaleExpiryNeverRunsOnItsQueue) {
  ManualClock clock;
  TimerService timers(clock);
  Executor ex(2);
  auto q = SerialQueue::Create(ex, "connection");
  int fired = 0;  // touched only on q
  Timer t(timers, q, [&] { ++fired; });
  Chan<int> gate(0);
  // Runs `fn` on q in a job that first waits until the clock has moved by `d`, so that
  // whatever expires in that step is posted behind the job.
  auto on_queue_after = [&](Duration d, std::function<void()> fn) {
    WaitGroup wg;
    wg.Add(1);
    q->Post([&] {
      gate.Recv();
      fn();
      wg.Done();
    });
    clock.Advance(d);
    ASSERT_TRUE(gate.Send(0).ok());
    ASSERT_TRUE(wg.Wait(Soon()));
  };
  auto fired_on_queue = [&] {
    int n = -1;
    WaitGroup wg;
    wg.Add(1);
    q->Post([&] {
      n = fired;
      wg.Done();
    });
    EXPECT_TRUE(wg.Wait(Soon()));
    return n;
  };

  t.Reset(clock.Now() + 1s);
  on_queue_after(1s, [&] {
    EXPECT_TRUE(t.Armed());        // fired, its expiry waiting behind this job
    t.Reset(clock.Now() + 1s);     // so that expiry is stale now
  });
  EXPECT_EQ(fired_on_queue(), 0);
  on_queue_after(1s, [] {});
  EXPECT_EQ(fired_on_queue(), 1);  // the new arming fires once

  t.Reset(clock.Now() + 1s);
  on_queue_after(1s, [&] { EXPECT_TRUE(t.Stop()); });  // cancels the waiting expiry
  EXPECT_EQ(fired_on_queue(), 1);
  EXPECT_FALSE(t.Armed());

  // Destroyed with an expiry in flight: the callback never runs, nothing leaks.
  auto gone = std::make_unique<Timer>(timers, q, [&] { ++fired; });
  gone->Reset(clock.Now() + 1ms);
  on_queue_after(1ms, [&] { gone.reset(); });
  EXPECT_EQ(fired_on_queue(), 1);
}

// Many timers armed, a third re-armed and a third stopped in random order: exactly the
// live ones fire, in deadline order, each with the clock at its deadline. (The
// benchmark covers 100 000 armed timers; this size already exercises every heap path.)
TEST(TimerService, ManyTimersFireInDeadlineOrder) {
  constexpr int kTimers = 30000;
  ManualClock clock;
  TimerService timers(clock);
  const MonoTime t0 = clock.Now();
  std::mt19937 rng(7);
  std::vector<int64_t> deadline(kTimers);
  std::vector<int64_t> fired_at;
  fired_at.reserve(kTimers);
  int wrong_time = 0;
  std::vector<Timer> all;
  all.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    all.emplace_back(timers, [&, i] {
      if ((clock.Now() - t0).count() != deadline[i]) ++wrong_time;
      fired_at.push_back(deadline[i]);
    });
    deadline[i] = 1 + rng() % 1000000;
    all.back().Reset(t0 + Duration(deadline[i]));
  }
  std::vector<int64_t> expected;
  for (int i = 0; i < kTimers; ++i) {
    switch (rng() % 3) {
      case 0:
        deadline[i] = 1 + rng() % 1000000;
        all[i].Reset(t0 + Duration(deadline[i]));
        expected.push_back(deadline[i]);
        break;
      case 1:
        EXPECT_TRUE(all[i].Stop());
        break;
      default:
        expected.push_back(deadline[i]);
    }
  }
  EXPECT_EQ(timers.ArmedCount(), expected.size());
  clock.Advance(Duration(1000000));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fired_at, expected);
  EXPECT_EQ(wrong_time, 0);
  EXPECT_EQ(timers.ArmedCount(), 0u);
}

TEST(TimerService, ThreadWakesForAnEarlierTimer) {
  TimerService timers;  // system clock, its own thread
  Chan<int> fired(4);
  Timer late(timers, [&] { fired.TrySend(2); });
  Timer soon(timers, [&] { fired.TrySend(1); });
  late.ResetAfter(1h);  // the thread now sleeps for an hour
  soon.ResetAfter(1ms);
  auto v = fired.Recv(Soon());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(late.Armed());

  Executor ex(1);
  WaitGroup wg;
  wg.Add(1);
  Timer posted(timers, ex, [&] { wg.Done(); });
  posted.ResetAfter(0ms);
  EXPECT_TRUE(wg.Wait(Soon()));
}

// The thread's alarm is only ever moved earlier: a timer moved later, or the earliest
// one stopped, leaves it set too early, and the thread must set it again when it goes
// off with nothing due.
TEST(TimerService, LaterAndStoppedDeadlinesAreFoundWhenTheAlarmGoesOff) {
  TimerService timers;
  Chan<std::pair<int, MonoTime>> fired(4);
  auto record = [&](int id) { return [&, id] { fired.TrySend({id, SystemClock().Now()}); }; };
  Timer moved(timers, record(1)), stopped(timers, record(2)), kept(timers, record(3));
  const MonoTime t0 = SystemClock().Now();
  moved.Reset(t0 + 10ms);
  stopped.Reset(t0 + 5ms);
  kept.Reset(t0 + 40ms);
  moved.Reset(t0 + 30ms);  // later: the alarm stays at 5 ms
  EXPECT_TRUE(stopped.Stop());
  auto first = fired.Recv(Soon());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, 1);
  EXPECT_GE(first->second, t0 + 30ms);
  auto second = fired.Recv(Soon());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->first, 3);
  EXPECT_GE(second->second, t0 + 40ms);
  EXPECT_FALSE(fired.TryRecv().has_value());
}

}  // namespace
}  // namespace vantle::util
