// The resource manager's metrics: thirteen collectors in the namespace
// "libp2p_rcmgr", made once per process in the process-wide registry when the first
// node registers them, and from then on updated by the reporter every resource
// manager puts into its trace (before that the reporters do nothing).
//
// Thread safety: ConsumeEvent may run on any number of threads at once (every trace
// calls it inside its own lock); the collectors are safe for concurrent use.
#pragma once

#include <string_view>

#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace prometheus {
class Registry;
}

namespace p2p::rcmgr {

// Registers the thirteen collectors with `reg`; a second registration changes
// nothing. A clash with another collector of the same name aborts.
void MustRegisterWith(prometheus::Registry& reg);

// Turns trace events into collector updates; holds no state of its own, so every
// instance updates the same collectors.
class StatsTraceReporter final : public TraceReporter {
 public:
  StatsTraceReporter();
  void ConsumeEvent(const TraceEvt& evt) override;
};

std::shared_ptr<StatsTraceReporter> NewStatsTraceReporter();

// The scope-name tests of the updates (inline, and deciding by the first byte where
// they can: they run for every event).
namespace scopename {
inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s[0] == prefix[0] && s.substr(0, prefix.size()) == prefix;
}
inline bool is(std::string_view s, std::string_view name) {
  return s.size() == name.size() && s[0] == name[0] && s == name;
}
}  // namespace scopename

inline std::string_view PeerStrInScopeName(std::string_view name) {  // "" for no peer scope
  if (!scopename::startsWith(name, "peer:") || name.find(".span-") != std::string_view::npos) return {};
  return name.substr(5);
}
inline bool IsConnScope(std::string_view name) {
  return scopename::startsWith(name, "conn-") && name.find(".span-") == std::string_view::npos;
}
inline bool IsSystemScope(std::string_view name) { return scopename::is(name, "system"); }
inline bool IsTransientScope(std::string_view name) { return scopename::is(name, "transient"); }
// "" for no protocol scope.
inline std::string_view ParseProtocolScopeName(std::string_view name) {
  if (!scopename::startsWith(name, "protocol:") || name.find(".span-") != std::string_view::npos ||
      name.find("peer:") != std::string_view::npos) {
    return {};
  }
  return name.substr(name.find(':') + 1);
}

}  // namespace p2p::rcmgr
