// The swarm's connection and stream wrappers.
#include <fmt/format.h>

#include <thread>

#include "util/blocking_pool.h"
#include "util/executor.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/p2p/net/swarm/swarm_internal.h"

namespace p2p::swarm {

using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {
// Used by NewStream only when the caller's context carries no deadline of its own.
constexpr vantle::util::Duration kDefaultNewStreamTimeout = std::chrono::seconds(15);
}

const Error& ErrConnClosed = Error::Sentinel("connection closed");

// ---- SwarmStream ----

SwarmStream::SwarmStream(uint64_t id, std::shared_ptr<network::MuxedStream> s, std::shared_ptr<SwarmConn> c,
                         std::shared_ptr<network::StreamManagementScope> scope, network::Direction dir)
    : id_(id),
      stream_(std::move(s)),
      conn_(std::move(c)),
      scope_(std::move(scope)),
      stat_{dir, vantle::util::SystemClock().Now(), false, {}},
      acceptStreamTaskCompleted_(dir != network::Direction::Inbound) {}

std::shared_ptr<network::Conn> SwarmStream::Conn() const { return conn_; }

network::IOResult SwarmStream::Read(std::span<uint8_t> buf) { return CountRead(stream_->Read(buf), false); }

network::IOResult SwarmStream::TryRead(std::span<uint8_t> buf) { return CountRead(stream_->TryRead(buf), true); }

// A polled read that found nothing is no message.
network::IOResult SwarmStream::CountRead(network::IOResult r, bool polled) {
  // A blocking read is reported even when it returns 0 bytes; a polled one only when N > 0, so a
  // loop of empty TryRead calls adds no messages. A null bwc_ means no accounting, and the result
  // passes through unchanged either way.
  if (BandwidthReporter* b = conn_->swarm_->bwc_.get(); b && (r.N > 0 || !polled)) {
    const auto n = static_cast<int64_t>(r.N);
    b->LogRecvMessage(n);
    b->LogRecvMessageStream(n, Protocol(), conn_->RemotePeer());
  }
  return r;
}

network::IOResult SwarmStream::Write(std::span<const uint8_t> buf) { return CountWrite(stream_->Write(buf)); }

network::IOResult SwarmStream::TryWrite(std::span<const uint8_t> buf) { return CountWrite(stream_->TryWrite(buf)); }

network::IOResult SwarmStream::CountWrite(network::IOResult r) {
  if (BandwidthReporter* b = conn_->swarm_->bwc_.get()) {
    // Counts what the stream accepted, not what was offered: a 100-byte buffer with N = 40 is
    // logged as 40.
    const auto n = static_cast<int64_t>(r.N);
    b->LogSentMessage(n);
    b->LogSentMessageStream(n, Protocol(), conn_->RemotePeer());
  }
  return r;
}

std::string SwarmStream::ID() const { return fmt::format("{}-{}", conn_->ID(), id_); }

std::string SwarmStream::String() const {
  return fmt::format("<swarm.Stream[{}] {} ({}) <-> {} ({})>", event::detail::DemangledName(typeid(*conn_->conn_)),
                     conn_->LocalMultiaddr().String(), conn_->LocalPeer().String(),
                     conn_->RemoteMultiaddr().String(), conn_->RemotePeer().String());
}

network::ProtocolID SwarmStream::Protocol() const {
  std::lock_guard lk(protoMx_);
  return protocol_;
}

Status SwarmStream::SetProtocol(const network::ProtocolID& proto) {
  // The scope is asked first, so a refusal leaves protocol_ as it was; protoMx_ is not held during
  // that call.
  if (auto st = scope_->SetProtocol(proto); !st.ok()) return st;
  std::lock_guard lk(protoMx_);
  protocol_ = proto;
  return {};
}

Status SwarmStream::Close() {
  // The bookkeeping below runs even if the muxed stream fails to close; the caller still gets that
  // failure as the status.
  auto st = stream_->Close();
  CloseAndRemoveStream();
  return st;
}

Status SwarmStream::Reset() {
  auto st = stream_->Reset();
  CloseAndRemoveStream();
  return st;
}

Status SwarmStream::ResetWithError(network::StreamErrorCode code) {
  auto st = stream_->ResetWithError(code);
  CloseAndRemoveStream();
  return st;
}

// Close, Reset and ResetWithError all end here, and isClosed_ lets only the first of them give
// back the ref taken in AddStream. closeMx_ is held while RemoveStream takes streamsMu_, so
// nothing may lock the two in the opposite order.
void SwarmStream::CloseAndRemoveStream() {
  std::lock_guard lk(closeMx_);
  if (isClosed_) return;
  isClosed_ = true;
  conn_->swarm_->refs_.Done();
  // Outbound streams start with this flag set and leave the connection at once. An inbound stream
  // closed by its own handler stays listed, with its scope held, until the handler is finished.
  if (acceptStreamTaskCompleted_) conn_->RemoveStream(this);
}

// The other half of CloseAndRemoveStream: whichever of the close and the end of the accept task
// comes second removes the stream, so RemoveStream runs once per stream. A handler that returns
// with its stream still open leaves the removal to the later close.
void SwarmStream::CompleteAcceptStreamTask() {
  std::lock_guard lk(closeMx_);
  if (acceptStreamTaskCompleted_) return;
  acceptStreamTaskCompleted_ = true;
  if (isClosed_) conn_->RemoveStream(this);
}

// ---- SwarmConn ----

SwarmConn::SwarmConn(uint64_t id, std::shared_ptr<transport::CapableConn> conn, std::shared_ptr<Swarm> swarm,
                     network::ConnStats stat)
    : id_(id),
      conn_(std::move(conn)),
      swarm_(std::move(swarm)),
      dgram_([this] {
        // Resolved once, at construction. The metrics wrapper is stepped over so that the cast
        // tests the transport's own connection. This reads conn_, so conn_ must be declared before
        // dgram_ in the class.
        const transport::CapableConn* c = conn_.get();
        if (auto* w = dynamic_cast<const connWithMetrics*>(c)) c = w->wrapped().get();
        return dynamic_cast<transport::DatagramCapableConn*>(const_cast<transport::CapableConn*>(c));
      }()),
      stat_(std::move(stat)) {}

std::string SwarmConn::ID() const {
  std::string p = RemotePeer().String();
  // Only the first 10 characters of the peer's text are kept: "ABCDEFGHIJKLMN" with id 7 gives
  // "ABCDEFGHIJ-7", and stream 12 on it is "ABCDEFGHIJ-7-12".
  if (p.size() > 10) p.resize(10);
  return fmt::format("{}-{}", p, id_);
}

std::string SwarmConn::String() const {
  return fmt::format("<swarm.Conn[{}] {} ({}) <-> {} ({})>", event::detail::DemangledName(typeid(*conn_)),
                     LocalMultiaddr().String(), LocalPeer().String(), RemoteMultiaddr().String(),
                     RemotePeer().String());
}

network::ConnStats SwarmConn::Stat() const {
  // AddStream and RemoveStream change NumStreams under this lock, so the copy is taken under it
  // too.
  std::lock_guard lk(streamsMu_);
  return stat_;
}

std::vector<std::shared_ptr<network::Stream>> SwarmConn::GetStreams() const {
  std::lock_guard lk(streamsMu_);
  std::vector<std::shared_ptr<network::Stream>> out;
  // Once DoClose has dropped the map the result is empty. Otherwise it is a snapshot whose
  // shared_ptrs keep the streams alive after the lock is released.
  if (streams_) {
    out.reserve(streams_->size());
    for (auto& [k, s] : *streams_) out.push_back(s);
  }
  return out;
}

// Only one level of wrapping is looked through; the transport connection answers for
// itself whether datagrams actually flow.
transport::DatagramCapableConn* SwarmConn::Datagrams() const { return dgram_; }

intptr_t SwarmConn::MaxDatagramSize() const {
  auto* d = Datagrams();
  // 0 tells the caller that the connection underneath has no datagram interface.
  return d ? d->MaxDatagramSize() : 0;
}

Result<std::vector<uint8_t>> SwarmConn::ReceiveDatagram(const ContextPtr& ctx) {
  if (auto* d = Datagrams()) return d->ReceiveDatagram(ctx);
  return Error::New(std::string(transport::kNoDatagramsUnderlying));
}

Result<vantle::util::Buffer> SwarmConn::TryReceiveDatagram() {
  if (auto* d = Datagrams()) return d->TryReceiveDatagram();
  return Error::New(std::string(transport::kNoDatagramsUnderlying));
}

void SwarmConn::NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) {
  if (auto* d = Datagrams()) return d->NotifyDatagram(target, std::move(job));
  // Without this post a waiter would never wake to call TryReceiveDatagram and see the error.
  if (job) target.Post(std::move(job));  // the refusal is there at once
}

