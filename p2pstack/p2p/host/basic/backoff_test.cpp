/*
 * Drives one back-off through its whole life on a manual clock, probing each wait 1 ns before its
 * end and exactly at it, so no real time passes.
 */
#include "p2pstack/p2p/host/basic/backoff.h"

#include <gtest/gtest.h>

namespace p2p::basichost {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;

const util::Status kFail = util::Error::New("down");

TEST(ExpBackoff, WaitsDoubleToTheCapAndASuccessResets) {
  util::ManualClock clock;
  ExpBackoff b;  // zero value: the defaults
  int runs = 0;
  auto failing = [&] {
    ++runs;
    return kFail;
  };
  // Fresh: runs at once.
  auto first = b.Run(failing, clock);
  EXPECT_TRUE(first.Ran);
  EXPECT_FALSE(first.Err.ok());
  const util::Duration want[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 51200ms,
                                 60s, 60s};
  // On entry to round i the back-off has i + 1 failures: round 0 expects 100 ms after one failure,
  // round 9 expects 51.2 s after ten, and from round 10 on the cap holds.
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(b.Wait(), want[i]);
    // Just inside the wait: not run, nothing changes.
    clock.Advance(want[i] - 1ns);
    auto inside = b.Run(failing, clock);
    EXPECT_FALSE(inside.Ran);
    EXPECT_TRUE(inside.Err.ok());
    EXPECT_EQ(b.Failures(), static_cast<int>(i + 1));
    clock.Advance(1ns);
    EXPECT_TRUE(b.Run(failing, clock).Ran);
  }
  // Forty failures: still capped.
  while (b.Failures() < 40) {
    clock.Advance(60s);
    ASSERT_TRUE(b.Run(failing, clock).Ran);
  }
  EXPECT_EQ(b.Wait(), 60s);
  // One fresh run, 12 in the table loop and 27 more to reach forty failures; the skipped attempts
  // never called the lambda.
  EXPECT_EQ(runs, 40);

  clock.Advance(60s);
  auto ok = b.Run([] { return util::Status{}; }, clock);
  EXPECT_TRUE(ok.Ran && ok.Err.ok());
  EXPECT_EQ(b.Wait(), util::Duration::zero());
  EXPECT_TRUE(b.Run(failing, clock).Ran);  // no wait after a success
}

}  // namespace
}  // namespace p2p::basichost
