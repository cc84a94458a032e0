#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vantle::util {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  // Linux frees the descriptor even when close fails, so it is never retried.
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace vantle::util
