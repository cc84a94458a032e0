// Small text helpers shared by modules that read line- or field-oriented input or
// write log lines. Pure functions, safe from any thread.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::util {

// `s` without leading and trailing white space (as std::isspace sees it).
inline std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The fields of `line` that white space, or any character of `also`, separates; no
// field is empty.
inline std::vector<std::string_view> SplitFields(std::string_view line, std::string_view also = {}) {
  std::vector<std::string_view> out;
  const auto blank = [also](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || also.find(c) != std::string_view::npos;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `fn(line)` for every line of `text`, without its line feed (a last line without
// one counts too), until `fn` returns false.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (!fn(text.substr(0, nl)) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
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
