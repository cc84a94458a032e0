// The resource manager's metrics: thirteen collectors in the namespace
// "libp2p_rcmgr", made once per process in the process-wide registry and updated by
// the reporter every resource manager puts into its trace.
//
// Thread safety: ConsumeEvent may run on any number of threads at once (every trace
// calls it inside its own lock); the collectors are safe for concurrent use.
#pragma once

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

// The scope-name tests of the updates.
std::string_view PeerStrInScopeName(std::string_view name);  // "" for no peer scope
bool IsConnScope(std::string_view name);
bool IsSystemScope(std::string_view name);
bool IsTransientScope(std::string_view name);
std::string_view ParseProtocolScopeName(std::string_view name);  // "" for no protocol scope

}  // namespace p2p::rcmgr
