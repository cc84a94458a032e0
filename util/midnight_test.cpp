/*
 * Checks the time to local midnight against fixed UTC instants in several zones, above all around
 * clock changes. Each case sets the zone first and then passes its own instant, so the expected
 * durations do not depend on the real clock. Only the last check reads that clock, and it tests a
 * range.
 */
#include "util/midnight.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "util/testing/time_zone.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

// timegm reads the fields as UTC whatever zone is set, so the case table can be built before any
// call to Zone.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

class ZoneTest : public ::testing::Test {
 protected:
  void Zone(const char* tz) { zone_.Set(tz); }
  testutil::ScopedTimeZone zone_;
};

TEST_F(ZoneTest, NextMidnightOnClockChangeDays) {
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point now;
    std::chrono::nanoseconds want;
    const char* what;
  };
  // Berlin goes from UTC+1 to UTC+2 at 01:00 UTC on 31 March 2024. That day starts at 23:00 UTC on
  // the 30th and ends at 22:00 UTC, hence 23h.
  const Case cases[] = {
      {"Europe/Berlin", Utc(2024, 3, 30, 11, 0), 12h, "ordinary day, noon"},
      {"Europe/Berlin", Utc(2024, 3, 30, 23, 0), 23h, "start of the 23-hour day"},
      {"Europe/Berlin", Utc(2024, 3, 30, 22, 30), 30min, "half an hour before the 23-hour day"},
      {"Europe/Berlin", Utc(2024, 3, 31, 0, 59), 21h + 1min, "just before the clocks go forward"},
      {"Europe/Berlin", Utc(2024, 10, 26, 22, 0), 25h, "start of the 25-hour day"},
      {"Europe/Berlin", Utc(2024, 10, 27, 11, 0), 12h, "noon of the 25-hour day"},
      {"Europe/Berlin", Utc(2024, 10, 26, 21, 59, 59) + 250ms, 750ms, "last second before it"},
      {"America/New_York", Utc(2024, 11, 3, 4, 0), 25h, "25-hour day elsewhere"},
      {"UTC", Utc(2024, 6, 1, 23, 59, 59), 1s, "zone without clock changes"},
  };
  for (const auto& c : cases) {
    Zone(c.zone);
    EXPECT_EQ(TimeUntilNextMidnight(c.now), c.want) << c.zone << ": " << c.what;
  }
  Zone("Europe/Berlin");
  const auto d = GetTimeUntilNextMidnight();
  EXPECT_GT(d, 0s);
  // The longest day in Berlin has 25 hours.
  EXPECT_LE(d, 25h);
}

}  // namespace
}  // namespace vantle::util
