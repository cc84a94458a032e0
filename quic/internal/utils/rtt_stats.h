// The round-trip-time estimator of RFC 9002 section 5.
//
// One per connection, owned by its task (no locking). Zero at creation: with no
// sample and no initial value PTO() is 200 ms.
#pragma once

#include <chrono>

namespace quic::utils {

class RTTStats {
 public:
  using Duration = std::chrono::nanoseconds;

  bool HasMeasurement() const { return hasMeasurement_; }
  Duration MinRTT() const { return minRTT_; }
  Duration LatestRTT() const { return latestRTT_; }
  Duration SmoothedRTT() const { return smoothedRTT_; }
  Duration MeanDeviation() const { return meanDeviation_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }

  // Adds one sample: sendDelta from sending a packet to receiving its ACK, ackDelay
  // as the peer reported it. Samples of 0 or less are ignored.
  void UpdateRTT(Duration sendDelta, Duration ackDelay);

  // 200 ms while SmoothedRTT is 0; else SmoothedRTT + max(4 * MeanDeviation, 1 ms),
  // plus MaxAckDelay when includeMaxAckDelay.
  Duration PTO(bool includeMaxAckDelay) const;

  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }
  // Sets SmoothedRTT and LatestRTT until the first sample (a restored session).
  void SetInitialRTT(Duration d);
  // Forgets every sample; MaxAckDelay stays.
  void ResetForPathMigration();

 private:
  bool hasMeasurement_ = false;
  Duration minRTT_{0};
  Duration latestRTT_{0};
  Duration smoothedRTT_{0};
  Duration meanDeviation_{0};
  Duration maxAckDelay_{0};
};

}  // namespace quic::utils
