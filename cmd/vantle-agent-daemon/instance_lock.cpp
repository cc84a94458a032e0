#include "cmd/vantle-agent-daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::daemon {
namespace {

constexpr mode_t kLockFileMode = 0644;
constexpr size_t kMaxPidText = 32;
// The holder writes its id right after it took the lock; a reader that comes in
// between waits this long for it.
constexpr auto kPidWait = std::chrono::seconds(2);
constexpr auto kPidPoll = std::chrono::milliseconds(20);

std::string ReadPid(int fd) {
  char buf[kMaxPidText] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::string out;
  for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(buf[i])); ++i) out += buf[i];
  return out;
}

// The holder's id as it wrote it, waiting briefly when it has not written it yet.
std::string HolderPid(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kPidWait;
  for (;;) {
    std::string pid = ReadPid(fd);
    if (!pid.empty() || std::chrono::steady_clock::now() >= deadline) return pid;
    std::this_thread::sleep_for(kPidPoll);
  }
}

util::Status WritePid(int fd) {
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return util::ErrnoError("truncate lock file", errno);
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return util::ErrnoError("write lock file", errno);
  }
  return {};
}

}  // namespace

util::Status AcquireInstanceLock(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
  if (!fd) return util::ErrnoError("failed to open lock file " + path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return util::ErrnoError("failed to lock " + path, errno);
    std::string pid = HolderPid(fd.get());
    return util::Errorf("another daemon is running (pid {})", pid.empty() ? "unknown" : pid);
  }
  VTRY(WritePid(fd.get()));
  // Held until the process ends.
  (void)fd.release();
  return {};
}

}  // namespace vantle::daemon
