#include "cmd/macOS-uninstall/privileged_run.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/files.h"

namespace vantle::uninstall {
namespace {

// TMPDIR moved into a directory of the test's own while it lives.
class OwnTempDir {
 public:
  OwnTempDir() {
    // The value is copied because the setenv below may invalidate getenv's pointer. An unset
    // variable leaves old_ without a value, which the destructor tells apart from an empty one.
    if (const char* t = std::getenv("TMPDIR")) old_ = t;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so TMPDIR is put back while the directory still
  // exists.
  ~OwnTempDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }
  std::size_t Entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }

 private:
  platform::testing::TempDir dir_{"vantle-uninstall-tmp"};
  std::optional<std::string> old_;
};

// A stand-in for the privileged command: writes three statuses a second apart into the
// status file beside the script it is given, then a last one, and exits with `code`.
std::string FakeCommand(const std::string& dir, int code) {
  const std::string path = dir + "/fake-command";
  EXPECT_TRUE(util::testutil::WriteFile(path,
      "#!/bin/bash\n"
      "s=\"${1%/*}/vantle-agent-uninstall-status.txt\"\n"
      "sleep 1\n"
      "for t in one two three; do printf '%s\\n' \"Step $t\" > \"$s\"; sleep 1; done\n"
      "printf '  Last line  \\n\\n' > \"$s\"\n"
      "exit " + std::to_string(code) + "\n",
      0755));
  return path;
}

TEST(RunFiles, PrivateDirectoryAndFilesThatAreNeverReused) {
  OwnTempDir tmp;
  RunFiles files = PrepareRunFiles();
  ASSERT_TRUE(files.error.ok()) << files.error.Message();
  // rfind with position 0 can only match at the start, so a result of 0 means the directory has
  // this prefix.
  EXPECT_EQ(files.dir.rfind(tmp.path() + "/vantle-agent-uninstall.", 0), 0u) << files.dir;
  struct stat st {};
  ASSERT_EQ(::stat(files.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(util::testutil::ReadFile(files.statusPath), "Preparing uninstall...\n");
  ASSERT_EQ(::stat(files.statusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A planted file or link at the script's name is never opened.
  ASSERT_EQ(::symlink("/etc/passwd", files.scriptPath.c_str()), 0);
  auto st2 = WriteNewFile(files.scriptPath, "x", 0755);
  ASSERT_FALSE(st2.ok());
  // The text pins the cause to the taken name, not to some other failure in opening the link.
  EXPECT_NE(st2.error().Message().find("file exists"), std::string::npos) << st2.error().Message();
  ::unlink(files.scriptPath.c_str());

  ASSERT_TRUE(WriteUninstallScript(files, true).ok());
  ASSERT_EQ(::stat(files.scriptPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  RunFiles second = PrepareRunFiles();
  EXPECT_NE(second.dir, files.dir);
  RemoveRunFiles(files);
  RemoveRunFiles(second);
  EXPECT_EQ(tmp.Entries(), 0u);
}

TEST(RunFiles, AnUnwritableTemporaryDirectoryFailsTheScriptWrite) {
  OwnTempDir tmp;
  ::setenv("TMPDIR", (tmp.path() + "/missing").c_str(), 1);
  RunFiles files = PrepareRunFiles();
  EXPECT_FALSE(files.error.ok());
  auto st = WriteUninstallScript(files, false);
  ASSERT_FALSE(st.ok());
  // The X characters appear unreplaced because the message uses the pattern, not the buffer given
  // to mkdtemp.
  EXPECT_EQ(st.error().Message(), "mkdir " + tmp.path() +
                                      "/missing/vantle-agent-uninstall.XXXXXX: no such file or directory");
}

TEST(RunAndPoll, StatusesInOrderThenTheResultAndTheFilesGoInOrder) {
  OwnTempDir tmp;
  // Both rounds leave the same last text in the status file; only the exit code differs, which
  // shows that a failure overrides the file.
  for (int code : {0, 3}) {
    RunFiles files = PrepareRunFiles();
    ASSERT_TRUE(WriteUninstallScript(files, false).ok());
    std::vector<std::string> statuses;
    RunOutcome out = RunAndPoll(PrivilegedCommand(files.scriptPath, FakeCommand(tmp.path(), code)),
                                files.statusPath, [&](const std::string& s) {
                                  // Each status stays for about a second and is polled several
                                  // times, so consecutive repeats are folded into one entry.
                                  if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
                                });
    const std::vector<std::string> want = {"Preparing uninstall...", "Step one", "Step two",
                                           "Step three"};
    // A poll may also catch "Last line" before the command's end is noticed, so there can be more
    // than four entries and only the first four are compared.
    ASSERT_GE(statuses.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 4), want);
    if (code == 0) {
      EXPECT_EQ(out.text, "Last line");
      EXPECT_FALSE(out.failed);
    } else {
      EXPECT_EQ(out.text, "Uninstall failed: exit status 3");
      EXPECT_TRUE(out.failed);
    }

    // Non-blocking, so that a read with no events returns -1 instead of hanging; the loop below
    // then does not run and the comparison fails.
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    // The watch has to exist before RemoveRunFiles, since inotify reports only what happens after
    // it is added.
    ASSERT_GE(::inotify_add_watch(in, files.dir.c_str(), IN_DELETE | IN_DELETE_SELF), 0);
    RemoveRunFiles(files);
    std::vector<std::string> gone;
    // The buffer is read as inotify_event structures in place, hence the alignment.
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->mask & IN_DELETE_SELF) gone.push_back("<dir>");
      if (ev->mask & IN_DELETE) gone.push_back(ev->name);
      // Events vary in length: a fixed header, then len bytes of padded name. The directory's own
      // deletion carries no name, so ev->name is read only for IN_DELETE.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    ::close(in);
    EXPECT_EQ(gone, (std::vector<std::string>{"vantle-agent-uninstall-status.txt",
                                              "vantle-agent-uninstall.sh", "<dir>"}));
    ::unlink((tmp.path() + "/fake-command").c_str());
    EXPECT_EQ(tmp.Entries(), 0u);
  }
}

TEST(RunAndPoll, ACommandThatCannotStartFails) {
  OwnTempDir tmp;
  RunFiles files = PrepareRunFiles();
  RunOutcome out = RunAndPoll(PrivilegedCommand(files.scriptPath, tmp.path() + "/absent"),
                              files.statusPath, [](const std::string&) {});
  // The status file still holds "Preparing uninstall...", yet the start error becomes the result.
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text.rfind("Uninstall failed: exec ", 0), 0u) << out.text;
  RemoveRunFiles(files);
}

TEST(PrivilegedCommand, RootRunsBashDirectlyWithACleanEnvironment) {
  platform::Command cmd = PrivilegedCommand("/tmp/d/s.sh");
  EXPECT_EQ(cmd.timeout, std::chrono::minutes(10));
  if (::geteuid() == 0) {
    EXPECT_EQ(cmd.program, "/bin/bash");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"/tmp/d/s.sh"}));
    ASSERT_TRUE(cmd.env.has_value());
    // BASH_ENV of ours would otherwise run before the script, as root.
    ::setenv("BASH_ENV", "/nonexistent/planted", 1);
    // A non-interactive bash sources the file BASH_ENV names. The brackets make an empty value
    // visible, so "[]" shows that the variable did not reach the child.
    cmd.args = {"-c", "echo \"[$BASH_ENV]\""};
    EXPECT_EQ(cmd.max_output, 0u);  // the run keeps no output; this check reads it
    cmd.max_output = 64;
    auto r = platform::Exec(cmd);
    ::unsetenv("BASH_ENV");
    EXPECT_EQ(r.output, "[]\n");
  } else {
    EXPECT_TRUE(cmd.program == "pkexec" || cmd.program == "sudo") << cmd.program;
    // Only the last argument is compared, because the sudo form has a leading "--" that the pkexec
    // form lacks.
    EXPECT_EQ(cmd.args.back(), "/tmp/d/s.sh");
  }
}

// Puts a copy of /bin/sleep at the uninstaller's path: a regular file that root owns, as
// CheckSelfPath demands, and one that can also be started as a long-running process. Without root
// the copy would have the wrong owner, so the tests are skipped.
class SelfRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed uninstaller is root's";
    self_ = platform::UninstallerProgram();
    ASSERT_TRUE(util::MakeDirs(self_.substr(0, self_.rfind('/')), 0755).ok());
    std::filesystem::copy_file("/bin/sleep", self_);
  }
  platform::testing::TempRoot root_;
  std::string self_;
};

