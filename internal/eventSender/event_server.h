// The server side of the daemon's local event socket ("vantle-agent.sock" in the run
// directory): a table of named events, and the socket that serves it.
//
// Dispatcher: modules register their events by name (the data plane its "DP-" events,
// the control plane "CP-GetStatus", the profiles theirs); a handler takes the request's
// `data` value (JSON null when the request has none) and returns the reply object. A
// handler that throws answers {"error": <its text>}; an event without a handler
// answers {"error": "unknown event: <name>"}.
//
// EventServer: one request and one reply per connection. The listening socket is
// created mode 0600; a connection whose peer is not the allowed user (root) is closed
// before a byte is read. Each accepted connection is one job of the blocking pool:
// the request (one JSON object {"event": text, "data": any}) must arrive within 5 s
// and fit in 1 MiB, else the connection closes without a reply; then the handler runs
// and its reply is written as one JSON object.
//
// Thread safety: Register and Handle may be called from any thread at any time;
// handlers run on pool threads, several at once, and must guard their own state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace vantle::util {
class BlockingPool;
}

namespace vantle::eventsender {

// The `data` value of a request -> the reply object.
using EventHandler = std::function<nlohmann::json(const nlohmann::json& data)>;

inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr size_t kMaxRequestBytes = 1 << 20;
// Requests nested deeper than this are refused (the reply is an error).
inline constexpr int kMaxRequestDepth = 64;

class Dispatcher {
 public:
  // Adds or replaces the handler of `event`.
  void Register(std::string event, EventHandler handler);
  bool Has(std::string_view event) const;
  // Runs the event's handler.
  nlohmann::json Handle(std::string_view event, const nlohmann::json& data) const;
  // Decodes one request text and runs it; the reply as JSON text. A text that is not a
  // request answers {"error": "invalid request: ..."}.
  std::string HandleRequest(std::string_view request) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EventHandler, std::less<>> handlers_;  // guarded by mu_
};

// The daemon's table.
Dispatcher& DefaultDispatcher();

struct EventServerOptions {
  std::string path;                 // empty: EventSocketPath()
  util::BlockingPool* pool = nullptr;  // null: the process-wide pool
  uid_t allowedUid = 0;             // the only user whose connections are served
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
};

class EventServer {
 public:
  // Replaces a stale socket file at the path, listens and starts the accept thread.
  static util::Result<std::unique_ptr<EventServer>> Start(Dispatcher& dispatcher, EventServerOptions options = {});
  ~EventServer();  // Close()
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Stops accepting and removes the socket file; requests being served finish.
  void Close();
  const std::string& Path() const;

 private:
  struct Impl;
  explicit EventServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::eventsender
