// Test support: the two ends of a hub's WebSocket on 127.0.0.1.
//
// TestWebSocketServer: a Boost.Beast WebSocket server driven by one io thread, with
// small send buffers so that a client that stops reading stalls the hub's writes soon.
// Every accepted stream is offered on accepted() as a hub client (WebSocketConn) and
// read until it fails. Release the connections taken from accepted() (unregister them
// from any hub) before destroying the server.
//
// TestWebSocketClient: a plain-socket client (RFC 6455): the upgrade request, then
// the server's unmasked frames, read whole. A small `rcvbuf` and never reading make a
// stalled client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/chan.h"
#include "internal/system/hub/hub.h"

namespace vantle::system::testing {

class TestWebSocketServer {
 public:
  TestWebSocketServer();
  // Listens on host:port (port 0: any); throws when it cannot.
  TestWebSocketServer(const std::string& host, uint16_t port);
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  uint16_t port() const;
  util::Chan<WebSocketConnPtr>& accepted();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TestWebSocketClient {
 public:
  // Connects and upgrades; check ok(). `rcvbuf` > 0 shrinks the receive buffer.
  TestWebSocketClient(uint16_t port, int rcvbuf = 0, const std::string& path = "/ws");
  ~TestWebSocketClient();
  TestWebSocketClient(const TestWebSocketClient&) = delete;
  TestWebSocketClient& operator=(const TestWebSocketClient&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // One whole message (continuation frames joined); nullopt when the connection ends.
  std::optional<std::string> ReadMessage();
  // Reads on a thread of its own into got() until the connection ends.
  void StartReading();
  util::Chan<std::string>& got() { return got_; }

 private:
  bool ReadExactly(void* p, size_t n);

  int fd_ = -1;
  bool ok_ = false;
  util::Chan<std::string> got_{64};
  std::thread reader_;
};

}  // namespace vantle::system::testing
