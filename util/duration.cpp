/*
 * Converts between a signed nanosecond count and its text. Formatting fills a stack buffer from
 * its right end, so digits come out least significant first and need no reversal; parsing consumes
 * the text from the left and adds up number-unit pairs. Both work on an unsigned magnitude and
 * bring in the sign at the end, because the smallest int64 value has no positive counterpart.
 */
#include "util/duration.h"

#include <cstdint>

namespace vantle::util {
namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kLimit = uint64_t(1) << 63;  // |INT64_MIN|

// Writes the `prec` least significant decimal digits of v before buf[w] as a fraction,
// leaving out trailing zeros (and the point when all are zero). Returns the new start
// and v without those digits.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros. With v = 1500 and prec = 3, two zeros are skipped, "5"
  // and then "." are written, and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

Error Invalid(std::string_view orig) {
  return Error::New(fmt::format("time: invalid duration {}", Quote(orig)));
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", kMicro},          {"\xC2\xB5s", kMicro} /* U+00B5 */,
    {"\xCE\xBCs", kMicro} /* U+03BC */,          {"ms", kMilli},
    {"s", kSecond},     {"m", 60 * kSecond},     {"h", 3600 * kSecond},
};

// Consumes leading digits into x; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so that x * 10 + 9 still fits in 64 unsigned bits.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction x / scale; digits beyond the precision are
// dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still stepped over; left in s, they would be taken for the start of the
    // next number.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, for INT64_MIN, has 25 characters.
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating as unsigned yields 2^63 for INT64_MIN, where -n would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is 0xC2 0xB5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90.5s leaves u = 90 here; 90 % 60 writes the 30 and 90 / 60 the minute, giving "1m30.5s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = u.ns;
    }
    if (unit == 0) {
      return Error::New("time: unknown unit " + Quote(name) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids a product that could wrap. The fraction added below is at most
    // about one unit, so that sum cannot wrap either.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // The cast truncates, so parts of a nanosecond are dropped.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    if (v > kLimit - total) return Invalid(orig);
    total += v;
  }
  // A total of exactly 2^63 is valid only here, as INT64_MIN; the next check rejects it for
  // positive input.
  if (neg) return Duration(static_cast<int64_t>(uint64_t(0) - total));
  if (total > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vantle::util
