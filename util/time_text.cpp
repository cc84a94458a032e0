/*
 * Splits an instant into local calendar fields and a nanosecond remainder, then prints them with
 * the zone's numeric offset. Both public functions share these steps and differ in how they write
 * the fraction and a zero offset.
 */
#include "util/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace vantle::util {
namespace {

// `t` split into its local calendar time and the nanoseconds past its second.
struct LocalParts {
  std::tm tm{};
  std::int64_t nanos = 0;
};

LocalParts SplitLocal(WallTime t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, so -0.5 s becomes 0; stepping back to -1 keeps nanos positive,
  // here 500000000.
  if (secs > t) secs -= seconds(1);
  LocalParts p;
  p.nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  localtime_r(&tt, &p.tm);
  return p;
}

std::string DateTime(const std::tm& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "+07:00" or "-07:00".
std::string Offset(const std::tm& tm) {
  // Whole minutes east of UTC: -19800 seconds gives -330, printed as "-05:30".
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

}  // namespace

std::string FormatLocalTime(WallTime t, char date_time_separator, bool zulu) {
  const LocalParts p = SplitLocal(t);
  std::string out = DateTime(p.tm, date_time_separator);
  if (p.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", p.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (p.tm.tm_gmtoff / 60 == 0 && zulu) return out + 'Z';
  return out + Offset(p.tm);
}

std::string FormatLocalTimeMillis(WallTime t) {
  const LocalParts p = SplitLocal(t);
  // Integer division cuts rather than rounds, so 999999999 ns prints as ".999" and never carries
  // into the second.
  return fmt::format("{}.{:03}{}", DateTime(p.tm, 'T'), p.nanos / 1'000'000, Offset(p.tm));
}

}  // namespace vantle::util
