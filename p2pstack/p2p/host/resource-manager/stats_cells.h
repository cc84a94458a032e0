// Where the resource manager's metrics are kept between collections: plain cells that
// the stats reporter updates on every trace event and that are turned into metric
// families only when they are collected. An update is a relaxed store (a gauge) or a
// few stores into the calling thread's own counters (a histogram), never a lock or an
// atomic read-modify-write: a memory reservation sends six events, and the collectors'
// own updates (a mutex and two compare-and-swap loops per histogram observation) were
// most of its cost.
//
// Thread safety: every function may be called from any thread at once. A collection
// sees each update either whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::rcmgr::stats {

// A gauge: the last value set wins, as with a prometheus gauge. It is listed from the
// first update on, or from the start once Show is called (the children a family binds
// when it is made).
//
// A gauge may instead follow a scope's memory counter (Track): collections then read
// the counter itself. The scopes change memory without a lock, so their changes
// reach the stats in no fixed order; a value set from each change could end on a
// stale one, while the counter is always right. Following costs a change one
// relaxed load once the gauge follows that counter (with several resource managers,
// the gauge follows the counter that changed last, as a set value would be the last
// one set). The counter's scope lets it go (Untrack) before it is destroyed; its last
// value then stays.
// A line of its own: the stream and connection events set some gauges while every
// memory change reads the source of others.
class alignas(64) gaugeCell {
 public:
  void Set(int64_t v) {
    value_.store(v, std::memory_order_relaxed);
    if (!shown_.load(std::memory_order_relaxed)) shown_.store(true, std::memory_order_relaxed);
    if (source_.load(std::memory_order_relaxed)) [[unlikely]] source_.store(nullptr, std::memory_order_relaxed);
  }
  // For counts that only grow (refusals); rare, so a read-modify-write is fine.
  void Add(int64_t d) {
    value_.fetch_add(d, std::memory_order_relaxed);
    if (!shown_.load(std::memory_order_relaxed)) shown_.store(true, std::memory_order_relaxed);
  }
  void Show() { shown_.store(true, std::memory_order_relaxed); }
  // Reads `counter` from now on (a negative value reads as 0).
  // Inline: every memory change of the system, transient and protocol scopes asks it.
  [[gnu::always_inline]] void Track(const std::atomic<int64_t>* counter) {
    if (source_.load(std::memory_order_relaxed) != counter) [[unlikely]] follow(counter);
  }
  // Keeps the counter's value and stops reading it, when it is the one followed.
  void Untrack(const std::atomic<int64_t>* counter);
  int64_t Value() const;
  bool Shown() const { return shown_.load(std::memory_order_relaxed); }

 private:
  void follow(const std::atomic<int64_t>* counter);

  std::atomic<int64_t> value_{0};
  std::atomic<bool> shown_{false};
  // Read through only under a lock that Untrack takes too, so that a counter is not
  // read while its scope goes.
  std::atomic<const std::atomic<int64_t>*> source_{nullptr};
};

// The histograms, each one child of a family.
enum class Hist : uint8_t {
  PeerConnsIn,
  PeerConnsOut,
  PreviousPeerConnsIn,
  PreviousPeerConnsOut,
  PeerStreamsIn,
  PeerStreamsOut,
  PreviousPeerStreamsIn,
  PreviousPeerStreamsOut,
  PeerMemory,
  PreviousPeerMemory,
  ConnMemory,
  PreviousConnMemory,
};
inline constexpr int kHists = 12;

// A histogram's upper bounds, +Inf left out: counts (connections, streams) or bytes.
std::span<const double> Bounds(Hist h);

// One observation: counted in the first bucket whose upper bound is at least `v`
// (the last bucket is +Inf), and added to the sum.
void Observe(Hist h, int64_t v);
// A peer's (Peer) or connection's memory going from `before` to `now`: the previous
// value observed unless 0, then the new one unless 0; nothing when they are equal.
// The same as two Observe calls, in one pass over the thread's counters.
// One function per kind, so that the histograms it counts in are constants.
template <bool Peer>
void ObserveMemoryChange(int64_t before, int64_t now);
extern template void ObserveMemoryChange<true>(int64_t, int64_t);
extern template void ObserveMemoryChange<false>(int64_t, int64_t);

struct histReading {
  std::vector<uint64_t> counts;  // per bucket, not cumulative; Bounds(h).size() + 1
  double sum = 0;
};
histReading Read(Hist h);

// A family's children whose label values are known only when an event names them (a
// protocol's streams, a class of scope's refusals). Found once, a cell stays.
class labelledCells {
 public:
  labelledCells();
  ~labelledCells();
  // The cell for these label values, made on first use.
  gaugeCell& Get(std::initializer_list<std::string_view> values);

  struct Child {
    std::vector<std::string> values;
    const gaugeCell* cell;
  };
  // Every child made so far, in the order of their label values.
  std::vector<Child> Children() const;

 private:
  struct table;
  std::unique_ptr<table> t_;
};

// All cells of the process, made on first use and never destroyed (resource managers
// may report from threads that outlive main).
struct cells {
  gaugeCell connsSystem[2], connsTransient[2];  // [0] inbound, [1] outbound
  gaugeCell streamsSystem[2], streamsTransient[2];
  labelledCells streamsProtocol;  // dir, protocol
  gaugeCell memorySystem, memoryTransient;
  labelledCells memoryProtocol;  // protocol
  gaugeCell fdsSystem, fdsTransient;
  labelledCells blocked;  // dir, scope, resource
};
cells& Cells();

}  // namespace p2p::rcmgr::stats
