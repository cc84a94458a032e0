// receiveStream: the receiving direction of a QUIC stream.
//
// It takes the peer's STREAM and RESET_STREAM frames (connection task), reassembles
// them with a frameSorter, accounts for them in the stream's flow controller and hands
// the data to the application through Read. Received data is never copied into a
// stream buffer: each piece stays in its STREAM frame, which goes back to its pool once
// read (or once the stream gives the data up). It produces STOP_SENDING and
// MAX_STREAM_DATA and reports itself completed once: when the final size is known and
// the application has been given the end or the error, or cancelled.
//
// All state sits behind one mutex, released while Read waits and before the sender is
// called. Deadline timers live on the TimerService given at creation (its clock is
// the one deadlines are compared with).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/timer_service.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/streams/frame_sorter.h"
#include "quic/streams/stream_interfaces.h"

namespace quic {

class stream;

class receiveStream final : public receiveStreamI {
 public:
  // Use newReceiveStream (or a bidirectional stream, which embeds one).
  receiveStream(protocol::StreamID id, std::shared_ptr<flowcontrol::StreamFlowController> fc,
                vantle::util::TimerService& timers);
  ~receiveStream() override;

  void CancelRead(qerr::StreamErrorCode code) override;
  IOResult Read(std::span<uint8_t> p) override;
  vantle::util::Status SetReadDeadline(Time t) override;
  protocol::StreamID StreamID() const override { return streamID_; }
  IOResult TryRead(std::span<uint8_t> p) override;
  void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job) override;

  void closeForShutdown(vantle::util::Error err) override;
  vantle::util::Status handleResetStreamFrame(const wire::ResetStreamFrame& f, Time now) override;
  vantle::util::Status handleStreamFrame(wire::StreamFramePtr f, Time now, bool wakeReader) override;
  controlFrameResult getControlFrame(Time now) override;

 private:
  friend class stream;
  friend std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID, std::weak_ptr<streamSender>,
                                                         std::shared_ptr<flowcontrol::StreamFlowController>,
                                                         vantle::util::TimerService&);
  struct readResult {
    IOResult io;
    bool streamUpdate = false;
    bool connUpdate = false;
  };

  void attach(std::weak_ptr<streamSender> sender, std::weak_ptr<receiveStream> self);
  IOResult read(std::span<uint8_t> p, bool block);
  readResult readImpl(std::unique_lock<std::mutex>& lk, std::span<uint8_t> p, bool block);
  void dequeueNextFrame();
  bool isNewlyCompleted();
  bool cancelled() const { return cancelledLocally_ || cancelledRemotely_; }
  bool readableLocked();
  void signalRead();
  void dropBufferedData();
  std::shared_ptr<streamSender> sender() const { return sender_.lock(); }

  std::mutex mutex_;
  const protocol::StreamID streamID_;
  std::weak_ptr<streamSender> sender_;
  std::weak_ptr<receiveStream> self_;
  frameSorter frameQueue_;
  protocol::ByteCount finalOffset_ = protocol::kMaxByteCount;
  std::span<const uint8_t> currentFrame_;
  bool hasCurrentFrame_ = false;
  DoneCallback currentFrameDone_;
  protocol::ByteCount readPosInFrame_ = 0;
  bool currentFrameIsLast_ = false;
  bool queuedStopSending_ = false;
  bool queuedMaxStreamData_ = false;
  bool errorRead_ = false;
  bool completed_ = false;
  bool cancelledRemotely_ = false;
  bool cancelledLocally_ = false;
  vantle::util::Error cancelErr_;
  qerr::StreamErrorCode cancelCode_ = 0;
  vantle::util::Error closeForShutdownErr_;
  std::condition_variable readCond_;  // the wake-up signal of a waiting Read
  std::mutex readOnce_;               // one Read at a time
  Time deadline_{};
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  vantle::util::TimerService& timers_;
  vantle::util::JobTarget* readyTarget_ = nullptr;
  vantle::util::Job readyJob_;
};

// A peer-opened unidirectional stream. sender is normally the connection.
std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> fc,
                                                vantle::util::TimerService& timers);

}  // namespace quic
