/*
 * Exercises the choice of the lock path and the lock itself on real files in temporary
 * directories. Environment variables are changed under guards that put them back. Two
 * SingleInstance objects in one process stand for two processes, which works because flock
 * conflicts between separately opened descriptors.
 */
#include "cmd/vantle-agent-gui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::gui {
namespace {

class EnvGuard {
 public:
  // Keeps the pointer, so the name must outlive the guard. A variable that was unset is unset
  // again; one that was set but empty comes back empty.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LockPath, FallsFromTheRuntimeDirectoryToTmpdirToTheSharedDirectory) {
  EnvGuard a("XDG_RUNTIME_DIR"), b("TMPDIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  ::setenv("TMPDIR", "/t", 1);
  EXPECT_EQ(GetLockFilePath("/shared"), "/run/user/7/vantle-agent-gui.lock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(GetLockFilePath("/shared"), "/t/vantle-agent-gui.lock");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(GetLockFilePath("/shared"), "/shared/vantle-agent-gui-" + std::to_string(::geteuid()) + ".lock");
}

TEST(SingleInstanceLock, TheHolderWritesItsPidAndASecondCheckFails) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/vantle-agent-gui.lock";
  // Longer than a PID line, so a write without the truncation would leave part of the old text
  // behind it.
  util::testutil::WriteFile(path, "12345678 left by a crashed run\n", 0600);
  SingleInstance first;
  ASSERT_TRUE(first.Check(path));
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(util::testutil::ReadFile(path), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  SingleInstance second;
  EXPECT_FALSE(second.Check(path));
  first.Cleanup();
  EXPECT_TRUE(second.Check(path));
}

TEST(SingleInstanceLock, APlantedLinkOrAnotherUsersFileIsNotOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  platform::testing::TempDir dir;
  const std::string victim = dir.path() + "/victim";
  util::testutil::WriteFile(victim, "keep me", 0600);
  const std::string link = dir.path() + "/vantle-agent-gui-0.lock";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  SingleInstance s;
  EXPECT_TRUE(s.Check(link));  // runs on without a lock
  EXPECT_FALSE(s.Held());
  EXPECT_EQ(util::testutil::ReadFile(victim), "keep me");

  const std::string other = dir.path() + "/other.lock";
  util::testutil::WriteFile(other, "someone else's", 0600);
  // Root can open this file despite its 0600, so here it is the owner check that turns it away.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(s.Check(other));
  EXPECT_FALSE(s.Held());
  EXPECT_EQ(util::testutil::ReadFile(other), "someone else's");
}

TEST(SingleInstanceLock, ANewFileIsPrivate) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/new.lock";
  // With no umask the mode seen below is the one the open asked for, not one narrowed by the
  // environment.
  const mode_t old = ::umask(0);
  SingleInstance s;
  EXPECT_TRUE(s.Check(path));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vantle::gui
