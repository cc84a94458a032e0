#include "util/fair_share.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/chan.h"
#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

// One key filling its share waits in its own queue, is refused past it, and never
// delays another key; the queued jobs run once the share frees up.
TEST(FairShare, OneKeyCannotTakeThePool) {
  BlockingPool pool({.max_threads = 8, .max_queue = 8, .idle_timeout = 1h, .name = "fair"});
  FairShare share(pool, {.per_key_running = 2, .per_key_queued = 3});
  Chan<int> gate(0);
  std::atomic<int> ran{0};
  auto blocker = [&] {
    (void)gate.Recv();
    ++ran;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(share.Submit("greedy", blocker).ok()) << i;
  EXPECT_TRUE(testutil::Eventually([&] { return share.Running("greedy") == 2; }));
  EXPECT_EQ(share.Queued("greedy"), 3u);
  auto refused = share.Submit("greedy", [] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrPoolFull));

  Chan<int> other(1);
  ASSERT_TRUE(share.Submit("quiet", [&] { (void)other.TrySend(1); }).ok());
  EXPECT_TRUE(other.Recv(testutil::Soon()).ok()) << "another key runs while greedy is full";

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(gate.Send(1, testutil::Soon()).ok()) << i;
  EXPECT_TRUE(testutil::Eventually([&] { return ran.load() == 5 && share.Running("greedy") == 0; }));
  EXPECT_LE(pool.Threads(), 3u) << "greedy never ran more than its share";
}

}  // namespace
}  // namespace vantle::util
