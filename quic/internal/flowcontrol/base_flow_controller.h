// The state and arithmetic shared by the connection and stream controllers.
// Internal to the flowcontrol library.
#pragma once

#include <mutex>

#include "quic/internal/flowcontrol/flow_controller.h"

namespace quic::flowcontrol {

class baseFlowController {
 protected:
  baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow, AllowWindowIncrease allow,
                     const utils::RTTStats* rttStats, utils::Logger logger)
      : receiveWindow_(receiveWindow),
        receiveWindowSize_(receiveWindow),
        maxReceiveWindowSize_(maxReceiveWindow),
        allowWindowIncrease_(std::move(allow)),
        rttStats_(rttStats),
        logger_(std::move(logger)) {}

  // Send side: connection task only, no lock.
  ByteCount sendWindowSize() const;
  void addBytesSent(ByteCount n) { bytesSent_ += n; }
  bool updateSendWindow(ByteCount limit);
  // Records the limit it reports, so the same limit is not reported twice; a limit still at its
  // initial 0 is not reported at all.
  bool isNewlyBlocked();

  // Receive side: callers hold mutex_.
  bool hasWindowUpdate() const;
  // Tunes the window size first, so the limit it returns already includes any growth.
  ByteCount getWindowUpdate(Time now);
  void maybeAdjustWindowSize(Time now);
  void startNewAutoTuningEpoch(Time now) {
    epochStartTime_ = now;
    epochStartOffset_ = bytesRead_;
  }
  // Data ending exactly at the limit is allowed.
  bool checkFlowControlViolation() const { return highestReceived_ > receiveWindow_; }
  bool increasePermitted(ByteCount increase) const { return !allowWindowIncrease_ || allowWindowIncrease_(increase); }

  ByteCount bytesSent_ = 0;
  ByteCount sendWindow_ = 0;
  ByteCount lastBlockedAt_ = 0;

  mutable std::mutex mutex_;
  ByteCount bytesRead_ = 0;
  ByteCount highestReceived_ = 0;
  // An absolute offset, the limit that highestReceived_ is checked against, whereas
  // receiveWindowSize_ is a length added to bytesRead_ to form the next limit. With a size of 1000
  // and 300 bytes read, 700 remain, which is within the 750 threshold, so the next limit is 1300
  // if the size stays the same.
  ByteCount receiveWindow_;
  ByteCount receiveWindowSize_;
  ByteCount maxReceiveWindowSize_;
  AllowWindowIncrease allowWindowIncrease_;
  Time epochStartTime_{};
  ByteCount epochStartOffset_ = 0;
  const utils::RTTStats* rttStats_;
  utils::Logger logger_;
};

}  // namespace quic::flowcontrol
