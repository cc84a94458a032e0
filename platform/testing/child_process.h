// Test support (GoogleTest tests only): child processes that stand in for a program the
// code under test looks for, signals or waits for. Safe from any thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vantle::platform::testing {

// A child running `program <seconds>` (sleep, or a copy of it under the name the code
// looks for), returned once it has passed exec: its end of a close-on-exec pipe closes
// then. With `ignore_term` it ignores SIGTERM, a disposition that survives exec.
inline pid_t SpawnSleeper(const std::string& program, int seconds, bool ignore_term = false) {
  const std::string duration = std::to_string(seconds);
  int sync[2];
  EXPECT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    ::execl(program.c_str(), program.c_str(), duration.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sync[1]);
  pollfd p{sync[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ::close(sync[0]);
  return pid;
}

// A child running `argv` (argv[0] is the program's path) alone with exactly the
// environment `env`, its standard output and error appended to `log`.
inline pid_t SpawnLogged(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
  std::vector<char*> a, e;
  for (auto& v : argv) a.push_back(v.data());
  a.push_back(nullptr);
  for (auto& v : env) e.push_back(v.data());
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

inline pid_t SpawnLogged(const std::string& program, std::vector<std::string> env, const std::string& log) {
  return SpawnLogged(std::vector<std::string>{program}, std::move(env), log);
}

// How a child ended: 0 while it runs, the signal that ended it, or -1 when it exited.
// With `wait` it waits for the end first.
inline int EndSignal(pid_t pid, bool wait = false) {
  int status = 0;
  if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace vantle::platform::testing
