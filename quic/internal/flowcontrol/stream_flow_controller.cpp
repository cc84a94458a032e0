/*
 * Implements flow control for one stream on top of the shared base controller and passes its
 * traffic on to the connection's controller. Received offsets are checked against the final size
 * and the stream window first, and only the newly covered bytes are then charged to the
 * connection. Reading or abandoning data gives those bytes back at both levels. The receive state
 * is guarded by mutex_; where a method also calls the connection under that lock, the order is
 * stream first, then connection.
 */
#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {

namespace {

using vantle::util::Status;
using qerr::TransportErrorCode;

// The base is inherited privately, so its counters and lower-case helpers stay reachable only
// through the overrides here.
class streamFlowController final : public StreamFlowController, private baseFlowController {
 public:
  streamFlowController(StreamID streamID, std::shared_ptr<connectionFlowControllerI> connection,
                       ByteCount receiveWindow, ByteCount maxReceiveWindow, ByteCount initialSendWindow,
                       const utils::RTTStats* rttStats, utils::Logger logger)
      : baseFlowController(receiveWindow, maxReceiveWindow, nullptr, rttStats, std::move(logger)),
        streamID_(streamID),
        connection_(std::move(connection)) {
    // The send window is a member of the base that its constructor is not given, so it is set
    // here.
    sendWindow_ = initialSendWindow;
  }

  void Abandon() override {
    ByteCount unread;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      // Taking the difference and closing the gap under one lock makes repeated calls harmless:
      // with 1000 received and 200 read, the first call credits 800 and the next 0.
      unread = highestReceived_ - bytesRead_;
      bytesRead_ = highestReceived_;
    }
    // The connection window recovers what the application will never read.
    if (unread > 0) connection_->AddBytesRead(unread);
  }

  // Returns whether a window update is due for the stream and for the connection, in that order.
  std::pair<bool, bool> AddBytesRead(ByteCount n) override {
    bool streamUpdate;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      bytesRead_ += n;
      streamUpdate = !receivedFinalOffset_ && hasWindowUpdate();
    }
    // The connection is credited even after the final size is known, because other streams share
    // its window.
    return {streamUpdate, connection_->AddBytesRead(n)};
  }

  void AddBytesSent(ByteCount n) override {
    addBytesSent(n);
    connection_->AddBytesSent(n);
  }

  ByteCount GetWindowUpdate(Time now) override {
    std::lock_guard<std::mutex> lk(mutex_);
    if (receivedFinalOffset_) return 0;  // the peer sends nothing more
    // The base may enlarge the window while computing the update; comparing sizes before and after
    // is how that growth is noticed.
    ByteCount oldSize = receiveWindowSize_;
    ByteCount offset = getWindowUpdate(now);
    if (receiveWindowSize_ > oldSize) {
      logger_.Debugf("Increasing receive flow control window for stream {} to {}", streamID_, receiveWindowSize_);
      // The connection window should be at least 1.5 times the stream's, for example 1572864 for
      // 1048576, or it would become the new bottleneck. This runs with mutex_ held, so the
      // connection must not call back into this stream.
      connection_->EnsureMinimumWindowSize(static_cast<ByteCount>(1.5 * static_cast<double>(receiveWindowSize_)),
                                           now);
    }
    return offset;
  }

  bool IsNewlyBlocked() override { return isNewlyBlocked(); }

  ByteCount SendWindowSize() const override { return std::min(sendWindowSize(), connection_->SendWindowSize()); }

  // Accepts the end offset of received data, which may repeat or arrive out of order. The
  // final-size rules come before the window check.
  Status UpdateHighestReceived(ByteCount offset, bool final, Time now) override {
    ByteCount increment;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      if (receivedFinalOffset_) {
        // Once a FIN has been accepted, highestReceived_ is the final size, so no separate field
        // stores it.
        if (final && offset != highestReceived_) {
          return finalSizeError(fmt::format(
              "received inconsistent final offset for stream {} (old: {}, new: {} bytes)", streamID_,
              highestReceived_, offset));
        }
        if (offset > highestReceived_) {
          return finalSizeError(fmt::format(
              "received offset {} for stream {}, but final offset was already received at {}", offset, streamID_,
              highestReceived_));
        }
      }
      if (final) receivedFinalOffset_ = true;
      // A repeated offset, or a FIN that adds no data, consumes no window at either level.
      if (offset == highestReceived_) return {};
      if (offset < highestReceived_) {  // reordered data
        if (final) {
          return finalSizeError(fmt::format(
              "received final offset {} for stream {}, but already received offset {} before", offset, streamID_,
              highestReceived_));
        }
        return {};
      }
      // This must run before highestReceived_ is raised, since 0 is what marks the first data.
      if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
      // Going from offset 100 to 250 charges the connection 150, as its counter sums the bytes of
      // its streams.
      increment = offset - highestReceived_;
      highestReceived_ = offset;
      if (checkFlowControlViolation()) {
        return qerr::NewTransportError(TransportErrorCode::FlowControlError,
                                       fmt::format("received {} bytes on stream {}, allowed {} bytes", offset,
                                                   streamID_, receiveWindow_));
      }
    }
    // The stream lock is released by now; a violation of the connection limit is returned to the
    // caller unchanged.
    return connection_->IncrementHighestReceived(increment, now);
  }

  bool UpdateSendWindow(ByteCount limit) override { return updateSendWindow(limit); }

 private:
  static vantle::util::Error finalSizeError(std::string msg) {
    return qerr::NewTransportError(TransportErrorCode::FinalSizeError, std::move(msg));
  }

  const StreamID streamID_;
  // Shared ownership keeps the connection controller alive for as long as a stream still reports
  // to it.
  const std::shared_ptr<connectionFlowControllerI> connection_;
  bool receivedFinalOffset_ = false;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<StreamFlowController> NewStreamFlowController(StreamID streamID,
                                                              std::shared_ptr<connectionFlowControllerI> connection,
                                                              ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                                              ByteCount initialSendWindow,
                                                              const utils::RTTStats* rttStats,
                                                              utils::Logger logger) {
  return std::make_shared<streamFlowController>(streamID, std::move(connection), receiveWindow, maxReceiveWindow,
                                                initialSendWindow, rttStats, std::move(logger));
}

}  // namespace quic::flowcontrol
