// TCP connections over the host network for the HTTP client: non-blocking sockets,
// every wait a poll bounded by the request's deadline.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/network/web/http_client.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::util {
namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends early; 0 when past.
int PollTimeout(HTTPDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into 0, and poll would return at once, reporting a
  // timeout before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Waits for `events` on fd; false with errno ETIMEDOUT once the deadline has passed.
bool WaitFor(int fd, short events, HTTPDeadline deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so signals that interrupt poll cannot stretch
    // the wait past the deadline.
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, PollTimeout(deadline));
    // poll also returns above 0 for an error or hang-up, so true means that the next call on fd
    // will not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Owns one connected non-blocking socket. Read and Write try the call first and poll only when it
// would block, so data already there is delivered even after the deadline.
class PosixConn final : public HTTPConn {
 public:
  explicit PosixConn(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf, HTTPDeadline deadline) override {
    for (;;) {
      if (!fd_) return ErrClosed;
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      // 0 for a non-empty buffer means that the peer has finished sending; it is passed on as a
      // success.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("read");
      if (!WaitFor(fd_.get(), POLLIN, deadline)) return Failure("read");
    }
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> buf, HTTPDeadline deadline) override {
    for (;;) {
      if (!fd_) return ErrClosed;
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which by default ends the process. n may be less than buf.size(), and the caller
      // must send the rest.
      const ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write");
      if (!WaitFor(fd_.get(), POLLOUT, deadline)) return Failure("write");
    }
  }

  void Close() override { fd_.reset(); }

 private:
  static Error Failure(std::string_view op) {
    // errno is saved first because building the error could overwrite it.
    const int e = errno;
    if (e == ETIMEDOUT) return Errorf("{}: {}", op, ErrTimeout);
    return ErrnoError(op, e);
  }

  UniqueFd fd_;
};

// One connect attempt; the socket on success, or the failure with its errno text.
Result<UniqueFd> ConnectOne(const addrinfo& ai, HTTPDeadline deadline) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return ErrnoError("socket", errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  int e = errno;
  if (e == EINPROGRESS) {
    // Writability says that the connect has ended, not how; SO_ERROR holds the outcome, with 0 for
    // connected.
    if (WaitFor(fd.get(), POLLOUT, deadline)) {
      socklen_t len = sizeof e;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      if (e == 0) return fd;
    } else {
      e = errno;
    }
  }
  if (e == ETIMEDOUT) return Errorf("connect: {}", ErrTimeout);
  return ErrnoError("connect", e);
}

Result<std::unique_ptr<HTTPConn>> DialTCP(const std::string& host, std::uint16_t port,
                                      HTTPDeadline deadline) {
  // An IPv6 address gets brackets to keep its colons apart from the port: "::1" and 443 give
  // "[::1]:443".
  const std::string where =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(rc));
  }
  // Frees the list on each return path; the ai pointers in the loop stay valid until then.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  Error last = Error::New("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The addresses share one deadline: a slow first one can use all the time, and this check then
    // reports the timeout instead of trying the next. Otherwise the error of the last address
    // tried is reported.
    if (std::chrono::steady_clock::now() >= deadline) return Errorf("dial tcp {}: {}", where, ErrTimeout);
    auto fd = ConnectOne(*ai, deadline);
    if (fd.ok()) return std::unique_ptr<HTTPConn>(std::make_unique<PosixConn>(std::move(*fd)));
    last = fd.error();
  }
  return Errorf("dial tcp {}: {}", where, last);
}

}  // namespace

HTTPDialer HostDialer() { return DialTCP; }

}  // namespace vantle::util
