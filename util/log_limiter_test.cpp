#include "util/log_limiter.h"

#include <gtest/gtest.h>

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

// 1 000 failures of one peer and cause over two minutes log two lines; each window's
// held-back count travels on the next line, and keys never share a window.
TEST(LogLimiter, OneLineAWindowPerKeyWithTheCount) {
  ManualClock clock;
  LogLimiter lim(1min, 16, clock);
  int lines = 0;
  uint64_t reported = 0;
  for (int i = 0; i < 1000; ++i) {
    auto v = lim.Admit("identify|peerA");
    if (v.log) {
      ++lines;
      reported += v.suppressed;
    }
    clock.Advance(119ms);  // 1 000 failures in just under two minutes
  }
  EXPECT_EQ(lines, 2);
  EXPECT_GT(reported, 400u) << "the first window's count is carried by the second line";
  EXPECT_FALSE(lim.Admit("identify|peerA").log) << "still within the second window";
  EXPECT_EQ(SuppressedSuffix({true, 3}), " (3 more since)");

  EXPECT_TRUE(lim.Admit("identify|peerB").log) << "another peer has its own window";
  EXPECT_TRUE(lim.Admit("negotiate|peerA").log) << "another cause has its own window";
}

TEST(LogLimiter, TableIsBounded) {
  ManualClock clock;
  LogLimiter lim(1min, 2, clock);
  EXPECT_TRUE(lim.Admit("a").log);
  EXPECT_TRUE(lim.Admit("b").log);
  EXPECT_TRUE(lim.Admit("c").log);  // drops a's window
  EXPECT_TRUE(lim.Admit("a").log) << "a dropped window logs its key again";
  EXPECT_FALSE(lim.Admit("c").log);
}

}  // namespace
}  // namespace vantle::util