TEST_F(SelfRemoval, OnlyTheInstalledPlaceIsAccepted) {
  EXPECT_TRUE(CheckSelfPath(self_).ok());
  const char* home = std::getenv("HOME");
  const std::string elsewhere = root_.path() + "/vantle-agent-uninstall";
  std::filesystem::copy_file("/bin/sleep", elsewhere);
  // The copy at elsewhere has the right type and owner, so only its path can cause the refusal.
  for (const std::string& p : {std::string("/"), std::string(home ? home : "/root"), elsewhere,
                               root_.path() + "/usr/local/bin/"}) {
    auto st = CheckSelfPath(p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_EQ(st.error().Message(), kNotInstalledText);
  }
  // A link at the installed place, and a file that is not root's.
  std::filesystem::remove(self_);
  // The link's target is itself a regular file of root's, so this case passes only if the link is
  // not followed.
  std::filesystem::create_symlink(elsewhere, self_);
  EXPECT_FALSE(CheckSelfPath(self_).ok());
  EXPECT_TRUE(util::PathExists(elsewhere));
  std::filesystem::remove(self_);
  std::filesystem::copy_file("/bin/sleep", self_);
  // Path and type are right again; the owner is the one condition that fails.
  ASSERT_EQ(::chown(self_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CheckSelfPath(self_).ok());
  // Nothing runs after a refusal.
  EXPECT_EQ(StartSelfRemoval(elsewhere).error().Message(), kNotInstalledText);
  EXPECT_TRUE(util::PathExists(elsewhere));
}

TEST_F(SelfRemoval, ARunDeletesTheRunningUninstallerAndItsScript) {
  OwnTempDir tmp;
  // The process runs from the file about to be deleted. Linux keeps a deleted file's contents
  // until its last user ends, so the removal succeeds and the process lives on.
  const pid_t running = platform::testing::SpawnSleeper(self_, 60);
  auto st = StartSelfRemoval(self_);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(util::PathExists(self_));
  EXPECT_EQ(platform::testing::EndSignal(running), 0);  // still running
  EXPECT_EQ(tmp.Entries(), 0u);
  ::kill(running, SIGKILL);
  platform::testing::EndSignal(running, true);
}

}  // namespace
}  // namespace vantle::uninstall
