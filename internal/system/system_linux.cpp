// The Linux host statistics: /proc, statvfs and uname.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/system/host_facts.h"
#include "internal/system/system.h"
#include "util/errno_text.h"
#include "util/file.h"

namespace vantle::system {
namespace {

constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kProcUptime = "/proc/uptime";
constexpr const char* kProcCpuinfo = "/proc/cpuinfo";
constexpr const char* kProcMeminfo = "/proc/meminfo";
// Lists the mounts in this process's own mount namespace, so in a container the disk figures
// follow the container's view.
constexpr const char* kProcMounts = "/proc/self/mounts";
constexpr const char* kProcFilesystems = "/proc/filesystems";
constexpr const char* kOsRelease = "/etc/os-release";
// Enough for the architecture lookup only; an ID line beyond the first 512 bytes is not seen
// there, while GetOS reads up to 64 KiB.
constexpr size_t kOsReleaseHead = 512;
// 4 << 20 is 4 MiB, the default limit for each /proc read.
constexpr size_t kMaxProcFile = 4 << 20;
constexpr auto kCpuWindow = std::chrono::seconds(1);

// Reads up to `max` bytes; /proc files report no size, so read until the end.
util::Result<std::string> ReadFile(const char* path, size_t max = kMaxProcFile) {
  return util::ReadFile(path, max);
}

struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
};

// Sizes come from statvfs block counts. With 1000 blocks, 400 of them free, and 4096-byte
// fragments, total is 4096000 and used is 600 * 4096 = 2457600.
util::Result<DiskUsage> Usage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return util::ErrnoError("statvfs " + path, errno);
  }
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that field is zero, which
  // would otherwise make each size zero.
  uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
  // f_bfree includes blocks reserved for privileged users, so reserved but unused space does not
  // count as used.
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize;
  return u;
}

// The kernel's file system list is parsed first because its result decides which mount entries
// ParseMounts works with.
util::Result<std::vector<detail::Partition>> Partitions() {
  VTRY_ASSIGN(std::string fs, ReadFile(kProcFilesystems));
  VTRY_ASSIGN(std::string mounts, ReadFile(kProcMounts));
  return detail::ParseMounts(mounts, detail::ParsePhysicalFilesystems(fs));
}

// One snapshot of the cumulative counters; GetCpuPercent takes two and compares them.
util::Result<detail::CpuTimes> SampleCpu() {
  VTRY_ASSIGN(std::string stat, ReadFile(kProcStat));
  return detail::ParseCpuTimes(stat);
}

Fact Failed(const char* fallback, util::Error err) { return Fact{fallback, std::move(err)}; }

}  // namespace

Fact GetBootTime() {
  auto stat = ReadFile(kProcStat);
  if (!stat) return Failed("0", stat.error());
  auto secs = detail::ParseBootTime(*stat);
  if (!secs) return Failed("0", secs.error());
  return Fact{std::to_string(*secs * 1000), {}};
}

UpTime GetUpTime() {
  auto text = ReadFile(kProcUptime);
  // Carries a read error over into the parse result's type, so the single check below handles an
  // unreadable file and an unparsable one alike.
  util::Result<uint64_t> secs = text ? detail::ParseUptime(*text) : util::Result<uint64_t>(text.error());
  if (!secs) return UpTime{"0", "second", secs.error()};
  auto [value, unit] = detail::SplitUpTime(*secs);
  return UpTime{std::to_string(value), unit, {}};
}

// A file that reads well but cannot be parsed still gives "0" with the parser's error.
Fact NumCPU() {
  auto info = ReadFile(kProcCpuinfo);
  if (!info) return Failed("0", info.error());
  auto n = detail::ParsePhysicalCores(*info);
  if (!n) return Failed("0", n.error());
  return Fact{std::to_string(*n), {}};
}

// Either sample failing ends the call; if the first one fails, the caller does not wait out the
// window.
Fact GetCpuPercent() {
  auto before = SampleCpu();
  if (!before) return Failed("0", before.error());
  // One measurement window, not a wait for an event.
  std::this_thread::sleep_for(kCpuWindow);
  auto after = SampleCpu();
  if (!after) return Failed("0", after.error());
  auto pct = detail::CpuBusyPercent(*before, *after);
  // No value means the two samples showed no elapsed CPU time, which is reported as zero use
  // rather than as a failure.
  if (!pct) return Fact{"0", {}};
  return Fact{detail::TruncPercent(*pct), {}};
}

Fact GetCpuTemp() { return Failed("null", util::Error::New("not implemented yet")); }

Fact GetMemTotal() {
  auto text = ReadFile(kProcMeminfo);
  if (!text) return Failed("0", text.error());
  auto mem = detail::ParseMemInfo(*text);
  if (!mem) return Failed("0", mem.error());
  return Fact{detail::FormatGiB(mem->total), {}};
}

// Total and available come from the same read of meminfo, so the two figures describe one moment.
Fact GetMemPercent() {
  auto text = ReadFile(kProcMeminfo);
  if (!text) return Failed("0", text.error());
  auto mem = detail::ParseMemInfo(*text);
  if (!mem) return Failed("0", mem.error());
  double used = static_cast<double>(mem->total - mem->available);
  return Fact{detail::TruncPercent(used / static_cast<double>(mem->total) * 100.0), {}};
}

Fact GetDiskTotal(const std::string& path) {
  // A path that does not exist makes statvfs fail, giving "0" with the error.
  auto u = Usage(path);
  if (!u) return Failed("0", u.error());
  return Fact{detail::FormatGiB(u->total), {}};
}

Fact GetDiskPercent(const std::string& path) {
  auto parts = Partitions();
  if (!parts) return Failed("0", parts.error());
  // The path is reduced to its whole disk, for example "/dev/nvme0n1" for a root on
  // "/dev/nvme0n1p2"; the loop then also counts "/dev/nvme0n1p1".
  std::string base = detail::BaseDevice(path, *parts);
  uint64_t total = 0, used = 0;
  for (const auto& p : *parts) {
    if (!p.device.starts_with(base)) continue;
    auto u = Usage(detail::CleanPath(p.mountpoint));
    if (!u) return Failed("0", u.error());
    total += u->total;
    used += u->used;
  }
  // Covers an empty partition list too, where the loop adds nothing and the ratio would be 0 / 0.
  if (total == 0) return Failed("0", util::Error::New("total disk space is zero"));
  return Fact{detail::TruncPercent(static_cast<double>(used) / static_cast<double>(total) * 100.0), {}};
}

Fact GetOS() {
  struct utsname u {};
  if (::uname(&u) != 0) return Failed("unknown", util::ErrnoError("uname", errno));
  // strnlen bounds the copy to the field, so the name needs no terminator within it.
  std::string os(u.sysname, strnlen(u.sysname, sizeof(u.sysname)));
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A missing os-release only means the platform has no name.
  auto release = ReadFile(kOsRelease, 64 << 10);
  // An empty name still lets "linux" map to "Linux".
  std::string platform = release ? detail::OsReleaseID(*release) : "";
  return Fact{detail::MapOS(os, platform), {}};
}

std::string GetArchitecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string machine(u.machine, strnlen(u.machine, sizeof(u.machine)));
  // The callback gives nullopt when os-release cannot be read, which the mapping can tell apart
  // from a file without an ID line.
  return detail::MapArchitecture(machine, []() -> std::optional<std::string> {
    auto head = ReadFile(kOsRelease, kOsReleaseHead);
    if (!head) return std::nullopt;
    return *head;
  });
}

}  // namespace vantle::system
