// Frame dispatch: the frames of an unprotected packet go to the components that own
// them; CRYPTO data drives the TLS handshake, whose events are handled here too.
#include <fmt/ranges.h>

#include "quic/connection/connection_impl.h"
#include "quic/internal/wire/log.h"
#include "quic/logging/types.h"

namespace quic {

namespace {

// Frames that never touch a receive stream: STREAM frames queued before them may wait
// for the end of the batch.
bool independentOfStreamData(const wire::Frame& f) {
  // A STREAM frame counts as independent because it joins the queue behind the others.
  // MAX_STREAM_DATA concerns only the sending half of a stream. A type missing from this list,
  // such as CRYPTO or RESET_STREAM, forces delivery of the queue first.
  return std::holds_alternative<wire::StreamFramePtr>(f) || std::holds_alternative<wire::AckFrame*>(f) ||
         std::holds_alternative<wire::PingFrame>(f) || std::holds_alternative<wire::DatagramFrame>(f) ||
         std::holds_alternative<wire::MaxDataFrame>(f) || std::holds_alternative<wire::MaxStreamDataFrame>(f);
}

bool isAckEliciting(const wire::Frame& f) {
  return !std::holds_alternative<std::monostate>(f) && !std::holds_alternative<wire::AckFrame*>(f) &&
         !std::holds_alternative<wire::ConnectionCloseFrame>(f);
}

Error protocolViolation(std::string msg) {
  return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, std::move(msg));
}

}  // namespace

// Parses and dispatches frames one by one until the payload is used up. STREAM frames may still be
// queued on return, so deliverStreamFrames has to run afterwards. Without a log the first handler
// error returns at once; with one, the remaining frames are still parsed for the log but no longer
// handled, and that first error is returned after logging.
vantle::util::Result<connection::framesResult> connection::handleFrames(std::span<const uint8_t> payload,
                                                                        const protocol::ConnectionID& destConnID,
                                                                        protocol::EncryptionLevel level,
                                                                        const frameLogger* log, MonoTime rcvTime) {
  logging::Frames logged;
  if (log) logged.reserve(4);
  const bool wasComplete = handshakeComplete_;
  framesResult res;
  Error handleErr;
  while (!payload.empty()) {
    wire::Frame frame;
    auto n = frameParser_->ParseNext(payload, level, version_, frame);
    // A parse error returns immediately, even with a log, so the frames collected so far are not
    // logged.
    if (!n) return n.error();
    payload = payload.subspan(*n);
    // The parser leaves the variant empty when only PADDING remains, so there is nothing more to
    // dispatch.
    if (std::holds_alternative<std::monostate>(frame)) break;
    if (!wire::IsProbingFrame(frame)) res.nonProbing = true;
    // This must precede handling: the STREAM, CRYPTO and DATAGRAM handlers move the frame's
    // contents away.
    if (log) logged.push_back(logging::ToLoggedFrame(frame));
    const bool ackEliciting = isAckEliciting(frame);
    // Keeps arrival order for frames that may touch a receive stream. With STREAM, ACK, STREAM,
    // RESET_STREAM, both STREAM frames stay queued past the ACK and are delivered just before the
    // reset is handled.
    if (!handleErr && !pendingStreamFrames_.empty() && !independentOfStreamData(frame)) {
      if (auto st = deliverStreamFrames(); !st.ok()) {
        if (!log) return st.error();
        handleErr = st.error();
      }
    }
    if (!handleErr) {
      if (auto st = handleFrame(frame, level, destConnID, rcvTime); !st.ok()) {
        if (!log) return st.error();
        handleErr = st.error();
      }
    }
    if (ackEliciting) res.ackEliciting = true;
  }
  if (log) {
    (*log)(logged);
    if (handleErr) return handleErr;
  }
  // Completion runs after every frame of the packet, so that e.g. an ACK behind the
  // completing CRYPTO frame is processed first.
  if (!wasComplete && handshakeComplete_) {
    // The comparison with wasComplete limits this to the packet whose CRYPTO data set the flag. A
    // handler error has already returned above, so a failed packet never gets here.
    if (auto st = handleHandshakeComplete(rcvTime); !st.ok()) return st.error();
  }
  return res;
}

