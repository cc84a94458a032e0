// Durations as text, in the one form every log line and error text uses for a duration:
// hours, minutes and seconds with the leading zero units left out ("1m30.5s", "2h0m0s",
// "-1.5s"), and below one second the largest unit that keeps an integer part ("250ms",
// "1.5µs", "12ns"), with as many decimals as needed and no trailing zeros; zero is
// "0s". ParseDuration reads that form back, and any sequence of decimal numbers with
// units ("1h15m", "1.5s", "300us", "-2.25h"). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace vantle::util {

std::string FormatDuration(Duration d);

// Units: "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h". Fails, with the text
// 'time: invalid duration "<s>"' (or 'time: unknown unit ...'/'time: missing unit ...'),
// on anything else and on values beyond the range of a signed 64-bit nanosecond count.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vantle::util
