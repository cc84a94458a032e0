#include "util/token_bucket.h"

#include <gtest/gtest.h>

namespace vantle::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenBucketTest, StartsFullThenPassesAtItsRate) {
  const MonoTime t0{};
  TokenBucket b(125'000, 125'000, t0);
  EXPECT_TRUE(b.TryTake(125'000, t0));  // the burst
  EXPECT_FALSE(b.TryTake(1, t0));
  // 250 000 bytes past the burst in 1250-byte packets take 2 s of clock time.
  MonoTime t = t0;
  int64_t sent = 0;
  while (sent < 250'000) {
    const Duration wait = b.TimeUntil(1250, t);
    ASSERT_NE(wait, Duration::max());
    t += wait;
    ASSERT_TRUE(b.TryTake(1250, t));
    sent += 1250;
  }
  EXPECT_NEAR(std::chrono::duration<double>(t - t0).count(), 2.0, 0.001);
}

TEST(TokenBucketTest, EdgeCases) {
  const MonoTime t0{};
  TokenBucket b(1000, 1500, t0);
  EXPECT_FALSE(b.TryTake(1501, t0));  // larger than the burst: never
  EXPECT_EQ(b.TimeUntil(1501, t0), Duration::max());
  EXPECT_FALSE(b.TryTake(-1, t0));
  EXPECT_TRUE(b.TryTake(1500, t0));
  EXPECT_EQ(b.TimeUntil(1, t0), milliseconds(1));
  // Refill stops at the burst however long the bucket idles.
  EXPECT_EQ(b.Available(t0 + seconds(3600)), 1500);
  // A clock read older than the last one adds nothing and takes nothing away.
  EXPECT_EQ(b.Available(t0), 1500);
  // Short refill intervals add up without rounding loss: 1000 steps of 1 µs = 1 byte.
  TokenBucket c(1000, 10, t0);
  ASSERT_TRUE(c.TryTake(10, t0));
  MonoTime t = t0;
  for (int i = 0; i < 1000; ++i) t += std::chrono::microseconds(1), (void)c.Available(t);
  EXPECT_EQ(c.Available(t), 1);
  // A non-positive rate is clamped, never unlimited.
  TokenBucket z(0, 10, t0);
  ASSERT_TRUE(z.TryTake(10, t0));
  EXPECT_EQ(z.TimeUntil(1, t0), seconds(1));
}

}  // namespace
}  // namespace vantle::util
