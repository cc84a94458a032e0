// Test support: a loopback HTTP/1.1 server, plain or over TLS, for the tests of HTTP
// clients. It serves one connection at a time on its own thread and answers each with
// what its handler returns for the raw request (head and Content-Length body);
// HTTPRoutes is such a handler that answers by path from a table. The accessors and
// the route setters may be called from any thread while the server runs.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/self_signed_cert.h"
#include "util/fd.h"

namespace vantle::platform::testing {

// A reply "HTTP/1.1 <status> X" with a Content-Length for `body`; `extra` holds further
// header lines, each ending in "\r\n".
std::string HTTPReply(int status, const std::string& body, const std::string& extra = "");

// A server context that presents `cert`, offering TLS versions up to `max_version`
// (OpenSSL's TLS1_2_VERSION, TLS1_3_VERSION). The caller owns it (SSL_CTX_free), or
// hands it to an HTTPTestServer.
SSL_CTX* ServerTLSContext(const SelfSignedCert& cert, int max_version = 0x0304 /* TLS 1.3 */);

class HTTPTestServer {
 public:
  // A reply that keeps the connection open without answering until the client leaves
  // or the server stops.
  static constexpr const char* kSilent = "<silent>";
  using Handler = std::function<std::string(const std::string& request)>;

  // Listens on 127.0.0.1 with a port of its own; `tls` (taken over, may be null for
  // plain HTTP) makes it an HTTPS server.
  explicit HTTPTestServer(Handler handler, SSL_CTX* tls = nullptr);
  // Listens on `address`:`port` (port 0: one of its own) in the network namespace of
  // the calling thread, e.g. a fake controller on 100.64.0.1:8080 inside a namespace.
  HTTPTestServer(const std::string& address, std::uint16_t port, Handler handler,
                 SSL_CTX* tls = nullptr);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port><path>", or "https://..." for a TLS server.
  std::string URL(const std::string& path) const;
  // Connections accepted so far.
  int connections() const { return connections_; }
  std::string last_request();

 private:
  bool Wait(int fd);
  void Loop();
  void Serve(int fd);

  Handler handler_;
  SSL_CTX* tls_;
  util::UniqueFd listen_;
  util::UniqueFd stop_read_, stop_write_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string last_request_;
  std::thread thread_;
};

// A table of paths for HTTPTestServer: Handler() answers a request for a path in the
// table with what its route returns, any other with 404 "not here", and counts the
// requests of every path. Must outlive the server it serves.
class HTTPRoutes {
 public:
  using Route = std::function<std::string()>;

  void Set(const std::string& path, Route route);
  // Answers `path` with 200 and `body`.
  void Serve(const std::string& path, std::string body);
  int Hits(const std::string& path);
  HTTPTestServer::Handler Handler();

 private:
  std::string Answer(const std::string& request);

  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace vantle::platform::testing
