/*
 * Applies flow control to a connection as a whole by wrapping the shared window arithmetic in the
 * locking it needs. Received bytes are added up and checked against the advertised limit, reads
 * then free credit, and GetWindowUpdate turns that credit into a new limit. These receive-side
 * steps share state under mutex_, while the ordinary send-side calls take no lock and rely on
 * staying on one task.
 */
#include <algorithm>

#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {

namespace {

using vantle::util::Error;
using vantle::util::Status;

class connectionFlowController final : public connectionFlowControllerI, private baseFlowController {
 public:
  connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow, AllowWindowIncrease allow,
                           const utils::RTTStats* rttStats, utils::Logger logger)
      : baseFlowController(receiveWindow, maxReceiveWindow, std::move(allow), rttStats, std::move(logger)) {}

  bool AddBytesRead(ByteCount n) override {
    std::lock_guard<std::mutex> lk(mutex_);
    bytesRead_ += n;
    // Only signals that an update is due; the limit itself moves when GetWindowUpdate runs.
    return hasWindowUpdate();
  }
  void AddBytesSent(ByteCount n) override { addBytesSent(n); }

  ByteCount GetWindowUpdate(Time now) override {
    std::lock_guard<std::mutex> lk(mutex_);
    // Saved because getWindowUpdate may enlarge the window, and the comparison below detects that.
    ByteCount oldSize = receiveWindowSize_;
    ByteCount offset = getWindowUpdate(now);
    if (logger_.Debug() && receiveWindowSize_ > oldSize) {
      logger_.Debugf("Increasing receive flow control window for the connection to {} kB",
                     receiveWindowSize_ / 1024);
    }
    return offset;
  }

  std::pair<bool, ByteCount> IsNewlyBlocked() override {
    if (isNewlyBlocked()) return {true, sendWindow_};
    return {false, 0};
  }

  Status Reset() override {
    std::lock_guard<std::mutex> lk(mutex_);
    // The epoch time also catches an epoch started without any bytes counted, for example by
    // EnsureMinimumWindowSize. The check comes first, so a refused reset leaves the send state
    // untouched.
    if (bytesRead_ > 0 || highestReceived_ > 0 || epochStartTime_ != Time{}) {
      return Error::New("flow controller reset after reading data");
    }
    bytesSent_ = 0;
    sendWindow_ = 0;
    // Cleared too, so that being blocked at the same limit after the reset is reported again.
    lastBlockedAt_ = 0;
    return {};
  }

  ByteCount SendWindowSize() const override { return sendWindowSize(); }
  bool UpdateSendWindow(ByteCount limit) override { return updateSendWindow(limit); }

  void EnsureMinimumWindowSize(ByteCount size, Time now) override {
    std::lock_guard<std::mutex> lk(mutex_);
    if (size <= receiveWindowSize_) return;
    ByteCount newSize = std::min(size, maxReceiveWindowSize_);
    ByteCount increase = newSize - receiveWindowSize_;
    // The increase is negative when the maximum lies below the current size, and this test keeps
    // the window from shrinking. The predicate runs with mutex_ held, so it must not call back
    // into a method that locks this controller.
    if (increase > 0 && increasePermitted(increase)) {
      // Only the size changes here; the peer's limit rises at the next window update.
      receiveWindowSize_ = newSize;
      logger_.Debugf(
          "Increasing receive flow control window for the connection to {}, in response to stream flow "
          "control window increase",
          newSize);
    }
    startNewAutoTuningEpoch(now);
  }

  // Takes a number of new bytes, not an offset. With a limit of 1000 and 900 received, an
  // increment of 100 passes and 101 fails; the total stays raised after a failure.
  Status IncrementHighestReceived(ByteCount increment, Time now) override {
    std::lock_guard<std::mutex> lk(mutex_);
    // Starting the epoch at the first data keeps earlier idle time out of the auto-tuning
    // measurement.
    if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
    highestReceived_ += increment;
    if (checkFlowControlViolation()) {
      return qerr::NewTransportError(qerr::TransportErrorCode::FlowControlError,
                                     fmt::format("received {} bytes for the connection, allowed {} bytes",
                                                 highestReceived_, receiveWindow_));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<connectionFlowControllerI> NewConnectionFlowController(ByteCount receiveWindow,
                                                                       ByteCount maxReceiveWindow,
                                                                       AllowWindowIncrease allowWindowIncrease,
                                                                       const utils::RTTStats* rttStats,
                                                                       utils::Logger logger) {
  // The initial receive window serves as both the first limit and the window size.
  return std::make_shared<connectionFlowController>(receiveWindow, maxReceiveWindow, std::move(allowWindowIncrease),
                                                    rttStats, std::move(logger));
}

}  // namespace quic::flowcontrol
