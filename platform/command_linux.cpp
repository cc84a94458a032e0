/*
 * Starts a program through posix_spawn and waits on one poll for both its output pipe and its
 * pidfd, so that a single deadline covers both. Exec resolves the path, builds descriptors, signal
 * state, arguments and environment for the child, then alternates between draining the pipe and
 * reaping until the pipe is closed and the child is gone. If the deadline passes first, it signals
 * the process group, and the recorded exit state is turned into a result at the end. RunCommand is
 * a thin layer on Exec that turns a failed run into one error text. State lives in locals of each
 * call, so concurrent runs share only the process environment, which they read.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/errno_text.h"
#include "util/fd.h"

extern char** environ;

namespace vantle::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Searched in this order and the first executable match wins, so a program in /usr/local/sbin
// hides one of the same name in /usr/bin.
constexpr const char* kSystemDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                       "/usr/bin",        "/sbin",          "/bin"};

// Moves a descriptor above the standard three, so dup2 onto 1 and 2 never hits it.
int AboveStdio(int fd) {
  // A host that closed its own stdin, stdout or stderr can get 0 to 2 back from pipe2. On failure
  // this returns -1 with the old descriptor already closed, which the caller sees as an invalid
  // UniqueFd.
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// "killed", "terminated": the signal's description in lower case.
std::string SignalText(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : fmt::format("signal {}", sig);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The poll time-out for a deadline, where 0 means it has passed. The cast truncates, so 250.7 ms
// left gives 251, while 0.4 ms left already counts as passed.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so a poll never returns just before the deadline and spins.
  return static_cast<int>(left.count()) + 1;
}

std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& given) {
  std::vector<std::string> env;
  std::vector<std::string_view> from;
  if (given) {
    from.assign(given->begin(), given->end());
  } else {
    for (char** e = environ; e && *e; ++e) from.emplace_back(*e);
  }
  for (std::string_view kv : from) {
    // Locale entries are dropped even from an explicit environment, so LC_ALL appears once:
    // {"PATH=/bin", "LANG=de_DE"} becomes {"PATH=/bin", "LC_ALL=C"}. Other LC_ variables may stay,
    // because LC_ALL overrides them.
    if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=") || kv.starts_with("LANGUAGE="))
      continue;
    env.emplace_back(kv);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// Owns the pidfd and remembers how the child ended. info() is meaningful only once exited() is
// true.
class Child {
 public:
  Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pidfd() const { return pidfd_.get(); }
  bool exited() const { return exited_; }
  const siginfo_t& info() const { return info_; }
  // Reaps the child if it has ended; true once reaped.
  bool Reap(bool block) {
    if (exited_) return true;
    siginfo_t si{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &si, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Reaped elsewhere (a SIGCHLD handler of the host program): treat as gone.
      exited_ = true;
      info_.si_code = CLD_KILLED;
      info_.si_status = SIGKILL;
      return true;
    }
    // With WNOHANG, waitid also returns 0 when the child is still running. Only the zero left in
    // si_pid tells the cases apart, which is why si is cleared first.
    if (si.si_pid == 0) return false;
    exited_ = true;
    info_ = si;
    return true;
  }
  // A negative pid addresses a whole group. This relies on Exec spawning the child as leader of a
  // group whose id is its own pid.
  void SignalGroup(int sig) const { ::kill(-pid_, sig); }

 private:
  int pid_;
  util::UniqueFd pidfd_;
  bool exited_ = false;
  siginfo_t info_{};
};

}  // namespace

std::string FindProgram(std::string_view program) {
  if (program.empty()) return "";
  // A name with a slash is returned unchecked, so a missing file shows up later as a posix_spawn
  // error instead of an empty path.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  for (const char* dir : kSystemDirs) {
    std::string p = fmt::format("{}/{}", dir, program);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string FormatArgs(const std::vector<std::string>& args) {
  return fmt::format("[{}]", fmt::join(args, " "));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 1500 becomes "1.500" and then "1.5". Whole seconds returned earlier, so a nonzero decimal
  // always stops the trimming before the point.
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

CommandResult Exec(const Command& cmd) {
  CommandResult res;
  auto fail_spawn = [&](int e, std::string reason) {
    res.error = util::MakeError<CommandError>(CommandError::Kind::Spawn, std::move(reason),
                                              res.output, e);
    return res;
  };

  std::string path = FindProgram(cmd.program);
  if (path.empty()) {
    return fail_spawn(ENOENT,
                      fmt::format("exec: {:?}: executable file not found", cmd.program));
  }

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail_spawn(errno, "pipe: " + util::ErrnoText(errno));
  util::UniqueFd rd(AboveStdio(p[0]));
  util::UniqueFd wr(AboveStdio(p[1]));
  if (!rd || !wr) return fail_spawn(EMFILE, "pipe: " + util::ErrnoText(EMFILE));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  // File actions run in the order added, so this must follow the dup2 calls, which still need the
  // pipe's descriptor.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // A blocked or ignored signal would otherwise be inherited across exec, and a host that ignores
  // SIGTERM would pass that on to the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setpgroup(&at, 0);  // its own group, so a time-out kills its children too
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                    POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(cmd.env);
  // Pointers are collected only after env has its final size, since growth would move the strings
  // they point into.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // The parent's write end has to go, or the read end would never report end of file.
  wr.reset();
  if (rc != 0) return fail_spawn(rc, fmt::format("exec {}: {}", path, util::ErrnoText(rc)));

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd we cannot wait with a deadline; end the child at once.
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail_spawn(e, "pidfd_open: " + util::ErrnoText(e));
  }
  Child child(pid, pidfd);
  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);

  auto drain = [&]() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n > 0) {
        // With a cap of 1000, a first read of 16384 bytes keeps 1000 and later ones keep none.
        // Reading goes on regardless, so a full pipe can't block the child.
        size_t room = cmd.max_output > res.output.size() ? cmd.max_output - res.output.size() : 0;
        res.output.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) {
        rd.reset();
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) rd.reset();
      return;
    }
  };

  // Waits for output or the child's end until `deadline`; true when both are done.
  auto pump = [&](Clock::time_point deadline) {
    // Either event can come first: a child may close its output early, or exit while a background
    // process still holds the pipe.
    while (rd.valid() || !child.exited()) {
      int left = RemainingMs(deadline);
      if (left == 0) return false;
      pollfd fds[2];
      int n = 0;
      if (rd.valid()) fds[n++] = {rd.get(), POLLIN, 0};
      if (!child.exited()) fds[n++] = {child.pidfd(), POLLIN, 0};
      int r = ::poll(fds, static_cast<nfds_t>(n), left);
      if (r < 0 && errno != EINTR) return false;
      // No need to look at revents, because the pipe is non-blocking and an idle one just yields
      // EAGAIN.
      if (rd.valid()) drain();
      if (!child.exited()) child.Reap(false);
    }
    return true;
  };

  const auto deadline = Clock::now() + cmd.timeout;
  if (!pump(deadline)) {
    // If the program itself has already exited and only the pipe is still held open, the run keeps
    // its real exit status.
    if (!child.exited()) {
      res.timed_out = true;
      child.SignalGroup(SIGTERM);
      // The result is ignored because SIGKILL follows either way; output written during the grace
      // period is still collected.
      pump(Clock::now() + cmd.kill_grace);
    }
    // Whatever is left of the group, the leader included, ends now.
    child.SignalGroup(SIGKILL);
    child.Reap(true);
    if (rd.valid()) drain();
  }

  const siginfo_t& si = child.info();
  if (si.si_code == CLD_EXITED) {
    res.exit_code = si.si_status;
  } else {
    res.term_signal = si.si_status;
  }
  // Tested first, so a child that dies from our SIGTERM, or catches it and exits with 0, is still
  // reported as a time-out.
  if (res.timed_out) {
    res.error = util::MakeError<CommandError>(
        CommandError::Kind::Timeout,
        fmt::format("timed out after {} and was killed", FormatDuration(cmd.timeout)),
        res.output, res.term_signal);
  } else if (res.term_signal != 0) {
    res.error = util::MakeError<CommandError>(
        CommandError::Kind::Signal,
        fmt::format("signal: {}", SignalText(res.term_signal)),
        res.output, res.term_signal);
  } else if (res.exit_code != 0) {
    res.error = util::MakeError<CommandError>(CommandError::Kind::ExitStatus,
                                              fmt::format("exit status {}", res.exit_code),
                                              res.output, res.exit_code);
  }
  return res;
}

util::Result<std::string> RunCommand(std::string program, std::vector<std::string> args,
                              std::chrono::milliseconds timeout) {
  Command cmd{std::move(program), std::move(args), timeout};
  CommandResult r = Exec(cmd);
  if (r.error) {
    // Passing the error itself, not its text, keeps the CommandError reachable through As.
    return util::Errorf("{} {} failed: {}, output: {}", cmd.program, FormatArgs(cmd.args),
                        r.error, r.output);
  }
  return std::move(r.output);
}

}  // namespace vantle::platform
