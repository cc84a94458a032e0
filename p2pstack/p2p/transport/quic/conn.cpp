// Connections, streams and listeners of the QUIC transport.
#include <fmt/format.h>

#include "util/completion.h"
#include "p2pstack/p2p/transport/quic/transport_impl.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"

namespace p2p::libp2pquic {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {
Error DatagramsNotSupported() { return Error::New(std::string(transport::kDatagramsNotSupported)); }

// The byte count passes through even when there is an error, so a call that moved some bytes and
// then failed reports both; only the error is turned into libp2p's form.
network::IOResult Mapped(quic::IOResult r) { return network::IOResult{r.N, ParseStreamError(r.Err)}; }
}  // namespace

// ---- conn ----

conn::conn(std::shared_ptr<quic::Connection> qc, std::shared_ptr<quicTransport> t, peer::ID localPeer,
           multiaddr::Multiaddr localMA, peer::ID remotePeer, multiaddr::Multiaddr remoteMA,
           crypto::PubKeyPtr remoteKey, std::shared_ptr<network::ConnManagementScope> scope)
    : quicConn_(std::move(qc)),
      transport_(std::move(t)),
      localPeer_(std::move(localPeer)),
      localMA_(std::move(localMA)),
      remotePeer_(std::move(remotePeer)),
      remoteMA_(std::move(remoteMA)),
      remoteKey_(std::move(remoteKey)),
      scope_(std::move(scope)) {}

// Dropping the last reference closes the connection with code 0 and takes it out of the
// transport's table. A destructor can't report a failure, so the status is dropped.
conn::~conn() { (void)closeWith(0, ""); }

// Waits on the background context, so no caller deadline ends it: it returns with a stream or with
// the connection's translated error. AcceptStreamAsync is the form that a context can end.
Result<std::shared_ptr<network::MuxedStream>> conn::AcceptStream() {
  auto s = quicConn_->AcceptStream(vantle::util::Background());
  if (!s) return ParseStreamError(s.error());
  return std::shared_ptr<network::MuxedStream>(std::make_shared<stream>(*s, weak_from_this()));
}

namespace {

using AcceptCompletion = vantle::util::Completion<std::shared_ptr<network::MuxedStream>>;

// One try of a pending accept, then a registration for the next one. The
// registration holds the QUIC connection weakly: the libp2p connection owns it, and
// its end (which closes it) fires the registration.
void acceptWhenReady(std::weak_ptr<quic::Connection> weakQc, std::weak_ptr<conn> c, vantle::util::JobTarget& target,
                     std::shared_ptr<AcceptCompletion> pending) {
  if (pending->Claimed()) return;  // the caller's context ended it
  auto qc = weakQc.lock();
  // The QUIC connection is already gone, so no registration could fire any more; the accept has to
  // be completed here.
  if (!qc) {
    pending->Complete(ParseStreamError(quic::qerr::ErrNetClosed));
    return;
  }
  auto r = qc->TryAcceptStream();
  if (!r) {
    pending->Complete(ParseStreamError(r.error()));
    return;
  }
  // A successful result may still hold a null stream, which means that none is waiting yet; that
  // case falls through to the registration below.
  if (*r) {
    auto s = std::make_shared<stream>(*r, c);
    // Complete fails when the context claimed the accept after the check at the top. The stream
    // has already been taken from the QUIC connection and nobody will receive it, so it is reset
    // instead of being left open.
    if (!pending->Complete(std::shared_ptr<network::MuxedStream>(s))) (void)s->Reset();
    return;
  }
  // Each firing runs the whole try again, so a wake-up that finds no stream simply registers once
  // more. The target is captured by reference and must outlive the registration.
  qc->NotifyAcceptable(target, [weakQc, c, &target, pending] { acceptWhenReady(weakQc, c, target, pending); });
}

}  // namespace

void conn::AcceptStreamAsync(const ContextPtr& ctx, vantle::util::JobTarget& target, AcceptStreamDone done) {
  auto pending = AcceptCompletion::New(target, std::move(done));
  // A context that is already over completes the accept with its error before any stream is taken
  // from the connection.
  if (ctx && ctx->Done()) {
    pending->Complete(ctx->Err());
    return;
  }
  // The context is tied in before the first try, so from here on its end and an arriving stream
  // compete for the same completion and just one of them wins.
  pending->EndWith(ctx);
  acceptWhenReady(quicConn_, weak_from_this(), target, std::move(pending));
}

Result<std::shared_ptr<network::MuxedStream>> conn::OpenStream(const ContextPtr& ctx) {
  auto s = quicConn_->OpenStreamSync(ctx);
  if (!s) return ParseStreamError(s.error());
  return std::shared_ptr<network::MuxedStream>(std::make_shared<stream>(*s, weak_from_this()));
}

// Takes the same path as OpenStream; the one stream class serves both interfaces, and only the
// returned pointer type differs.
Result<std::shared_ptr<network::Stream>> conn::NewStream(const ContextPtr& ctx) {
  auto s = quicConn_->OpenStreamSync(ctx);
  if (!s) return ParseStreamError(s.error());
  return std::shared_ptr<network::Stream>(std::make_shared<stream>(*s, weak_from_this()));
}

Status conn::CloseWithError(network::ConnErrorCode code) { return closeWith(code, ""); }

// The table entry goes first, so allowWindowIncrease refuses this connection more memory while it
// shuts down. The resource scope is not released here: the callback set by track does that once
// the QUIC connection's context ends. Closing again is harmless to the table, since erasing a
// missing key does nothing.
Status conn::closeWith(quic::qerr::ApplicationErrorCode code, const std::string& reason) {
  transport_->untrack(quicConn_.get());
  return quicConn_->CloseWithError(code, reason);
}

network::ConnectionState conn::ConnState() const {
  network::ConnectionState s;
  s.Transport = "quic-v1";
  return s;
}

// The answer follows the transport's own option and does not look at what this connection
// negotiated.
intptr_t conn::MaxDatagramSize() const {
  return transport_->datagramsSupported() ? transport::kQUICMaxDatagramSize : 0;
}

Result<std::vector<uint8_t>> conn::ReceiveDatagram(const ContextPtr& ctx) {
  if (!transport_->datagramsSupported()) return DatagramsNotSupported();
  return quicConn_->ReceiveDatagram(ctx);
}

Result<vantle::util::Buffer> conn::TryReceiveDatagram() {
  if (!transport_->datagramsSupported()) return DatagramsNotSupported();
  return quicConn_->TryReceiveDatagram();
}

// With datagrams off the job is posted at once, so a caller waiting for it goes on to
// TryReceiveDatagram and gets the error there instead of waiting for good.
void conn::NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) {
  if (!transport_->datagramsSupported()) {
    if (job) target.Post(std::move(job));  // the refusal is there at once
    return;
  }
  quicConn_->NotifyDatagram(target, std::move(job));
}

