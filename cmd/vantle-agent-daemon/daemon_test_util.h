// Test support for the daemon binary's tests: children spawned under a root of their
// own with their output on pipes, waits bounded by a deadline, and file reads.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/testing/files.h"

extern char** environ;

namespace vantle::daemon::testing {

using Clock = std::chrono::steady_clock;
// Generous: a daemon start under ASan on a loaded 2-core machine.
inline constexpr std::chrono::seconds kDeadline{60};

using util::testutil::ReadFile;

inline std::string LogPath(const std::string& root) {
  return root + "/var/log/vantle-agent/vantle-agent.log";
}

// A child process with its stdout and stderr on pipes, and its file descriptor 3 (the
// crash writer's progress) on a third.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int progress = -1;
};

// Starts `argv` (argv[0] is the program's path) with VANTLE_AGENT_ROOT=root.
inline Child SpawnArgs(std::vector<std::string> argv, const std::string& root) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("VANTLE_AGENT_ROOT=")) env_store.emplace_back(*e);
  }
  env_store.push_back("VANTLE_AGENT_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2], progress[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(progress, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&fa, progress[1], 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ::close(progress[1]);
  EXPECT_EQ(rc, 0) << argv[0];
  c.out = out[0];
  c.err = err[0];
  c.progress = progress[0];
  return c;
}

inline Child Spawn(const std::string& program, const std::string& root) {
  return SpawnArgs({program}, root);
}

// The daemon under `root`, in a network namespace of its own when this process may make
// one: the boot toggle switches the planes on, and the data plane's "dp-tun0" must not
// appear in the host's namespace. (`unshare` execs the daemon in place: the child's pid
// is the daemon's.) Tests that reach the daemon over TCP seed the toggle off instead.
inline Child SpawnDaemon(const std::string& program, const std::string& root) {
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    return SpawnArgs({"/usr/bin/unshare", "--net", program}, root);
  }
  return Spawn(program, root);
}

// The line the daemon writes to standard error while it has neither a controller nor a
// data-plane address.
inline std::string WaitingLine(const std::string& root) {
  return "VantleAgent daemon: Waiting for a controller: not provisioned; set agent.provision_key in " + root +
         "/var/lib/vantle-agent/vantle-agent.yaml or provision this agent from the controller\n";
}

// Waits for the child's exit for at most `timeout`; returns the wait status, or -1.
inline int WaitExit(const Child& c, std::chrono::milliseconds timeout) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (n <= 0) return -1;
  }
  int status = 0;
  return ::waitpid(c.pid, &status, 0) == c.pid ? status : -1;
}

inline std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// What a child left when it ended.
struct Ended {
  int status = -1;
  std::string out, err;
};

inline Ended Finish(Child& c, std::chrono::milliseconds timeout = kDeadline) {
  Ended e;
  e.status = WaitExit(c, timeout);
  if (e.status == -1) {
    ::kill(c.pid, SIGKILL);
    WaitExit(c, timeout);
  }
  e.out = Drain(c.out);
  e.err = Drain(c.err);
  ::close(c.progress);
  return e;
}

inline bool ExitedWith(const Ended& e, int code) {
  return e.status != -1 && WIFEXITED(e.status) && WEXITSTATUS(e.status) == code;
}

// Waits until the daemon log under `root` holds `text` (or the child ended first).
inline bool WaitForLog(const std::string& root, std::string_view text, const Child& c,
                       std::chrono::seconds timeout = kDeadline) {
  constexpr int kPollMs = 20;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (ReadFile(LogPath(root)).find(text) != std::string::npos) return true;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, kPollMs);  // wakes at once when the child ends
      ::close(pidfd);
      if (n > 0) return ReadFile(LogPath(root)).find(text) != std::string::npos;
    }
  }
  return false;
}

inline constexpr std::string_view kStarted = "[INFO]: VantleAgent daemon started module=daemon";

// Stops a running daemon with SIGTERM and waits for it.
inline Ended Stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  return Finish(c);
}

}  // namespace vantle::daemon::testing
