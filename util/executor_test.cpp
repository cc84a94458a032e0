#include "util/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/wait_group.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

using testutil::Soon;

// Eight producers post to a few queues at once: each queue runs its jobs one at a time
// and keeps every producer's order. The per-queue log is written without a lock, so
// ThreadSanitizer also checks that consecutive jobs see each other's writes.
TEST(SerialQueue, OrderAndExclusionUnderEightProducers) {
  constexpr int kProducers = 8, kQueues = 4, kPerProducer = 2000;
  Executor ex(4, "test executor");
  struct QueueState {
    std::shared_ptr<SerialQueue> q;
    std::atomic<bool> busy{false};
    std::vector<std::pair<int, int>> log;  // (producer, sequence), touched only by jobs
    bool overlapped = false;
  };
  std::vector<QueueState> queues(kQueues);
  for (auto& s : queues) s.q = SerialQueue::Create(ex, "test queue");
  WaitGroup wg;
  wg.Add(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        QueueState& s = queues[(p + i) % kQueues];
        ASSERT_TRUE(s.q->Post([&s, &wg, p, i] {
          if (s.busy.exchange(true)) s.overlapped = true;
          EXPECT_TRUE(s.q->IsCurrent());
          s.log.emplace_back(p, i);
          s.busy.store(false);
          wg.Done();
        }));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(wg.Wait(Soon()));
  size_t total = 0;
  for (auto& s : queues) {
    EXPECT_FALSE(s.overlapped);
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : s.log) {
      EXPECT_GT(i, last[p]) << "producer " << p;
      last[p] = i;
    }
    total += s.log.size();
  }
  EXPECT_EQ(total, size_t(kProducers * kPerProducer));
  EXPECT_FALSE(queues[0].q->IsCurrent());
}

// Short jobs from eight producers keep workers parking and waking all the time: no
// job may be left queued while every worker sleeps (a lost wake-up).
TEST(Executor, NoLostWakeUpsUnderEightProducers) {
  constexpr int kProducers = 8, kPerProducer = 20000;
  for (int round = 0; round < 3; ++round) {
    Executor ex(4, "test executor");
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) ex.Post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
      });
    }
    for (auto& t : producers) t.join();
    // Jobs posted from outside, to parked workers, one at a time.
    for (int i = 0; i < 200; ++i) {
      WaitGroup wg;
      wg.Add(1);
      ex.Post([&] { wg.Done(); });
      ASSERT_TRUE(wg.Wait(Soon())) << "job " << i << " never ran";
    }
    ex.Shutdown();
    EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  }
}

TEST(Executor, ExceptionsAreLoggedAndWorkGoesOn) {
  ScopedLogCapture logs;
  Executor ex(2, "test executor");
  auto q = SerialQueue::Create(ex, "peer queue");
  WaitGroup wg;
  wg.Add(2);
  ex.Post([] { throw std::runtime_error("boom"); });
  q->Post([] { throw std::runtime_error("bang"); });
  ex.Post([&] { wg.Done(); });
  q->Post([&] { wg.Done(); });  // the queue goes on after its failed job
  ASSERT_TRUE(wg.Wait(Soon()));
  ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.WaitFor("Recovered from panic during test executor: boom", Soon(), &e));
  EXPECT_EQ(e.level, LogLevel::Error);
  EXPECT_TRUE(logs.WaitFor("Recovered from panic during peer queue: bang", Soon()));
}

TEST(Executor, ShutdownDrainsThenRefuses) {
  auto ex = std::make_unique<Executor>(3, "test executor");
  auto q = SerialQueue::Create(*ex, "queue");
  std::atomic<int> ran{0};
  // A chain of jobs, each posting the next: all of it runs before Shutdown returns.
  std::function<void(int)> chain = [&](int left) {
    ran++;
    if (left > 0) q->Post([&, left] { chain(left - 1); });
  };
  for (int i = 0; i < 10; ++i) ex->Post([&] { chain(20); });
  ex->Shutdown();
  EXPECT_EQ(ran.load(), 10 * 21);

  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(ex->Post([token] {}));
  EXPECT_FALSE(q->Post([token] {}));
  EXPECT_EQ(token.use_count(), 1);  // refused jobs are destroyed, not kept
  ex->Shutdown();                   // twice is fine
  ex.reset();
}

TEST(Executor, WorkersKnowTheirExecutor) {
  Executor ex(2);
  EXPECT_EQ(ex.threads(), 2u);
  EXPECT_FALSE(ex.InWorker());
  WaitGroup wg;
  wg.Add(1);
  std::atomic<bool> inside{false};
  ex.Post([&] {
    inside = ex.InWorker();
    wg.Done();
  });
  ASSERT_TRUE(wg.Wait(Soon()));
  EXPECT_TRUE(inside);
}

