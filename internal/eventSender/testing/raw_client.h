// Test clients of an event socket below the event client: raw bytes in, whatever the
// server wrote until it closed out; and a child process that connects as uid 65534.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace vantle::eventsender::testing {

inline sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

// Connects as this process, writes `bytes`, and returns what the server sent until it
// closed (nullopt: no connection, or no close within 10 s).
inline std::optional<std::string> RawExchange(const std::string& path, std::string_view bytes) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = SocketAddress(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close while we write
    done += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A child process that drops to uid 65534 before it connects and sends `request`: 0
// when the server closed without a byte, 1 when it answered, 2 when the connect
// failed, 3 when the child could not drop its rights.
inline int ConnectAsNobody(const std::string& path, std::string_view request) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = SocketAddress(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // the refusal may come first
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);  // EOF, or a reset of the unread request
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantle::eventsender::testing
