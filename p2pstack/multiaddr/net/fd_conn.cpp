#include "p2pstack/multiaddr/net/fd_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "util/errno_text.h"

namespace p2p::manet {

using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;
using vantle::util::UniqueFd;

namespace detail {

int PollWait(int fd, short events, int wake_fd, MonoTime deadline) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  int timeout_ms = -1;
  if (deadline != kNoDeadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so the wait never ends before the deadline.
    timeout_ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 1 << 30));
  }
  const int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (n < 0) return -1;
  if (wake_fd >= 0 && (p[1].revents & POLLIN)) DrainWake(wake_fd);
  return p[0].revents;
}

void DrainWake(int wake_fd) {
  uint64_t v;
  (void)!::read(wake_fd, &v, sizeof v);
}

Result<UniqueFd> NewWakeFd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return vantle::util::ErrnoError("eventfd", errno);
  return fd;
}

void Wake(int wake_fd) {
  if (wake_fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

}  // namespace detail

namespace {

bool Passed(MonoTime deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

// One direction's waiting state: its deadline and the eventfd that wakes its waiter
// (made on the first wait, so a connection that never blocks costs no descriptor).
struct Direction {
  MonoTime deadline = kNoDeadline;
  UniqueFd wake;
  bool waiting = false;  // a call waits in poll now (only then a change must wake it)
};

class FdConn final : public Conn, public PollableReader, public SyscallConn {
 public:
  FdConn(UniqueFd fd, FdConnAddrs addrs) : fd_(std::move(fd)), raw_fd_(fd_.get()), addrs_(std::move(addrs)) {
    const int flags = ::fcntl(raw_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(raw_fd_, F_SETFL, flags | O_NONBLOCK);
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNetClosing;
    closed_ = true;
    // Shutting the socket down wakes waiters in poll; the descriptor itself is closed
    // only when no call uses it any more, so its number cannot be reused under them.
    ::shutdown(raw_fd_, SHUT_RDWR);
    if (read_.waiting) detail::Wake(read_.wake.get());
    if (write_.waiting) detail::Wake(write_.wake.get());
    if (active_ == 0) fd_.reset();
    return {};
  }

  IOResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    return Blocking(read_, POLLIN, [&](int fd) -> IOResult {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
      return {0, ErrnoOrRetry("read")};
    });
  }

  IOResult Write(std::span<const uint8_t> data) override {
    std::size_t done = 0;
    if (data.empty()) {
      std::lock_guard lock(mu_);
      if (closed_) return {0, ErrNetClosing};
      return {};
    }
    IOResult r = Blocking(write_, POLLOUT, [&](int fd) -> IOResult {
      while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        return {done, ErrnoOrRetry("write")};
      }
      return {done, {}};
    });
    r.N = done;
    return r;
  }

  IOResult TryRead(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    Use use(*this);
    if (use.fd < 0) return {0, ErrNetClosing};
    const ssize_t n = ::recv(use.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, ErrWouldBlock};
    return {0, ClosedOr(vantle::util::ErrnoError("read", errno))};
  }

  int ReadinessFd() const override { return raw_fd_; }

  Status Control(const std::function<Status(int fd)>& fn) override {
    Use use(*this);
    if (use.fd < 0) return ErrNetClosing;
    return fn(use.fd);
  }

  NetAddr LocalAddr() const override { return addrs_.local; }
  NetAddr RemoteAddr() const override { return addrs_.remote; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return addrs_.local_ma; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return addrs_.remote_ma; }

  Status SetDeadline(MonoTime t) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNetClosing;
    SetLocked(read_, t);
    SetLocked(write_, t);
    return {};
  }
  Status SetReadDeadline(MonoTime t) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNetClosing;
    SetLocked(read_, t);
    return {};
  }
  Status SetWriteDeadline(MonoTime t) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNetClosing;
    SetLocked(write_, t);
    return {};
  }

 private:
  // Keeps the descriptor open for the length of one call; fd is -1 after Close.
  struct Use {
    explicit Use(FdConn& c) : c(c) {
      std::lock_guard lock(c.mu_);
      if (c.closed_) return;
      ++c.active_;
      fd = c.raw_fd_;
    }
    ~Use() {
      if (fd < 0) return;
      std::lock_guard lock(c.mu_);
      if (--c.active_ == 0 && c.closed_) c.fd_.reset();
    }
    FdConn& c;
    int fd = -1;
  };

  // A sentinel meaning "the socket has nothing now, wait for readiness".
  static const Error& Retry() {
    static const Error& e = Error::Sentinel("retry");
    return e;
  }
  static Error ErrnoOrRetry(const char* what) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Retry();
    return vantle::util::ErrnoError(what, errno);
  }
  // After Close, the errors our own shutdown caused read as the closed error.
  Error ClosedOr(Error e) {
    std::lock_guard lock(mu_);
    return closed_ ? ErrNetClosing : e;
  }

  void SetLocked(Direction& d, MonoTime t) {
    d.deadline = t;
    if (d.waiting) detail::Wake(d.wake.get());
  }

  // Runs `attempt` until it returns anything but Retry, waiting in poll for `events`,
  // the direction's deadline or Close in between.
  template <class F>
  IOResult Blocking(Direction& d, short events, F&& attempt) {
    Use use(*this);
    if (use.fd < 0) return {0, ErrNetClosing};
    for (;;) {
      MonoTime deadline;
      int wake;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {0, ErrNetClosing};
        deadline = d.deadline;
        if (Passed(deadline)) return {0, ErrIOTimeout};
        if (!d.wake) {
          auto w = detail::NewWakeFd();
          if (!w) return {0, w.error()};
          d.wake = std::move(*w);
        }
        wake = d.wake.get();
        d.waiting = true;
      }
      IOResult r = attempt(use.fd);
      if (r.Err != Retry()) {
        std::lock_guard lock(mu_);
        d.waiting = false;
        if (r.Err && r.Err != ErrEOF && closed_) r.Err = ErrNetClosing;
        return r;
      }
      const int polled = detail::PollWait(use.fd, events, wake, deadline);
      const int poll_errno = errno;
      {
        std::lock_guard lock(mu_);
        d.waiting = false;
        if (polled < 0 && poll_errno != EINTR) return {r.N, vantle::util::ErrnoError("poll", poll_errno)};
        if (closed_) return {r.N, ErrNetClosing};
        if (Passed(d.deadline)) return {r.N, ErrIOTimeout};
      }
    }
  }

  mutable std::mutex mu_;
  UniqueFd fd_;       // guarded by mu_; closed once closed_ and no call uses it
  const int raw_fd_;  // the number, for calls in flight and ReadinessFd
  const FdConnAddrs addrs_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // calls using the descriptor; guarded by mu_
  Direction read_;       // guarded by mu_
  Direction write_;      // guarded by mu_
};

}  // namespace

std::shared_ptr<Conn> NewFdConn(UniqueFd fd, FdConnAddrs addrs) {
  return std::make_shared<FdConn>(std::move(fd), std::move(addrs));
}

}  // namespace p2p::manet
