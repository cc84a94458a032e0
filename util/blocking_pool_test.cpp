#include "util/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/wait_group.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

using testutil::Soon;

TEST(BlockingPool, CapAndQueueAreTheBackPressure) {
  BlockingPool pool({.max_threads = 2, .max_queue = 1, .idle_timeout = 1h, .name = "dialer"});
  Chan<int> gate(0);
  WaitGroup started, finished;
  auto blocker = [&] {
    started.Done();
    gate.Recv();
    finished.Done();
  };
  started.Add(3);
  finished.Add(3);
  ASSERT_TRUE(pool.Submit(blocker).ok());
  ASSERT_TRUE(pool.Submit(blocker).ok());
  ASSERT_TRUE(pool.Submit(blocker).ok());  // waits in the queue
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Queued(), 1u);
  auto full = pool.Submit([] {});
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(Is(full.error(), ErrPoolFull));
  EXPECT_TRUE(full.error().Temporary());
  EXPECT_EQ(pool.Threads(), 2u);  // never beyond the cap

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate.Send(i).ok());
  ASSERT_TRUE(started.Wait(Soon()));
  ASSERT_TRUE(finished.Wait(Soon()));
  EXPECT_EQ(pool.Queued(), 0u);
  EXPECT_EQ(pool.Threads(), 2u);  // idle threads stay until idle_timeout
}

TEST(BlockingPool, IdleThreadsExit) {
  BlockingPool pool({.max_threads = 4, .max_queue = 0, .idle_timeout = 1ms, .name = "pool"});
  WaitGroup wg;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { wg.Done(); }).ok());
  ASSERT_TRUE(wg.Wait(Soon()));
  EXPECT_TRUE(pool.WaitForThreadsAtMost(0, Soon()));
  // The pool grows again on demand.
  wg.Add(1);
  ASSERT_TRUE(pool.Submit([&] { wg.Done(); }).ok());
  ASSERT_TRUE(wg.Wait(Soon()));
}

// Released on request: the idle threads leave without their idle time, the busy one
// stays; jobs submitted while releases go on all run, none left to a thread that left.
TEST(BlockingPool, ReleaseIdleLetsOnlyIdleThreadsGoAndLosesNoJob) {
  WaitGroup wg;  // outlives the pool, whose jobs use it
  BlockingPool pool({.max_threads = 3, .max_queue = 1000, .idle_timeout = 1h, .name = "pool"});
  Chan<int> gate(0);
  WaitGroup blocked;
  blocked.Add(1);
  wg.Add(3);
  ASSERT_TRUE(pool.Submit([&] {
    blocked.Done();
    gate.Recv();
    wg.Done();
  }).ok());
  ASSERT_TRUE(blocked.Wait(Soon()));
  WaitGroup quick;
  quick.Add(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      quick.Done();
      (void)quick.Wait(Soon());  // both at once: three threads
      wg.Done();
    }).ok());
  }
  ASSERT_TRUE(quick.Wait(Soon()));
  EXPECT_EQ(pool.Threads(), 3u);
  pool.ReleaseIdle();  // may come before both went idle: once more until they have
  EXPECT_TRUE(testutil::Eventually([&] {
    pool.ReleaseIdle();
    return pool.Threads() == 1u;
  }));

  // One job at a time, each to a thread that may be told to leave as it is woken for
  // it: each must run, while the busy thread (which would take a stranded one) waits.
  constexpr int kJobs = 500;
  std::atomic<int> ran{0};
  std::atomic<bool> releasing{true};
  std::thread releaser([&] {
    while (releasing) pool.ReleaseIdle();
  });
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_TRUE(pool.Submit([&] { ran++; }).ok());
    if (!testutil::Eventually([&] { return ran.load() == i + 1; })) {
      ADD_FAILURE() << "job " << i << " never ran";
      break;
    }
  }
  releasing = false;
  releaser.join();
  EXPECT_EQ(ran.load(), kJobs);
  ASSERT_TRUE(gate.Send(1).ok());
  EXPECT_TRUE(wg.Wait(Soon()));
}

// Jobs from several threads at once, while threads go idle and are woken (or find the
// job taken by one that finished first), in rounds that start with every thread idle:
// none is lost, nor left waiting for a thread that was not woken.
TEST(BlockingPool, EveryJobRunsWhileThreadsComeAndGo) {
  constexpr int kRounds = 4, kSubmitters = 4, kEach = 200;
  std::atomic<int> ran{0};
  WaitGroup wg;  // outlives the pool, whose jobs use it
  BlockingPool pool({.max_threads = 3, .max_queue = kSubmitters * kEach, .idle_timeout = 1h, .name = "pool"});
  for (int r = 0; r < kRounds; ++r) {
    wg.Add(kSubmitters * kEach);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(pool.Submit([&] {
            ran++;
            wg.Done();
          }).ok());
        }
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(wg.Wait(Soon())) << "round " << r << ": " << ran.load() << " jobs ran";
  }
  pool.Shutdown();
  EXPECT_EQ(ran.load(), kRounds * kSubmitters * kEach);
}

TEST(BlockingPool, ShutdownRunsQueuedWorkThenRefuses) {
  ScopedLogCapture logs;
  BlockingPool pool({.max_threads = 1, .max_queue = 8, .idle_timeout = 1h, .name = "handler"});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("bad request"); }).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ran++; }).ok());
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_TRUE(Is(pool.Submit([] {}).error(), ErrClosed));
  EXPECT_TRUE(logs.Find("Recovered from panic during handler: bad request"));
}

}  // namespace
}  // namespace vantle::util
