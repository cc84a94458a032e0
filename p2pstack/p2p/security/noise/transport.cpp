// Transport and SessionTransport: who checks which peer, which handlers run, and the
// report of failed inbound handshakes.
#include "p2pstack/core/canonicallog/canonicallog.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/security/noise/session.h"

namespace p2p::noise {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

using SecureResult = Result<std::shared_ptr<sec::SecureConn>>;

// Failed inbound handshakes go to the sampled peer-status log when the remote address
// has a multiaddress form.
void ReportInboundFailure(const manet::NetConn& raw, const peer::ID& expected, const Error& err) {
  // An address with no multiaddress form ends the report here; the caller still returns the
  // handshake's error.
  auto addr = manet::FromNetAddr(raw.RemoteAddr());
  if (!addr) return;
  const std::string text = err.Message();
  canonicallog::LogPeerStatus(100, expected, *addr, {"handshake_failure", "noise", "err", text});
}

network::ConnectionState EarlyMuxer(network::ProtocolID mux) {
  network::ConnectionState st;
  // This must run before the move below, which may leave mux empty. An empty mux means both sides
  // found no common multiplexer during the handshake.
  st.UsedEarlyMuxerNegotiation = !mux.empty();
  st.StreamMultiplexer = std::move(mux);
  return st;
}

// Passes an error through unchanged and otherwise moves the session into a pointer to its base
// type, so no extra reference remains.
SecureResult Upcast(Result<std::shared_ptr<SecureSession>> r) {
  if (!r) return r.error();
  return std::shared_ptr<sec::SecureConn>(std::move(*r));
}

}  // namespace

// ---- Options ----

SessionOption Prologue(Bytes prologue) {
  return [p = std::move(prologue)](SessionTransport& t) -> Status {
    // The captured bytes are copied, not moved, so one option can be applied to several session
    // transports.
    t.prologue = p;
    return {};
  };
}

// The handler objects are shared by every session the SessionTransport makes, so a handler that
// keeps state must cope with several handshakes at once.
SessionOption EarlyData(std::shared_ptr<EarlyDataHandler> initiator, std::shared_ptr<EarlyDataHandler> responder) {
  return [initiator, responder](SessionTransport& t) -> Status {
    t.initiatorEarlyDataHandler = initiator;
    t.responderEarlyDataHandler = responder;
    return {};
  };
}

// The effect depends on the direction. Inbound, no expected peer is checked at all; outbound, the
// check is dropped only when the caller names no peer.
SessionOption DisablePeerIDCheck() {
  return [](SessionTransport& t) -> Status {
    t.disablePeerIDCheck = true;
    return {};
  };
}

// ---- Transport ----

Transport::Transport(network::ProtocolID protocol_id, peer::ID local, crypto::PrivKeyPtr key,
                     std::vector<network::ProtocolID> muxers)
    : protocolID_(std::move(protocol_id)),
      localID_(std::move(local)),
      privateKey_(std::move(key)),
      muxers_(std::move(muxers)) {}

Result<std::shared_ptr<Transport>> Transport::New(network::ProtocolID protocol_id, crypto::PrivKeyPtr key,
                                                  std::vector<network::ProtocolID> muxers) {
  // This has to come first, since the next line dereferences the key to derive the local
  // identifier from it.
  if (!key) return Error::New("noise: a private key is needed");
  VTRY_ASSIGN(peer::ID local, peer::IDFromPrivateKey(*key));
  return std::make_shared<Transport>(std::move(protocol_id), std::move(local), std::move(key), std::move(muxers));
}

