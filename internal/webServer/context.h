// One request's exchange as the management engine's middlewares and handlers see it,
// free of the HTTP library: the parsed request, the response being built, the route's
// path parameters and the middleware chain.
//
// A chain is a list of handlers run in order; a handler calls Next() to run the rest
// of the chain inside it (the access log measures around it) or Abort() to stop it.
// Returning without either goes on with the next handler, as Next() would.
//
// WebSocket routes call Upgrade(): once the chain has returned, the server completes
// the handshake (any origin) and hands the open socket to the given function. The
// exchange then lasts until the socket is closed; OnEnd functions run at the very end
// of the exchange (after the response is written, or after the WebSocket closed).
//
// Thread safety: a Context belongs to the one thread that runs its chain at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/system/hub/hub.h"
#include "util/result.h"

namespace vantle::webserver {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // percent-decoded path of the target
  std::string query;   // raw query text after '?', without it
  std::vector<Header> headers;
  std::string body;
  // The connection's peer: its IP address, or "controller" on the controller's sockets.
  std::string peer;
  // Came through a controller socket: authenticated by the control plane's link.
  bool controller = false;

  // The first header of this name (case ignored); empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The first query parameter of this name, percent-decoded ('+' is a space).
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces a header of the same name (case ignored) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view HeaderValue(std::string_view name) const;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;

// An open WebSocket of a route. Read() and Write() block: call them off the server's
// threads (a BlockingPool job); ReadAsync reads without a thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The hub's view of this socket (one object per socket).
  virtual system::WebSocketConnPtr Conn() = 0;
  // Reads messages until the read fails, calling `on_message` for each on the server's
  // thread (it must not block), then `on_end` once with the failure.
  virtual void ReadAsync(std::function<void(std::string_view)> on_message,
                         std::function<void(const util::Error&)> on_end) = 0;
  // As ReadAsync, telling for each message whether it came as a text frame.
  virtual void ReadFramesAsync(std::function<void(std::string_view, bool text)> on_message,
                               std::function<void(const util::Error&)> on_end);
  // Queues `data` as one binary frame, written in order behind the frames before it.
  // Waits only while the frames not yet written exceed a window; past `deadline` the
  // connection is closed and the write fails. A failed write fails the later calls.
  // Not to be mixed with the hub's writes on the same socket.
  virtual util::Status WriteBinary(std::string_view data, util::MonoTime deadline);
  // The route path of the upgrade request.
  virtual const std::string& Path() const = 0;
  virtual void Close() = 0;
};
using WebSocketPtr = std::shared_ptr<WebSocket>;
// Runs on a server thread with the socket open; must not block.
using WebSocketHandler = std::function<void(WebSocketPtr)>;

class Context {
 public:
  Context(Request req, std::span<const HandlerFunc> chain) : req(std::move(req)), chain_(chain) {
    // Room for the usual reply headers (content type, CORS) without regrowing.
    resp.headers.reserve(8);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request req;
  Response resp;
  // Path parameters of the matched route (":id" as "id").
  std::vector<Header> params;

  // Runs the rest of the chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // The registered path of the matched route; empty when no route matched.
  std::string route;

  std::string_view Param(std::string_view name) const;
  // The client address of the access log: the peer, except that a peer at 127.0.0.1
  // (the trusted proxy) may name the client in X-Forwarded-For (right-most entry that
  // is not 127.0.0.1) or X-Real-IP; "controller" on a controller socket.
  std::string ClientIP() const;

  // Ends the exchange with this reply (no further handler runs).
  void Reply(int status, std::string content_type, std::string body);
  void AbortWithStatus(int status);

  bool IsWebSocketUpgrade() const;
  // Asks the server to complete the WebSocket handshake after the chain (status 101).
  void Upgrade(WebSocketHandler handler);
  const WebSocketHandler& upgrade() const { return upgrade_; }

  // Runs when the exchange has ended, with the final status.
  void OnEnd(std::function<void(int status)> fn) { on_end_.push_back(std::move(fn)); }
  std::vector<std::function<void(int status)>> TakeOnEnd() { return std::move(on_end_); }

  // Runs the whole chain from the first handler.
  void Run();

 private:
  std::span<const HandlerFunc> chain_;
  std::size_t index_ = 0;
  bool aborted_ = false;
  WebSocketHandler upgrade_;
  std::vector<std::function<void(int status)>> on_end_;
};

}  // namespace vantle::webserver
