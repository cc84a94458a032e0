// cmake --install of the daemon's component into a temporary DESTDIR writes the
// systemd unit beside the binary, and systemd-analyze verify finds nothing to say about
// it (with ExecStart pointed at the binary as installed there).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace vantle::daemon::testing {
namespace {

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(SystemdUnit, InstallWritesAUnitThatVerifies) {
  if (!Executable("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  platform::testing::TempDir dest("vantle-install");
  ::setenv("DESTDIR", dest.path().c_str(), 1);
  Child install = SpawnArgs({VANTLE_CMAKE_COMMAND, "--install", VANTLE_BUILD_DIR, "--component", "daemon"},
                            dest.path() + "/unused-root");
  Ended installed = Finish(install);
  ::unsetenv("DESTDIR");
  ASSERT_TRUE(ExitedWith(installed, 0)) << installed.out << installed.err;

  const std::string unitPath = dest.path() + VANTLE_UNIT_DIR + "/vantle-agent.service";
  const std::string unit = ReadFile(unitPath);
  ASSERT_FALSE(unit.empty()) << unitPath << "\n" << installed.out;
  std::smatch exec;
  ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=(\\S+)\n"))) << unit;
  const std::string binary = exec[1];
  EXPECT_TRUE(binary.ends_with("/bin/vantle-agent-daemon")) << binary;
  EXPECT_TRUE(Executable(dest.path() + binary)) << dest.path() + binary;
  for (const char* line : {"\nUser=root\n", "\nRestart=on-failure\n", "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }

  // verify wants the command to exist where the unit names it.
  std::string copy = unit;
  copy.replace(static_cast<size_t>(exec.position(1)), binary.size(), dest.path() + binary);
  const std::string checked = dest.path() + "/vantle-agent.service";
  ASSERT_TRUE(util::WriteFileAtomic(checked, copy, 0644).ok());
  Child verify = SpawnArgs({"/usr/bin/systemd-analyze", "verify", checked}, dest.path() + "/unused-root");
  Ended verified = Finish(verify);
  EXPECT_TRUE(ExitedWith(verified, 0)) << verified.err;
  // It reports what it ignores (a misspelt key or value) on stderr, still with status 0.
  EXPECT_EQ(verified.err, "");
}

}  // namespace
}  // namespace vantle::daemon::testing
