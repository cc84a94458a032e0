/*
 * Runs the process functions against real processes: this one, a forked child and a program
 * started as another user. The child is taken through running, zombie and reaped to show what each
 * stage reads as, and the detached program is read back through /proc and compared with what was
 * asked for.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "util/testing/test_deadline.h"

namespace vantle::platform {
namespace {

// Turns the test's deadline into the time left from now, the form WaitAnyExit takes.
std::chrono::milliseconds UntilSoon() {
  return std::chrono::ceil<std::chrono::milliseconds>(util::testutil::Soon() - std::chrono::steady_clock::now());
}

TEST(Process, ListFindsThisProcessWithItsExecutable) {
  std::string self(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  auto procs = ListProcesses();
  ASSERT_TRUE(procs.ok()) << procs.error().Message();
  const auto it = std::find_if(procs->begin(), procs->end(),
                               [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(it, procs->end());
  EXPECT_EQ(it->exe, self);
}

// A child that runs until its pipe closes: its start time stays readable while it is
// a zombie, yet it no longer counts as running.
TEST(Process, StartTimeTellsProcessesApart) {
  const auto self = ProcessStartTime(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(ProcessStartTime(::getpid()), self);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  // The child closes its own copy of the write end; otherwise its read would never see the end of
  // the pipe when the parent closes the other one.
  if (child == 0) {
    ::close(pipe_fds[1]);
    char c;
    (void)::read(pipe_fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  const auto running = ProcessStartTime(child);
  ASSERT_TRUE(running.has_value());

  ::close(pipe_fds[1]);
  // Waits for the exit without reaping, so the child is a zombie for the checks below.
  WaitAnyExit(std::vector<pid_t>{child}, UntilSoon());
  const auto zombie = ReadProcessStat(child);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->start_time, *running);
  EXPECT_FALSE(ProcessStartTime(child).has_value());

  int status = 0;
  ::waitpid(child, &status, 0);
  // Reaping removes the /proc entry, so even the raw stat is gone now.
  EXPECT_FALSE(ReadProcessStat(child).has_value());
  EXPECT_FALSE(ProcessStartTime(0).has_value());
}

// What ReadProcessLaunch reads back of a program StartDetachedAs started under
// another user is exactly what it was given; the program is not our child.
TEST(Process, StartDetachedAsRunsTheLaunchAsGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ProcessLaunch l;
  l.exe = "/bin/sleep";
  // argv[0] differs from the program's name on purpose, to show that it is passed on and not
  // derived from exe. The blank in MARK checks that values are not split.
  l.argv = {"tray-standin", "30"};
  l.env = {"DISPLAY=:7", "MARK=a b"};
  l.cwd = "/tmp";
  l.uid = 65534;
  l.gid = 65534;
  l.groups = {100, 65534};  // ascending, as the kernel keeps them
  auto pid = StartDetachedAs(l);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  auto back = ReadProcessLaunch(*pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // /proc links the resolved file, while /bin/sleep may be reached through symbolic links.
  EXPECT_EQ(back->exe, std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(back->argv, l.argv);
  EXPECT_EQ(back->env, l.env);
  EXPECT_EQ(back->cwd, "/tmp");
  EXPECT_EQ(back->uid, 65534u);
  EXPECT_EQ(back->gid, 65534u);
  EXPECT_EQ(back->groups, l.groups);
  // ECHILD shows that the program is no child of this process, so the caller has nothing to reap.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Here the setup succeeds and exec alone fails, so the error has to come from the second report.
  l.exe = "/nonexistent/tray";
  auto failed = StartDetachedAs(l);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "exec /nonexistent/tray: no such file or directory");
}

}  // namespace
}  // namespace vantle::platform
