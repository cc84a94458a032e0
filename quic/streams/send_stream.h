// sendStream: the sending direction of a QUIC stream.
//
// Write copies the caller's data into the stream's send buffer (at most
// kSendBufferSize bytes, held in pooled 1452-byte records) and returns; only when the
// buffer has no room for the whole write does it wait, handing the caller's bytes
// straight to the STREAM frames the connection pulls until the rest fits. The
// connection pulls frames (popStreamFrame) sized to the room left in a packet and
// limited by flow control, so one write may span several packets and one packet
// several writes. Close adds FIN to the last frame; CancelWrite and the peer's
// STOP_SENDING reset the stream (RESET_STREAM with the bytes put into frames as final
// size) and abandon buffered and in-flight data. Lost STREAM and RESET_STREAM frames
// come back through the frame handlers and are sent again (split when the packet has
// less room). The direction reports itself completed once: when FIN was handed out and
// everything was acknowledged, or when the reset was acknowledged and the application
// knows of it.
//
// All state sits behind one mutex, released while Write waits and before the sender
// is called; the flow controller is used under it.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "util/timer_service.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/internal/protocol/params.h"
#include "quic/streams/stream_interfaces.h"

namespace quic {

class stream;

class sendStream final : public sendStreamI {
 public:
  // What Write and TryWrite may copy and leave unsent: eight packet buffers. Enough
  // for a writer of chunks of a few KiB to run ahead of the packets by several
  // chunks; small against the flow-control windows, so memory per stream stays low.
  static constexpr size_t kSendBufferSize = 8 * static_cast<size_t>(protocol::kMaxPacketBufferSize);
  // A waiting writer (blocking or on readiness) is woken once the buffer has drained
  // to this, so that it can copy several chunks per wake-up.
  static constexpr size_t kSendBufferLowWater = kSendBufferSize / 2;

  // Use newSendStream (or a bidirectional stream, which embeds one).
  sendStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
             std::shared_ptr<flowcontrol::StreamFlowController> fc, vantle::util::TimerService& timers);
  ~sendStream() override;

  void CancelWrite(qerr::StreamErrorCode code) override;
  vantle::util::Status Close() override;
  vantle::util::ContextPtr Context() const override { return ctx_; }
  vantle::util::Status SetWriteDeadline(Time t) override;
  protocol::StreamID StreamID() const override { return streamID_; }
  IOResult Write(std::span<const uint8_t> p) override;
  IOResult TryWrite(std::span<const uint8_t> p) override;
  void NotifyWritable(vantle::util::JobTarget& target, vantle::util::Job job) override;
  // How often a blocking Write has parked waiting for room: lets a test act only once
  // the writer waits, not while it is still looking.
  uint64_t WriteWaits() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return writeWaits_;
  }

  void closeForShutdown(vantle::util::Error err) override;
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  popStreamFrameResult popStreamFrame(protocol::ByteCount maxBytes, protocol::Version v) override;
  void updateSendWindow(protocol::ByteCount limit) override;
  controlFrameResult getControlFrame(Time now) override;

 private:
  friend class stream;
  friend class sendStreamAckHandler;
  friend class sendStreamResetStreamHandler;
  friend std::shared_ptr<sendStream> newSendStream(const vantle::util::ContextPtr&, protocol::StreamID,
                                                   std::weak_ptr<streamSender>,
                                                   std::shared_ptr<flowcontrol::StreamFlowController>,
                                                   vantle::util::TimerService&);
  struct writeResult {
    IOResult io;
    bool completed = false;
  };
  struct taken {
    wire::StreamFramePtr frame;
    std::optional<wire::StreamDataBlockedFrame> blocked;
    bool more = false;
  };

  void attach(std::weak_ptr<streamSender> sender, std::weak_ptr<sendStream> self);
  writeResult write(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> p);
  taken popNewOrRetransmittedStreamFrame(protocol::ByteCount maxBytes, protocol::Version v);
  std::pair<wire::StreamFramePtr, bool> maybeGetRetransmission(protocol::ByteCount maxBytes, protocol::Version v);
  std::pair<wire::StreamFramePtr, bool> popNewStreamFrame(protocol::ByteCount maxBytes, protocol::ByteCount sendWindow,
                                                          protocol::Version v);
  wire::StreamFramePtr newFrame(protocol::ByteCount offset) const;
  void bufferAppend(std::span<const uint8_t> p);
  void bufferTake(std::vector<uint8_t>& out, size_t n);
  void bufferClear();
  bool hasDataLocked() const { return buffered_ > 0 || !dataForWriting_.empty(); }
  void wakeWriterAfterTake();
  bool isNewlyCompleted();
  void cancelWrite(qerr::StreamErrorCode code, bool remote);
  void signalWrite();
  void postWritableJob();
  bool writableNowLocked() const;
  bool writableAfterTakeLocked() const;
  void onStreamFrameAcked(wire::Frame& f);
  void onStreamFrameLost(wire::Frame& f);
  void onResetStreamAcked();
  void onResetStreamLost(wire::Frame& f);
  void decrementOutstanding();
  std::shared_ptr<streamSender> sender() const { return sender_.lock(); }
  void notifyHasStreamData();
  void notifyCompleted();

  mutable std::mutex mutex_;
  int64_t numOutstandingFrames_ = 0;
  std::deque<wire::StreamFramePtr> retransmissionQueue_;
  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  const protocol::StreamID streamID_;
  std::weak_ptr<streamSender> sender_;
  std::weak_ptr<sendStream> self_;
  protocol::ByteCount writeOffset_ = 0;
  vantle::util::Error finalError_;
  std::optional<wire::ResetStreamFrame> queuedResetStreamFrame_;
  bool finishedWriting_ = false;
  bool finSent_ = false;
  bool cancellationFlagged_ = false;
  bool cancelled_ = false;
  bool closedForShutdown_ = false;
  bool completed_ = false;
  bool writing_ = false;  // a blocking Write is in progress
  // During a Write whose data did not fit the buffer: the part of the caller's buffer
  // not yet taken into frames. It follows the buffered bytes in the stream.
  std::span<const uint8_t> dataForWriting_;
  // The send buffer: a ring of pooled records, filled up to their 1452-byte capacity,
  // oldest first; bufHeadPos_ bytes of the oldest were already taken. Records are
  // taken from the pool as data arrives; drained ones stay in their slots for reuse
  // until the buffer runs empty, when all go back, so an idle stream holds none.
  static constexpr size_t kSendBufferRecords = kSendBufferSize / static_cast<size_t>(protocol::kMaxPacketBufferSize) + 1;
  std::array<wire::StreamFramePtr, kSendBufferRecords> buf_;
  size_t bufHead_ = 0;
  size_t bufCount_ = 0;
  size_t bufHeadPos_ = 0;
  size_t buffered_ = 0;  // bytes in the buffer not yet taken
  std::condition_variable writeCond_;  // the wake-up signal of a waiting Write
  uint64_t writeWaits_ = 0;            // times a Write has parked on writeCond_
  std::mutex writeOnce_;               // one Write at a time
  Time deadline_{};
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  vantle::util::TimerService& timers_;
  std::shared_ptr<ackhandler::FrameHandler> ackHandler_;
  std::shared_ptr<ackhandler::FrameHandler> resetHandler_;
  vantle::util::JobTarget* writableTarget_ = nullptr;
  vantle::util::Job writableJob_;
};

// A locally opened unidirectional stream; ctx is the connection's context.
std::shared_ptr<sendStream> newSendStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
                                          std::weak_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                          vantle::util::TimerService& timers);

}  // namespace quic