Status SwarmConn::SendDatagram(std::span<const uint8_t> datagram) {
  if (auto* d = Datagrams()) return d->SendDatagram(datagram);
  return Error::New(std::string(transport::kNoDatagramsUnderlying));
}

Status SwarmConn::TrySendDatagram(std::span<const uint8_t> datagram) {
  if (auto* d = Datagrams()) return d->TrySendDatagram(datagram);
  return Error::New(std::string(transport::kNoDatagramsUnderlying));
}

Status SwarmConn::SetDatagramReadDeadline(vantle::util::MonoTime t) {
  if (auto* d = Datagrams()) return d->SetDatagramReadDeadline(t);
  return Error::New(std::string(transport::kNoDatagramsUnderlying));
}

Result<std::shared_ptr<network::Stream>> SwarmConn::NewStream(const ContextPtr& ctx) {
  // Checked before anything is reserved, so this refusal has nothing to undo.
  if (Stat().Stats.Limited && !network::GetAllowLimitedConn(ctx)) return network::ErrLimitedConnection;
  // Reserved before the stream is opened. On success it passes to the SwarmStream and RemoveStream
  // ends it; on failure this method must end it.
  auto scope = swarm_->rcmgr_->OpenStream(RemotePeer(), network::Direction::Outbound);
  if (!scope.ok()) return scope.error();
  ContextPtr sctx = ctx ? ctx : vantle::util::Background();
  vantle::util::CancelFunc cancel;
  // A caller's deadline of 60 s stays 60 s; a null context becomes Background and gets the 15 s
  // default. When no time-out is added, cancel stays empty, hence the test in CancelOnExit.
  if (!sctx->Deadline()) std::tie(sctx, cancel) = vantle::util::WithTimeout(sctx, kDefaultNewStreamTimeout);
  // Cancels on every return path, success included: the added time-out covers the opening, not the
  // life of the stream.
  struct CancelOnExit {
    vantle::util::CancelFunc& c;
    ~CancelOnExit() {
      if (c) c();
    }
  } cancelOnExit{cancel};

  Error err;
  auto ms = conn_->OpenStream(sctx);
  if (ms.ok()) {
    auto s = AddStream(ms.value(), network::Direction::Outbound, scope.value());
    if (s.ok()) return std::shared_ptr<network::Stream>(s.value());
    err = s.error();
  } else {
    err = ms.error();
  }
  // Both failures meet here. If AddStream refused, it has already reset the muxed stream, so only
  // the scope is left to give back.
  scope.value()->Done();
  if (vantle::util::Is(err, vantle::util::ErrDeadlineExceeded)) return vantle::util::Errorf("timed out: {}", err);
  return err;
}

