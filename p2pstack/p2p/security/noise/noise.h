// Noise security ("/noise"): the Noise_XX_25519_ChaChaPoly_SHA256 handshake over a
// raw byte stream, in which each side proves its libp2p identity by signing its
// Noise static key ("noise-libp2p-static-key:" followed by the 32-byte key) inside
// the handshake payload, and may announce stream multiplexers (early data) so that the
// upgrader needs no separate negotiation. After the handshake every message is a
// 2-byte big-endian length and at most 65535 bytes of ChaCha20-Poly1305 ciphertext
// (65519 bytes of plaintext each).
//
// The handshake runs on the calling thread (a BlockingPool job, as the upgrader runs
// it): when the context ends first the raw connection is closed, which ends the
// handshake, and the context's error is returned; its deadline bounds the raw reads
// and writes of the handshake. Every failed handshake closes the raw connection.
//
// A secured connection (Session) allows one Read and one Write at a time each, from
// any threads; concurrent writes never interleave their messages. Read returns 0 bytes
// only at the end of the stream. It forwards manet::PollableReader when the raw
// connection offers it, so a multiplexer over it holds no thread while idle.
// Transport and SessionTransport are immutable.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/sec/sec.h"

namespace p2p::noise {

inline constexpr std::string_view ID = "/noise";
inline constexpr std::string_view kPayloadSigPrefix = "noise-libp2p-static-key:";
inline constexpr size_t kMaxTransportMsgLength = 65535;
inline constexpr size_t kMaxPlaintextLength = kMaxTransportMsgLength - 16;
inline constexpr size_t kHandshakeBufferSize = 2048;
inline constexpr size_t kReadBufferSize = 4096;
// A peer's multiplexer list longer than this is ignored.
inline constexpr size_t kMaxMuxers = 100;

// Early data carried in a handshake payload.
struct Extensions {
  std::vector<Bytes> WebtransportCerthashes;
  std::vector<std::string> StreamMuxers;  // in the sender's order of preference
  friend bool operator==(const Extensions&, const Extensions&) = default;
};

// Exchanges early data during the handshake: the responder's travels in message 2,
// the initiator's in message 3.
class EarlyDataHandler {
 public:
  virtual ~EarlyDataHandler() = default;
  // The peer's extensions (null when it sent none); an error fails the handshake.
  virtual vantle::util::Status Received(const vantle::util::ContextPtr& ctx, manet::NetConn& conn,
                                        const Extensions* extensions) = 0;
  // The extensions to send, if any. `remote` is empty for a responder that expects no
  // particular peer.
  virtual std::optional<Extensions> Send(const vantle::util::ContextPtr& ctx, manet::NetConn& conn,
                                         const peer::ID& remote) = 0;
};

// A secured connection. RemotePeer is the authenticated peer.
class Session : public sec::SecureConn {
 public:
  virtual crypto::PubKeyPtr LocalPublicKey() const = 0;
};

class SessionTransport;
using SessionOption = std::function<vantle::util::Status(SessionTransport&)>;

// Bytes mixed into the handshake as the Noise prologue (both sides must agree).
SessionOption Prologue(Bytes prologue);
// The handlers of the initiator and the responder role; either may be null.
SessionOption EarlyData(std::shared_ptr<EarlyDataHandler> initiator, std::shared_ptr<EarlyDataHandler> responder);
// Lets a handshake accept any authenticated peer where no peer is expected, for the
// web transports, which bind the identity by certificate hash instead. An outbound
// handshake given an expected peer still checks it.
SessionOption DisablePeerIDCheck();

// The security transport of the upgrader: multiplexers are agreed in the handshake.
class Transport final : public sec::SecureTransport, public std::enable_shared_from_this<Transport> {
 public:
  // `muxers`: the node's multiplexer protocol identifiers, in preference order.
  static vantle::util::Result<std::shared_ptr<Transport>> New(network::ProtocolID protocol_id,
                                                              crypto::PrivKeyPtr key,
                                                              std::vector<network::ProtocolID> muxers);

  network::ProtocolID ID() const override { return protocolID_; }
  peer::ID LocalPeer() const { return localID_; }
  const std::vector<network::ProtocolID>& Muxers() const { return muxers_; }

  // Accepts any peer when `p` is empty; ConnState names the agreed multiplexer.
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureInbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;
  // Always checks the remote against `p` (an empty `p` matches no peer).
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;

  // A transport specialised by session options; fails with the first option's error.
  vantle::util::Result<std::shared_ptr<SessionTransport>> WithSessionOptions(
      const std::vector<SessionOption>& options) const;

  Transport(network::ProtocolID protocol_id, peer::ID local, crypto::PrivKeyPtr key,
            std::vector<network::ProtocolID> muxers);

 private:
  friend class SessionTransport;
  const network::ProtocolID protocolID_;
  const peer::ID localID_;
  const crypto::PrivKeyPtr privateKey_;
  const std::vector<network::ProtocolID> muxers_;
};

// A Transport with a prologue, early-data handlers of its own (no multiplexer
// agreement: ConnState stays empty) or the peer check relaxed.
class SessionTransport final : public sec::SecureTransport {
 public:
  network::ProtocolID ID() const override { return protocolID_; }
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureInbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<sec::SecureConn>> SecureOutbound(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
      const peer::ID& p) override;

  // Set by the options.
  Bytes prologue;
  bool disablePeerIDCheck = false;
  std::shared_ptr<EarlyDataHandler> initiatorEarlyDataHandler;
  std::shared_ptr<EarlyDataHandler> responderEarlyDataHandler;

 private:
  friend class Transport;
  explicit SessionTransport(std::shared_ptr<const Transport> t) : t_(std::move(t)), protocolID_(t_->ID()) {}
  std::shared_ptr<const Transport> t_;
  network::ProtocolID protocolID_;
};

}  // namespace p2p::noise
