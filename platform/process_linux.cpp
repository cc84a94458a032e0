#include "platform/process.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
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

namespace vantle::platform {
namespace {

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
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

util::Result<std::vector<ProcessInfo>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return util::ErrnoError("failed to read /proc", errno);
  std::vector<ProcessInfo> out;
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = ParsePid(e->d_name);
    if (!pid) continue;
    auto exe = ReadExe(*pid);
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
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      fds.push_back({fd, POLLIN, 0});
    } else if (errno == ESRCH) {
      gone = true;
    }
  }
  if (!gone) {
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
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
