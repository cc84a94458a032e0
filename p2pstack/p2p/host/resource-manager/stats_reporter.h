// The resource manager's metrics: thirteen collectors in the namespace
// "libp2p_rcmgr", one set per process, updated by the reporter every resource manager
// puts into its trace once the first node has registered them (before that the
// reporters do nothing). Their values are kept in cells of their own (stats_cells.h)
// and listed by vantle::util::CollectDefaultMetrics, with the registry's families.
//
// Thread safety: ConsumeEvent may run on any number of threads at once; an update
// takes no lock unless it makes a labelled child.
#pragma once

#include <string_view>

#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace prometheus {
class Registry;
}

namespace p2p::rcmgr {

// Claims the thirteen names in `reg` (a clash with another collector of the same
// name aborts) and adds the collectors to what CollectDefaultMetrics gathers; a second
// registration changes nothing.
void MustRegisterWith(prometheus::Registry& reg);

// Turns trace events into collector updates; holds no state of its own, so every
// instance updates the same collectors.
class StatsTraceReporter final : public TraceReporter {
 public:
  StatsTraceReporter();
  void ConsumeEvent(const TraceEvt& evt) override;
};

std::shared_ptr<StatsTraceReporter> NewStatsTraceReporter();

// The scope-name tests of the updates. They run for every event, so they compare
// against literals whose lengths are constants (the compiler then compares inline)
// and look for ".span-" without a library call.
namespace scopename {
template <size_t N>
inline bool startsWith(std::string_view s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && __builtin_memcmp(s.data(), prefix, N - 1) == 0;
}
template <size_t N>
inline bool is(std::string_view s, const char (&name)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), name, N - 1) == 0;
}
inline bool hasSpan(std::string_view s) {
  for (size_t i = 0; i + 6 <= s.size(); ++i) {
    if (s[i] == '.' && __builtin_memcmp(s.data() + i, ".span-", 6) == 0) return true;
  }
  return false;
}
}  // namespace scopename

inline std::string_view PeerStrInScopeName(std::string_view name) {  // "" for no peer scope
  if (!scopename::startsWith(name, "peer:") || scopename::hasSpan(name)) return {};
  return name.substr(5);
}
inline bool IsConnScope(std::string_view name) {
  return scopename::startsWith(name, "conn-") && !scopename::hasSpan(name);
}
inline bool IsSystemScope(std::string_view name) { return scopename::is(name, "system"); }
inline bool IsTransientScope(std::string_view name) { return scopename::is(name, "transient"); }
// "" for no protocol scope.
inline std::string_view ParseProtocolScopeName(std::string_view name) {
  if (!scopename::startsWith(name, "protocol:") || scopename::hasSpan(name) ||
      name.find("peer:") != std::string_view::npos) {
    return {};
  }
  return name.substr(name.find(':') + 1);
}

}  // namespace p2p::rcmgr