// Takes the frame by mutable reference because some handlers move its payload out. The variant
// keeps its type afterwards, but the caller must not read the contents again.
Status connection::handleFrame(wire::Frame& frame, protocol::EncryptionLevel level,
                               const protocol::ConnectionID& destConnID, MonoTime rcvTime) {
  if (logger_.Debug()) wire::LogFrame(logger_, frame, false);
  return std::visit(
      [&](auto& f) -> Status {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, wire::AckFrame*>) {
          return handleAckFrame(*f, level, rcvTime);
        } else if constexpr (std::is_same_v<T, wire::ResetStreamFrame>) {
          return handleResetStreamFrame(f, rcvTime);
        } else if constexpr (std::is_same_v<T, wire::StopSendingFrame>) {
          return handleStopSendingFrame(f);
        } else if constexpr (std::is_same_v<T, wire::CryptoFrame>) {
          return handleCryptoFrame(f, level, rcvTime);
        } else if constexpr (std::is_same_v<T, wire::NewTokenFrame>) {
          return handleNewTokenFrame(f);
        } else if constexpr (std::is_same_v<T, wire::StreamFramePtr>) {
          return handleStreamFrame(std::move(f), rcvTime);
        } else if constexpr (std::is_same_v<T, wire::MaxDataFrame>) {
          connFlowController_->UpdateSendWindow(f.MaximumData);
          return {};
        } else if constexpr (std::is_same_v<T, wire::MaxStreamDataFrame>) {
          return handleMaxStreamDataFrame(f);
        } else if constexpr (std::is_same_v<T, wire::MaxStreamsFrame>) {
          streamsMap_->HandleMaxStreamsFrame(f);
          return {};
        } else if constexpr (std::is_same_v<T, wire::StreamDataBlockedFrame>) {
          // Only the lookup matters here: it may open the stream, or fail for the given ID. The
          // limit reported by the peer is not used, and a stream that is already gone is no error.
          auto s = streamsMap_->GetOrOpenReceiveStream(f.StreamID);
          return s.status();
        } else if constexpr (std::is_same_v<T, wire::NewConnectionIDFrame>) {
          return connIDManager_->Add(f);
        } else if constexpr (std::is_same_v<T, wire::RetireConnectionIDFrame>) {
          // QUIC forbids a peer to retire the connection ID its own packet was addressed to, so
          // that ID is passed along with the sequence number.
          return connIDGenerator_->Retire(f.SequenceNumber, destConnID);
        } else if constexpr (std::is_same_v<T, wire::PathChallengeFrame>) {
          queueControlFrame(wire::PathResponseFrame{f.Data});
          return {};
        } else if constexpr (std::is_same_v<T, wire::PathResponseFrame>) {
          return handlePathResponseFrame(f);
        } else if constexpr (std::is_same_v<T, wire::ConnectionCloseFrame>) {
          // The peer's close is returned as an error, so it ends frame handling the same way as a
          // violation found locally, and frames behind it are not handled.
          if (f.IsApplicationError) return qerr::NewApplicationError(f.ErrorCode, f.ReasonPhrase, true);
          return vantle::util::MakeError<qerr::TransportError>(static_cast<qerr::TransportErrorCode>(f.ErrorCode),
                                                               f.ReasonPhrase, f.FrameType, true);
        } else if constexpr (std::is_same_v<T, wire::HandshakeDoneFrame>) {
          if (perspective_ == protocol::Perspective::Server) return protocolViolation("received a HANDSHAKE_DONE frame");
          // A repeated HANDSHAKE_DONE, or one that follows a confirmation by ACK in
          // handleAckFrame, has no further effect.
          if (handshakeConfirmed_) return {};
          return handleHandshakeConfirmed(rcvTime);
        } else if constexpr (std::is_same_v<T, wire::DatagramFrame>) {
          return handleDatagramFrame(f);
        } else if constexpr (std::is_same_v<T, wire::PingFrame> || std::is_same_v<T, wire::DataBlockedFrame> ||
                             std::is_same_v<T, wire::StreamsBlockedFrame>) {
          // Nothing to update, yet these frames still make the packet ack-eliciting through
          // isAckEliciting.
          return {};
        } else {
          return vantle::util::Errorf("unexpected frame type: {}", wire::FrameName(frame));
        }
      },
      frame);
}

