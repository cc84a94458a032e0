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

}  // namespace p2ptestnode::testing
