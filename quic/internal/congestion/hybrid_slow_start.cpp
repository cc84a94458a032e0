#include "quic/internal/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quic::congestion {

namespace {
// The smallest window, in packets, at which a found increase ends slow start.
constexpr int64_t kHybridStartLowWindow = 16;
// RTT samples taken at the start of each round.
constexpr uint32_t kHybridStartMinSamples = 8;
// The delay threshold is the minimum RTT / 8, clamped to [4 ms, 16 ms].
constexpr int kHybridStartDelayFactorExp = 3;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;
}  // namespace

void HybridSlowStart::StartReceiveRound(protocol::PacketNumber lastSent) {
  endPacketNumber_ = lastSent;
  currentMinRTT_ = Duration::zero();
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindowPackets) {
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  if (hystartFound_) return true;
  rttSampleCount_++;
  if (rttSampleCount_ <= kHybridStartMinSamples) {
    if (currentMinRTT_ == Duration::zero() || latestRTT < currentMinRTT_) currentMinRTT_ = latestRTT;
  }
  if (rttSampleCount_ == kHybridStartMinSamples) {
    const int64_t minRTTUs = std::chrono::duration_cast<std::chrono::microseconds>(minRTT).count();
    const int64_t thresholdUs = std::clamp<int64_t>(minRTTUs >> kHybridStartDelayFactorExp,
                                                    kHybridStartDelayMinThresholdUs, kHybridStartDelayMaxThresholdUs);
    if (currentMinRTT_ > minRTT + std::chrono::microseconds(thresholdUs)) hystartFound_ = true;
  }
  return congestionWindowPackets >= kHybridStartLowWindow && hystartFound_;
}

}  // namespace quic::congestion
