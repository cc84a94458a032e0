/*
 * Runs one table of texts through ParseTime under three layouts and compares each result with an
 * expected instant or with none. The rows cover what each layout accepts, dates and times that do
 * not exist, and instants outside the range of a WallTime.
 */
#include "util/time_parse.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantle::util {
namespace {

using std::chrono::nanoseconds;

// Differs from RFC 3339 in every field: a space may separate date and time, a bare fraction mark
// passes, the zone may be absent and trailing text is ignored.
constexpr TimeLayout kLenient{" T", ".", false, TimeZoneForm::kOptionalOffset, true};
// Accepts a comma as fraction mark and needs both a numeric offset without colon and a zone word.
constexpr TimeLayout kNamed{" ", ".,", true, TimeZoneForm::kOffsetAndName, false};

// Returns an optional so that instants and std::nullopt fit the same column of the table.
std::optional<WallTime> At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return WallTime(std::chrono::seconds(unix_seconds)) + nanoseconds(nanos);
}

// Exactly 19782 days of 86400 seconds, so a row expecting it must have its clock time and offset
// cancel out.
constexpr std::int64_t k2024Feb29 = 1709164800;  // 2024-02-29 00:00:00 UTC

TEST(ParseTimeTest, LayoutsAndImpossibleDates) {
  struct Case {
    const TimeLayout* layout;
    const char* text;
    std::optional<WallTime> want;
  };
  // Several rows name the same instant from another zone: 19:00 on 28 February at -05:00 is
  // midnight UTC on the 29th, and 08:00 at +0800 is too. The years 1900 and 2000 test the century
  // rule, as only the second is a leap year. The row one second before 1970 shows that negative
  // instants are valid and not mistaken for failure.
  const Case cases[] = {
      // RFC 3339: zone required, fraction needs digits, nothing may follow.
      {&kRFC3339Layout, "2024-02-29T00:00:00Z", At(k2024Feb29)},
      {&kRFC3339Layout, "2024-02-29t01:30:00.5+01:30z", std::nullopt},
      {&kRFC3339Layout, "2024-02-29t01:30:00.5+01:30", At(k2024Feb29, 500'000'000)},
      {&kRFC3339Layout, "2024-02-28T19:00:00.123456789123-05:00", At(k2024Feb29, 123'456'789)},
      {&kRFC3339Layout, "2024-02-29T00:00:00z", At(k2024Feb29)},
      {&kRFC3339Layout, "2024-02-29T00:00:00", std::nullopt},
      {&kRFC3339Layout, "2024-02-29T00:00:00.Z", std::nullopt},
      {&kRFC3339Layout, "2024-02-29T00:00:00+0000", std::nullopt},
      {&kRFC3339Layout, "2024-02-29 00:00:00Z", std::nullopt},
      // Lenient: optional zone in either form, empty fraction, the rest unread.
      {&kLenient, "2024-02-29 00:00:00", At(k2024Feb29)},
      {&kLenient, "2024-02-29T02:00:00.+0200", At(k2024Feb29)},
      {&kLenient, "2024-02-29 02:00:00+02:00 and more", At(k2024Feb29)},
      {&kLenient, "2024-02-29 00:00:00Z", At(k2024Feb29)},
      {&kLenient, "2024-02-29 00:00:00+2", std::nullopt},
      {&kLenient, "2024-02-29 0:00:00", std::nullopt},
      // Offset and zone name.
      {&kNamed, "2024-02-29 08:00:00,25 +0800 CST", At(k2024Feb29, 250'000'000)},
      {&kNamed, "2024-02-29 00:00:00 +0000", std::nullopt},
      {&kNamed, "2024-02-29 00:00:00 +00:00 UTC", std::nullopt},
      {&kNamed, "2024-02-29 00:00:00 +0000 UTC x", std::nullopt},
      // Dates and times that do not exist are refused, never rolled over.
      {&kRFC3339Layout, "2023-02-29T00:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-02-30T00:00:00Z", std::nullopt},
      {&kLenient, "2023-02-30 00:00:00", std::nullopt},
      {&kNamed, "2023-04-31 00:00:00 +0000 UTC", std::nullopt},
      {&kRFC3339Layout, "1900-02-29T00:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2000-02-29T00:00:00Z", At(951782400)},
      {&kRFC3339Layout, "2023-00-10T00:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-13-10T00:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-01-00T00:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T24:00:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T23:60:00Z", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T23:59:60Z", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T23:59:59+24:00", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T23:59:59-00:60", std::nullopt},
      {&kRFC3339Layout, "2023-12-31T23:59:59Z", At(1704067199)},
      // Beyond what a WallTime holds (the zero time of some stores among them).
      {&kLenient, "0001-01-01 00:00:00+00:00", std::nullopt},
      {&kRFC3339Layout, "9999-12-31T23:59:59Z", std::nullopt},
      {&kRFC3339Layout, "1969-12-31T23:59:59Z", At(-1)},
      {&kRFC3339Layout, "", std::nullopt},
      {&kLenient, "not a time", std::nullopt},
  };
  // An empty optional equals only another empty one, so a refused text never matches an instant.
  // The text is printed to identify the failing row.
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text, *c.layout), c.want) << c.text;
}

}  // namespace
}  // namespace vantle::util
