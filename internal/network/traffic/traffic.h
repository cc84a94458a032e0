// Live traffic series of three interfaces (the WAN interface, the data plane's tunnel
// and the control plane's tunnel) for the management interface's graphs: one sample
// per second, the newest 6000 (100 minutes).
//
// A series is a fixed ring written by its one recorder task and read by any number of
// readers; every access takes the series' mutex, so a reader's copy has its three
// sequences at one length and from one moment, and a full window costs O(1) per new
// sample (no shifting).
//
// The recorder turns the operating system's per-interface byte counters into
// per-second differences. It follows the WAN interface when the default route moves
// to another interface (and starts that interface's series afresh).
//
// Thread safety: TrafficSeries, TrafficProviders() and the data-plane interface name
// are safe from any thread. A TrafficRecorder belongs to one task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "model/management.h"
#include "platform/interface_counters.h"

namespace vantle::network {

inline constexpr size_t kTrafficWindow = 6000;
inline constexpr std::chrono::seconds kTrafficTick{1};
inline constexpr std::chrono::seconds kNoInterfacePause{10};
// Series names that stand for the planes' tunnels.
inline constexpr std::string_view kDataPlaneSeriesIface = "dp-tun0";
inline constexpr std::string_view kControlPlaneSeriesIface = "cp-tun0";
// The time of a sample taken while the interface was not listed; written as "".
inline constexpr int64_t kNoSampleTime = std::numeric_limits<int64_t>::min();

class TrafficSeries {
 public:
  TrafficSeries();
  TrafficSeries(const TrafficSeries&) = delete;
  TrafficSeries& operator=(const TrafficSeries&) = delete;

  // Empties the series.
  void Reset();
  // Appends a sample (Unix milliseconds or kNoSampleTime); on a full window the
  // oldest sample goes.
  void Add(int64_t unix_ms, double tx, double rx);

  size_t Size() const;
  // The newest `n` samples (all of them when fewer), oldest first, as the
  // management record (Time as decimal text, "" for kNoSampleTime); Status unset.
  model::network::Traffic Newest(size_t n = kTrafficWindow) const;
  // Samples added since construction (resets do not lower it).
  uint64_t Added() const;
  // Waits until Added() reaches `count` or the steady clock passes `deadline`.
  bool WaitAdded(uint64_t count, util::MonoTime deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> time_;  // decimal Unix milliseconds, "" for kNoSampleTime
  std::vector<double> tx_, rx_;
  size_t head_ = 0;  // index of the oldest sample
  size_t size_ = 0;
  uint64_t added_ = 0;
};

// The data plane's interface name: "dp-tun0" until the data plane records the name
// of the device it created.
std::string DataPlaneInterfaceName();
void SetDataPlaneInterfaceName(std::string name);

// Rate sources of series that are not read from interface counters: each returns the
// current send and receive rates. The daemon registers one for "cp-tun0".
using TrafficProvider = std::function<std::pair<double, double>()>;
class TrafficProviderMap {
 public:
  void Set(std::string iface, TrafficProvider p);  // an empty p removes the entry
  TrafficProvider Get(std::string_view iface) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrafficProvider, std::less<>> providers_;
};
TrafficProviderMap& TrafficProviders();

// What the recorder reads, injectable for tests.
struct TrafficSources {
  // platform::ReadInterfaceCounters
  std::function<util::Result<std::vector<platform::InterfaceCounters>>()> counters;
  std::function<util::Result<std::string>()> wan;                 // GetHighestPriorityWAN
  std::function<std::string()> dataplane_name;                    // DataPlaneInterfaceName
  util::Clock* clock = nullptr;  // sample times (wall clock); null: the system clock
};
TrafficSources DefaultTrafficSources();

// Fills one series, one Tick() per second. `iface`: "" for the WAN interface,
// "dp-tun0" for the data plane's current interface, any other name as it is; for
// "cp-tun0" with a registered provider the provider's rates are stored instead.
class TrafficRecorder {
 public:
  TrafficRecorder(TrafficSeries& series, std::string iface,
                  TrafficSources sources = DefaultTrafficSources());
  // One pass. True when no interface is known: the task pauses 10 s before the next.
  bool Tick();
  // The interface the counters are read from ("" while none is known).
  const std::string& current() const { return current_; }

 private:
  std::string WorkingName();
  int64_t NowMillis() const;

  TrafficSeries& series_;
  const std::string iface_;
  TrafficSources src_;
  TrafficProvider provider_;
  std::string dp_name_;       // the data plane's name once it left "dp-tun0"
  std::string current_;
  uint64_t base_sent_ = 0, base_recv_ = 0;
};

// Records `iface` into `series` until `ctx` is done (never, for a null ctx), one pass
// per `period`.
void RecordTrafficData(TrafficSeries& series, std::string iface, util::ContextPtr ctx = nullptr,
                       util::Duration period = kTrafficTick);

}  // namespace vantle::network
