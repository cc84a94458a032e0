/*
 * A small HTTP or HTTPS server for tests, with one thread that handles one connection at a time.
 * Loop accepts, and Serve reads a request, stores it, asks the handler for the complete reply and
 * sends it, after which the connection closes. A pipe wakes the thread for shutdown. HTTPRoutes
 * supplies a handler that picks the reply by path and counts requests; mutexes guard what the
 * tests and the server thread share.
 */
#include "platform/testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vantle::platform::testing {

namespace {

// A stuck client cannot hold the server longer than this per read or write.
constexpr timeval kSocketTimeout{5, 0};
constexpr std::size_t kMaxWrite = 16384;

// Ends the whole test process, so the code after a check can rely on the step having worked.
void serverCheck(bool ok, const char* step) {
  if (ok) return;
  std::fprintf(stderr, "HTTP test server: %s failed\n", step);
  std::abort();
}

}  // namespace

// `extra` goes in just before the blank line, so each header in it must bring its own \r\n. A 200
// with body "hi" and no extra has Content-Length 2.
std::string HTTPReply(int status, const std::string& body, const std::string& extra) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

// The key must be an EC key in DER form. A server given the context frees it in its destructor, so
// one context cannot serve two servers.
SSL_CTX* ServerTLSContext(const SelfSignedCert& cert, int max_version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  serverCheck(ctx != nullptr, "SSL_CTX_new");
  serverCheck(SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.der.size()), cert.der.data()) == 1,
        "loading the certificate");
  serverCheck(SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, ctx, cert.key.data(), static_cast<long>(cert.key.size())) == 1,
        "loading the key");
  serverCheck(SSL_CTX_set_max_proto_version(ctx, max_version) == 1, "setting the TLS version");
  return ctx;
}

HTTPTestServer::HTTPTestServer(Handler handler, SSL_CTX* tls)
    : HTTPTestServer("127.0.0.1", 0, std::move(handler), tls) {}

HTTPTestServer::HTTPTestServer(const std::string& address, std::uint16_t port, Handler handler,
                               SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls), address_(address) {
  listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  serverCheck(listen_.valid(), "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  serverCheck(::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1, "parsing the bind address");
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  serverCheck(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  serverCheck(::listen(listen_.get(), 16) == 0, "listen");
  socklen_t len = sizeof a;
  serverCheck(::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  // Read back from the socket, as port 0 lets the kernel choose.
  port_ = ntohs(a.sin_port);
  int stop[2];
  serverCheck(::pipe2(stop, O_CLOEXEC) == 0, "pipe2");
  stop_read_.reset(stop[0]);
  stop_write_.reset(stop[1]);
  // Comes last because Loop uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Loop(); });
}

HTTPTestServer::~HTTPTestServer() {
  (void)!::write(stop_write_.get(), "x", 1);
  // The thread may still be using tls_, so the context is freed only after the join.
  thread_.join();
  if (tls_) SSL_CTX_free(tls_);
}

std::string HTTPTestServer::URL(const std::string& path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", address_, port_, path);
}

std::string HTTPTestServer::last_request() {
  std::lock_guard<std::mutex> l(mu_);
  return last_request_;
}

// Waits for fd or the stop pipe; true when fd is ready.
bool HTTPTestServer::Wait(int fd) {
  // There is no timeout. The stop pipe wins when both are ready, and its byte is never read, so
  // every later Wait returns false as well.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  ::poll(p, 2, -1);
  return (p[1].revents & POLLIN) == 0;
}

void HTTPTestServer::Loop() {
  while (Wait(listen_.get())) {
    util::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    ++connections_;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
    Serve(fd.get());
  }
}

void HTTPTestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // After a failed handshake the connection has been counted, but the handler does not run and
    // last_request_ keeps its value.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  // Both ways return 0 or less at the end or on an error, so the loops below need not know about
  // TLS.
  auto recv_some = [&](char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
  };
  auto send_some = [&](const char* buf, std::size_t n) {
    const int part = static_cast<int>(std::min(n, kMaxWrite));
    // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE and could end the test
    // process.
    return ssl ? SSL_write(ssl, buf, part) : static_cast<int>(::send(fd, buf, part, MSG_NOSIGNAL));
  };
  std::string req;
  char buf[4096];
  // npos means that the end of the headers has not been seen, so the full size is unknown.
  std::size_t want = std::string::npos;
  while (want == std::string::npos || req.size() < want) {
    const int n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      const auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      // A match after the headers belongs to the body and does not count. The name is matched in
      // exactly this spelling; 16 is its length with colon and space.
      if (const auto cl = req.find("Content-Length: "); cl != std::string::npos && cl < end) {
        length = std::stoul(req.substr(cl + 16));
      }
      // With the blank line found at 50 and a body of 5 bytes, the request is complete at 50 + 4 +
      // 5 = 59.
      want = end + 4 + length;
    }
  }
  {
    // The lock is gone before the handler runs, so a handler may call last_request().
    std::lock_guard<std::mutex> l(mu_);
    last_request_ = req;
  }
  // Also runs when the client stopped early; the handler then sees what had arrived.
  const std::string reply = handler_(req);
  if (reply == kSilent) {
    Wait(fd);  // until the client gives up (or the server stops)
  } else {
    for (std::size_t off = 0; off < reply.size();) {
      // A write may take only part of the data, and send_some caps each at kMaxWrite; the loop
      // goes on from the new offset.
      const int n = send_some(reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Sends the close notice, which lets the client tell a complete reply from a cut connection.
    if (ssl) SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
}

void HTTPRoutes::Set(const std::string& path, Route route) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_[path] = std::move(route);
}

void HTTPRoutes::Serve(const std::string& path, std::string body) {
  Set(path, [b = std::move(body)] { return HTTPReply(200, b); });
}

int HTTPRoutes::Hits(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  // A path that was never requested gets an entry with 0.
  return hits_[path];
}

HTTPTestServer::Handler HTTPRoutes::Handler() {
  // The handler holds a plain pointer to this object, which must outlive the server using it.
  return [this](const std::string& request) { return Answer(request); };
}

std::string HTTPRoutes::Answer(const std::string& request) {
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4, "/a".
  // A query string stays part of the path.
  const auto sp1 = request.find(' ');
  const auto sp2 = request.find(' ', sp1 + 1);
  const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
  Route route;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Paths without a route are counted too.
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  // The route was copied under the lock and runs without it, so it may call Set or Hits on this
  // object without a deadlock.
  return route ? route() : HTTPReply(404, "not here");
}

}  // namespace vantle::platform::testing
