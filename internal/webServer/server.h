// The management servers: plain HTTP and HTTPS (TLS 1.3 only, ALPN "http/1.1") on
// 127.0.0.1, each also on a unix socket of its own for the controller, all serving one
// Engine.
//
// - Every server of the process shares one Runtime: one I/O context driven by two
//   threads, every connection on a strand of its own, and a bounded BlockingPool for
//   the chains of blocking routes. A request (header and body) must arrive within
//   10 s of the start of its read, else the connection closes; bodies are at most
//   1 MiB (413 beyond).
// - A port is decimal text or "none" (not listening). At start the port is bound with
//   a retry once a second for 30 s ("Failed to bind %s, retrying in %s: %v"); a port
//   change (the hand-over channel) binds the new port once and keeps the old one when
//   that fails ("Failed to start new listener: %v"). Connections already accepted are
//   served to their end when a listener closes.
// - The controller's socket accepts only peers of uid 0 (others are closed unread);
//   its requests carry Request::controller and the client "controller".
//
// Thread safety: Start and the accessors may be called from any thread; the hand-over
// is served by the server's own port-change thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/webServer/engine.h"
#include "util/chan.h"
#include "util/result.h"

namespace vantle::webserver {

inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr std::string_view kPortNone = "none";

// The I/O threads and the blocking pool shared by the servers of a process.
class Runtime;
std::shared_ptr<Runtime> NewRuntime();

// The process-wide port-change hand-overs: rendezvous channels without buffer.
util::Chan<std::string>& HTTPPortChange();
util::Chan<std::string>& HTTPSPortChange();

struct ServerOptions {
  bool tls = false;
  std::string port{};              // decimal text or "none"
  std::string controller_socket{}; // unix socket path (0600); empty: none
  std::string tls_cert_pem{};      // PEM certificate chain, for tls
  std::string tls_key_pem{};       // PEM private key, for tls (a secret)
  std::chrono::milliseconds bind_window{30000};
  std::chrono::milliseconds bind_retry{1000};
  // A connection must deliver each request's header and body within this (and TLS its
  // handshake); a route's own time does not count.
  std::chrono::milliseconds header_timeout{10000};
  util::Chan<std::string>* port_change = nullptr;  // null: no port-change thread
  std::shared_ptr<Runtime> runtime{};              // null: a runtime of its own
};

class Server {
 public:
  // Checks the TLS material ("HTTPS certificate or key cannot be used: %v").
  static util::Result<std::unique_ptr<Server>> New(std::shared_ptr<const Engine> engine,
                                                   ServerOptions options);
  ~Server();  // stops listening and serving (tests; the daemon's servers live on)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the port (with the retry above) and the controller socket, then starts the
  // port-change thread. An error when the port could not be bound within the window
  // ("Failed to start listener: %v" is the caller's line) or the socket not at all.
  util::Status Start();

  // The port in service, "" when not listening.
  std::string Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The daemon's two server tasks: each makes its server, starts it, and on a port that
// cannot be bound logs "Failed to start listener: %v" at Fatal and exits with status 1.
// A certificate or key that cannot be used is logged at Error and leaves no HTTPS
// server (nor its controller socket); the HTTP server is unaffected. They return once
// the server runs (or was refused); the servers live until the process ends.
void RunHttp(std::shared_ptr<const Engine> engine, std::shared_ptr<Runtime> runtime);
void RunHttps(std::shared_ptr<const Engine> engine, std::shared_ptr<Runtime> runtime,
              const std::string& cert_pem, const std::string& key_pem);

// The controller's socket names in the run directory.
inline constexpr std::string_view kControllerHTTPSocket = "vantle-agent-ctl-http.sock";
inline constexpr std::string_view kControllerHTTPSSocket = "vantle-agent-ctl-https.sock";

}  // namespace vantle::webserver
