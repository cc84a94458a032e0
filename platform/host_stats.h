// Host statistics as the kernel reports them: boot time and uptime, CPU cores and
// time counters, memory, the mounted disks and their usage, the kernel's name and
// machine, and the os-release text. The stand-in for a host-statistics library; what
// the daemon shows of them (units, rounding, names) is the system module's concern.
//
// Linux: /proc (stat, uptime, cpuinfo, meminfo, filesystems, self/mounts), statvfs,
// uname and /etc/os-release. The parsers take the text of those files, so tests feed
// them fixtures; every reader reads afresh and fails with the step that failed
// ("open /proc/stat: ...").
//
// Thread safety: no state is kept; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t total = 0;  // user..steal (guest time is already inside user and nice)
  uint64_t idle = 0;   // idle + iowait
};

// Physical memory in bytes.
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};

// A mounted file system that sits on a device.
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

// Size and space in use of one file system, in bytes.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
};

// The kernel's name ("Linux") and machine ("x86_64") as uname gives them.
struct KernelName {
  std::string sysname;
  std::string machine;
};

// ---- Parsers of the kernel's text --------------------------------------------

// "btime" of /proc/stat: boot time in seconds since the epoch.
util::Result<int64_t> ParseBootTime(std::string_view proc_stat);
// First field of /proc/uptime, whole seconds.
util::Result<uint64_t> ParseUptime(std::string_view proc_uptime);
// Distinct (physical id, core id) pairs of /proc/cpuinfo; without topology lines the
// "cpu cores" of each package, and without those the processor count.
util::Result<int> ParsePhysicalCores(std::string_view cpuinfo);
util::Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat);
// MemTotal and MemAvailable of /proc/meminfo (MemFree + Buffers + Cached stands in for
// MemAvailable on kernels without it).
util::Result<MemInfo> ParseMemInfo(std::string_view meminfo);
// File systems of /proc/filesystems that sit on a device (not marked "nodev").
std::set<std::string> ParsePhysicalFilesystems(std::string_view proc_filesystems);
// Mounts of /proc/self/mounts (octal escapes decoded) whose type is in `physical`.
std::vector<Partition> ParseMounts(std::string_view mounts, const std::set<std::string>& physical);

// ---- Readers -------------------------------------------------------------------

util::Result<int64_t> ReadBootTime();
util::Result<uint64_t> ReadUptime();
util::Result<int> ReadPhysicalCores();
util::Result<CpuTimes> ReadCpuTimes();
util::Result<MemInfo> ReadMemInfo();
// The mounts on a device, in the mount table's order.
util::Result<std::vector<Partition>> ReadPartitions();
// Of the file system holding `path`.
util::Result<DiskUsage> ReadDiskUsage(const std::string& path);
util::Result<KernelName> ReadKernelName();
// The first `max` bytes of /etc/os-release.
util::Result<std::string> ReadOsRelease(std::size_t max);

}  // namespace vantle::platform
