/*
 * Parses a date and time in one pass from left to right. A cursor over the text feeds small
 * readers for digits, separators, fraction and zone, which fill a set of fields; the first
 * mismatch ends the parse with no result. Only fields that form a real date and time are turned
 * into days, then into UTC seconds, and range-checked before they become a WallTime.
 */
#include "util/time_parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vantle::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kFractionDigits = 9;
// Whole seconds a WallTime (int64 nanoseconds) holds with room for a fraction.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; Exists checks the month first for that reason.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (the civil-from-days inverse).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first makes negative years round down, so year
  // -1 falls in era -1 and yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: that date gives 0, and 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, so era is 4 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Reads exactly n digits. On failure the position stays put, though out may already be changed.
  bool Digits(std::size_t n, int& out) {
    if (pos_ + n > s_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool Take(char c) { return TakeAny(std::string_view(&c, 1)); }
  bool TakeAny(std::string_view set) {
    if (pos_ >= s_.size() || set.find(s_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  bool Peek(std::string_view set) const { return pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos; }
  bool AtEnd() const { return pos_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(pos_); }
  void Skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year, month, day, hour, minute, second;
  std::int64_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

bool ReadFraction(Cursor& c, const TimeLayout& layout, std::int64_t& nanos) {
  // A missing fraction is fine and leaves nanos at 0.
  if (!c.TakeAny(layout.fraction_marks)) return true;
  int digits = 0;
  for (int d; c.Peek("0123456789") && c.Digits(1, d); ++digits) {
    // Digits past the ninth are consumed but not added, so the zone after them can still be read.
    if (digits < kFractionDigits) nanos = nanos * 10 + d;
  }
  if (digits == 0 && layout.fraction_needs_digits) return false;
  // Scales short fractions up: ".5" gives 5, then eight more zeros make 500000000.
  for (; digits < kFractionDigits; ++digits) nanos *= 10;
  return true;
}

// "+hh:mm" or "+hhmm" ("-" alike), as the flags allow; `offset` in seconds east of UTC.
bool ReadOffset(Cursor& c, bool colon_required, bool colon_allowed, int& offset) {
  // Looks at the sign before the next line consumes it.
  const bool west = c.Peek("-");
  if (!c.TakeAny("+-")) return false;
  int h, m;
  if (!c.Digits(2, h)) return false;
  const bool colon = colon_allowed && c.Take(':');
  if ((colon_required && !colon) || !c.Digits(2, m) || h > 23 || m > 59) return false;
  // "-05:30" gives -(18000 + 1800) = -19800.
  offset = (west ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

bool ReadZone(Cursor& c, TimeZoneForm form, int& offset) {
  switch (form) {
    case TimeZoneForm::kZuluOrOffset:
      return c.TakeAny("Zz") || ReadOffset(c, true, true, offset);
    case TimeZoneForm::kOptionalOffset:
      // Once a sign is seen the whole offset must follow, so "+2" fails even where trailing text
      // is ignored.
      if (c.Peek("+-")) return ReadOffset(c, false, true, offset);
      c.TakeAny("Z");
      return true;
    case TimeZoneForm::kOffsetAndName: {
      if (!c.Take(' ') || !ReadOffset(c, false, false, offset) || !c.Take(' ')) return false;
      const std::string_view rest = c.Rest();
      // With no white space left, the search returns npos and min makes the word run to the end of
      // the text.
      const std::size_t word = std::min(rest.find_first_of(" \t\r\n"), rest.size());
      if (word == 0) return false;
      c.Skip(word);
      return true;
    }
  }
  return false;
}

bool Exists(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

}  // namespace

std::optional<WallTime> ParseTime(std::string_view text, const TimeLayout& layout) {
  Cursor c(text);
  Fields f{};
  if (!c.Digits(4, f.year) || !c.Take('-') || !c.Digits(2, f.month) || !c.Take('-') || !c.Digits(2, f.day) ||
      !c.TakeAny(layout.date_time_separators) || !c.Digits(2, f.hour) || !c.Take(':') ||
      !c.Digits(2, f.minute) || !c.Take(':') || !c.Digits(2, f.second) ||
      !ReadFraction(c, layout, f.nanos) || !ReadZone(c, layout.zone, f.offset_seconds) ||
      (!layout.rest_ignored && !c.AtEnd()) || !Exists(f)) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 01:30 at +01:30 becomes 00:00.
  const std::int64_t secs =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * kSecondsPerDay +
      f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  // Must come before the conversion below, where larger values could overflow the nanosecond
  // count.
  if (secs < -kMaxSeconds || secs > kMaxSeconds) return std::nullopt;
  // The fraction counts forward before 1970 too: 23:59:59.5 on 1969-12-31 is -1 s + 0.5 s.
  return WallTime(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(f.nanos));
}

}  // namespace vantle::util
