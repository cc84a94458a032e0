// The application interface of a connection (streams, datagrams, state, addresses,
// NextConnection), the streams' way back into the connection, and the queue of
// packets waiting for their keys.
#include <condition_variable>

#include "quic/connection/connection_impl.h"

namespace quic {

namespace {

// Bounds the memory held for packets whose keys are not there yet: with 32 waiting, the 33rd is
// dropped.
constexpr size_t kMaxUndecryptablePackets = 32;

}  // namespace

// ---- streams ----

vantle::util::Result<std::shared_ptr<Stream>> connection::AcceptStream(const vantle::util::ContextPtr& ctx) {
  return streamsMap_->AcceptStream(ctx);
}
vantle::util::Result<std::shared_ptr<ReceiveStream>> connection::AcceptUniStream(const vantle::util::ContextPtr& ctx) {
  return streamsMap_->AcceptUniStream(ctx);
}
vantle::util::Result<std::shared_ptr<Stream>> connection::TryAcceptStream() { return streamsMap_->TryAcceptStream(); }
void connection::NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) {
  streamsMap_->NotifyAcceptable(target, std::move(job));
}
vantle::util::Result<std::shared_ptr<Stream>> connection::OpenStream() { return streamsMap_->OpenStream(); }
vantle::util::Result<std::shared_ptr<Stream>> connection::OpenStreamSync(const vantle::util::ContextPtr& ctx) {
  return streamsMap_->OpenStreamSync(ctx);
}
vantle::util::Result<std::shared_ptr<SendStream>> connection::OpenUniStream() { return streamsMap_->OpenUniStream(); }
vantle::util::Result<std::shared_ptr<SendStream>> connection::OpenUniStreamSync(const vantle::util::ContextPtr& ctx) {
  return streamsMap_->OpenUniStreamSync(ctx);
}

// ---- state and addresses ----

quic::ConnectionState connection::ConnectionState() {
  // setPeerParams writes SupportsDatagrams under the same mutex, so the copy returned here is
  // consistent. Without a cryptoStreamHandler_ the TLS fields keep their earlier values.
  std::lock_guard lock(connStateMutex_);
  if (cryptoStreamHandler_) {
    connState_.TLS = cryptoStreamHandler_->ConnectionState();
    connState_.Used0RTT = connState_.TLS.Used0RTT;
  }
  connState_.GSO = conn_->capabilities().GSO;
  return connState_;
}

sockaddr_storage connection::LocalAddr() const { return conn_->LocalAddr(); }
sockaddr_storage connection::RemoteAddr() const { return conn_->RemoteAddr(); }

vantle::util::Result<std::shared_ptr<Connection>> connection::NextConnection(const vantle::util::ContextPtr& ctx) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with the callbacks, so one that fires after this function has returned still finds a
  // live mutex and flag.
  auto w = std::make_shared<waiter>();
  auto fire = [w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  };
  // ctx may be null; then only the handshake and the end of the connection can finish the wait.
  auto ready = [&] { return handshakeCompleteCtx_->Done() || ctx_->Done() || (ctx && ctx->Done()); };
  if (!ready()) {
    auto h1 = handshakeCompleteCtx_->AfterDone(fire);
    auto h2 = ctx_->AfterDone(fire);
    vantle::util::AfterDoneHandle h3;
    if (ctx) h3 = ctx->AfterDone(fire);
    std::unique_lock lock(w->mu);
    // The flag is set under the mutex, so a callback that runs before this wait begins is not
    // lost, and a spurious wake-up goes back to waiting.
    w->cv.wait(lock, [&] { return w->fired; });
  }
  // Tested before ctx_: if the handshake finished and the connection has ended since, the stream
  // maps are still switched before the caller gets the connection.
  if (handshakeCompleteCtx_->Done()) {
    streamsMap_->UseResetMaps();
    return std::shared_ptr<Connection>(shared_from_this());
  }
  // A connection that ended before its handshake is returned as a value, not as an error.
  if (ctx_->Done()) return std::shared_ptr<Connection>(shared_from_this());
  // ctx cannot be null here: one of the three contexts is done, and the other two have just been
  // ruled out.
  return ctx->Cause();
}

// ---- datagrams ----

