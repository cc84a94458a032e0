/*
 * Checks and orders version strings under two grammars: semantic versions with a leading v, and
 * plain numbers separated by dots. canonicalSemver brings text into the first form and validates
 * it. IsNewerVersion compares in that form when both sides have it, otherwise falls back to the
 * numeric order, and answers false when that does not fit either. AcceptedVersion admits text that
 * fits one of the grammars. Numbers are compared as digit strings, so they cannot overflow. Parsed
 * pieces are views into the caller's text, which has to outlive them.
 */
#include "internal/system/update/version.h"

#include <cctype>
#include <vector>

#include "util/text.h"

namespace vantle::system {
namespace {

constexpr std::size_t kMaxVersionLength = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Empty is no number, so 1..2 and 1. are refused once they have been split at the dots.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Decimal numbers of any length: by length once leading zeros are gone, then by text.
int CompareDecimal(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Text order is number order for equal lengths only: by text 10 comes before 9, by length it is
  // the larger.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

struct Semver {
  // The defaults let a short form compare as if written out: v1.2 equals v1.2.0.
  std::string_view major, minor = "0", patch = "0";
  std::string_view prerelease;  // without the "-"
};

// A number without leading zeros, taken from the front of `s`.
bool TakeNumber(std::string_view& s, std::string_view& out) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // 0 passes, 01 does not. On failure s and out are left as they were.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  out = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

bool ValidIdentifiers(std::string_view list, bool numeric_without_leading_zero) {
  for (std::string_view id : Split(list, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    // rc.01 is refused, while rc.01a passes because that identifier is not purely numeric.
    if (numeric_without_leading_zero && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// "vMAJOR[.MINOR[.PATCH[-PRERELEASE][+BUILD]]]"; the short forms carry no suffix.
std::optional<Semver> ParseSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Semver p;
  if (!TakeNumber(v, p.major)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(v, p.minor)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(v, p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-') {
    const auto end = v.find('+');
    // For v1.2.3-rc.1+b5, v is now -rc.1+b5 and end is 5, so 4 characters from position 1 give
    // rc.1. Removing 5 characters then leaves +b5 for the next step.
    p.prerelease = v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (!ValidIdentifiers(p.prerelease, true)) return std::nullopt;
    v.remove_prefix(1 + p.prerelease.size());
  }
  if (!v.empty() && v[0] == '+') {
    // Build data is checked and then dropped, so v1.2.3+a and v1.2.3+b compare as equal.
    if (!ValidIdentifiers(v.substr(1), false)) return std::nullopt;
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is above its pre-releases
  if (b.empty()) return -1;
  const auto as = Split(a, '.'), bs = Split(b, '.');
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    const bool an = AllDigits(as[i]), bn = AllDigits(bs[i]);
    int c = 0;
    if (an && bn) {
      c = CompareDecimal(as[i], bs[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      const int t = as[i].compare(bs[i]);
      c = t < 0 ? -1 : (t > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (as.size() == bs.size()) return 0;
  // When one list begins with the other, the longer is higher: rc is below rc.1.
  return as.size() < bs.size() ? -1 : 1;
}

int CompareSemver(const Semver& a, const Semver& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (const int c = CompareDecimal(x, y); c != 0) return c;
  }
  return ComparePrerelease(a.prerelease, b.prerelease);
}

// "v1.2.3" then "." or "-", a pre-release word, an optional "." or "-", a number.
std::optional<std::string> RewriteWordPrerelease(std::string_view v) {
  std::string_view rest = v.substr(1);
  std::string_view nums[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    nums[i] = rest.substr(0, n);
    rest.remove_prefix(n);
    if (i < 2) {
      if (rest.empty() || rest[0] != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (rest.empty() || (rest[0] != '.' && rest[0] != '-')) return std::nullopt;
  rest.remove_prefix(1);
  std::string_view word;
  for (std::string_view w : {"alpha", "beta", "rc"}) {
    if (rest.substr(0, w.size()) == w) {
      word = w;
      break;
    }
  }
  if (word.empty()) return std::nullopt;
  rest.remove_prefix(word.size());
  if (!rest.empty() && (rest[0] == '.' || rest[0] == '-')) rest.remove_prefix(1);
  if (!AllDigits(rest)) return std::nullopt;
  // v1.2.3.rc10 and v1.2.3-rc-10 both become v1.2.3-rc.10. Set apart by a dot, the number compares
  // as a number and rc.10 is above rc.9; as one word, rc10 would sort below rc9.
  return "v" + std::string(nums[0]) + "." + std::string(nums[1]) + "." + std::string(nums[2]) + "-" +
         std::string(word) + "." + std::string(rest);
}

// Optional "v", then decimal numbers separated by dots.
std::optional<std::vector<std::string_view>> NumericParts(std::string_view s) {
  s = util::TrimSpace(s);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  auto parts = Split(s, '.');
  for (auto p : parts) {
    if (!AllDigits(p)) return std::nullopt;
  }
  return parts;
}

}  // namespace

std::optional<std::string> canonicalSemver(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::string v(text);
  if (v[0] != 'v') v.insert(0, "v");
  if (auto rewritten = RewriteWordPrerelease(v)) v = std::move(*rewritten);
  if (!ParseSemver(v)) return std::nullopt;
  return v;
}

NumericOrder compareNumericVersions(std::string_view a, std::string_view b) {
  const auto pa = NumericParts(a), pb = NumericParts(b);
  if (!pa || !pb) return {};
  for (std::size_t i = 0; i < pa->size() || i < pb->size(); ++i) {
    // A missing part counts as 0, so 1.2 equals 1.2.0 and is below 1.2.0.1.
    const std::string_view x = i < pa->size() ? (*pa)[i] : "0";
    const std::string_view y = i < pb->size() ? (*pb)[i] : "0";
    if (const int c = CompareDecimal(x, y); c != 0) return {c, true};
  }
  return {0, true};
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  const auto c = canonicalSemver(candidate), r = canonicalSemver(current);
  if (c && r) return CompareSemver(*ParseSemver(*c), *ParseSemver(*r)) > 0;
  const NumericOrder n = compareNumericVersions(candidate, current);
  return n.ok && n.order > 0;
}

std::optional<std::string> AcceptedVersion(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  if (!canonicalSemver(text) && !NumericParts(text)) return std::nullopt;
  // Comes back trimmed but otherwise as given, without the added v or the rewriting of
  // canonicalSemver.
  return std::string(text);
}

}  // namespace vantle::system
