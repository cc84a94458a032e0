/*
 * Routes each stream operation of a connection to one of four generic maps, chosen by who opened
 * the stream and whether it is uni- or bidirectional. Application calls fetch their map through
 * current(), which yields none while 0-RTT is rejected; frame handling, limits, deletion and
 * closing work on snapshot(), which ignores that state. The generic maps count streams by number,
 * so IDs are translated on the way in and errors on the way out. The mutex here covers only the
 * map pointers and the reset flag, and is released before a call that may wait.
 */
#include "quic/streams/streams_map.h"

#include <mutex>

#include "quic/internal/qerr/errors.h"
#include "quic/streams/receive_stream.h"
#include "quic/streams/send_stream.h"
#include "quic/streams/stream.h"
#include "quic/streams/stream_errors.h"
#include "quic/streams/streams_map_incoming.h"
#include "quic/streams/streams_map_outgoing.h"

namespace quic {

namespace {

using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamNum;
using protocol::StreamType;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

// Converts a result to a base-class pointer, sharing ownership. A successful null passes through
// as a successful null, so "none yet" stays distinct from an error.
template <class To, class From>
Result<std::shared_ptr<To>> upcast(Result<std::shared_ptr<From>> r) {
  if (!r.ok()) return r.error();
  return std::shared_ptr<To>(std::move(r).value());
}

// The connection-level error for a frame that names a stream wrongly, with the
// stream numbers of err given as IDs.
Error streamFrameError(const Error& err, StreamType type, Perspective opener) {
  // The code comes from the original error and the text from the converted one. For bidirectional
  // streams opened by the client, number 101 against limit 100 reads as stream 400 against limit
  // 396.
  return qerr::NewTransportError(streamErrorCode(err), convertStreamError(err, type, opener).Message());
}

class streamsMap final : public streamManager {
 public:
  streamsMap(ContextPtr ctx, std::weak_ptr<streamSender> sender, QueueControlFrame queueControlFrame,
             NewFlowController newFlowController, uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
             Perspective perspective, vantle::util::TimerService& timers)
      : ctx_(std::move(ctx)),
        perspective_(perspective),
        maxIncomingBidiStreams_(maxIncomingBidiStreams),
        maxIncomingUniStreams_(maxIncomingUniStreams),
        sender_(std::move(sender)),
        queueControlFrame_(std::move(queueControlFrame)),
        newFlowController_(std::move(newFlowController)),
        timers_(timers) {
    // Runs in the body, when the members that the factories and queue callback use are already
    // initialised.
    initMaps();
  }
  // Nothing may wait on a map that nobody will close any more.
  ~streamsMap() override { closeAll(snapshot(), qerr::ErrNetClosed); }

  Result<std::shared_ptr<Stream>> AcceptStream(const ContextPtr& ctx) override {
    // This copy of the pointer keeps the map alive during the wait, and mutex_ is already free
    // again. ResetFor0RTT can therefore replace the map and close the old one, which wakes this
    // caller.
    auto m = current(&maps::incomingBidi);
    if (!m) return Err0RTTRejected;
    return upcast<Stream>(m->AcceptStream(ctx));
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const ContextPtr& ctx) override {
    auto m = current(&maps::incomingUni);
    if (!m) return Err0RTTRejected;
    return upcast<ReceiveStream>(m->AcceptStream(ctx));
  }
  Result<std::shared_ptr<Stream>> TryAcceptStream() override {
    auto m = current(&maps::incomingBidi);
    if (!m) return Err0RTTRejected;
    return upcast<Stream>(m->TryAcceptStream());
  }
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override {
    auto m = current(&maps::incomingUni);
    if (!m) return Err0RTTRejected;
    return upcast<ReceiveStream>(m->TryAcceptStream());
  }
  // A registration belongs to the map it was made on. ResetFor0RTT closes that map, which posts
  // the job; the new map knows nothing of it, so the caller has to register again.
  void NotifyAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    auto m = current(&maps::incomingBidi);
    if (!m) {
      target.Post(std::move(job));  // the Try call reports the rejection
      return;
    }
    m->NotifyAcceptable(target, std::move(job));
  }
  void NotifyUniAcceptable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    auto m = current(&maps::incomingUni);
    if (!m) {
      target.Post(std::move(job));
      return;
    }
    m->NotifyAcceptable(target, std::move(job));
  }