SecureResult Transport::SecureInbound(const ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
                                      const peer::ID& p) {
  // A new handler for each connection, because it stores the multiplexers its peer listed. Sharing
  // one would mix the lists of concurrent handshakes.
  auto edh = std::make_shared<TransportEarlyDataHandler>(shared_from_this());
  // With an empty p the caller does not know who is connecting, so any identity whose payload
  // verifies is accepted. A non-empty p must match.
  SessionSettings s{.initiator = false, .checkPeerID = !p.empty(), .localID = localID_, .localKey = privateKey_,
                    .remoteID = p, .prologue = {}, .initiatorEarlyDataHandler = nullptr,
                    .responderEarlyDataHandler = edh};
  manet::NetConn* raw = insecure.get();
  auto r = NewSecureSession(ctx, std::move(insecure), std::move(s));
  if (!r) {
    if (raw) ReportInboundFailure(*raw, p, r.error());
    return r.error();
  }
  (*r)->SetConnState(EarlyMuxer(edh->MatchMuxers(false)));
  return Upcast(std::move(r));
}

SecureResult Transport::SecureOutbound(const ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
                                       const peer::ID& p) {
  auto edh = std::make_shared<TransportEarlyDataHandler>(shared_from_this());
  // The check is on even when p is empty. An empty identifier matches no key, so dialling without
  // naming a peer fails with a mismatch.
  SessionSettings s{.initiator = true, .checkPeerID = true, .localID = localID_, .localKey = privateKey_,
                    .remoteID = p, .prologue = {}, .initiatorEarlyDataHandler = edh,
                    .responderEarlyDataHandler = nullptr};
  auto r = NewSecureSession(ctx, std::move(insecure), std::move(s));
  // Outbound failures are only returned; the peer-status report is made for inbound ones.
  if (!r) return r.error();
  (*r)->SetConnState(EarlyMuxer(edh->MatchMuxers(true)));
  return Upcast(std::move(r));
}

Result<std::shared_ptr<SessionTransport>> Transport::WithSessionOptions(
    const std::vector<SessionOption>& options) const {
  std::shared_ptr<SessionTransport> st(new SessionTransport(shared_from_this()));
  // Options run in the order given, so a later one overrides an earlier one that sets the same
  // field. The first to fail ends the call with its error and the new transport is dropped.
  for (const auto& opt : options) VTRY(opt(*st));
  return st;
}

// ---- SessionTransport ----

SecureResult SessionTransport::SecureInbound(const ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
                                             const peer::ID& p) {
  // The check needs both a named peer and the switch left alone. With the check disabled and p
  // set, a different peer is accepted here, while SecureOutbound would still refuse it.
  SessionSettings s{.initiator = false, .checkPeerID = !disablePeerIDCheck && !p.empty(), .localID = t_->localID_,
                    .localKey = t_->privateKey_, .remoteID = p, .prologue = prologue,
                    .initiatorEarlyDataHandler = initiatorEarlyDataHandler,
                    .responderEarlyDataHandler = responderEarlyDataHandler};
  manet::NetConn* raw = insecure.get();
  auto r = NewSecureSession(ctx, std::move(insecure), std::move(s));
  if (!r) {
    if (raw) ReportInboundFailure(*raw, p, r.error());
    return r.error();
  }
  // Unlike Transport, this path records no early multiplexer on the session: the handlers are the
  // caller's own, and what they negotiate is theirs to read.
  return Upcast(std::move(r));
}

SecureResult SessionTransport::SecureOutbound(const ContextPtr& ctx, std::shared_ptr<manet::NetConn> insecure,
                                              const peer::ID& p) {
  // An expected peer is always checked; the switch only spares an initiator that does
  // not know whom it reaches (the web transports bind the peer by certificate hash).
  SessionSettings s{.initiator = true, .checkPeerID = !disablePeerIDCheck || !p.empty(), .localID = t_->localID_,
                    .localKey = t_->privateKey_, .remoteID = p, .prologue = prologue,
                    .initiatorEarlyDataHandler = initiatorEarlyDataHandler,
                    .responderEarlyDataHandler = responderEarlyDataHandler};
  return Upcast(NewSecureSession(ctx, std::move(insecure), std::move(s)));
}

}  // namespace p2p::noise
