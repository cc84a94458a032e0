#include "util/futex_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

// Eight threads add to a plain counter under the lock, one of them holding it now and
// then for a millisecond so that the others go past their spin and sleep on the futex.
// A lost update shows in the sum, a lost wake-up as a thread that never finishes.
TEST(FutexMutex, ExcludesAndHandsOnToSleepers) {
  constexpr int kThreads = 8, kRounds = 20000;
  FutexMutex mu;
  int64_t counter = 0;  // guarded by mu
  std::atomic<int> finished{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        ++counter;
        if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ++finished;
    });
  }
  EXPECT_TRUE(testutil::Eventually([&] { return finished.load() == kThreads; }));
  threads.clear();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(FutexMutex, TryLockFailsOnlyWhileHeld) {
  FutexMutex mu;
  ASSERT_TRUE(mu.try_lock());
  std::jthread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
  mu.unlock();
  std::jthread([&] {
    ASSERT_TRUE(mu.try_lock());
    mu.unlock();
  }).join();
  std::unique_lock lk(mu);
  EXPECT_TRUE(lk.owns_lock());
}

}  // namespace
}  // namespace vantle::util
