// The resource manager's metrics: thirteen collectors in the namespace
// "libp2p_rcmgr", one set per process, updated by the reporter every resource manager
// puts into its trace once the first node has registered them (before that the
// reporters do nothing). Their values are kept in cells of their own (stats_cells.h)
// and listed by vantle::util::CollectDefaultMetrics, with the registry's families.
// Memory changes do not come as events: the scopes of a trace that holds this
// reporter hand them over directly (MemoryChanged), which is what keeps a memory
// reservation cheap.
//
// Thread safety: ConsumeEvent may run on any number of threads at once; an update
// takes no lock unless it makes a labelled child.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "p2pstack/p2p/host/resource-manager/stats_cells.h"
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
  bool TakesMemoryDirectly() const override { return true; }
};

std::shared_ptr<StatsTraceReporter> NewStatsTraceReporter();


// Where the memory changes of one scope go, found once from its name when the scope
// is made: a scope hands its changes to the stats directly (MemoryChanged) instead of
// as trace events, so that a change costs no event and no name test.
struct memorySink {
  enum class kind : uint8_t { none, peer, conn, gauge };
  kind k = kind::none;
  stats::gaugeCell* gauge = nullptr;  // kind::gauge: system, transient or a protocol's
};
memorySink MemorySinkFor(std::string_view scopeName);

// A change of `counter` (the scope's memory) from `before` to `now`, as the stats
// reporter counts it: a peer's or connection's as the two histogram observations,
// the system, transient and protocol gauges by following the counter itself. Nothing
// before the collectors are registered.
// Inline: every memory change of a scope under a stats reporter asks it.
inline void MemoryChanged(const memorySink& sink, const std::atomic<int64_t>& counter, int64_t before, int64_t now);
// The scope of `counter` goes: its gauge keeps the last value.
void MemoryGone(const memorySink& sink, const std::atomic<int64_t>& counter);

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

namespace stats {
// Set once the collectors are registered; until a node registers them the reporters
// have nothing to update (a node without metrics leaves no family behind).
extern std::atomic<bool> registered;
}  // namespace stats

[[gnu::always_inline]] inline void MemoryChanged(const memorySink& sink, const std::atomic<int64_t>& counter,
                                                int64_t before, int64_t now) {
  if (sink.k == memorySink::kind::none || !stats::registered.load(std::memory_order_relaxed)) return;
  if (sink.k == memorySink::kind::gauge) {
    sink.gauge->Track(&counter);
  } else {
    if (sink.k == memorySink::kind::peer) {
      stats::ObserveMemoryChange<true>(before, now);
    } else {
      stats::ObserveMemoryChange<false>(before, now);
    }
  }
}

}  // namespace p2p::rcmgr
