// Test support: an HTTP/1.1 server on a unix socket, one connection at a time on its
// own thread, that answers each connection's first request with a fixed body and
// closes it (a stand-in for a management server's controller socket). The socket file
// is removed when it stops.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/testing/http_server.h"

namespace vantle::platform::testing {

class UnixHTTPServer {
 public:
  UnixHTTPServer(std::string path, std::string body) : path_(std::move(path)), body_(std::move(body)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = HTTPReply(200, body_, "Connection: close\r\n");
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~UnixHTTPServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }
  // Connections taken so far.
  std::atomic<int> connections{0};
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string path_, body_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace vantle::platform::testing
