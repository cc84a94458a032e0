// A TLS 1.3 session of GnuTLS over a byte stream: GnuTLS's records travel through
// push and pull functions over a manet::NetConn, and the handshake follows a
// quic::handshake::TLSConfig the way the QUIC handshake does (certificates, ALPN,
// client authentication, VerifyPeerCertificate, GetConfigForClient), always without
// session tickets.
//
// Blocking: Handshake, Read and Write block (BlockingPool job or own thread). One
// Read and one Write may run at the same time; Close may be called while they wait and
// never waits for a blocked Write (it then skips the close_notify alert). Read returns
// {n > 0} or an error, {0, ErrEOF} only once the peer closed the session; a deadline of
// the underlying connection that passes fails a Read with ErrIOTimeout and the session
// stays usable, while a failed Write leaves it unusable for writing. Over a connection
// that is a manet::PollableReader the session can be read on readiness too (TryRead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "quic/internal/handshake/tls_config.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::libp2ptls {

class StreamSession final : public manet::NetConn {
 public:
  enum class Role { kClient, kServer };

  // Runs the handshake over `raw` as `role`. The context bounds it (its deadline
  // becomes the connection's for the handshake, and its end stops the handshake with
  // its error). A failure of VerifyPeerCertificate or GetConfigForClient is returned
  // unchanged. Nothing here closes `raw`.
  static vantle::util::Result<std::shared_ptr<StreamSession>> Handshake(
      const vantle::util::ContextPtr& ctx, std::shared_ptr<manet::NetConn> raw,
      std::shared_ptr<const quic::handshake::TLSConfig> conf, Role role);

  ~StreamSession() override;

  vantle::util::Status Close() override;
  manet::IOResult Read(std::span<uint8_t> buf) override;
  manet::IOResult Write(std::span<const uint8_t> data) override;
  manet::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  vantle::util::Status SetDeadline(vantle::util::MonoTime t) override { return raw_->SetDeadline(t); }
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) override { return raw_->SetReadDeadline(t); }
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) override { return raw_->SetWriteDeadline(t); }

  // Whether the connection underneath can be read on readiness; only then may
  // ReadinessFd and TryRead be called (manet::PollableReader's contract).
  bool Pollable() const;
  int ReadinessFd() const;
  manet::IOResult TryRead(std::span<uint8_t> buf);

  // The ALPN protocol the handshake agreed on; empty when none.
  const std::string& NegotiatedProtocol() const { return negotiated_; }
  // The certificates the peer sent (DER, leaf first).
  const std::vector<std::vector<uint8_t>>& PeerCertificates() const { return peerCerts_; }

  struct Impl;

 private:
  explicit StreamSession(std::unique_ptr<Impl> impl, std::shared_ptr<manet::NetConn> raw);
  manet::IOResult Receive(std::span<uint8_t> buf, bool tryMode);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<manet::NetConn> raw_;
  std::string negotiated_;
  std::vector<std::vector<uint8_t>> peerCerts_;
};

}  // namespace p2p::libp2ptls
