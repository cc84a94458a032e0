#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "internal/system/host_facts.h"
#include "internal/system/system.h"

namespace vantle::system {
namespace {

using namespace detail;

TEST(UpTime, LargestNonZeroUnit) {
  struct Case {
    uint64_t secs;
    uint64_t value;
    const char* unit;
  } cases[] = {
      {90061, 1, "day"},  {172800, 2, "day"},   {7200, 2, "hour"},
      {3599, 59, "minute"}, {59, 59, "second"}, {0, 0, "second"},
  };
  for (const auto& c : cases) {
    auto [value, unit] = SplitUpTime(c.secs);
    EXPECT_EQ(value, c.value) << c.secs;
    EXPECT_EQ(unit, c.unit) << c.secs;
  }
  EXPECT_EQ(*ParseUptime("90061.93 350000.10\n"), 90061u);
  EXPECT_FALSE(ParseUptime("").ok());
  EXPECT_FALSE(ParseUptime("abc 1\n").ok());
}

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
  EXPECT_EQ(t->total, 1010u);  // guest time is not counted twice
  EXPECT_EQ(t->idle, 850u);
  EXPECT_FALSE(ParseCpuTimes("cpu0 1 2 3 4 5\n").ok());
  EXPECT_FALSE(ParseCpuTimes("cpu 1 x 3 4 5\n").ok());

  // 100 ticks passed, 25 of them idle: 75 % busy.
  CpuTimes a{1000, 800}, b{1100, 825};
  EXPECT_DOUBLE_EQ(*CpuBusyPercent(a, b), 75.0);
  EXPECT_FALSE(CpuBusyPercent(a, a).has_value());  // the window measured nothing
}

TEST(ProcCpuinfo, PhysicalCores) {
  // Two packages of two cores with two threads each: 8 logical, 4 physical.
  std::string ht;
  for (int pkg = 0; pkg < 2; ++pkg) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        ht += fmt::format("processor\t: {}\nphysical id\t: {}\ncore id\t\t: {}\ncpu cores\t: 2\n\n",
                          pkg * 4 + core * 2 + thread, pkg, core);
      }
    }
  }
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

TEST(ProcMeminfo, TotalAvailableAndPercent) {
  auto m = ParseMemInfo("MemTotal:       10000 kB\nMemFree:  1000 kB\nMemAvailable:   8401 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->total, 10000u * 1024);
  EXPECT_EQ(m->available, 8401u * 1024);
  // 15.99 % in use is reported as 15.
  EXPECT_EQ(TruncPercent(double(m->total - m->available) / double(m->total) * 100), "15");

  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n").ok());

  EXPECT_EQ(FormatGiB(uint64_t{16} << 30), "16.00");
  EXPECT_EQ(FormatGiB(uint64_t{3} << 29), "1.50");
  EXPECT_EQ(TruncPercent(99.999), "99");
}

constexpr std::string_view kFilesystems =
    "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\toverlay\n\tbtrfs\n";

constexpr std::string_view kMounts =
    "sysfs /sys sysfs rw 0 0\n"
    "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
    "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
    "tmpfs /run tmpfs rw 0 0\n"
    "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
    "/dev/sdc1 /data btrfs rw 0 0\n"
    "/dev/sdd1 /data btrfs rw 0 0\n"
    "none /none ext4 rw 0 0\n";

TEST(Partitions, PhysicalMountsAndBaseDevice) {
  auto parts = ParseMounts(kMounts, ParsePhysicalFilesystems(kFilesystems));
  ASSERT_EQ(parts.size(), 5u);  // sysfs, tmpfs and the "none" device are not disks
  EXPECT_EQ(parts[0].device, "/dev/nvme0n1p2");
  EXPECT_EQ(parts[2].mountpoint, "/mnt/my disk");

  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"/", "/dev/nvme0n1"},
      {"/home/user/../user/./x", "/dev/nvme0n1"},
      {"/boot/efi/EFI", "/dev/nvme0n1"},
      {"/mnt/my disk/x", "/dev/sdb"},
      {"/data/", "/dev/sdc"},  // equal mount points: the first one
      {"/database", "/dev/sdc"},  // a plain text prefix, as the mount table compares
  };
  for (const auto& c : cases) EXPECT_EQ(BaseDevice(c.path, parts), c.base) << c.path;
  EXPECT_EQ(BaseDevice("/", {}), "");
}

