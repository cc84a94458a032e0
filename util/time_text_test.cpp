/*
 * Checks how one instant is written in several time zones, with and without a fraction; every row
 * sets its zone before formatting, because the expected texts depend on it.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testing/time_zone.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

TEST(LocalTimeTextTest, FractionAndOffsetForms) {
  testutil::ScopedTimeZone zone;  // each case sets its own
  const WallTime t = std::chrono::system_clock::from_time_t(1675397106) + 789123us;  // 2023-02-03 04:05:06 UTC
  struct Case {
    const char* zone;
    WallTime t;
    const char* rfc3339;  // FormatLocalTime(t, 'T', true)
    const char* spaced;   // FormatLocalTime(t, ' ', false)
    const char* millis;   // FormatLocalTimeMillis(t)
  };
  // Zone strings follow POSIX, where a positive offset lies west of Greenwich: NST3:30 is behind
  // UTC, so 04:05:06 reads 00:35:06-03:30. That row also removes the microseconds, so the first
  // two forms print no fraction while the millisecond form keeps .000.
  const Case cases[] = {
      {"UTC0", t, "2023-02-03T04:05:06.789123Z", "2023-02-03 04:05:06.789123+00:00",
       "2023-02-03T04:05:06.789+00:00"},
      {"NST3:30", t - 789123us, "2023-02-03T00:35:06-03:30", "2023-02-03 00:35:06-03:30",
       "2023-02-03T00:35:06.000-03:30"},
      {"IST-5:30", t, "2023-02-03T09:35:06.789123+05:30", "2023-02-03 09:35:06.789123+05:30",
       "2023-02-03T09:35:06.789+05:30"},
      // Before the epoch the fraction still counts up from the second before.
      {"UTC0", std::chrono::system_clock::from_time_t(0) - 250ms, "1969-12-31T23:59:59.75Z",
       "1969-12-31 23:59:59.75+00:00", "1969-12-31T23:59:59.750+00:00"},
  };
  for (const auto& c : cases) {
    zone.Set(c.zone);
    // The streamed zone tells which row failed.
    EXPECT_EQ(FormatLocalTime(c.t, 'T', true), c.rfc3339) << c.zone;
    EXPECT_EQ(FormatLocalTime(c.t, ' ', false), c.spaced) << c.zone;
    EXPECT_EQ(FormatLocalTimeMillis(c.t), c.millis) << c.zone;
  }
}

}  // namespace
}  // namespace vantle::util
