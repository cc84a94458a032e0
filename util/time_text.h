// Text of a wall-clock instant in local time: "2006-01-02<sep>15:04:05.999999999-07:00",
// with the fraction's trailing zeros (and a zero fraction) left out. `zulu` writes "Z"
// instead of "+00:00" when the local offset is zero (RFC 3339 as Go prints it).
// Thread safe (localtime_r).
#pragma once

#include <string>

#include "util/clock.h"

namespace vantle::util {

std::string FormatLocalTime(WallTime t, char date_time_separator, bool zulu);

}  // namespace vantle::util
