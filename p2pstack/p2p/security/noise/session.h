// Internal to the Noise module: the secured session, its handshake, and the payload
// coding (shared by the transports, the tests and the fuzz targets).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "util/buffer_pool.h"
#include "p2pstack/p2p/security/noise/handshake_state.h"
#include "p2pstack/p2p/security/noise/noise.h"

namespace p2p::noise {

// The big-endian length in front of every message.
inline constexpr size_t kLengthPrefix = 2;

// What a verified handshake payload yields.
struct RemoteIdentity {
  peer::ID id;
  crypto::PubKeyPtr key;
  std::optional<Extensions> extensions;
};

// Decodes and checks the peer's payload against its Noise static key. With
// `check_peer_id`, a key whose identifier is not `expected` fails with
// ErrPeerIDMismatch before the signature is looked at.
vantle::util::Result<RemoteIdentity> HandleRemoteHandshakePayload(ByteView payload, const Key32& remote_static,
                                                                  const peer::ID& expected, bool check_peer_id);
// The local payload: the key record, its signature over the static key, extensions.
vantle::util::Result<Bytes> GenerateHandshakePayload(const crypto::PrivKey& key, const Key32& local_static,
                                                     const std::optional<Extensions>& extensions);

// The per-session handler with which Transport agrees on a multiplexer.
class TransportEarlyDataHandler final : public EarlyDataHandler {
 public:
  explicit TransportEarlyDataHandler(std::shared_ptr<const Transport> t) : transport_(std::move(t)) {}
  vantle::util::Status Received(const vantle::util::ContextPtr& ctx, manet::NetConn& conn,
                                const Extensions* extensions) override;
  std::optional<Extensions> Send(const vantle::util::ContextPtr& ctx, manet::NetConn& conn,
                                 const peer::ID& remote) override;
  // The initiator's preferred multiplexer that both list; empty when none.
  network::ProtocolID MatchMuxers(bool initiator) const;

 private:
  std::shared_ptr<const Transport> transport_;
  std::vector<std::string> receivedMuxers_;
};

struct SessionSettings {
  bool initiator = false;
  bool checkPeerID = false;
  peer::ID localID;
  crypto::PrivKeyPtr localKey;
  peer::ID remoteID;  // the expected peer; may be empty
  Bytes prologue;
  std::shared_ptr<EarlyDataHandler> initiatorEarlyDataHandler;
  std::shared_ptr<EarlyDataHandler> responderEarlyDataHandler;
};

class SecureSession : public Session {
 public:
  SecureSession(std::shared_ptr<manet::NetConn> raw, SessionSettings settings);

  // Runs the handshake on this thread (see noise.h for the context's part).
  vantle::util::Status Handshake(const vantle::util::ContextPtr& ctx);
  // Keys the session directly, as a finished handshake would (tests, fuzz targets).
  void SetCipherStates(CipherState enc, CipherState dec);
  void SetConnState(network::ConnectionState st) { connectionState_ = std::move(st); }

  vantle::util::Status Close() override { return insecureConn_->Close(); }
  manet::IOResult Read(std::span<uint8_t> buf) override;
  manet::IOResult Write(std::span<const uint8_t> data) override;
  manet::NetAddr LocalAddr() const override { return insecureConn_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return insecureConn_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return insecureConn_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override {
    return insecureConn_->SetReadDeadline(t);
  }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override {
    return insecureConn_->SetWriteDeadline(t);
  }

  network::ConnectionState ConnState() const override { return connectionState_; }
  peer::ID LocalPeer() const override { return s_.localID; }
  crypto::PubKeyPtr LocalPublicKey() const override { return s_.localKey->GetPublic(); }
  peer::ID RemotePeer() const override { return s_.remoteID; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remoteKey_; }

 protected:
  // Reads through the buffered reader: `read` is the raw connection's blocking Read or
  // its non-blocking TryRead (`blocking` false).
  template <class ReadFn>
  manet::IOResult ReadWith(std::span<uint8_t> buf, ReadFn&& read, bool blocking);

  std::shared_ptr<manet::NetConn> insecureConn_;

 private:
  template <class ReadFn>
  manet::IOResult Fill(std::span<uint8_t> dst, ReadFn&& read);
  vantle::util::Status ReadFull(std::span<uint8_t> dst);

  vantle::util::Status RunHandshake(const vantle::util::ContextPtr& ctx);
  vantle::util::Status SendHandshakeMessage(HandshakeState& hs, ByteView payload, vantle::util::Buffer& hbuf);
  vantle::util::Result<Bytes> ReadHandshakeMessage(HandshakeState& hs);
  void Keyed(HandshakeState& hs, CipherState& c1, CipherState& c2);

  SessionSettings s_;
  crypto::PubKeyPtr remoteKey_;
  network::ConnectionState connectionState_;

  std::mutex readLock_;
  std::mutex writeLock_;
  CipherState enc_;  // guarded by writeLock_ once keyed
  CipherState dec_;  // guarded by readLock_ once keyed

  // The buffered reader over the raw connection (readLock_).
  std::array<uint8_t, kReadBufferSize> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  // The message being read: its length prefix, then its bytes (readLock_).
  std::array<uint8_t, 2> rlen_{};
  size_t rlenHave_ = 0;
  vantle::util::Buffer frame_;
  size_t frameHave_ = 0;
  // Decrypted bytes not yet read (readLock_).
  vantle::util::Buffer qbuf_;
  size_t qseek_ = 0;
};

// Forwards the raw connection's readiness.
class PollableSecureSession final : public SecureSession, public manet::PollableReader {
 public:
  PollableSecureSession(std::shared_ptr<manet::NetConn> raw, SessionSettings settings, manet::PollableReader* pr)
      : SecureSession(std::move(raw), std::move(settings)), pollable_(pr) {}
  int ReadinessFd() const override { return pollable_->ReadinessFd(); }
  manet::IOResult TryRead(std::span<uint8_t> buf) override;

 private:
  manet::PollableReader* pollable_;  // the raw connection, which insecureConn_ keeps alive
};

// A session over `raw`, Pollable when `raw` is.
std::shared_ptr<SecureSession> MakeSession(std::shared_ptr<manet::NetConn> raw, SessionSettings settings);

// The handshake from start to end: closes `raw` on failure; the context's error when
// it ended first; the Transport-level failure report is the caller's.
vantle::util::Result<std::shared_ptr<SecureSession>> NewSecureSession(const vantle::util::ContextPtr& ctx,
                                                                      std::shared_ptr<manet::NetConn> raw,
                                                                      SessionSettings settings);

}  // namespace p2p::noise
