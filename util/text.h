// Small text helpers shared by modules that read line- or field-oriented input.
#pragma once

#include <cctype>
#include <string_view>

namespace vantle::util {

// `s` without leading and trailing white space (as std::isspace sees it).
inline std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vantle::util
