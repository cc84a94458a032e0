// Internal to internal/system: the parsers and formatters behind system.h, split from
// the file and syscall readers so that tests feed them fixture text. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vantle::system::detail {

// "btime" of /proc/stat: boot time in seconds since the epoch.
util::Result<int64_t> ParseBootTime(std::string_view proc_stat);
// First field of /proc/uptime, whole seconds.
util::Result<uint64_t> ParseUptime(std::string_view proc_uptime);
// (value, unit) of GetUpTime for an uptime of `seconds`.
std::pair<uint64_t, std::string> SplitUpTime(uint64_t seconds);

// Distinct (physical id, core id) pairs of /proc/cpuinfo; without topology lines the
// "cpu cores" of each package, and without those the processor count.
util::Result<int> ParsePhysicalCores(std::string_view cpuinfo);

// The aggregate "cpu" line of /proc/stat.
struct CpuTimes {
  uint64_t total = 0;  // user..steal (guest time is already inside user and nice)
  uint64_t idle = 0;   // idle + iowait
};
util::Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat);
// Busy share between two samples in percent; nullopt when no time passed.
std::optional<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& after);

// MemTotal and MemAvailable of /proc/meminfo in bytes (MemFree + Buffers + Cached
// stands in for MemAvailable on kernels without it).
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};
util::Result<MemInfo> ParseMemInfo(std::string_view meminfo);

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};
// File systems of /proc/filesystems that sit on a device (not marked "nodev").
std::set<std::string> ParsePhysicalFilesystems(std::string_view proc_filesystems);
// Mounts of /proc/self/mounts (octal escapes decoded) whose type is in `physical`.
std::vector<Partition> ParseMounts(std::string_view mounts, const std::set<std::string>& physical);

// Lexical clean-up of a path: repeated and trailing slashes, "." and ".." resolved.
std::string CleanPath(std::string_view path);
// The device name without its trailing partition number and an optional "p" before it
// (/dev/sda1 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1); unchanged without digits.
std::string TrimPartitionNumber(std::string_view device);
// The base device of the partition with the longest mount point that is a text prefix
// of the cleaned path (the first one on a tie); "" when none is.
std::string BaseDevice(std::string_view path, const std::vector<Partition>& partitions);

// Bytes as GiB with two decimals; a percentage with its fraction cut off.
std::string FormatGiB(uint64_t bytes);
std::string TruncPercent(double percent);

// The operating-system name for a host's os ("linux", "darwin", ...) and platform.
std::string MapOS(std::string_view os, std::string_view platform);
// ID of an os-release text, quotes removed ("" when absent).
std::string OsReleaseID(std::string_view os_release);
// The architecture name of a uname machine. `os_release_head` gives the first 512
// bytes of /etc/os-release, or nullopt when it does not exist or cannot be read; it is
// asked only for "armhf".
std::string MapArchitecture(std::string_view machine,
                            const std::function<std::optional<std::string>()>& os_release_head);

}  // namespace vantle::system::detail
