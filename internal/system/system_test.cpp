/*
 * Checks the pure helpers against tables of fixed inputs, then calls the real readers on the
 * running host. The tables pin down edge cases such as counters that go backwards, paths with dot
 * segments and device names without a number. The live test can check only form and plausible
 * ranges, and it expects a Linux host with a readable root file system.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "internal/system/host_facts.h"
#include "internal/system/system.h"

namespace vantle::system {
namespace {

using namespace detail;

// 90061 s is 86400 + 3600 + 60 + 1, and only the day is kept. 3599 s stays at 59 minutes because
// units are cut, not rounded. Zero has no non-zero unit and falls back to seconds.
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
}

TEST(CpuPercent, BusyShareBetweenSamples) {
  // 100 ticks passed, 25 of them idle: 75 % busy.
  platform::CpuTimes a{1000, 800}, b{1100, 825};
  EXPECT_DOUBLE_EQ(*CpuBusyPercent(a, b), 75.0);
  EXPECT_FALSE(CpuBusyPercent(a, a).has_value());  // the window measured nothing
  // The total grew by 100 while idle fell by 100; the plain formula would give 200 %, so the
  // result must be held at 100.
  EXPECT_DOUBLE_EQ(*CpuBusyPercent(a, {1100, 700}), 100.0);  // idle counter went back
}

TEST(Units, GiBAndPercent) {
  EXPECT_EQ(FormatGiB(uint64_t{16} << 30), "16.00");
  // 3 << 29 bytes is 1.5 times 1 << 30, which checks the fraction digits.
  EXPECT_EQ(FormatGiB(uint64_t{3} << 29), "1.50");
  // 15.99 % in use is reported as 15.
  EXPECT_EQ(TruncPercent(15.99), "15");
  EXPECT_EQ(TruncPercent(99.999), "99");
  // A negative input is held at zero.
  EXPECT_EQ(TruncPercent(-1), "0");
}

// The mount point with the longest match picks the device, whose partition number is then removed.
// "/mnt/my disk/x" matches both "/" and "/mnt/my disk", and the longer one wins.
TEST(Partitions, BaseDeviceOfAPath) {
  const std::vector<platform::Partition> parts = {
      {"/dev/nvme0n1p2", "/", "ext4"},      {"/dev/nvme0n1p1", "/boot/efi", "vfat"},
      {"/dev/sdb1", "/mnt/my disk", "ext4"}, {"/dev/sdc1", "/data", "btrfs"},
      {"/dev/sdd1", "/data", "btrfs"},
  };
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
  // Without partitions there is no device, so the result is empty.
  EXPECT_EQ(BaseDevice("/", {}), "");
}

// Trailing digits go, and so does the "p" in "nvme0n1p2", while "disk3s1s1" keeps its last "s".
// "123" and "7" show that the first character stays even when it is a digit.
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

// Cleaning works on the text alone. ".." at the root is dropped, while a relative path that climbs
// above its start keeps it: "a/../../b" becomes "../b". An empty path becomes ".".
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
  // VERSION_ID comes before ID here and must not be taken for it; the quotes are removed from the
  // value.
  EXPECT_EQ(OsReleaseID("NAME=\"OpenWrt\"\nVERSION_ID=\"23.05\"\nID=\"openwrt\"\n"), "openwrt");
  EXPECT_EQ(OsReleaseID("VERSION_ID=12\n"), "");
}

TEST(HostDescription, Architecture) {
  // These machine names must map correctly even when os-release cannot be read.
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

  // For "armhf" the distribution decides. Raspbian, Alpine, an unreadable file and a text without
  // "ID=" give arm32v6; Debian gives arm32v7. The "alpine " row has a trailing blank that must not
  // change the match.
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
  // The expected name is checked only on x86_64, so the test can also run on other machines.
  if (std::string(u.machine) == "x86_64") {
    EXPECT_EQ(GetArchitecture(), "amd64");
  }

  // "0" is the failure text, so a real reading must differ from it; for memory this needs at least
  // one percent in use.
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

  // A failed read must give both the fallback text and the error.
  Fact missing = GetDiskTotal("/no/such/path/at/all");
  EXPECT_EQ(missing.value, "0");
  EXPECT_TRUE(missing.error);

  // Takes about a second for the measurement window. Zero is accepted because an idle host can
  // truncate to it.
  Fact cpu = GetCpuPercent();
  EXPECT_FALSE(cpu.error);
  int pct = std::stoi(cpu.value);
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
}

}  // namespace
}  // namespace vantle::system
