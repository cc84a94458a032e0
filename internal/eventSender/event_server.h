// The server side of the daemon's local event socket ("vantle-agent.sock" in the run
// directory): a table of named events, and the socket that serves it. The daemon's
// table of events is in internal/eventReceiver; lower modules register theirs with
// the functions they export (the data plane its "DP-" events).
//
// Dispatcher: a request is one JSON object {"event": text, "data": any}; a handler
// takes `data` (JSON null when the request has none) and returns the whole reply
// object, which the events of this daemon start with "error" empty, while a component
// handing back its own map returns it unchanged (it need not hold "error"). An
// `event` that is missing or not a text answers {"error": "invalid event format"}; a
// name without a handler answers {"error": "unknown event"}; a handler that throws
// answers {"error": "internal error handling event: <what>"} and is logged at Error.
//
// EventServer: one request and one reply per connection. The listening socket is
// created mode 0600; a connection whose peer is not the allowed user (root) is closed
// before a byte is read. Each accepted connection is one job of the blocking pool:
// the request must arrive within 5 s, fit in 1 MiB and be a JSON object nested at
// most 64 deep, else the connection closes without a reply; then the handler runs and
// its reply is written as one JSON object with its keys in order. The dispatcher
// holds no lock while a handler runs, so a handler may itself wait for an event that
// another job serves.
//
// Thread safety: Register and the handling functions may be called from any thread at
// any time; handlers run on pool threads, several at once, and must guard their own
// state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  // Runs the event's handler (the reply rules above).
  nlohmann::json Handle(std::string_view event, const nlohmann::json& data) const;
  // The whole request object: its `event` checked, then Handle.
  nlohmann::json Dispatch(const nlohmann::json& request) const;
  // Decodes one request text and dispatches it; the reply as compact JSON text.
  // nullopt when the text is not a JSON object within the depth limit: the
  // connection is then closed without a reply.
  std::optional<std::string> HandleRequest(std::string_view request) const;

 private:
  mutable std::shared_mutex mu_;
  // Shared, so that a request takes its handler out of the lock without copying it.
  std::map<std::string, std::shared_ptr<const EventHandler>, std::less<>> handlers_;  // guarded by mu_
};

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
  // Blocks until the server stops accepting: true after Close, false when accepting
  // failed for good (the listener is then unusable and the caller may listen anew).
  bool Wait();
  // Waits at most `limit` for the connections being served to end; true when none is
  // left.
  bool WaitIdle(std::chrono::milliseconds limit);
  const std::string& Path() const;

 private:
  struct Impl;
  explicit EventServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::eventsender