Status connection::handleCryptoFrame(wire::CryptoFrame& f, protocol::EncryptionLevel level, MonoTime rcvTime) {
  if (auto st = cryptoStreamManager_->HandleCryptoFrame(std::move(f), level); !st.ok()) return st;
  // CRYPTO data can arrive out of order, so one frame may release no piece or several. The loop
  // passes on whatever is ready before the resulting TLS events are handled.
  for (;;) {
    auto piece = cryptoStreamManager_->GetCryptoData(level);
    if (piece.Data.empty()) break;
    if (auto st = cryptoStreamHandler_->HandleMessage(piece.Data, level); !st.ok()) return st;
  }
  return handleHandshakeEvents(rcvTime);
}

// Only queues the frame with its stream and receive time; the stream sees the data in
// deliverStreamFrames. For stream IDs 4, 4, 8, 4 the map is asked for the first, third and fourth
// frame.
Status connection::handleStreamFrame(wire::StreamFramePtr f, MonoTime rcvTime) {
  // Frames of one stream come in runs: the stream queued for the previous frame is the
  // one the map would answer (this connection delivers nothing in between, so it
  // completes nothing), without the map's locks and reference counts per frame.
  if (!pendingStreamFrames_.empty() && pendingStreamFrames_.back().frame->StreamID == f->StreamID) {
    // Copied, not moved, because the earlier queue entry still needs its own reference for
    // delivery.
    auto stream = pendingStreamFrames_.back().stream;
    pendingStreamFrames_.push_back({std::move(stream), std::move(f), rcvTime});
    return {};
  }
  auto s = streamsMap_->GetOrOpenReceiveStream(f->StreamID);
  if (!s) return s.error();
  if (!*s) return {};  // the stream existed and is gone
  pendingStreamFrames_.push_back({std::move(*s), std::move(f), rcvTime});
  return {};
}

// Hands the queued STREAM frames to their streams, in arrival order, and wakes the
// readers of the DATAGRAM payloads queued meanwhile. Runs before the packets'
// acknowledgement can be sent: the data counts as processed only then.
Status connection::deliverStreamFrames() {
  // One wake-up covers all datagrams queued since the last call. It comes before the check for an
  // empty queue so that a batch holding only datagrams wakes its readers too.
  if (datagramsReceived_) {
    datagramsReceived_ = false;
    datagramQueue_->WakeReceivers();
  }
  if (pendingStreamFrames_.empty()) return {};
  // Working on a local vector leaves the member empty and usable while the streams run their
  // handlers.
  auto frames = std::move(pendingStreamFrames_);
  pendingStreamFrames_.clear();
  Status st;
  // Stops at the first error; the frames behind it are dropped by the clear below.
  for (size_t i = 0; i < frames.size() && st.ok(); ++i) {
    auto& p = frames[i];
    // Marks the end of each run of frames for one stream. For streams A, A, B, A the values are
    // false, true, true, true, so a stream can see it more than once per batch.
    const bool last = i + 1 == frames.size() || frames[i + 1].stream != p.stream;
    st = p.stream->handleStreamFrame(std::move(p.frame), p.rcvTime, last);
    // A failed frame ends the connection, which wakes every reader.
  }
  // Keep a small vector for the next batch; a long one goes.
  frames.clear();
  // clear() released the frames and stream references but kept the storage. It goes back only if
  // the member has allocated nothing meanwhile, so that no newly queued frame is overwritten.
  if (frames.capacity() <= 64 && pendingStreamFrames_.capacity() == 0) pendingStreamFrames_ = std::move(frames);
  return st;
}

Status connection::handleResetStreamFrame(const wire::ResetStreamFrame& f, MonoTime rcvTime) {
  auto s = streamsMap_->GetOrOpenReceiveStream(f.StreamID);
  if (!s) return s.error();
  // A null stream means it existed and is already gone, so a late reset is ignored.
  if (!*s) return {};
  return (*s)->handleResetStreamFrame(f, rcvTime);
}

Status connection::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  auto s = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!s) return s.error();
  // The send side follows the same rule: a frame for a finished stream is dropped without an
  // error.
  if (*s) (*s)->handleStopSendingFrame(f);
  return {};
}

Status connection::handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) {
  auto s = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!s) return s.error();
  if (*s) (*s)->updateSendWindow(f.MaximumStreamData);
  return {};
}

