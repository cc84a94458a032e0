// Small text helpers shared by modules that read line- or field-oriented input or
// write log lines. Pure functions, safe from any thread.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vantle::util {

// `s` without leading and trailing white space (as std::isspace sees it).
inline std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A text of fewer than 8 bytes unchanged; otherwise its first 4 bytes, "..." and its
// last 4 bytes (11 bytes): the form of identifiers in log lines. Counts bytes, not
// characters.
inline std::string ShortString(std::string_view s) {
  constexpr std::size_t kKeep = 4;
  if (s.size() < 2 * kKeep) return std::string(s);
  std::string out(s.substr(0, kKeep));
  out += "...";
  out.append(s.substr(s.size() - kKeep));
  return out;
}

}  // namespace vantle::util
