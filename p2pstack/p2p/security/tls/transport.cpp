/*
 * Turns a raw connection into an authenticated, encrypted one and records who is at the other end.
 * SecureInbound and SecureOutbound each take a per-peer configuration from the node's identity,
 * set the ALPN protocols in it and pass it to Handshake, which runs a StreamSession over the
 * connection. The remote public key comes back through the configuration's key channel once the
 * session is up; Handshake derives the peer ID from it and wraps session and identity in a conn.
 * When Handshake fails, its two callers close the raw connection.
 */
#include "p2pstack/p2p/security/tls/transport.h"

#include <cstdio>

#include "p2pstack/core/canonicallog/canonicallog.h"
#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/security/tls/stream_session.h"

namespace p2p::libp2ptls {

using quic::handshake::TLSConfig;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Passed to the peer-status log for failed inbound handshakes; failed outbound ones are only
// returned to the caller.
constexpr int kFailureSampleRate = 100;

// Pairs the session with the identity facts fixed when the handshake ended. I/O and deadlines go
// straight to the session, so its rules on concurrent Read, Write and Close hold here unchanged.
class conn : public sec::SecureConn {
 public:
  conn(std::shared_ptr<StreamSession> session, peer::ID local, peer::ID remote, crypto::PubKeyPtr remoteKey,
       network::ConnectionState state)
      : session_(std::move(session)),
        localPeer_(std::move(local)),
        remotePeer_(std::move(remote)),
        remotePubKey_(std::move(remoteKey)),
        connectionState_(std::move(state)) {}

  Status Close() override { return session_->Close(); }
  manet::IOResult Read(std::span<uint8_t> buf) override { return session_->Read(buf); }
  manet::IOResult Write(std::span<const uint8_t> data) override { return session_->Write(data); }
  manet::NetAddr LocalAddr() const override { return session_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return session_->RemoteAddr(); }
  Status SetDeadline(vantle::util::MonoTime t) override { return session_->SetDeadline(t); }
  Status SetReadDeadline(vantle::util::MonoTime t) override { return session_->SetReadDeadline(t); }
  Status SetWriteDeadline(vantle::util::MonoTime t) override { return session_->SetWriteDeadline(t); }

  network::ConnectionState ConnState() const override { return connectionState_; }
  peer::ID LocalPeer() const override { return localPeer_; }
  peer::ID RemotePeer() const override { return remotePeer_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remotePubKey_; }

 protected:
  // Protected because pollableConn does its readiness reads through it.
  const std::shared_ptr<StreamSession> session_;

 private:
  const peer::ID localPeer_;
  const peer::ID remotePeer_;
  const crypto::PubKeyPtr remotePubKey_;
  const network::ConnectionState connectionState_;
};

// Over a raw connection that can be read on readiness, the secured one can be too.
class pollableConn final : public conn, public manet::PollableReader {
 public:
  using conn::conn;
  // The session permits this call and TryRead only when it is Pollable, which Handshake checks
  // before it builds this class.
  int ReadinessFd() const override { return session_->ReadinessFd(); }
  manet::IOResult TryRead(std::span<uint8_t> buf) override { return session_->TryRead(buf); }
};

}  // namespace

Result<std::shared_ptr<Transport>> Transport::New(network::ProtocolID protocolID, crypto::PrivKeyPtr key,
                                                  std::vector<network::ProtocolID> muxers) {
  if (!key) return Error::New("tls security needs a private key");
  // The peer ID and the TLS identity must come from the same key, and both are derived before the
  // key is moved into the transport.
  VTRY_ASSIGN(peer::ID id, peer::IDFromPrivateKey(*key));
  VTRY_ASSIGN(std::shared_ptr<Identity> identity, NewIdentity(*key));
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<Transport>(
      new Transport(std::move(identity), std::move(id), std::move(key), std::move(muxers), std::move(protocolID)));
}

std::vector<std::string> Transport::Offered() const {
  std::vector<std::string> protos(muxers_.begin(), muxers_.end());
  // Goes last and is offered even without multiplexers, so that sides with no multiplexer in
  // common still agree on a protocol: muxers A and B give A, B, libp2p.
  protos.emplace_back(kALPN);
  return protos;
}

