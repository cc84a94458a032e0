// UniqueFd: the sole owner of a file descriptor. It closes the descriptor exactly once,
// when destroyed or reset; moving hands ownership on and leaves the source empty;
// copying is not allowed, so no copy can close it a second time. Closing leaves errno
// as it was, so an error path may read errno after its descriptors are gone.
//
// Not synchronised: one thread owns a UniqueFd at a time (the descriptor it holds may
// be used from several threads, as the system calls allow).
#pragma once

namespace vantle::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the result as close(2) does (0, or -1 with errno set), for
  // writers that must know their data reached the file. Empty afterwards either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace vantle::util
