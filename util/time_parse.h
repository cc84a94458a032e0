// Reading a calendar date and time written as "YYYY-MM-DD<sep>hh:mm:ss", an optional
// fraction and a zone, in the layout a caller names. Dates that do not exist are
// refused rather than rolled over (2023-02-30 is not 2 March; hour 24, minute 60,
// second 60 and offsets past 23:59 are refused too), as are instants a WallTime cannot
// hold (int64 nanoseconds: about 1677-09-21 to 2262-04-11). Stateless and thread safe.
#pragma once

#include <optional>
#include <string_view>

#include "util/clock.h"

namespace vantle::util {

enum class TimeZoneForm {
  kZuluOrOffset,      // "Z" or "+hh:mm" / "-hh:mm", required (RFC 3339; "z" too)
  kOptionalOffset,    // nothing or "Z" (both UTC), "+hh:mm", "+hhmm" ("-" alike)
  kOffsetAndName,     // " +hhmm NAME": a numeric offset and one word naming the zone, unread
};

struct TimeLayout {
  std::string_view date_time_separators;  // one of these between the date and the time
  std::string_view fraction_marks;        // a fraction of a second may follow one of these
  bool fraction_needs_digits;             // a mark with no digits after it is refused
  TimeZoneForm zone;
  bool rest_ignored;                      // text after the zone is not read
};

// RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"; "t" and "z" are accepted).
inline constexpr TimeLayout kRFC3339Layout{"Tt", ".", true, TimeZoneForm::kZuluOrOffset, false};

// The instant `text` names, or nothing when it does not follow `layout` or names no
// real date and time. Digits past nanoseconds are dropped.
std::optional<WallTime> ParseTime(std::string_view text, const TimeLayout& layout);

}  // namespace vantle::util
