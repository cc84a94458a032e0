#include "util/midnight.h"

#include <ctime>

namespace vantle::util {

std::chrono::nanoseconds TimeUntilNextMidnight(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(now);
  ::tzset();  // follow a changed TZ; localtime_r alone may keep the zone it read first
  std::tm local{};
  if (::localtime_r(&t, &local) != nullptr) {
    // The next calendar date at 00:00:00, with the zone's offset on that date; where
    // midnight itself does not exist the library moves to the day's first instant.
    local.tm_mday += 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    if (midnight != static_cast<std::time_t>(-1)) {
      const auto d = system_clock::from_time_t(midnight) - now;
      if (d > nanoseconds::zero()) return duration_cast<nanoseconds>(d);
    }
  }
  return hours(24);  // no zone data: a day from now
}

std::chrono::nanoseconds GetTimeUntilNextMidnight() {
  return TimeUntilNextMidnight(std::chrono::system_clock::now());
}

}  // namespace vantle::util
