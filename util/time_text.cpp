#include "util/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace vantle::util {

std::string FormatLocalTime(WallTime t, char date_time_separator, bool zulu) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, date_time_separator, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff / 60;
  if (off == 0 && zulu) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  return out;
}

}  // namespace vantle::util
