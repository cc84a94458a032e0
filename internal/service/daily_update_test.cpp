// The daily update check on a manual clock in a fixed zone: whatever the start time,
// every check falls on a local midnight, a 23-hour day included.
#include "internal/service/daily_update.h"

#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "util/testing/time_zone.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

util::WallTime Local(int year, int mon, int day, int hour, int min) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

std::string LocalText(util::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

TEST(DailyUpdateCheck, EveryCheckAtLocalMidnight) {
  util::testutil::ScopedTimeZone zone;
  zone.Set("Europe/Berlin");
  struct Case {
    const char* name;
    util::WallTime start;
    std::vector<std::string> want;  // the first three checks
  };
  const Case cases[] = {
      {"start at 18:00", Local(2026, 6, 10, 18, 0), {"06-11 00:00", "06-12 00:00", "06-13 00:00"}},
      {"start at 23:59", Local(2026, 6, 10, 23, 59), {"06-11 00:00", "06-12 00:00", "06-13 00:00"}},
      // 29 March 2026 has 23 hours in this zone.
      {"over a 23-hour day", Local(2026, 3, 28, 18, 0), {"03-29 00:00", "03-30 00:00", "03-31 00:00"}},
      {"over a 25-hour day", Local(2026, 10, 24, 6, 0), {"10-25 00:00", "10-26 00:00", "10-27 00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock(std::chrono::steady_clock::now(), c.start);
    util::TimerService timers(clock);
    std::vector<std::string> checks;
    DailyUpdateCheck daily(timers, [&] { checks.push_back(LocalText(clock.WallNow())); });
    daily.Start();
    // Three days and a bit, an hour at a time: nothing checks between midnights.
    for (int h = 0; h < 80 && checks.size() < 4; ++h) clock.Advance(1h);
    ASSERT_GE(checks.size(), 3u);
    checks.resize(3);
    EXPECT_EQ(checks, c.want);
  }
}

}  // namespace
}  // namespace vantle::service