// RunHereOrPost runs on the calling worker only where that keeps the queue's rules: an
// idle queue, a caller inside the executor. Jobs posted meanwhile follow in order.
TEST(SerialQueue, RunHereOrPostKeepsOrderAndExclusion) {
  Executor ex(2, "test executor");
  auto q = SerialQueue::Create(ex, "queue");
  std::vector<int> log;  // written by q's jobs only
  WaitGroup wg;
  wg.Add(1);
  ex.Post([&] {
    const auto caller = std::this_thread::get_id();
    bool here = false, current = false;
    q->RunHereOrPost([&] {
      here = std::this_thread::get_id() == caller;
      current = q->IsCurrent();
      log.push_back(1);
      q->Post([&] { log.push_back(3); });
      q->RunHereOrPost([&] { log.push_back(4); });  // the queue is busy: queued
    });
    EXPECT_TRUE(here);
    EXPECT_TRUE(current);
    EXPECT_FALSE(q->IsCurrent());
    q->Post([&] { wg.Done(); });
  });
  ASSERT_TRUE(wg.Wait(Soon()));
  EXPECT_EQ(log, (std::vector<int>{1, 3, 4}));

  // From outside the executor it is a Post.
  WaitGroup outside;
  outside.Add(1);
  std::atomic<bool> inWorker{false};
  q->RunHereOrPost([&] {
    inWorker = ex.InWorker();
    outside.Done();
  });
  ASSERT_TRUE(outside.Wait(Soon()));
  EXPECT_TRUE(inWorker);
}

// LendHereOrPost runs an idle queue's job on a thread outside the executor, as a job of
// that queue: posts meanwhile wait for it, and RunHereOrPost from it stays on the lent
// thread. A busy queue gets the job queued.
TEST(SerialQueue, LendHereOrPostRunsOnTheCallersThreadWhenIdle) {
  Executor ex(2, "test executor");
  auto q = SerialQueue::Create(ex, "queue");
  auto other = SerialQueue::Create(ex, "other");
  const auto caller = std::this_thread::get_id();
  std::vector<int> log;  // written by q's jobs only
  bool here = false, current = false, nestedHere = false, nestedCurrent = false;
  ASSERT_TRUE(q->LendHereOrPost([&] {
    here = std::this_thread::get_id() == caller;
    current = q->IsCurrent();
    log.push_back(1);
    q->Post([&] { log.push_back(3); });
    q->LendHereOrPost([&] { log.push_back(4); });  // the queue is busy: queued
    other->RunHereOrPost([&] {
      nestedHere = std::this_thread::get_id() == caller;
      nestedCurrent = other->IsCurrent() && !q->IsCurrent();
    });
    log.push_back(2);
  }));
  EXPECT_TRUE(here);
  EXPECT_TRUE(current);
  EXPECT_TRUE(nestedHere);
  EXPECT_TRUE(nestedCurrent);
  EXPECT_FALSE(q->IsCurrent());
  // Outside a lent job, RunHereOrPost from this thread is a post again.
  WaitGroup wg;
  wg.Add(1);
  std::atomic<bool> posted{false};
  other->RunHereOrPost([&] {
    posted = ex.InWorker();
    wg.Done();
  });
  ASSERT_TRUE(wg.Wait(Soon()));
  EXPECT_TRUE(posted);
  WaitGroup drained;
  drained.Add(1);
  q->Post([&] { drained.Done(); });
  ASSERT_TRUE(drained.Wait(Soon()));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
}

// PostFollowing (and its Following target) is a Post that keeps the queue's order from
// inside a job, and from outside the executor; the job handed on runs once the posting
// job has returned when no other worker is free to take it.
TEST(SerialQueue, PostFollowingKeepsOrder) {
  Executor ex(2, "test executor");
  auto q = SerialQueue::Create(ex, "queue");
  std::vector<int> log;  // written by q's jobs only
  WaitGroup release, held, wg;
  release.Add(1);
  held.Add(1);
  wg.Add(1);
  // The second worker is kept busy, so the job handed on can only follow on the first.
  ex.Post([&] {
    held.Done();
    (void)release.Wait(Soon());
  });
  ASSERT_TRUE(held.Wait(Soon()));
  std::atomic<bool> returned{false};
  std::thread::id poster, follower;
  ex.Post([&] {
    poster = std::this_thread::get_id();
    q->Following().Post([&] {
      follower = std::this_thread::get_id();
      EXPECT_TRUE(returned.load());
      log.push_back(1);
    });
    q->Post([&] { log.push_back(2); });
    q->PostFollowing([&] {
      log.push_back(3);
      release.Done();
      wg.Done();
    });
    returned = true;
  });
  ASSERT_TRUE(wg.Wait(Soon()));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(follower, poster);

  WaitGroup outside;
  outside.Add(1);
  q->PostFollowing([&] { outside.Done(); });
  EXPECT_TRUE(outside.Wait(Soon()));
}

}  // namespace
}  // namespace vantle::util
