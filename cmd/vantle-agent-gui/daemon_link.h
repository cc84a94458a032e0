// The tray's only way to the daemon: plain HTTP and WebSocket to 127.0.0.1 on the port
// named by the daemon's runtime copy ("vantle-agent.yaml" in the run directory), with a
// management token from the daemon's token socket ("vantle-agent-gui.sock" beside it)
// kept in memory and sent bare as "Authorization" on every request and handshake. The
// token is asked for again 5 minutes before it expires and after a 401 (once per call).
//
// There is no fallback port: a runtime copy that is missing, unreadable, not root's (or
// writable by others) or without `mgmt.http_port`, and a token socket that cannot be
// reached, mean "daemon not running". Nothing is sent then, and the error reads as a
// refused connection, so the callers' retry rules treat it as one; a throttled warning
// names the reason. A refused token (the daemon's text) is an error, nothing sent.
//
// Thread safety: every operation may be called from any thread at once. The token sits
// under its own mutex; each throttled warning keeps its own lock. A LocalWebSocket is read
// by one task at a time; its keep-alive, deadline and Close may run from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/gui_log.h"
#include "util/clock.h"
#include "util/result.h"

namespace vantle::gui {

// The cause wrapped by every error that means nothing accepts connections.
extern const util::Error& ErrConnectionRefused;  // "connection refused"

// True when `err` means nothing accepts connections on the daemon's port.
bool IsDaemonNotListening(const util::Error& err);
// True when a failed attempt may be tried again: its text names a time-out, a refused
// connection, an early end of stream or an exceeded deadline.
bool IsRetryableTransportError(const util::Error& err);

// What the runtime copy's text says: the port, or the reason ("parse_failed",
// "empty_http_port") and the error it could not be used for.
struct RuntimePort {
  std::string port;
  std::string reason;
  util::Error error;
};
RuntimePort ParseRuntimeCopy(std::string_view text);

// The token socket's one-line reply: {"token": T, "expires_in": seconds}, or
// {"error": text}, which becomes the error with that text.
struct GuiToken {
  std::string token;
  std::chrono::seconds expiresIn{0};
};
util::Result<GuiToken> ParseTokenReply(std::string_view reply);

struct HttpReply {
  int status = 0;
  std::string body;
};

class LocalWebSocket;

// Time limits and pauses of the requests (the values the daemon's callers use).
inline constexpr auto kRequestLimit = std::chrono::seconds(60);
inline constexpr auto kCheckLimit = std::chrono::seconds(5);
inline constexpr auto kCheckPause = std::chrono::milliseconds(500);
inline constexpr int kCheckAttempts = 3;
inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto kReadDeadline = std::chrono::seconds(45);
inline constexpr auto kPingPeriod = std::chrono::seconds(15);
inline constexpr auto kPingWriteLimit = std::chrono::seconds(5);
inline constexpr auto kTokenRenewBefore = std::chrono::minutes(5);
// The most of a reply's body that is read, unless a request names its own limit.
inline constexpr std::size_t kReplyBodyLimit = 16 * 1024 * 1024;

// The WebSockets' read deadline, ping period and ping write limit.
struct WebSocketTimings {
  util::Duration readDeadline = kReadDeadline;
  util::Duration pingPeriod = kPingPeriod;
  util::Duration pingWriteLimit = kPingWriteLimit;
};

// Lets another task end a WebSocket dial in flight at once (a loop being stopped). Once
// aborted, every later dial given it fails at once too.
class DialAbort {
 public:
  void Abort();
  bool Aborted() const;
  // For the dial: registers how to end it; false when already aborted.
  bool Arm(std::function<void()> end);
  void Disarm();

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::function<void()> end_;
};

class DaemonLink {
 public:
  struct Options {
    const util::Clock* clock = &util::SystemClock();
    // The pause between attempts; tests inject their own.
    std::function<void(util::Duration)> sleep;
    // Called with the port read at every attempt after the first (the settings form
    // keeps its port label equal to it).
    std::function<void(const std::string& port)> onPort;
    // The sockets' timings; tests scale them down.
    WebSocketTimings webSocket;
  };

  DaemonLink();
  explicit DaemonLink(Options options);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // The port of the runtime copy, read afresh; "daemon not running" errors as above.
  util::Result<std::string> HTTPPort();
  // "http://127.0.0.1:<port><path>".
  static std::string URL(std::string_view port, std::string_view path);

  // Up to `maxRetries` attempts, `retryDelay` before each after the first, a 60 s limit
  // each. The first reply that comes back is returned whatever its status. A retryable
  // error is tried again; another ends at once with "request failed: %w"; when every
  // attempt failed: "request failed after %d attempts: %w". A body is sent as JSON.
  util::Result<HttpReply> DoHTTPRequestWithRetry(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& body, int maxRetries,
                                                 util::Duration retryDelay);
  // One request with the given limit (no retries beyond the one after a 401); a reply
  // body longer than `bodyLimit` is an error. A non-zero `connectLimit` shorter than
  // `limit` bounds the connect alone ("dial tcp ...: i/o timeout").
  util::Result<HttpReply> Request(std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, util::Duration limit,
                                  std::size_t bodyLimit = kReplyBodyLimit, util::Duration connectLimit = {});

  // True when GET "/api/v1/config/" answers 200 within three tries (5 s each, 0.5 s
  // apart); a failure logs one throttled warning, the first success after one an INFO.
  bool CheckDaemonStatus();

  // A WebSocket to `path` (5 s handshake limit); `abort`, when given, can end the dial.
  util::Result<std::unique_ptr<LocalWebSocket>> DialLocalWebSocket(std::string_view path, DialAbort* abort = nullptr);

  // The daemon's reason when its token socket last refused this user a token; empty
  // once a token is given again.
  std::string TokenRefusal() const;

  // The throttled warnings.
  void LogHTTPPortConfigIssue(const std::string& reason, const std::string& configPath, const util::Error& err);
  void LogDaemonStatusFailure(const std::string& apiURL, const std::string& port, int maxRetries, int lastStatus,
                              const util::Error& lastErr);
  void LogDaemonStatusRecovered(const std::string& apiURL, const std::string& port);

  struct Tokens;

 private:
  util::Result<std::string> Token();
  void Sleep(util::Duration d);

  Options options_;
  LogThrottle portThrottle_;
  LogThrottle statusThrottle_;
  std::mutex statusMu_;
  bool statusHadFailure_ = false;
  std::unique_ptr<Tokens> tokens_;
  mutable std::mutex refusalMu_;  // apart from the token's, which a fetch holds for seconds
  std::string refusal_;           // under refusalMu_
};

// An open WebSocket to the daemon. Close it, or let it go, to end its io thread.
class LocalWebSocket {
 public:
  struct Impl;
  explicit LocalWebSocket(std::shared_ptr<Impl> impl);
  ~LocalWebSocket();
  LocalWebSocket(const LocalWebSocket&) = delete;
  LocalWebSocket& operator=(const LocalWebSocket&) = delete;

  // The next message; fails when the connection fails or is closed, or when its read
  // deadline passes ("i/o timeout").
  util::Result<std::string> Read();
  // Arms the read deadline (now + 45 s by default); every pong arms it again.
  void ConfigureReadDeadline();

  // The ping task: a ping with an empty payload every 15 s, each written within 5 s (by
  // default);
  // it ends on Stop() or when a ping fails.
  class KeepAlive {
   public:
    virtual ~KeepAlive() = default;
    // Ends the task and waits until it has ended.
    virtual void Stop() = 0;
    virtual bool Done() const = 0;
  };
  std::shared_ptr<KeepAlive> StartKeepAlive();

  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::gui
