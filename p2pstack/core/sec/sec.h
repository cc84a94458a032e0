// Security handshakes: one SecureTransport per security protocol (Noise, TLS,
// plaintext) turns a byte-stream connection into a SecureConn whose reads and writes
// carry plaintext over the secured channel and that knows both peers.
//
// Blocking: SecureInbound and SecureOutbound run the whole handshake and block (call
// them from a BlockingPool job or an own thread); they end early when ctx ends. A
// SecureConn's Read and Write block like those of manet::NetConn. All operations may
// be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::sec {

// A secured byte stream. ConnState sets only StreamMultiplexer and
// UsedEarlyMuxerNegotiation: the multiplexer the handshake chose and true, or empty
// and false (the upgrader records the security protocol itself).
class SecureConn : public virtual manet::NetConn, public virtual network::ConnSecurity {};

class SecureTransport {
 public:
  virtual ~SecureTransport() = default;
  // The protocol negotiated for it ("/noise", "/tls/1.0.0", "/plaintext/2.0.0").
  virtual network::ProtocolID ID() const = 0;
  // The responder side; a non-empty `p` is the expected remote, an empty one accepts any.
  virtual vantle::util::Result<std::shared_ptr<SecureConn>> SecureInbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) = 0;
  // The initiator side; fails with ErrPeerIDMismatch when the remote is not `p`.
  virtual vantle::util::Result<std::shared_ptr<SecureConn>> SecureOutbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) = 0;
};

// The remote's key does not match the expected peer. Text: "peer id mismatch:
// expected <Expected>, but remote key matches <Actual>".
class ErrPeerIDMismatch final : public vantle::util::ErrorPayload {
 public:
  ErrPeerIDMismatch(peer::ID expected, peer::ID actual)
      : Expected(std::move(expected)), Actual(std::move(actual)) {}
  peer::ID Expected;
  peer::ID Actual;  // derived from the key the remote presented
  std::string Message() const override;
};

vantle::util::Error NewErrPeerIDMismatch(peer::ID expected, peer::ID actual);

}  // namespace p2p::sec
