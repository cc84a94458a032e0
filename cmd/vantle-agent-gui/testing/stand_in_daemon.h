// Test support for the tray: a stand-in for the daemon's management side. A Boost.Beast
// HTTP and WebSocket server on 127.0.0.1 answers from a script and records every
// request; its runtime copy ("vantle-agent.yaml" with mgmt.http_port) and token socket
// ("vantle-agent-gui.sock") are made in the run directory of the current
// VANTLE_AGENT_ROOT (a TempRoot), as the real daemon makes them. The server runs on its
// own thread; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantle::gui::testing {

class StandInDaemon {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    // Reads the request, then resets the connection instead of answering.
    bool reset = false;
    // Holds the answer this long after the request was read.
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
    std::string contentType;
    // When the request had been read, before its reply was chosen.
    std::chrono::steady_clock::time_point readAt{};
  };

  StandInDaemon();
  ~StandInDaemon();
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  std::uint16_t port() const;
  // Rewrites the runtime copy with this mgmt.http_port text (root's, 0644).
  void WriteRuntimeCopy(const std::string& port);
  void WriteRuntimeCopyText(const std::string& yaml);

  // Replies for `target` in order; the last one repeats. Unscripted targets get 404.
  // "METHOD target" ("GET /x") scripts one method's requests ahead of the bare target.
  void Script(const std::string& target, std::vector<Reply> replies);
  std::vector<Request> Requests() const;
  int Count(const std::string& target) const;

  // Token socket replies, one per connection in order, the last repeating. By default
  // each fetch gets {"token": "token-<n>", "expires_in": 3600}.
  void SetTokenReplies(std::vector<std::string> lines);
  int TokenFetches() const;
  void StopTokenSocket();

  // WebSockets: clients of later upgrades read (and so answer pings) or not.
  void SetAnswerPings(bool answer);
  int WebSocketClients(const std::string& target) const;
  int PingsSeen() const;
  // One text message to every client of `target`.
  void Push(const std::string& target, const std::string& text);

  // Closes every open WebSocket (the clients see the connection end).
  void DropWebSockets();
  // Stops listening: the port then refuses connections.
  void CloseListener();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that nothing listens on (a runtime copy pointing there makes the
// tray's dials fail at once).
std::string ClosedLoopbackPort();
// How often `word` stands in `text`.
int CountOf(const std::string& text, const std::string& word);

}  // namespace vantle::gui::testing
