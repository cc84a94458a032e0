/*
 * Checks the /proc parsers against fixture text and then the readers against the running host. The
 * fixture tests fix exact figures, including the fallbacks for absent lines and the inputs that
 * must fail. The live test cannot know the host's figures, so it checks relations between them,
 * such as idle time within total time, and the wording of one error. It needs a Linux host with
 * /proc and /etc/os-release readable.
 */
#include "platform/host_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantle::platform {
namespace {

TEST(ProcUptime, WholeSeconds) {
  // The .93 is cut off, not rounded up to 90062.
  EXPECT_EQ(*ParseUptime("90061.93 350000.10\n"), 90061u);
  EXPECT_FALSE(ParseUptime("").ok());
  EXPECT_FALSE(ParseUptime("abc 1\n").ok());
}

// The guest column is 10 and a cpu0 line follows the aggregate, so counting either of them would
// change the sums expected below.
constexpr std::string_view kProcStat =
    "cpu  100 20 30 800 50 5 5 0 10 0\n"
    "cpu0 50 10 15 400 25 2 3 0 5 0\n"
    "intr 12345 0 0\n"
    "ctxt 987654\n"
    "btime 1700000000\n"
    "processes 4242\n";

TEST(ProcStat, BootTimeAndCpuTimes) {
  EXPECT_EQ(*ParseBootTime(kProcStat), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3 4\n").ok());

  auto t = ParseCpuTimes(kProcStat);
  ASSERT_TRUE(t.ok());
  // 100 + 20 + 30 + 800 + 50 + 5 + 5 + 0 = 1010.
  EXPECT_EQ(t->total, 1010u);  // guest time is not counted twice
  // Idle 800 plus iowait 50.
  EXPECT_EQ(t->idle, 850u);
  // A per-CPU line does not stand in for the aggregate one.
  EXPECT_FALSE(ParseCpuTimes("cpu0 1 2 3 4 5\n").ok());
  EXPECT_FALSE(ParseCpuTimes("cpu 1 x 3 4 5\n").ok());
}

TEST(ProcCpuinfo, PhysicalCores) {
  // Two packages of two cores with two threads each: 8 logical, 4 physical.
  std::string ht;
  for (int pkg = 0; pkg < 2; ++pkg) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        // Core ids 0 and 1 recur in both packages: counting core ids alone would give 2, while the
        // pairs give 4. The blank line closes each processor's block.
        ht += fmt::format("processor\t: {}\nphysical id\t: {}\ncore id\t\t: {}\ncpu cores\t: 2\n\n",
                          pkg * 4 + core * 2 + thread, pkg, core);
      }
    }
  }
  // The cases go down the fallbacks in turn: distinct id pairs, then "cpu cores" counted once for
  // the package, then the number of processors.
  struct Case {
    std::string text;
    int cores;
  } cases[] = {
      {ht, 4},
      {"processor : 0\ncpu cores : 6\n\nprocessor : 1\ncpu cores : 6\n", 6},
      {"processor : 0\nBogoMIPS : 50\n\nprocessor : 1\nBogoMIPS : 50\n", 2},
  };
  for (const auto& c : cases) {
    auto n = ParsePhysicalCores(c.text);
    ASSERT_TRUE(n.ok()) << c.text;
    EXPECT_EQ(*n, c.cores) << c.text;
  }
  EXPECT_FALSE(ParsePhysicalCores("").ok());
}

TEST(ProcMeminfo, TotalAndAvailable) {
  auto m = ParseMemInfo("MemTotal:       10000 kB\nMemFree:  1000 kB\nMemAvailable:   8401 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->total, 10000u * 1024);
  EXPECT_EQ(m->available, 8401u * 1024);

  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old.ok());
  // 100 + 50 + 250, with no MemAvailable line to prefer.
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n").ok());
}

constexpr std::string_view kFilesystems =
    "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\toverlay\n\tbtrfs\n";

// "\\040" in this source is the text \040, an escaped space. /data appears twice with different
// devices, and both mounts are kept. The last line has a physical type, so only its device name
// "none" excludes it.
constexpr std::string_view kMounts =
    "sysfs /sys sysfs rw 0 0\n"
    "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
    "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
    "tmpfs /run tmpfs rw 0 0\n"
    "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
    "/dev/sdc1 /data btrfs rw 0 0\n"
    "/dev/sdd1 /data btrfs rw 0 0\n"
    "none /none ext4 rw 0 0\n";

TEST(ProcMounts, PhysicalMountsOnly) {
  auto parts = ParseMounts(kMounts, ParsePhysicalFilesystems(kFilesystems));
  ASSERT_EQ(parts.size(), 5u);  // sysfs, tmpfs and the "none" device are not disks
  EXPECT_EQ(parts[0].device, "/dev/nvme0n1p2");
  EXPECT_EQ(parts[2].mountpoint, "/mnt/my disk");
  EXPECT_EQ(parts[3].fstype, "btrfs");
}

// The readers on this host: figures that agree with each other, and a failed read
// that names its step.
TEST(LiveHost, ReadersAgree) {
  auto kernel = ReadKernelName();
  ASSERT_TRUE(kernel.ok()) << kernel.error().Message();
  EXPECT_EQ(kernel->sysname, "Linux");
  EXPECT_FALSE(kernel->machine.empty());

  auto cpu = ReadCpuTimes();
  ASSERT_TRUE(cpu.ok()) << cpu.error().Message();
  EXPECT_GT(cpu->total, 0u);
  EXPECT_LE(cpu->idle, cpu->total);
  auto mem = ReadMemInfo();
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  // Holds on any host, because ParseMemInfo caps available at total.
  EXPECT_LE(mem->available, mem->total);
  auto disk = ReadDiskUsage("/");
  ASSERT_TRUE(disk.ok()) << disk.error().Message();
  EXPECT_LE(disk->used, disk->total);
  EXPECT_TRUE(ReadPartitions().ok());
  EXPECT_TRUE(ReadOsRelease(512).ok());

  auto missing = ReadDiskUsage("/no/such/path");
  ASSERT_FALSE(missing.ok());
  // The message names the failed call and the path before the system's reason.
  EXPECT_EQ(missing.error().Message(), "statvfs /no/such/path: no such file or directory");
}

}  // namespace
}  // namespace vantle::platform