  Result<std::shared_ptr<Stream>> OpenStream() override {
    auto m = current(&maps::outgoingBidi);
    if (!m) return Err0RTTRejected;
    return upcast<Stream>(m->OpenStream());
  }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const ContextPtr& ctx) override {
    auto m = current(&maps::outgoingBidi);
    if (!m) return Err0RTTRejected;
    return upcast<Stream>(m->OpenStreamSync(ctx));
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    auto m = current(&maps::outgoingUni);
    if (!m) return Err0RTTRejected;
    return upcast<SendStream>(m->OpenStream());
  }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const ContextPtr& ctx) override {
    auto m = current(&maps::outgoingUni);
    if (!m) return Err0RTTRejected;
    return upcast<SendStream>(m->OpenStreamSync(ctx));
  }

  // A successful null means the stream is gone. For a client, ID 7 is the server's second
  // unidirectional stream: it goes to incomingUni as number 2, and opens number 1 too if that is
  // new.
  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(StreamID id) override {
    maps m = snapshot();
    StreamNum num = protocol::StreamNumOf(id);
    bool ours = protocol::InitiatedBy(id) == perspective_;
    if (protocol::StreamTypeOf(id) == StreamType::Uni) {
      if (ours) {
        return qerr::NewTransportError(qerr::TransportErrorCode::StreamStateError,
                                       fmt::format("peer attempted to open receive stream {}", id));
      }
      return converted<receiveStreamI>(m.incomingUni->GetOrOpenStream(num), StreamType::Uni, false);
    }
    // A bidirectional stream of ours is only looked up, since a frame from the peer must not open
    // it. The peer's streams, below, are created on demand.
    if (ours) return converted<receiveStreamI>(m.outgoingBidi->GetStream(num), StreamType::Bidi, true);
    return converted<receiveStreamI>(m.incomingBidi->GetOrOpenStream(num), StreamType::Bidi, false);
  }

  // Mirror image of the receive lookup: here the peer's unidirectional streams are the invalid
  // case, as this side has nothing to send on them.
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(StreamID id) override {
    maps m = snapshot();
    StreamNum num = protocol::StreamNumOf(id);
    bool ours = protocol::InitiatedBy(id) == perspective_;
    if (protocol::StreamTypeOf(id) == StreamType::Uni) {
      if (!ours) {
        return qerr::NewTransportError(qerr::TransportErrorCode::StreamStateError,
                                       fmt::format("peer attempted to open send stream {}", id));
      }
      return converted<sendStreamI>(m.outgoingUni->GetStream(num), StreamType::Uni, true);
    }
    if (ours) return converted<sendStreamI>(m.outgoingBidi->GetStream(num), StreamType::Bidi, true);
    return converted<sendStreamI>(m.incomingBidi->GetOrOpenStream(num), StreamType::Bidi, false);
  }

  // For a peer's stream not yet accepted, the incoming map only marks the entry and erases it on
  // accept. Only erasing an accepted stream can raise the peer's limit.
  Status DeleteStream(StreamID id) override {
    maps m = snapshot();
    StreamNum num = protocol::StreamNumOf(id);
    StreamType type = protocol::StreamTypeOf(id);
    bool ours = protocol::InitiatedBy(id) == perspective_;
    Status s;
    if (ours) {
      s = type == StreamType::Bidi ? m.outgoingBidi->DeleteStream(num) : m.outgoingUni->DeleteStream(num);
    } else {
      s = type == StreamType::Bidi ? m.incomingBidi->DeleteStream(num) : m.incomingUni->DeleteStream(num);
    }
    if (s.ok()) return s;
    // Stays a plain stream error with IDs in its text, not a transport error, because no frame
    // from the peer is being judged here.
    return convertStreamError(s.error(), type, ours ? perspective_ : protocol::Opposite(perspective_));
  }

  // The peer's frame limits the streams this side opens, so only the outgoing maps are concerned.
  void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) override {
    maps m = snapshot();
    if (f.Type == StreamType::Uni) {
      m.outgoingUni->SetMaxStream(f.MaxStreamNum);
    } else {
      m.outgoingBidi->SetMaxStream(f.MaxStreamNum);
    }
  }

  void UpdateLimits(const wire::TransportParameters& p) override {
    maps m = snapshot();
    // "Remote" is from the peer's viewpoint: streams it did not open, which are ours. For both
    // kinds the window is set before the stream limit, so the new limit does not let streams open
    // ahead of their window.
    m.outgoingBidi->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
    m.outgoingBidi->SetMaxStream(p.MaxBidiStreamNum);
    m.outgoingUni->UpdateSendWindow(p.InitialMaxStreamDataUni);
    m.outgoingUni->SetMaxStream(p.MaxUniStreamNum);
  }

  void CloseWithError(Error err) override { closeAll(snapshot(), err); }

  // The flag, the close and the replacement happen under one lock, so current() never hands out a
  // map from a half-done reset. Nothing run by the close may call back into this object on the
  // same thread, as mutex_ is not recursive.
  void ResetFor0RTT() override {
    std::lock_guard<std::mutex> lk(mutex_);
    reset_ = true;
    // Must precede the next step, which overwrites the pointers to the old maps and would leave
    // their waiters without a wake-up.
    closeAll(maps_, Err0RTTRejected);
    initMapsLocked();
  }

  // The fresh maps have been in place since ResetFor0RTT and may already hold streams the peer
  // opened; this only lets the application reach them.
  void UseResetMaps() override {
    std::lock_guard<std::mutex> lk(mutex_);
    reset_ = false;
  }

 private:
  using bidiPtr = std::shared_ptr<streamI>;
  using outgoingBidiMap = outgoingStreamsMap<bidiPtr>;
  using outgoingUniMap = outgoingStreamsMap<std::shared_ptr<sendStreamI>>;
  using incomingBidiMap = incomingStreamsMap<bidiPtr>;
  using incomingUniMap = incomingStreamsMap<std::shared_ptr<receiveStreamI>>;

  // Copied as a whole, so one operation sees four maps of the same generation and keeps them alive
  // even if a reset replaces them meanwhile.
  struct maps {
    std::shared_ptr<outgoingBidiMap> outgoingBidi;
    std::shared_ptr<outgoingUniMap> outgoingUni;
    std::shared_ptr<incomingBidiMap> incomingBidi;
    std::shared_ptr<incomingUniMap> incomingUni;
  };

  // The map for an application's open or accept; none while 0-RTT is rejected.
  template <class M>
  std::shared_ptr<M> current(std::shared_ptr<M> maps::*which) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (reset_) return nullptr;
    return maps_.*which;
  }
  // Ignores reset_, so frames and new limits reach the fresh maps before the application may use
  // them.
  maps snapshot() {
    std::lock_guard<std::mutex> lk(mutex_);
    return maps_;
  }

  // Errors of the generic maps name stream numbers; the connection sees stream IDs,
  // as a STREAM_LIMIT_ERROR or STREAM_STATE_ERROR.
  template <class To, class From>
  Result<std::shared_ptr<To>> converted(Result<std::shared_ptr<From>> r, StreamType type, bool ours) {
    if (!r.ok()) {
      // A number alone does not identify a stream: bidirectional number 3 is ID 8 if the client
      // opened it and 9 if the server did.
      Perspective p = ours ? perspective_ : protocol::Opposite(perspective_);
      return streamFrameError(r.error(), type, p);
    }
    return std::shared_ptr<To>(std::move(r).value());
  }

  static void closeAll(const maps& m, const Error& err) {
    m.outgoingBidi->CloseWithError(err);
    m.outgoingUni->CloseWithError(err);
    m.incomingBidi->CloseWithError(err);
    m.incomingUni->CloseWithError(err);
  }

  void initMaps() {
    std::lock_guard<std::mutex> lk(mutex_);
    initMapsLocked();
  }

  // Requires mutex_ to be held. Numbering in the new maps starts again at 1, with the configured
  // incoming limits.
  void initMapsLocked() {
    const Perspective ours = perspective_;
    const Perspective theirs = protocol::Opposite(perspective_);
    // The incoming maps call this with their own lock held, so the callback must not call back
    // into the map that invoked it.
    auto queue = [q = queueControlFrame_](wire::Frame f) { q(std::move(f)); };
    maps_.outgoingBidi = std::make_shared<outgoingBidiMap>(
        StreamType::Bidi,
        [this, ours](StreamNum num) -> bidiPtr {
          StreamID id = protocol::StreamIDOf(num, StreamType::Bidi, ours);
          return newStream(ctx_, id, sender_, newFlowController_(id), timers_);
        },
        queue);
    maps_.incomingBidi = std::make_shared<incomingBidiMap>(
        StreamType::Bidi,
        [this, theirs](StreamNum num) -> bidiPtr {
          // The incoming maps run their factory under their own lock. It reads only members that
          // are never reassigned, and must not take mutex_, which would reverse the lock order.
          StreamID id = protocol::StreamIDOf(num, StreamType::Bidi, theirs);
          return newStream(ctx_, id, sender_, newFlowController_(id), timers_);
        },
        maxIncomingBidiStreams_, queue);
    maps_.outgoingUni = std::make_shared<outgoingUniMap>(
        StreamType::Uni,
        [this, ours](StreamNum num) -> std::shared_ptr<sendStreamI> {
          StreamID id = protocol::StreamIDOf(num, StreamType::Uni, ours);
          return newSendStream(ctx_, id, sender_, newFlowController_(id), timers_);
        },
        queue);
    maps_.incomingUni = std::make_shared<incomingUniMap>(
        StreamType::Uni,
        [this, theirs](StreamNum num) -> std::shared_ptr<receiveStreamI> {
          StreamID id = protocol::StreamIDOf(num, StreamType::Uni, theirs);
          return newReceiveStream(id, sender_, newFlowController_(id), timers_);
        },
        maxIncomingUniStreams_, queue);
  }

  const ContextPtr ctx_;
  const Perspective perspective_;
  // Bounds streams held at once, not the total. With 100 and all 100 opened, deleting one accepted
  // stream leaves 99, so the limit becomes 100 + (100 - 99) = 101.
  const uint64_t maxIncomingBidiStreams_;
  const uint64_t maxIncomingUniStreams_;
  // Weak, so neither this object nor its factories keep the connection alive.
  const std::weak_ptr<streamSender> sender_;
  const QueueControlFrame queueControlFrame_;
  const NewFlowController newFlowController_;
  // Not owned: it must outlive this object.
  vantle::util::TimerService& timers_;

  std::mutex mutex_;  // guards reset_ and maps_
  // No pointer is null once the constructor is done, so snapshots are used without checks.
  maps maps_;
  // True from ResetFor0RTT to UseResetMaps; only current() reads it.
  bool reset_ = false;
};

}  // namespace

std::unique_ptr<streamManager> newStreamsMap(ContextPtr ctx, std::weak_ptr<streamSender> sender,
                                             QueueControlFrame queueControlFrame, NewFlowController newFlowController,
                                             uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                                             protocol::Perspective perspective, vantle::util::TimerService& timers) {
  return std::make_unique<streamsMap>(std::move(ctx), std::move(sender), std::move(queueControlFrame),
                                      std::move(newFlowController), maxIncomingBidiStreams, maxIncomingUniStreams,
                                      perspective, timers);
}

}  // namespace quic
