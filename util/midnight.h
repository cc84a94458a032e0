// The time left until the next local midnight, for tasks that run once a calendar day.
// Follows a changed TZ. Thread safe (localtime_r and mktime under the C library's
// zone lock).
#pragma once

#include <chrono>

namespace vantle::util {

// The time from now until 00:00 of the next calendar day in the local time zone,
// right on days of 23 and 25 hours.
std::chrono::nanoseconds GetTimeUntilNextMidnight();
// The same from `now` (for tests and callers with their own clock).
std::chrono::nanoseconds TimeUntilNextMidnight(std::chrono::system_clock::time_point now);

}  // namespace vantle::util