vantle::util::Result<wire::DatagramFrame> connection::datagramFrameFor(std::span<const uint8_t> payload) {
  const int64_t peerLimit = peerMaxDatagramFrameSize_.load();
  if (peerLimit <= 0) return errDatagramSupportDisabled;
  // The peer's limit counts the whole frame and is first reduced to payload bytes. With a peer
  // limit of 1200 that gives 1197; if the MTU estimate is 1150, the limit is 1150 and a payload of
  // 1151 bytes gets an error that names 1150.
  const int64_t limit = std::min<int64_t>(maxDatagramPayloadUnderLimit(peerLimit), currentMTUEstimate_.load());
  if (static_cast<int64_t>(payload.size()) > limit) return newDatagramTooLargeError(limit);
  return wire::DatagramFrame::Of(true, payload);
}

Status connection::SendDatagram(std::span<const uint8_t> payload) {
  VTRY_ASSIGN(auto f, datagramFrameFor(payload));
  return datagramQueue_->Add(std::move(f));
}

Status connection::TrySendDatagram(std::span<const uint8_t> payload) {
  VTRY_ASSIGN(auto f, datagramFrameFor(payload));
  VTRY(datagramQueue_->TryAdd(std::move(f), false));
  // The sender never waits, so its thread may send the frame itself (TUN reader or
  // scheduler): one hand-off less per datagram on an idle link.
  sendingScheduled_.store(true, std::memory_order_release);
  // The flag is stored first, so that the run started here finds sending requested. If TryAdd
  // fails, the function has already returned and nothing is scheduled.
  wakeHere();
  return {};
}

vantle::util::Result<std::vector<uint8_t>> connection::ReceiveDatagram(const vantle::util::ContextPtr& ctx) {
  // Receiving depends on this side's own configuration, while sending depends on the limit the
  // peer announced.
  if (!config_->EnableDatagrams) return errDatagramSupportDisabled;
  return datagramQueue_->Receive(ctx);
}

vantle::util::Result<vantle::util::Buffer> connection::TryReceiveDatagram() {
  if (!config_->EnableDatagrams) return errDatagramSupportDisabled;
  return datagramQueue_->TryReceive();
}

void connection::NotifyDatagram(vantle::util::JobTarget& target, vantle::util::Job job) {
  if (!config_->EnableDatagrams) {
    // Nothing will ever arrive: the caller learns it from TryReceiveDatagram at once.
    if (job) target.Post(std::move(job));
    return;
  }
  datagramQueue_->Notify(target, std::move(job));
}

// ---- streamSender ----

void connection::onHasConnectionData() { scheduleSending(); }

void connection::onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> stream) {
  // Registered before sending is scheduled, so the run that follows finds the stream. The control
  // frame functions below keep the same order.
  framer_->AddActiveStream(id, std::move(stream));
  scheduleSending();
}

void connection::onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) {
  framer_->AddStreamWithControlFrames(id, std::move(getter));
  scheduleSending();
}

void connection::onStreamCompleted(protocol::StreamID id) {
  // A failed delete closes the connection, but the framer still drops the stream, so it holds no
  // reference to a finished one.
  if (auto st = streamsMap_->DeleteStream(id); !st.ok()) closeLocal(st.error());
  framer_->RemoveActiveStream(id);
}

void connection::queueControlFrame(wire::Frame f) {
  framer_->QueueControlFrame(std::move(f));
  scheduleSending();
}

// ---- packets waiting for keys ----

void connection::tryQueueingUndecryptablePacket(receivedPacket p, logging::PacketType pt) {
  // Read up front because the packet is moved into the queue at the end, while the drop, log and
  // trace calls all need its size.
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  if (handshakeComplete_) {
    // No key can appear any more: a packet from outside must not stop the process.
    dropped(pt, protocol::kInvalidPacketNumber, size, logging::PacketDropReason::KeyUnavailable);
    logger_.Debugf("Dropping undecryptable packet ({} bytes) after handshake completion.", size);
    return;
  }
  if (undecryptablePackets_.size() >= kMaxUndecryptablePackets) {
    dropped(pt, protocol::kInvalidPacketNumber, size, logging::PacketDropReason::DoSPrevention);
    logger_.Infof("Dropping undecryptable packet ({} bytes). Undecryptable packet queue full.", size);
    return;
  }
  logger_.Infof("Queueing packet ({} bytes) for later decryption", size);
  // The tracer and each of its hooks are optional, so both are tested before the call.
  if (tracer_ && tracer_->BufferedPacket) tracer_->BufferedPacket(pt, size);
  undecryptablePackets_.push_back(std::move(p));
}

}  // namespace quic
