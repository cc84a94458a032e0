/*
 * Picks a lock path and takes a non-blocking exclusive flock on it, held for as long as the
 * descriptor in fd_ stays open. An unusable lock file lets the process go on; only a failed flock
 * refuses it.
 */
#include "cmd/vantle-agent-gui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace vantle::gui {

namespace {

std::string NonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

}  // namespace

std::string GetLockFilePath(std::string_view sharedDir) {
  if (std::string dir = NonEmpty("XDG_RUNTIME_DIR"); !dir.empty()) return dir + "/vantle-agent-gui.lock";
  if (std::string dir = NonEmpty("TMPDIR"); !dir.empty()) return dir + "/vantle-agent-gui.lock";
  return fmt::format("{}/vantle-agent-gui-{}.lock", sharedDir, ::geteuid());
}

bool SingleInstance::Check(const std::string& path) {
  // Releases this object's earlier lock first: a new flock through a second descriptor would
  // conflict with it.
  Cleanup();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Written only once the lock is held, so a refused process does not truncate the holder's PID.
  const std::string pid = fmt::format("{}\n", ::getpid());
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, pid.data(), pid.size(), 0);
  (void)::fsync(fd);
  fd_ = fd;
  return true;
}

void SingleInstance::Cleanup() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vantle::gui
