// stream: a bidirectional QUIC stream, one receiveStream and one sendStream under one
// stream ID sharing one flow controller. Each half keeps its own lock, so a Read and a
// Write proceed independently. The connection hears of the stream's completion once,
// when the second half has finished.
#pragma once

#include <memory>
#include <mutex>

#include "quic/streams/receive_stream.h"
#include "quic/streams/send_stream.h"

namespace quic {

// Nearly every public method forwards to one half; the exceptions are SetDeadline and
// closeForShutdown, which reach both, and getControlFrame, which asks the send half first. The
// constructor alone leaves sender_ and self_ empty, and a notification that locks an empty pointer
// is silently dropped, so a stream works fully only after attach has run.
class stream final : public streamI {
 public:
  // Use newStream.
  stream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
         std::shared_ptr<flowcontrol::StreamFlowController> fc, vantle::util::TimerService& timers);

  // Both halves were constructed with the same ID, so either could answer.
  protocol::StreamID StreamID() const override { return sendStr_.StreamID(); }
  vantle::util::Status SetDeadline(Time t) override;

  void CancelRead(qerr::StreamErrorCode code) override { receiveStr_.CancelRead(code); }
  IOResult Read(std::span<uint8_t> p) override { return receiveStr_.Read(p); }
  vantle::util::Status SetReadDeadline(Time t) override { return receiveStr_.SetReadDeadline(t); }
  IOResult TryRead(std::span<uint8_t> p) override { return receiveStr_.TryRead(p); }
  void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    receiveStr_.NotifyReadable(target, std::move(job));
  }

  void CancelWrite(qerr::StreamErrorCode code) override { sendStr_.CancelWrite(code); }
  vantle::util::Status Close() override { return sendStr_.Close(); }
  vantle::util::ContextPtr Context() const override { return sendStr_.Context(); }
  vantle::util::Status SetWriteDeadline(Time t) override { return sendStr_.SetWriteDeadline(t); }
  IOResult Write(std::span<const uint8_t> p) override { return sendStr_.Write(p); }
  IOResult TryWrite(std::span<const uint8_t> p) override { return sendStr_.TryWrite(p); }
  void NotifyWritable(vantle::util::JobTarget& target, vantle::util::Job job) override {
    sendStr_.NotifyWritable(target, std::move(job));
  }

  void closeForShutdown(vantle::util::Error err) override;
  vantle::util::Status handleResetStreamFrame(const wire::ResetStreamFrame& f, Time now) override {
    return receiveStr_.handleResetStreamFrame(f, now);
  }
  // Ownership of the frame moves on to the receive half; the caller must not touch it afterwards,
  // even if the status is an error.
  vantle::util::Status handleStreamFrame(wire::StreamFramePtr f, Time now, bool wakeReader) override {
    return receiveStr_.handleStreamFrame(std::move(f), now, wakeReader);
  }
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override { sendStr_.handleStopSendingFrame(f); }
  popStreamFrameResult popStreamFrame(protocol::ByteCount maxBytes, protocol::Version v) override {
    return sendStr_.popStreamFrame(maxBytes, v);
  }
  void updateSendWindow(protocol::ByteCount limit) override { sendStr_.updateSendWindow(limit); }
  // RESET_STREAM first, then STOP_SENDING, then MAX_STREAM_DATA, one per call.
  controlFrameResult getControlFrame(Time now) override;

 private:
  // Friendship lets newStream call the private attach, which keeps construction and wiring in one
  // place.
  friend std::shared_ptr<stream> newStream(const vantle::util::ContextPtr&, protocol::StreamID,
                                           std::weak_ptr<streamSender>,
                                           std::shared_ptr<flowcontrol::StreamFlowController>,
                                           vantle::util::TimerService&);

  // The sender each half sees: data notifications go to the connection, control
  // frames are registered for the whole stream, completion is collected here.
  class uniStreamSender final : public streamSender {
   public:
    // Stores only the reference and the flag, so it may be built from *this while the stream is
    // still under construction.
    uniStreamSender(stream& owner, bool sendHalf) : owner_(owner), sendHalf_(sendHalf) {}
    void onHasConnectionData() override;
    void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) override;
    void onHasStreamData(protocol::StreamID id, std::shared_ptr<sendStreamI> s) override;
    void onStreamCompleted(protocol::StreamID id) override;

   private:
    // A plain reference is enough: this object is a member of owner_, and the halves reach it
    // through pointers that share the stream's reference count, so owner_ exists whenever a call
    // arrives.
    stream& owner_;
    // Selects which completion flag onStreamCompleted sets.
    const bool sendHalf_;
  };

  // Call exactly once, before the stream is visible to other threads, because it writes sender_
  // and self_ without a lock.
  void attach(std::weak_ptr<streamSender> sender, const std::shared_ptr<stream>& self);
  void halfCompleted(bool sendHalf);

  receiveStream receiveStr_;
  sendStream sendStr_;
  // Guards only the two completion flags. It is separate from the halves' locks and is never held
  // while calling the connection.
  std::mutex completedMutex_;
  // Written only in attach and read-only afterwards, which is why the notification paths lock the
  // weak_ptr without taking a mutex.
  std::weak_ptr<streamSender> sender_;
  bool receiveStreamCompleted_ = false;
  bool sendStreamCompleted_ = false;
  // One sender per half. Both are declared after the halves, so they do not exist yet when the
  // halves are constructed; the halves receive them later, in attach.
  uniStreamSender receiveSender_{*this, false};
  uniStreamSender sendSender_{*this, true};
  // Weak, because a strong pointer to itself would keep the stream alive forever. Needed to hand
  // the framer an owning pointer to the whole stream.
  std::weak_ptr<stream> self_;
};

std::shared_ptr<stream> newStream(const vantle::util::ContextPtr& ctx, protocol::StreamID id,
                                  std::weak_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                  vantle::util::TimerService& timers);

}  // namespace quic
