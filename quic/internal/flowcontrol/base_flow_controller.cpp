#include "quic/internal/flowcontrol/base_flow_controller.h"

#include <algorithm>
#include <chrono>

namespace quic::flowcontrol {

namespace {
// An update is due once a quarter of the window has been consumed.
constexpr double kWindowUpdateThreshold = 0.75;
}  // namespace

ByteCount baseFlowController::sendWindowSize() const {
  return std::max<ByteCount>(0, sendWindow_ - bytesSent_);
}

bool baseFlowController::updateSendWindow(ByteCount limit) {
  if (limit <= sendWindow_) return false;  // a duplicate or reordered limit
  sendWindow_ = limit;
  return true;
}

bool baseFlowController::isNewlyBlocked() {
  if (sendWindowSize() != 0 || sendWindow_ == lastBlockedAt_) return false;
  lastBlockedAt_ = sendWindow_;
  return true;
}

bool baseFlowController::hasWindowUpdate() const {
  ByteCount remaining = receiveWindow_ - bytesRead_;
  return remaining <= static_cast<ByteCount>(kWindowUpdateThreshold * static_cast<double>(receiveWindowSize_));
}

ByteCount baseFlowController::getWindowUpdate(Time now) {
  if (!hasWindowUpdate()) return 0;
  maybeAdjustWindowSize(now);
  receiveWindow_ = bytesRead_ + receiveWindowSize_;
  return receiveWindow_;
}

// Doubles the window when the last epoch's data was read within 4 * fraction * RTT,
// i.e. when the window rather than the peer limits the transfer.
void baseFlowController::maybeAdjustWindowSize(Time now) {
  ByteCount inEpoch = bytesRead_ - epochStartOffset_;
  if (inEpoch <= receiveWindowSize_ / 2) return;  // the epoch continues
  auto rtt = rttStats_ ? rttStats_->SmoothedRTT() : std::chrono::nanoseconds{0};
  if (rtt.count() == 0) return;
  double fraction = static_cast<double>(inEpoch) / static_cast<double>(receiveWindowSize_);
  auto limit = std::chrono::nanoseconds(static_cast<int64_t>(4 * fraction * static_cast<double>(rtt.count())));
  if (now - epochStartTime_ < limit) {
    // min(2 * size, max), without overflowing for configured sizes near 2^62.
    ByteCount newSize =
        receiveWindowSize_ > maxReceiveWindowSize_ / 2 ? maxReceiveWindowSize_ : 2 * receiveWindowSize_;
    if (newSize > receiveWindowSize_ && increasePermitted(newSize - receiveWindowSize_)) {
      receiveWindowSize_ = newSize;
    }
  }
  startNewAutoTuningEpoch(now);
}

}  // namespace quic::flowcontrol
