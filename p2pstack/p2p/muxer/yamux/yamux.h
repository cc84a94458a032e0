// The yamux adapter: presents p2pstack/yamux through the stack's multiplexer
// contracts (network::Multiplexer, MuxedConn, MuxedStream), with the one
// configuration every yamux connection of the node uses, stream buffers charged to
// the peer's resource scope, and the multiplexer's errors translated into the
// stack's stream and connection errors (ParseError).
//
// Without a peer scope, or with the null resource manager's scope (every overlay
// node), nothing else bounds a peer's streams, so a session then accepts at most
// kUnscopedMaxIncomingStreams incoming streams (an excess SYN gets RST) and reserves
// at most kUnscopedWindowMemory bytes of receive windows.
//
// AcceptStreamAsync waits for the session's own events and holds no thread.
//
// The default transport is built once and only read afterwards; sessions and
// streams are safe for concurrent use as p2pstack/yamux provides.
#pragma once

#include <memory>
#include <string_view>

#include "p2pstack/core/network/mux.h"
#include "p2pstack/yamux/session.h"

namespace p2p::muxer::yamux {

// The protocol ID the node registers the default transport under.
inline constexpr std::string_view ID = "/yamux/1.0.0";

inline constexpr uint32_t kUnscopedMaxIncomingStreams = 1000;
inline constexpr int64_t kUnscopedWindowMemory = int64_t{64} << 20;

// The multiplexer's configuration, seen as a Multiplexer.
class Transport final : public network::Multiplexer {
 public:
  explicit Transport(p2p::yamux::Config config) : config_(config) {}
  const p2p::yamux::Config& Config() const { return config_; }
  // Starts a session over `conn`: the server role when `isServer`, windows reserved
  // in a span of `scope` (see the header comment for an absent or null scope).
  vantle::util::Result<std::shared_ptr<network::MuxedConn>> NewConn(
      std::shared_ptr<manet::NetConn> conn, bool isServer,
      std::shared_ptr<network::PeerScope> scope) override;

 private:
  const p2p::yamux::Config config_;
};

// The configuration of every yamux connection: AcceptBacklog 256, PingBacklog 32,
// keep-alive every 30 s, RTT every 30 s, write time-out 10 s, no incoming-stream
// limit of its own (4294967295), windows of 256 KiB up to 16 MiB, 100 µs write
// coalescing, frames of at most 64 KiB.
p2p::yamux::Config DefaultConfig();
// defaultYamuxTransport.
const std::shared_ptr<Transport>& DefaultTransport();

// Translates the multiplexer's errors: a yamux stream error becomes a StreamError,
// a GoAway error a ConnError (both carrying the original as TransportError), a bare
// yamux stream reset "%w: %w" of network::ErrStreamReset and itself; anything else
// is returned unchanged.
vantle::util::Error ParseError(vantle::util::Error err);

}  // namespace p2p::muxer::yamux
