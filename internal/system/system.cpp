/*
 * Turns raw host statistics from the platform readers into display text. Each fact follows one
 * path: read, return the fallback text with the error if that failed, otherwise compute and format
 * through the detail helpers. Nothing is cached, so each call reads the host again.
 */
#include "internal/system/system.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "internal/system/host_facts.h"
#include "platform/host_stats.h"

namespace vantle::system {
namespace {

// The architecture lookup passes this smaller limit, the operating system lookup the 64 KiB one
// below.
constexpr size_t kOsReleaseHead = 512;
constexpr size_t kOsReleaseMax = 64 << 10;
constexpr auto kCpuWindow = std::chrono::seconds(1);

Fact Failed(const char* fallback, util::Error err) { return Fact{fallback, std::move(err)}; }

}  // namespace

Fact GetBootTime() {
  auto secs = platform::ReadBootTime();
  if (!secs) return Failed("0", secs.error());
  // Seconds become milliseconds: 1700000000 gives "1700000000000".
  return Fact{std::to_string(*secs * 1000), {}};
}

UpTime GetUpTime() {
  auto secs = platform::ReadUptime();
  if (!secs) return UpTime{"0", "second", secs.error()};
  auto [value, unit] = detail::SplitUpTime(*secs);
  return UpTime{std::to_string(value), unit, {}};
}

Fact NumCPU() {
  auto n = platform::ReadPhysicalCores();
  if (!n) return Failed("0", n.error());
  return Fact{std::to_string(*n), {}};
}

// The CPU counters are cumulative, so a percentage needs the difference between two samples taken
// one window apart.
Fact GetCpuPercent() {
  auto before = platform::ReadCpuTimes();
  if (!before) return Failed("0", before.error());
  // One measurement window, not a wait for an event.
  std::this_thread::sleep_for(kCpuWindow);
  auto after = platform::ReadCpuTimes();
  if (!after) return Failed("0", after.error());
  auto pct = detail::CpuBusyPercent(*before, *after);
  if (!pct) return Fact{"0", {}};
  return Fact{detail::TruncPercent(*pct), {}};
}

Fact GetCpuTemp() { return Failed("null", util::Error::New("not implemented yet")); }

Fact GetMemTotal() {
  auto mem = platform::ReadMemInfo();
  if (!mem) return Failed("0", mem.error());
  return Fact{detail::FormatGiB(mem->total), {}};
}

Fact GetMemPercent() {
  auto mem = platform::ReadMemInfo();
  if (!mem) return Failed("0", mem.error());
  // Used means everything not available: with 16 GiB total and 4 GiB available, 12 / 16 gives
  // "75".
  double used = static_cast<double>(mem->total - mem->available);
  return Fact{detail::TruncPercent(used / static_cast<double>(mem->total) * 100.0), {}};
}

Fact GetDiskTotal(const std::string& path) {
  auto u = platform::ReadDiskUsage(path);
  if (!u) return Failed("0", u.error());
  return Fact{detail::FormatGiB(u->total), {}};
}

// Sums sizes before dividing, so larger partitions weigh more: 30 of 100 GiB and 90 of 300 GiB
// give 120 / 400, or "30". One unreadable partition fails the whole figure.
Fact GetDiskPercent(const std::string& path) {
  auto parts = platform::ReadPartitions();
  if (!parts) return Failed("0", parts.error());
  std::string base = detail::BaseDevice(path, *parts);
  uint64_t total = 0, used = 0;
  for (const auto& p : *parts) {
    if (!p.device.starts_with(base)) continue;
    auto u = platform::ReadDiskUsage(detail::CleanPath(p.mountpoint));
    if (!u) return Failed("0", u.error());
    total += u->total;
    used += u->used;
  }
  // Also reached when no partition matched the base device; it keeps the division below from
  // dividing by zero.
  if (total == 0) return Failed("0", util::Error::New("total disk space is zero"));
  return Fact{detail::TruncPercent(static_cast<double>(used) / static_cast<double>(total) * 100.0), {}};
}

Fact GetOS() {
  auto kernel = platform::ReadKernelName();
  if (!kernel) return Failed("unknown", kernel.error());
  std::string os = kernel->sysname;
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A missing os-release only means the platform has no name.
  auto release = platform::ReadOsRelease(kOsReleaseMax);
  std::string name = release ? detail::OsReleaseID(*release) : "";
  return Fact{detail::MapOS(os, name), {}};
}

std::string GetArchitecture() {
  auto kernel = platform::ReadKernelName();
  if (!kernel) return "";
  // Handed over as a callback, so os-release is read only if the mapping asks for it.
  return detail::MapArchitecture(kernel->machine, []() -> std::optional<std::string> {
    auto head = platform::ReadOsRelease(kOsReleaseHead);
    if (!head) return std::nullopt;
    return *head;
  });
}

}  // namespace vantle::system