Result<std::shared_ptr<SwarmStream>> SwarmConn::AddStream(std::shared_ptr<network::MuxedStream> ms,
                                                          network::Direction dir,
                                                          std::shared_ptr<network::StreamManagementScope> scope) {
  std::unique_lock lk(streamsMu_);
  // DoClose empties streams_ under the same lock, so a stream is either listed in time to be reset
  // there or refused here. The lock is dropped first so that the muxer is not called under
  // streamsMu_.
  if (!streams_) {
    lk.unlock();
    (void)ms->Reset();
    return ErrConnClosed;
  }
  // The counter belongs to the swarm, so the ids on one connection can have gaps.
  auto s = std::make_shared<SwarmStream>(++swarm_->nextStreamID_, std::move(ms), shared_from_this(),
                                         std::move(scope), dir);
  stat_.NumStreams++;
  // The map owns the stream and the stream owns the connection, a cycle that lasts until
  // RemoveStream or DoClose takes the entry out.
  streams_->emplace(s.get(), s);
  swarm_->refs_.Add(1);
  return s;
}

void SwarmConn::RemoveStream(const SwarmStream* s) {
  {
    // After DoClose the map is gone and the count is left alone, but the scope below must still be
    // ended. The erase may drop the map's reference, so the caller has to hold its own shared_ptr
    // to the stream across this call.
    std::lock_guard lk(streamsMu_);
    if (streams_ && streams_->erase(s) > 0) stat_.NumStreams--;
  }
  s->scope_->Done();
}

void SwarmConn::Start() { AcceptNext(); }

void SwarmConn::AcceptNext() {
  // The callback holds the connection through self, keeping it alive while an accept is pending.
  auto self = shared_from_this();
  conn_->AcceptStreamAsync(nullptr, vantle::util::DefaultExecutor(),
                           [self](Result<std::shared_ptr<network::MuxedStream>> r) {
                             if (!r.ok()) {
                               // The connection is gone: close our side off the executor,
                               // then give back the accept task's ref.
                               RunMustRunFor("swarm connection close", self->RemotePeer().String(), [self] {
                                 (void)self->Close();
                                 self->swarm_->refs_.Done();
                               });
                               return;
                             }
                             self->HandleInbound(std::move(r.value()));
                             // Asked for only after HandleInbound returns, so one accept is
                             // outstanding at a time.
                             self->AcceptNext();
                           });
}

