// The dashboard of the management interface: the host's uptime, processors, processor
// and memory use, memory size and the size and use of the disk that holds "/", each as
// the text the tray application shows.
//
// DashboardInfo never fails as a whole: a reading that fails (or throws) shows "0"
// (uptime "0" "second") and the others still answer. The temperature is "null" on
// this platform, which has no reading for it.
//
// Thread safety: DashboardInfo may be called from any thread; it blocks for the
// processor sample (one second).
#pragma once

#include <functional>
#include <string>

#include "internal/system/system.h"
#include "model/management.h"

namespace vantle::dashboard {

// The disk the dashboard reports on: the one that holds this path.
inline constexpr const char* kDiskPath = "/";

// Where the figures come from; tests replace single readings.
struct Readings {
  std::function<system::UpTime()> upTime;
  std::function<system::Fact()> cpuCores;    // logical processors
  std::function<system::Fact()> cpuPercent;  // over a 1-second sample
  std::function<system::Fact()> cpuTemperature;
  std::function<system::Fact()> memTotal;
  std::function<system::Fact()> memPercent;
  std::function<system::Fact(const std::string& path)> diskTotal;
  std::function<system::Fact(const std::string& path)> diskPercent;
};

// The host's readings (internal/system's facts; the processors online).
Readings DefaultReadings();

// Reads, in this order, the uptime, the processors, the processor use, the
// temperature, the memory size and use, the size and use of the disk of "/".
model::dashboard::InfoOutput DashboardInfo(const Readings& readings = DefaultReadings());

}  // namespace vantle::dashboard