TEST(Partitions, TrimPartitionNumber) {
  struct Case {
    const char* device;
    const char* base;
  } cases[] = {
      {"/dev/sda1", "/dev/sda"},       {"/dev/sda12", "/dev/sda"},
      {"/dev/nvme0n1p2", "/dev/nvme0n1"}, {"/dev/disk3s1s1", "/dev/disk3s1s"},
      {"/dev/mapper/root", "/dev/mapper/root"}, {"p5", "p"},
      {"123", "1"},                     {"7", "7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimPartitionNumber(c.device), c.base) << c.device;
}

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"a/../../b", "../b"}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(HostDescription, OperatingSystem) {
  struct Case {
    const char* os;
    const char* platform;
    const char* want;
  } cases[] = {
      {"darwin", "", "macOS"},        {"windows", "", "Windows"},
      {"linux", "debian", "Linux"},   {"linux", "OpenWrt", "OpenWrt"},
      {"linux", "", "Linux"},         {"freebsd", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapOS(c.os, c.platform), c.want) << c.os << " " << c.platform;
  EXPECT_EQ(OsReleaseID("NAME=\"OpenWrt\"\nVERSION_ID=\"23.05\"\nID=\"openwrt\"\n"), "openwrt");
  EXPECT_EQ(OsReleaseID("VERSION_ID=12\n"), "");
}

TEST(HostDescription, Architecture) {
  auto none = []() -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    const char* machine;
    const char* want;
  } cases[] = {
      {"x86_64", "amd64"},  {"amd64", "amd64"},     {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"i686", "i386"},     {"armel", "arm32v5"},   {"armv7l", "arm32v7"}, {"ppc64el", "ppc64le"},
      {"riscv64", "riscv64"}, {"s390x", "s390x"},   {"mips64el", "mips64le"}, {"sparc64", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapArchitecture(c.machine, none), c.want) << c.machine;

  struct Armhf {
    std::optional<std::string> os_release;
    const char* want;
  } armhf[] = {
      {std::nullopt, "arm32v6"},
      {"NAME=x\n", "arm32v6"},                      // no ID= anywhere
      {"ID=raspbian\nVERSION_ID=11\n", "arm32v6"},
      {"NAME=Alpine\nID=alpine \n", "arm32v6"},
      {"ID=debian\n", "arm32v7"},
      {"VERSION_ID=11\n", "arm32v7"},               // ID= inside another key only
  };
  for (const auto& c : armhf) {
    EXPECT_EQ(MapArchitecture("armhf", [&] { return c.os_release; }), c.want)
        << c.os_release.value_or("<none>");
  }
}

// The readers on this host: values in their documented form.
TEST(LiveHost, ReadersAnswerInForm) {
  Fact os = GetOS();
  EXPECT_FALSE(os.error);
  EXPECT_EQ(os.value, "Linux");

  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  if (std::string(u.machine) == "x86_64") {
    EXPECT_EQ(GetArchitecture(), "amd64");
  }

  for (const Fact& f : {GetBootTime(), NumCPU(), GetMemTotal(), GetMemPercent(), GetDiskTotal("/")}) {
    EXPECT_FALSE(f.error) << f.error.Message();
    EXPECT_FALSE(f.value.empty());
    EXPECT_NE(f.value, "0");
  }
  EXPECT_TRUE(GetMemTotal().value.find('.') != std::string::npos);
  UpTime up = GetUpTime();
  EXPECT_FALSE(up.error);
  EXPECT_FALSE(up.unit.empty());

  Fact temp = GetCpuTemp();
  EXPECT_EQ(temp.value, "null");
  EXPECT_EQ(temp.error.Message(), "not implemented yet");

  Fact missing = GetDiskTotal("/no/such/path/at/all");
  EXPECT_EQ(missing.value, "0");
  EXPECT_TRUE(missing.error);

  Fact cpu = GetCpuPercent();
  EXPECT_FALSE(cpu.error);
  int pct = std::stoi(cpu.value);
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
}

}  // namespace
}  // namespace vantle::system
