// ShellTerminal: a program (the system's login, by default) on a pseudo-terminal of its
// own, bridged to one client: what the program writes goes to the client as raw
// output, what the client sends is typed into it, and a resize message
// {"action":"resize","cols":C,"rows":R} sent as text sets the terminal's size. When the
// program ends a new one is started on a new terminal of 30 rows by 120 columns; when
// the client goes, the program's process group is killed and reaped.
//
// One thread per session runs the program and moves the bytes (poll on the terminal
// and a wake-up descriptor); the client's messages are queued to it without blocking.
// Input waiting to be typed is bounded (kMaxPendingInput): a client that sends more
// than the program reads is disconnected. Starts of the program are at least
// `restart_spacing` apart, so a program that ends at once cannot spin.
//
// Thread safety: OnMessage and OnClosed may be called from any thread; the peer's Send
// and Close are called from the session's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace vantle::develop {

inline constexpr std::size_t kTerminalReadSize = 4096;
inline constexpr std::size_t kMaxPendingInput = 1u << 20;
inline constexpr std::uint16_t kTerminalRows = 30;
inline constexpr std::uint16_t kTerminalCols = 120;

// The client of a session.
class TerminalPeer {
 public:
  virtual ~TerminalPeer() = default;
  // Sends one piece of raw output (a binary message); may block while the client reads.
  virtual util::Status Send(std::string_view bytes) = 0;
  // Ends the connection to the client.
  virtual void Close() = 0;
};

struct TerminalOptions {
  std::string program = "/usr/bin/login";
  std::chrono::milliseconds restart_spacing{1000};
};

class ShellTerminal {
 public:
  // Starts the session's thread, which starts the first program.
  static std::shared_ptr<ShellTerminal> Start(std::shared_ptr<TerminalPeer> peer, TerminalOptions options);
  ~ShellTerminal();
  ShellTerminal(const ShellTerminal&) = delete;
  ShellTerminal& operator=(const ShellTerminal&) = delete;

  // A message of the client; `text` tells a text frame from a binary one.
  void OnMessage(std::string_view data, bool text);
  // The client has gone: the session ends.
  void OnClosed();
  // True once the session's thread has ended (the last program killed and reaped).
  bool WaitEnded(util::MonoTime deadline);

  struct State;

 private:
  explicit ShellTerminal(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sessions whose thread still runs, in this process.
int ActiveTerminalSessions();

}  // namespace vantle::develop