Result<std::shared_ptr<sec::SecureConn>> Transport::SecureInbound(const vantle::util::ContextPtr& ctx,
                                                                  std::shared_ptr<manet::NetConn> insecure,
                                                                  const peer::ID& p) {
  PeerConfig pc = identity_->ConfigForPeer(p);
  // The client's order decides among the multiplexers both sides have: the first it
  // offers that this side knows becomes the only protocol this side offers.
  pc.Config->GetConfigForClient = [muxers = muxers_, base = std::weak_ptr<TLSConfig>(pc.Config)](
                                      const quic::handshake::ClientHelloInfo& hello)
      -> Result<std::shared_ptr<const TLSConfig>> {
    // The callback is stored inside the configuration it refers to; a strong pointer would form a
    // cycle and the configuration would never be freed.
    auto conf = base.lock();
    if (!conf) return std::shared_ptr<const TLSConfig>();
    for (const auto& offered : hello.SupportedProtos) {
      if (std::find(muxers.begin(), muxers.end(), offered) == muxers.end()) continue;
      // A copy carries over the other settings, and leaves the base configuration with its full
      // protocol list.
      auto chosen = std::make_shared<TLSConfig>(*conf);
      chosen->NextProtos = {offered};
      // The choice is already made, so the chosen configuration must not ask again.
      chosen->GetConfigForClient = nullptr;
      return std::shared_ptr<const TLSConfig>(std::move(chosen));
    }
    // No multiplexer in common: null keeps the base configuration in use, and its list still ends
    // with "libp2p".
    return std::shared_ptr<const TLSConfig>();
  };
  pc.Config->NextProtos = Offered();
  // A second reference, because the first is moved into Handshake and the connection is still
  // needed here if that fails.
  auto raw = insecure;
  auto secured = Handshake(ctx, std::move(insecure), std::move(pc), false);
  if (!secured) {
    // An address that cannot be converted only skips the log entry; the connection is closed
    // either way.
    if (auto addr = manet::FromNetAddr(raw->RemoteAddr())) {
      canonicallog::LogPeerStatus(kFailureSampleRate, p, *addr,
                                  {"handshake_failure", "tls", "err", secured.error().Message()});
    }
    (void)raw->Close();
  }
  return secured;
}

Result<std::shared_ptr<sec::SecureConn>> Transport::SecureOutbound(const vantle::util::ContextPtr& ctx,
                                                                   std::shared_ptr<manet::NetConn> insecure,
                                                                   const peer::ID& p) {
  // An empty peer would let the check accept anyone: the dialer must know whom it reaches.
  if (p.empty()) {
    (void)insecure->Close();
    return Error::New("tls: an outbound handshake needs the expected peer ID");
  }
  PeerConfig pc = identity_->ConfigForPeer(p);
  pc.Config->NextProtos = Offered();
  auto raw = insecure;
  auto secured = Handshake(ctx, std::move(insecure), std::move(pc), true);
  if (!secured) (void)raw->Close();
  return secured;
}

Result<std::shared_ptr<sec::SecureConn>> Transport::Handshake(const vantle::util::ContextPtr& ctx,
                                                              std::shared_ptr<manet::NetConn> raw, PeerConfig pc,
                                                              bool client) {
  constexpr std::string_view kWhat = "panic in TLS handshake";
  // An exception from anywhere in the handshake becomes an ordinary error, so the callers' cleanup
  // of the raw connection still runs.
  try {
    const auto role = client ? StreamSession::Role::kClient : StreamSession::Role::kServer;
    VTRY_ASSIGN(std::shared_ptr<StreamSession> session, StreamSession::Handshake(ctx, std::move(raw), pc.Config, role));
    // Does not wait: a finished handshake should already have delivered the key. Both an empty
    // channel and a null key count as failure.
    auto key = pc.Keys->TryRecv();
    if (!key || !*key) {
      (void)session->Close();
      return Error::New("tls: BUG: the remote public key was expected to be set after the handshake");
    }
    // The ID comes from the key the peer presented, not from the expected peer, which may be empty
    // for inbound connections.
    auto remote = peer::IDFromPublicKey(**key);
    if (!remote) {
      (void)session->Close();
      return remote.error();
    }
    network::ConnectionState state;
    // Agreeing on "A" gives multiplexer "A" and the early flag true; "libp2p" leaves the state at
    // its defaults, and no protocol at all gives an empty name and false.
    if (session->NegotiatedProtocol() != kALPN) {
      state.StreamMultiplexer = session->NegotiatedProtocol();
      state.UsedEarlyMuxerNegotiation = !state.StreamMultiplexer.empty();
    }
    // Asked before the session is moved away. Callers discover readiness support by casting to
    // PollableReader, so the class chosen here must match what the session can do.
    if (session->Pollable()) {
      return std::shared_ptr<sec::SecureConn>(std::make_shared<pollableConn>(
          std::move(session), localPeer_, std::move(*remote), std::move(*key), std::move(state)));
    }
    return std::shared_ptr<sec::SecureConn>(
        std::make_shared<conn>(std::move(session), localPeer_, std::move(*remote), std::move(*key), std::move(state)));
  } catch (...) {
    const std::string what = internal::DescribePanic(std::current_exception());
    const std::string report = fmt::format("{}: {}\n{}\n", kWhat, what, internal::StackTrace());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return Errorf("{}: {}", kWhat, what);
  }
}

}  // namespace p2p::libp2ptls
