/*
 * Reads facts about processes from /proc and starts programs detached from this one.
 * ReadProcessLaunch collects what StartDetachedAs needs to start the same program again.
 * StartDetachedAs forks, and ExecDetached forks once more in the child, sets up the grandchild and
 * executes the program there. The result travels back as StartReport records through a pipe that
 * closes at exec, and the parent tells success from failure by how many records arrive and what
 * errno they hold.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "util/errno_text.h"
#include "util/fd.h"
#include "util/file.h"

namespace vantle::platform {
namespace {

// The whole name must be a positive number: "12" gives 12, while "self", "12a" and "0" give none.
// This is how ListProcesses picks the process directories out of /proc.
std::optional<pid_t> ParsePid(std::string_view name) {
  pid_t pid = 0;
  const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> ReadExe(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither ends the text with a null nor reports truncation, so a result that fills the
  // buffer may be cut short and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// "a\0b\0" -> {"a", "b"}.
std::vector<std::string> SplitNul(std::string_view s) {
  // Empty strings between two nulls are kept, as an empty argument is a real argument. A last
  // piece without its null is kept too.
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto end = s.find('\0');
    out.emplace_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

// The first number after "<key>:" in /proc/<pid>/status, and the rest of that line.
std::optional<std::string_view> StatusLine(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    // A last line without a newline ends at the end of the text. The view returned points into
    // `status`, which must outlive it.
    const auto end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The colon must follow the key directly, so a key does not match a longer name that merely
    // starts with it.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Stops at the first thing that is not a number and returns what it has, so "\t1000\t1000" gives
// two entries and an empty text gives none.
std::vector<unsigned long> Numbers(std::string_view s) {
  std::vector<unsigned long> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    unsigned long v = 0;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) break;
    out.push_back(v);
    p = r.ptr;
  }
  return out;
}

// What the grandchild of StartDetachedAs reports through its pipe: its pid, then, only
// when exec failed, the errno.
struct StartReport {
  int pid = -1;
  int error = 0;
};

// Runs in the forked child of a multithreaded process: async-signal-safe calls only,
// raw system calls for the credentials (glibc's wrappers would try to reach threads
// that do not exist here). Never returns.
[[noreturn]] void FailStart(int report, int e) {
  const StartReport r{static_cast<int>(::getpid()), e};
  (void)!::write(report, &r, sizeof r);
  ::_exit(127);
}

// `report` must be 3 or above, and both arrays must end in a null pointer. They are built before
// the fork, since allocating memory here could deadlock on a lock that another thread held.
[[noreturn]] void ExecDetached(const ProcessLaunch& l, char* const* argv, char* const* envp, int report) {
  auto fail = [report](int e) { FailStart(report, e); };
  // Called before the second fork, so the program lives in the new session without leading it and
  // cannot acquire a controlling terminal by opening one.
  if (::setsid() < 0) fail(errno);
  const pid_t pid = ::_Fork();  // no fork handlers: they are not safe in this child
  if (pid < 0) fail(errno);
  if (pid > 0) ::_exit(0);  // the intermediate process: the program is adopted by init
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Handlers would be reset by exec anyway, but ignored signals stay ignored across it. SIGKILL
  // and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null, fd) < 0) fail(errno);
  }
  // When one of 0 to 2 was closed in the parent, open may have returned that very number; it is
  // then a standard stream and must stay open.
  if (null > 2) ::close(null);
  // Everything else of ours closes at exec (the report pipe too, which tells the
  // parent that exec succeeded).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  // Groups first, user last: once the user id is no longer root, the process may not change its
  // groups any more.
  if (::syscall(SYS_setgroups, l.groups.size(), l.groups.data()) != 0) fail(errno);
  if (::syscall(SYS_setresgid, l.gid, l.gid, l.gid) != 0) fail(errno);
  if (::syscall(SYS_setresuid, l.uid, l.uid, l.uid) != 0) fail(errno);
  // Done after the switch of user, so the directory is entered with that user's rights.
  if (l.cwd.empty() || ::chdir(l.cwd.c_str()) != 0) (void)::chdir("/");
  // Sent before exec, because after a successful exec nothing of this code is left to report. An
  // exec that fails adds a second record.
  const StartReport started{static_cast<int>(::getpid()), 0};
  if (::write(report, &started, sizeof started) != sizeof started) ::_exit(127);
  ::execve(l.exe.c_str(), argv, envp);
  FailStart(report, errno);
}

}  // namespace

util::Result<ProcessLaunch> ReadProcessLaunch(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto exe = ReadExe(pid);
  if (!exe) return util::Errorf("process {} is gone", pid);
  VTRY_ASSIGN(const std::string cmdline, util::ReadFile(dir + "/cmdline"));
  VTRY_ASSIGN(const std::string environ, util::ReadFile(dir + "/environ"));
  VTRY_ASSIGN(const std::string status, util::ReadFile(dir + "/status"));
  ProcessLaunch l;
  l.exe = std::move(*exe);
  l.argv = SplitNul(cmdline);
  l.env = SplitNul(environ);
  std::string cwd(PATH_MAX, '\0');
  const ssize_t n = ::readlink((dir + "/cwd").c_str(), cwd.data(), cwd.size());
  if (n > 0 && static_cast<std::size_t>(n) < cwd.size()) l.cwd = cwd.substr(0, static_cast<std::size_t>(n));
  // The line lists the real, effective, saved and filesystem ids in that order; entry 0 is the
  // real one.
  const auto uid = Numbers(StatusLine(status, "Uid").value_or(""));
  const auto gid = Numbers(StatusLine(status, "Gid").value_or(""));
  if (uid.empty() || gid.empty()) return util::Errorf("no user or group in {}/status", dir);
  l.uid = static_cast<uid_t>(uid[0]);
  l.gid = static_cast<gid_t>(gid[0]);
  for (unsigned long g : Numbers(StatusLine(status, "Groups").value_or(""))) l.groups.push_back(static_cast<gid_t>(g));
  // A process can have an empty command line, but a program should still get an argv[0].
  if (l.argv.empty()) l.argv.push_back(l.exe);
  return l;
}

util::Result<pid_t> StartDetachedAs(const ProcessLaunch& l) {
  if (l.exe.empty()) return util::Error::New("no program to start");
  // The pointers refer to strings owned by `l`, which stays alive throughout the call. The
  // const_cast only satisfies execve's signature.
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(l.exe.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::ErrnoError("pipe", errno);
  util::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The child puts /dev/null on 0-2; the report pipe must lie above them.
  if (write_end.get() < 3) {
    // The duplicate is made before reset drops the old descriptor, and it stays close-on-exec.
    write_end.reset(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!write_end) return util::ErrnoError("dup", errno);
  }
  const pid_t child = ::fork();
  if (child < 0) return util::ErrnoError("fork", errno);
  if (child == 0) ExecDetached(l, argv.data(), envp.data(), write_end.get());
  // The parent's copy must go before the read loop, or the pipe would never report its end and the
  // loop would hang.
  write_end.reset();
  int status = 0;
  // Reaps the intermediate process, which exits right after its fork, so no zombie is left behind.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The program's pid, then (exec failed) its errno; the pipe ends at exec.
  StartReport reports[2];
  std::size_t got = 0;
  auto* buf = reinterpret_cast<char*>(reports);
  // Reads until both records are in or the pipe ends. A single record is the normal case, so the
  // end of the pipe is what finishes a successful start.
  while (got < sizeof reports) {
    const ssize_t n = ::read(read_end.get(), buf + got, sizeof reports - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With 8-byte records, 8 bytes and error 0 mean that exec closed the pipe: success. 8 bytes with
  // an errno mean that a setup step failed, and 16 bytes that exec itself failed, with its errno
  // in the second record. Fewer than 8 mean that the process died before reporting.
  if (got == sizeof(StartReport) && reports[0].error == 0) return static_cast<pid_t>(reports[0].pid);
  const StartReport& last = got >= sizeof reports ? reports[1] : reports[0];
  if (got >= sizeof(StartReport) && last.error != 0) return util::ErrnoError("exec " + l.exe, last.error);
  return util::Errorf("exec {}: the starting process ended early", l.exe);
}

util::Result<std::vector<ProcessInfo>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return util::ErrnoError("failed to read /proc", errno);
  std::vector<ProcessInfo> out;
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = ParsePid(e->d_name);
    if (!pid) continue;
    auto exe = ReadExe(*pid);
    // A process may end between readdir and readlink; it is skipped and the walk goes on.
    if (!exe || exe->empty()) continue;
    out.push_back({*pid, std::move(*exe)});
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state f4 ... f22": the name may hold blanks and ')', so fields are
  // counted from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  if (state.size() != 1) return std::nullopt;
  // Reads fields 4 to 22, 19 in all, into the same string, so `field` ends up holding field 22,
  // the start time.
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  ProcessStat out;
  out.state = state[0];
  const auto r = std::from_chars(field.data(), field.data() + field.size(), out.start_time);
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  const auto st = ReadProcessStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X' || st->state == 'x') return std::nullopt;
  return st->start_time;
}

void WaitAnyExit(std::span<const pid_t> pids, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  bool gone = false;
  for (pid_t pid : pids) {
    // A descriptor stays tied to the process it was opened for, even if the pid is reused during
    // the wait. Errors other than ESRCH just leave the pid out; with no descriptors at all, poll
    // simply sleeps.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      fds.push_back({fd, POLLIN, 0});
    } else if (errno == ESRCH) {
      gone = true;
    }
  }
  if (!gone) {
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
    // A fixed deadline keeps repeated signals from stretching the wait, since each retry polls for
    // just the time left. Rounding up avoids waking a fraction of a millisecond early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0)));
      if (rc >= 0 || errno != EINTR) break;
    }
  }
  for (const auto& p : fds) ::close(p.fd);
}

}  // namespace vantle::platform
