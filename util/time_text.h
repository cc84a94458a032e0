// Texts of a wall-clock instant in local time. Thread safe (localtime_r).
#pragma once

#include <string>

#include "util/clock.h"

namespace vantle::util {

// "2006-01-02<sep>15:04:05.999999999-07:00", with the fraction's trailing zeros (and a
// zero fraction) left out. `zulu` writes "Z" instead of "+00:00" when the local offset
// is zero (RFC 3339 as Go prints it).
std::string FormatLocalTime(WallTime t, char date_time_separator, bool zulu);

// "2006-01-02T15:04:05.000-07:00": milliseconds always, the offset always numeric.
std::string FormatLocalTimeMillis(WallTime t);

}  // namespace vantle::util