Status conn::SendDatagram(std::span<const uint8_t> datagram) {
  if (!transport_->datagramsSupported()) return DatagramsNotSupported();
  return quicConn_->SendDatagram(datagram);
}

Status conn::TrySendDatagram(std::span<const uint8_t> datagram) {
  if (!transport_->datagramsSupported()) return DatagramsNotSupported();
  return quicConn_->TrySendDatagram(datagram);
}

Status conn::SetDatagramReadDeadline(vantle::util::MonoTime) {
  if (!transport_->datagramsSupported()) return DatagramsNotSupported();
  return {};
}

// ---- stream ----

network::IOResult stream::Read(std::span<uint8_t> buf) { return Mapped(s_->Read(buf)); }
network::IOResult stream::Write(std::span<const uint8_t> data) { return Mapped(s_->Write(data)); }
network::IOResult stream::TryRead(std::span<uint8_t> buf) { return Mapped(s_->TryRead(buf)); }
network::IOResult stream::TryWrite(std::span<const uint8_t> data) { return Mapped(s_->TryWrite(data)); }

// Reading is abandoned, but the sending side is closed in the ordinary way, unlike in
// ResetWithError, which cancels both directions with the given code.
Status stream::Close() {
  s_->CancelRead(0);
  return s_->Close();
}

Status stream::CloseRead() {
  s_->CancelRead(0);
  return {};
}

// Leaves reading open, so a caller can finish its request and then read the answer.
Status stream::CloseWrite() { return s_->Close(); }

Status stream::ResetWithError(network::StreamErrorCode code) {
  s_->CancelRead(code);
  s_->CancelWrite(code);
  return {};
}

// ---- listeners ----

Result<std::shared_ptr<conn>> listener::Accept() {
  // One unusable connection must not stop the listener: a failed setup, a gater's refusal and a
  // hand-over to a hole punch all go round again. Only an error from the underlying Accept leaves
  // the loop.
  for (;;) {
    VTRY_ASSIGN(auto qc, reuseListener_->Accept(vantle::util::Background()));
    auto c = transport_->wrapAccepted(qc, localMA_);
    if (!c) {
      // wrapAccepted has released whatever scope it opened, so only the QUIC connection is left to
      // close here.
      Log().Logf(vantle::util::LogLevel::Debug, "failed to setup connection: {}", c.error().Message());
      (void)qc->CloseWithError(kErrorCodeSetupFailedInbound, "");
      continue;
    }
    // Tracking comes before the gater is asked because it installs the callback that releases the
    // scope. A gated connection then needs only closeWith, with no release of its own.
    transport_->track(*c);
    auto* gater = transport_->gater();
    if (gater && (!gater->InterceptAccept(**c) ||
                  !gater->InterceptSecured(network::Direction::Inbound, (*c)->RemotePeer(), **c))) {
      (void)(*c)->closeWith(kErrorCodeGated, "connection gated");
      continue;
    }
    // The connection now belongs to the Dial waiting in holePunch; returning it here too would
    // give it two users.
    if (transport_->handToHolePunch(*c)) continue;
    return *c;
  }
}

Result<std::shared_ptr<transport::CapableConn>> virtualListener::Accept() {
  VTRY_ASSIGN(auto c, listener_->Accept());
  return std::shared_ptr<transport::CapableConn>(c);
}

manet::NetAddr virtualListener::Addr() const { return manet::NetAddr{"udp", quic::addrString(listener_->addr())}; }

Status virtualListener::Close() {
  // Closing looks the listener up by address, and a later Listen may have taken the same address,
  // so a second close must not reach the table again.
  std::call_once(closeOnce_, [&] { t_->closeVirtualListener(key_, this); });
  return {};
}

}  // namespace p2p::libp2pquic
