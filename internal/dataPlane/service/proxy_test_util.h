// Test support for the proxy tests: small loopback servers and clients with bounded
// waits (poll with deadlines), and a minimal TLS client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace vantle::dataplane::service::testing {

constexpr int kWaitMs = 5000;

using Sock = util::UniqueFd;

inline sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline std::string PeerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// A bound socket (port 0: any); listening for SOCK_STREAM.
inline Sock Bound(int type, const std::string& ip, uint16_t port = 0, bool reuse_port = false) {
  Sock s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = Addr(ip, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
  if (type == SOCK_STREAM && ::listen(s.get(), 64) != 0) return Sock();
  return s;
}

inline bool WaitReadable(int fd, int ms = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline Sock Connect(const std::string& ip, uint16_t port, const std::string& from = "") {
  Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!from.empty()) {
    auto f = Addr(from, 0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&f), sizeof f);
  }
  auto a = Addr(ip, port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
  return s;
}

// Reads until `n` bytes, the end of the stream or the deadline.
inline std::string ReadUpTo(int fd, size_t n, int ms = kWaitMs) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, int(left.count()))) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// True when the peer closed the connection (EOF or reset) before the deadline.
inline bool ClosedByPeer(int fd, int ms = kWaitMs) {
  if (!WaitReadable(fd, ms)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

inline void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// A TCP server on its own thread: each connection is handed to `handle`. Stops when
// destroyed (the accept wait is bounded by poll time-outs).
class TestServer {
 public:
  using Handler = std::function<void(Sock, sockaddr_in)>;
  TestServer(const std::string& ip, Handler handle) : listener_(Bound(SOCK_STREAM, ip)), handle_(std::move(handle)) {
    port_ = LocalPort(listener_.get());
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!WaitReadable(listener_.get(), 50)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) continue;
        {
          std::lock_guard lk(mu_);
          peers_.push_back(PeerText(from));
        }
        cv_.notify_all();
        workers_.emplace_back([this, c, from] { handle_(Sock(c), from); });
      }
    });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return peers_.size();
  }
  // Waits until `n` connections were accepted; false at the deadline.
  bool WaitAccepted(size_t n, int ms = kWaitMs) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return peers_.size() >= n; });
  }

 private:
  Sock listener_;
  Handler handle_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> peers_;
};

// Echoes until the client's end, then closes.
inline void Echo(Sock s, sockaddr_in) {
  char buf[4096];
  while (WaitReadable(s.get())) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    SendAll(s.get(), std::string(buf, size_t(n)));
  }
}

// Reads one HTTP request head, records it and answers 200 "ok".
class HttpTarget {
 public:
  explicit HttpTarget(const std::string& ip)
      : server_(ip, [this](Sock s, sockaddr_in) {
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
            std::string part = ReadUpTo(s.get(), 1);
            if (part.empty()) return;
            head += part;
          }
          {
            std::lock_guard lk(mu_);
            heads_.push_back(head);
          }
          SendAll(s.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  TestServer server_;
};

// One HTTPS exchange over a fresh connection: sends `request`, returns the response
// text (up to the end of the connection), or "" when TLS fails. No certificate check:
// the proxy's certificate is self-signed.
inline std::string HttpsExchange(const std::string& ip, uint16_t port, const std::string& request,
                                 const std::string& from = "") {
  Sock s = Connect(ip, port, from);
  if (s.get() < 0) return "";
  timeval tv{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.get());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), int(request.size()));
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace vantle::dataplane::service::testing
