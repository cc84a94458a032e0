/*
 * Turns a set of host readings into the text values of the dashboard output. Each reading passes
 * through a wrapper that catches exceptions and replaces missing text with a fixed fallback, so
 * one bad reading cannot stop those after it. Uptime has its own wrapper because it is a pair of
 * number and unit. The readings run one after another on the calling thread, so their delays add
 * up.
 */
#include "internal/dashboard/dashboard.h"

#include <unistd.h>

#include <exception>

#include "internal/logger/logger.h"

namespace vantle::dashboard {
namespace {

constexpr const char* kUnread = "0";
constexpr const char* kUnreadUnit = "second";

logger::Entry Log() { return logger::With({{"module", "api"}, {"fn", "dashboard"}}); }

// The reading's text; "0" when it gave none or threw. A text that comes with an error
// is the reader's own fallback ("null" for the temperature) and is shown as it is.
template <class Fn, class... Args>
std::string Text(const char* what, const Fn& fn, const Args&... args) {
  // An unset reading is not logged, unlike one that fails or throws.
  if (!fn) return kUnread;
  try {
    system::Fact f = fn(args...);
    if (f.error) Log().Debugf("dashboard reading {} failed: {}", what, f.error.Message());
    // The error does not decide what is shown, only whether the text is empty: "null" with an
    // error stays "null", while "" with or without one becomes "0".
    return f.value.empty() ? kUnread : f.value;
  } catch (const std::exception& e) {
    Log().Warnf("dashboard reading {} failed: {}", what, e.what());
  } catch (...) {
    Log().Warnf("dashboard reading {} failed", what);
  }
  return kUnread;
}

model::dashboard::UpTime ReadUpTime(const Readings& r) {
  try {
    if (r.upTime) {
      system::UpTime u = r.upTime();
      // Number and unit are accepted only together. A number with an empty unit falls through to
      // "0" "second" and is not paired with a unit it was not measured in.
      if (!u.error && !u.value.empty() && !u.unit.empty()) return {u.value, u.unit};
    }
  } catch (...) {
    Log().Warn("dashboard reading uptime failed");
  }
  return {kUnread, kUnreadUnit};
}

system::Fact LogicalProcessors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, so anything below one is treated as unknown.
  if (n <= 0) return {kUnread, util::Error::New("number of processors not known")};
  return {std::to_string(n), {}};
}

}  // namespace

Readings DefaultReadings() {
  // Designated initialisers must follow the declaration order of the struct's members.
  return Readings{
      .upTime = system::GetUpTime,
      .cpuCores = LogicalProcessors,
      .cpuPercent = system::GetCpuPercent,
      .cpuTemperature = system::GetCpuTemp,
      .memTotal = system::GetMemTotal,
      .memPercent = system::GetMemPercent,
      .diskTotal = system::GetDiskTotal,
      .diskPercent = system::GetDiskPercent,
  };
}

model::dashboard::InfoOutput DashboardInfo(const Readings& r) {
  model::dashboard::InfoOutput out;
  const std::string disk = kDiskPath;
  out.UpTime = ReadUpTime(r);
  out.CPUCores = Text("cpu_cores", r.cpuCores);
  out.CPUUsage = Text("cpu_usage", r.cpuPercent);
  out.CPUTemperature = Text("cpu_temperature", r.cpuTemperature);
  out.MemTotal = Text("mem_total", r.memTotal);
  out.MemUsage = Text("mem_usage", r.memPercent);
  out.DiskTotal = Text("disk_total", r.diskTotal, disk);
  out.DiskUsage = Text("disk_usage", r.diskPercent, disk);
  // Set whatever the readings gave; a failed one shows only in its own field.
  out.Status = true;
  return out;
}

}  // namespace vantle::dashboard
