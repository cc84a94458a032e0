// WebSocketBroadcast: the hub that writes each broadcast message to every open
// WebSocket of one kind (the system hub: update-available messages to the tray
// applications on "/api/v1/system/update/ws").
//
// The hub's loop owns the client set; everyone else talks to it through three
// unbuffered queues, `Register`, `Unregister` and `Broadcast`, whose offers complete
// only when the loop takes them. Offers are bounded by 100 ms, so a loop that is busy
// (writing to a stalled socket for up to 5 s) makes offers fail instead of blocking
// their callers: such a message is lost, and a connection whose registration fails is
// closed by its handler.
//
// A message is written to every client as one text frame with a deadline of 5 s; a
// client whose write fails is removed and its network connection closed.
//
// What a socket handler does: after the upgrade, OfferRegister (close the connection
// when it fails); read until the read fails; OfferUnregister; close the connection in
// any case. Handlers must make these offers off the thread that drives the sockets
// (each may wait 100 ms).
//
// The hub knows sockets only through WebSocketConn; internal/system/hub/
// beast_websocket.h adapts a Boost.Beast WebSocket stream for servers built on Beast.
//
// A hub whose producers must never wait (the hole-punch hub, fed from dialling and
// tracing code that holds its own locks) is built with a producer queue: OfferBroadcast
// then puts the message on a bounded queue that Run drains, dropping the oldest
// message when it is full, and returns at once. While no Run is serving, such offers
// are refused at once and lost, and a Run that ends drops what is still queued, so a
// later Run never delivers stale messages. Register and Unregister keep their 100 ms
// offers in both kinds.
//
// Thread safety: the queues and the Offer functions may be used from any thread; Run
// runs on one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/chan.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace vantle::system {

inline constexpr std::chrono::milliseconds kHubOfferLimit{100};
inline constexpr std::chrono::seconds kHubWriteTimeout{5};

// One open WebSocket as the hub sees it. Implementations are safe to call from any
// thread, one WriteText at a time.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Writes `msg` as one text frame. When it has not been written by `deadline` the
  // connection is closed and the write fails.
  virtual util::Status WriteText(std::string_view msg, util::MonoTime deadline) = 0;
  // Closes the network connection; later calls do nothing.
  virtual void Close() = 0;
};
using WebSocketConnPtr = std::shared_ptr<WebSocketConn>;

struct HubOptions {
  // 0: Broadcast is unbuffered and OfferBroadcast waits up to 100 ms for the loop.
  // n > 0: OfferBroadcast never waits; see the producer queue above.
  std::size_t producer_queue = 0;
};

class WebSocketBroadcast {
 public:
  explicit WebSocketBroadcast(HubOptions options = {});
  ~WebSocketBroadcast();
  WebSocketBroadcast(const WebSocketBroadcast&) = delete;
  WebSocketBroadcast& operator=(const WebSocketBroadcast&) = delete;

  util::Chan<WebSocketConnPtr> Register{0};
  util::Chan<WebSocketConnPtr> Unregister{0};
  // With a producer queue, only OfferBroadcast may send on it.
  util::Chan<std::string> Broadcast;

  // The hub loop: serves the three queues until `ctx` is done (for the life of the
  // process with a null ctx). Unregistering does not close the connection (its
  // handler does); unregistering an unknown connection changes nothing.
  void Run(util::ContextPtr ctx = nullptr);

  // Offers bounded by 100 ms; false when the loop did not take the value in time (with
  // a producer queue, OfferBroadcast is false only when no Run is serving).
  bool OfferRegister(WebSocketConnPtr conn);
  bool OfferUnregister(WebSocketConnPtr conn);
  bool OfferBroadcast(std::string message);

  // Offers the update-available message {"new_version", "current_version" (this
  // program's version), "url"} for at most 100 ms; dropped when not taken.
  void Send(const std::string& url, const std::string& new_version);

  // The number of registered clients as the loop last saw it (for log lines).
  std::size_t ClientCount() const { return clientCount_.load(); }

 private:
  struct Clients;
  void SetServing(bool serving);

  const HubOptions options_;
  std::unique_ptr<Clients> clients_;  // touched by the loop only
  std::mutex produce_mu_;             // orders offers against the loop's start and end
  bool serving_ = false;              // guarded by produce_mu_
  std::atomic<std::size_t> clientCount_{0};
};

// The process-wide system hub; its loop is started by the daemon's start-up.
WebSocketBroadcast& SystemWebSocket();

// The version this program reports, "1.1.10".
std::string_view ProgramVersion();

}  // namespace vantle::system