void SwarmConn::HandleInbound(std::shared_ptr<network::MuxedStream> ms) {
  auto scope = swarm_->rcmgr_->OpenStream(RemotePeer(), network::Direction::Inbound);
  // Only this stream is refused; the connection stays open and goes on accepting.
  if (!scope.ok()) {
    (void)ms->ResetWithError(network::kStreamResourceLimitExceeded);
    return;
  }
  auto r = AddStream(std::move(ms), network::Direction::Inbound, scope.value());
  // AddStream has reset the muxed stream already; just the scope remains.
  if (!r.ok()) {
    scope.value()->Done();
    return;
  }
  std::shared_ptr<SwarmStream> s = r.value();
  std::shared_ptr<network::StreamHandler> h;
  bool inlineHandler = false;
  {
    // The handler and its mode are read together under the lock, then used outside it, so a
    // handler may itself call code that takes streamhMu_. The shared_ptr keeps it alive if it is
    // replaced meanwhile.
    std::lock_guard lk(swarm_->streamhMu_);
    h = swarm_->streamh_;
    inlineHandler = swarm_->streamhInline_;
  }
  if (!h) {
    // Nobody would ever read or close it: refuse it rather than leak it and its scope.
    (void)s->Reset();
    // The reset alone leaves an inbound stream listed; this call is what removes it.
    s->CompleteAcceptStreamTask();
    return;
  }
  // Runs within the accept callback, so an inline handler that blocks holds up this connection's
  // next streams.
  if (inlineHandler) {
    (*h)(s);
    s->CompleteAcceptStreamTask();
    return;
  }
  // Captures h and s by value, since the handler may run after this method has returned.
  network::StreamHandler run = [h, s](std::shared_ptr<network::Stream> st) {
    (*h)(std::move(st));
    s->CompleteAcceptStreamTask();
  };
  if (!network::RunStreamHandler(vantle::util::DefaultBlockingPool(), std::move(run), s).ok()) {
    // Refused by a full pool: RunStreamHandler reset the stream, which is ours to finish.
    (void)s->Reset();
    // The wrapped handler never ran, so its completion call has to be made here.
    s->CompleteAcceptStreamTask();
  }
}

// The first caller closes; later ones wait for it and get the same err_, and their code is
// ignored. A call made on the closing thread from within DoClose would wait for itself forever.
Status SwarmConn::DoCloseOnce(network::ConnErrorCode code) {
  {
    std::unique_lock lk(closeMu_);
    if (closeStarted_) {
      closeCv_.wait(lk, [&] { return closeDone_; });
      return err_;
    }
    closeStarted_ = true;
  }
  // Called without closeMu_, because DoClose locks it to store err_.
  DoClose(code);
  std::lock_guard lk(closeMu_);
  closeDone_ = true;
  closeCv_.notify_all();
  return err_;
}

void SwarmConn::DoClose(network::ConnErrorCode code) {
  swarm_->RemoveConn(this);
  std::map<const SwarmStream*, std::shared_ptr<SwarmStream>> taken;
  {
    // Resetting a stream leads to RemoveStream, which locks streamsMu_ and erases from streams_.
    // The entries are therefore moved out and reset later, without the lock; the emptied streams_
    // makes AddStream refuse newcomers.
    std::lock_guard lk(streamsMu_);
    if (streams_) taken = std::move(*streams_);
    streams_.reset();
  }
  // Code 0 stands for a plain close without an error code.
  Status st = code != 0 ? conn_->CloseWithError(code) : conn_->Close();
  {
    std::lock_guard lk(closeMu_);
    err_ = st.ok() ? Error() : st.error();
  }
  swarm_->connectednessEventEmitter_->RemoveConn(RemotePeer());
  // Goes through SwarmStream, so each stream gives back its ref. One already closed but still in
  // its handler does not do so twice, and an inbound scope waits for its handler to finish.
  for (auto& [k, s] : taken) (void)s->Reset();
  // Not awaited, so a close from inside a Connected callback cannot deadlock.
  auto self = shared_from_this();
  RunMustRunFor("swarm disconnect notification", self->RemotePeer().String(), [self] {
    {
      std::lock_guard lk(self->notifyLk_);
      self->swarm_->NotifyAll([&](network::Notifiee& n) { n.Disconnected(*self->swarm_, self); });
    }
    // Given back last, so that the swarm's count covers the Disconnected callbacks as well.
    self->swarm_->refs_.Done();
  });
}

}  // namespace p2p::swarm
