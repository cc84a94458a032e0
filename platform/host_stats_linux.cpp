// The Linux host statistics: /proc, statvfs, uname and /etc/os-release.
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>

#include "platform/host_stats.h"
#include "util/errno_text.h"
#include "util/file.h"

namespace vantle::platform {
namespace {

constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kProcUptime = "/proc/uptime";
constexpr const char* kProcCpuinfo = "/proc/cpuinfo";
constexpr const char* kProcMeminfo = "/proc/meminfo";
constexpr const char* kProcMounts = "/proc/self/mounts";
constexpr const char* kProcFilesystems = "/proc/filesystems";
constexpr const char* kOsRelease = "/etc/os-release";
// 4 MiB, the limit for reads that give no max of their own.
constexpr size_t kMaxProcFile = 4 << 20;

// Reads up to `max` bytes; /proc files report no size, so read until the end.
util::Result<std::string> ReadFile(const char* path, size_t max = kMaxProcFile) {
  return util::ReadFile(path, max);
}

}  // namespace

util::Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return util::ErrnoError("statvfs " + path, errno);
  }
  // f_blocks and f_bfree count units of f_frsize; f_bsize stands in where that is zero.
  uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage u;
  // Widened before the multiplication, so that the product is computed in 64 bits.
  u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
  // f_bfree includes the blocks reserved for the superuser, so reserved but empty space does not
  // count as used.
  u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize;
  return u;
}

util::Result<std::vector<Partition>> ReadPartitions() {
  // A failed read returns its error from here. The two files are read one after the other, so they
  // are not a single snapshot.
  VTRY_ASSIGN(std::string fs, ReadFile(kProcFilesystems));
  VTRY_ASSIGN(std::string mounts, ReadFile(kProcMounts));
  return ParseMounts(mounts, ParsePhysicalFilesystems(fs));
}

util::Result<CpuTimes> ReadCpuTimes() {
  // Reads /proc/stat on its own, apart from ReadBootTime, so each call gives fresh counters to
  // compare with an earlier sample.
  VTRY_ASSIGN(std::string stat, ReadFile(kProcStat));
  return ParseCpuTimes(stat);
}

util::Result<int64_t> ReadBootTime() {
  VTRY_ASSIGN(std::string stat, ReadFile(kProcStat));
  return ParseBootTime(stat);
}

util::Result<uint64_t> ReadUptime() {
  VTRY_ASSIGN(std::string text, ReadFile(kProcUptime));
  return ParseUptime(text);
}

util::Result<int> ReadPhysicalCores() {
  VTRY_ASSIGN(std::string info, ReadFile(kProcCpuinfo));
  return ParsePhysicalCores(info);
}

util::Result<MemInfo> ReadMemInfo() {
  VTRY_ASSIGN(std::string text, ReadFile(kProcMeminfo));
  return ParseMemInfo(text);
}

util::Result<KernelName> ReadKernelName() {
  struct utsname u {};
  if (::uname(&u) != 0) return util::ErrnoError("uname", errno);
  // strnlen stops at the end of the array even if no terminator is found in it.
  return KernelName{std::string(u.sysname, strnlen(u.sysname, sizeof(u.sysname))),
                    std::string(u.machine, strnlen(u.machine, sizeof(u.machine)))};
}

// The caller's max replaces the kMaxProcFile default.
util::Result<std::string> ReadOsRelease(size_t max) { return ReadFile(kOsRelease, max); }

}  // namespace vantle::platform