Status connection::handlePathResponseFrame(const wire::PathResponseFrame& f) {
  if (logger_.Debug()) {
    logger_.Debugf("received PATH_RESPONSE frame: {}", fmt::join(f.Data, " "));
  }
  if (!pathManager_) return protocolViolation("unexpected PATH_RESPONSE frame");
  pathManager_->HandlePathResponseFrame(f);
  return {};
}

Status connection::handleNewTokenFrame(const wire::NewTokenFrame& f) {
  if (perspective_ == protocol::Perspective::Server) return protocolViolation("received NEW_TOKEN frame from the client");
  // The token store is optional; without one the token is discarded.
  if (config_->TokenStore) config_->TokenStore->Put(tokenStoreKey_, ClientToken{f.Token});
  return {};
}

Status connection::handleAckFrame(const wire::AckFrame& f, protocol::EncryptionLevel level, MonoTime rcvTime) {
  auto acked1RTT = sentPacketHandler_->ReceivedAck(f, level, lastPacketReceivedTime_);
  if (!acked1RTT) return acked1RTT.error();
  // The steps below need an acknowledged 1-RTT packet; ACKs that cover none end here.
  if (!*acked1RTT) return {};
  // For a client, an acknowledged 1-RTT packet confirms the handshake just as HANDSHAKE_DONE does,
  // whichever comes first.
  if (perspective_ == protocol::Perspective::Client && !handshakeConfirmed_) {
    if (auto st = handleHandshakeConfirmed(rcvTime); !st.ok()) return st;
  }
  if (mtuDiscoverer_) {
    // The estimate stays a payload bound; the loss recovery gets the packet size.
    const protocol::ByteCount size = mtuDiscoverer_->CurrentSize();
    // Both sides are compared as payload sizes, and the stored estimate only ever grows here. An
    // unchanged size therefore leaves the loss recovery alone.
    if (estimateMaxPayloadSize(size) > currentMTUEstimate_.load()) {
      currentMTUEstimate_.store(estimateMaxPayloadSize(size));
      sentPacketHandler_->SetMaxDatagramSize(size);
    }
  }
  return cryptoStreamHandler_->SetLargest1RTTAcked(f.LargestAcked());
}

Status connection::handleDatagramFrame(wire::DatagramFrame& f) {
  // The limit applies to the length of the encoded frame, not just its data; a frame of exactly
  // the maximum passes.
  if (f.Length(version_) > kMaxDatagramFrameSize) return protocolViolation("DATAGRAM frame too large");
  datagramQueue_->HandleDatagramFrame(std::move(f), false);
  // Leaves waking the readers to deliverStreamFrames, once per batch instead of once per frame.
  datagramsReceived_ = true;
  return {};
}

// Drains the TLS events in order until none is left. An error from an event's handler returns at
// once and leaves later events unread.
Status connection::handleHandshakeEvents(MonoTime t) {
  for (;;) {
    auto ev = cryptoStreamHandler_->NextEvent();
    Status st;
    switch (ev.Kind) {
      case handshake::EventNoEvent:
        return {};
      case handshake::EventWriteInitialData:
        initialStream_->Write(ev.Data);
        break;
      case handshake::EventWriteHandshakeData:
        handshakeStream_->Write(ev.Data);
        break;
      case handshake::EventReceivedReadKeys:
        // Retried before new packets, in arrival order.
        for (auto& p : undecryptablePackets_) undecryptablePacketsToProcess_.push_back(std::move(p));
        // The old elements are moved-from, so a fresh vector replaces them and lets the old
        // storage go.
        undecryptablePackets_ = std::vector<receivedPacket>();
        break;
      case handshake::EventDiscard0RTTKeys:
        st = dropEncryptionLevel(protocol::EncryptionLevel::ZeroRTT, t);
        break;
      case handshake::EventReceivedTransportParameters:
        st = handleTransportParameters(ev.TransportParameters);
        break;
      case handshake::EventRestoredTransportParameters:
        // The restored parameters are applied before the early-ready signal, so whoever it wakes
        // finds them in place.
        restoreTransportParameters(ev.TransportParameters);
        earlyConnReadyCancel_();
        break;
      case handshake::EventHandshakeComplete:
        // Only sets the flag; handleFrames notices the change and runs the completion work after
        // the packet's last frame.
        handshakeComplete_ = true;
        break;
    }
    if (!st.ok()) return st;
  }
}

}  // namespace quic
