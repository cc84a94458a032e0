// Test support: the round-trip lines in the output of `p2p-testnode ping`. The output
// the tests read holds standard error too, where a sampled log line may appear.
#pragma once

#include <string>
#include <string_view>

namespace p2ptestnode::testing {

inline int PingLines(std::string_view out) {
  int n = 0;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    if (line.ends_with(" ms")) ++n;
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return n;
}

// `out` without the log lines ("[INFO] …", "[WARNING] …") that a node may write while
// it shuts down, so a command's own lines can be compared whole.
inline std::string WithoutLogLines(std::string_view out) {
  std::string kept;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    const std::string_view line = out.substr(0, nl == std::string_view::npos ? out.size() : nl + 1);
    const bool log = line.starts_with("[DEBUG]") || line.starts_with("[INFO]") || line.starts_with("[WARNING]") ||
                     line.starts_with("[ERROR]");
    if (!log) kept += line;
    out.remove_prefix(line.size());
  }
  return kept;
}

}  // namespace p2ptestnode::testing
