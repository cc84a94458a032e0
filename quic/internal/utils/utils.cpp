/*
 * Implements the random integers and the round-trip-time estimator. Int31n draws from Int31 until
 * a value falls in a range that divides evenly by n. UpdateRTT feeds each sample into the minimum,
 * the smoothed value and the deviation, and PTO derives a timeout from the last two. A path
 * migration clears the samples, after which an initial value can be set again.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/rtt_stats.h"
#include "util/random.h"

namespace quic::utils {

// ---- Rand ----

int32_t Rand::Int31() {
  (void)vantle::util::RandomBytes(buf_);
  uint32_t v = (uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) | buf_[3];
  return static_cast<int32_t>(v & 0x7fffffffu);
}

int32_t Rand::Int31n(int32_t n) {
  // For a power of two the low bits are already uniform: n = 8 masks with 7, and n = 1 masks with
  // 0.
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  // The largest accepted value, chosen so that limit + 1 is a multiple of n. For n = 7, 2^31 % 7
  // is 2, so the limit is 2147483645 and the two values above it are drawn again; keeping them
  // would favour small remainders.
  const int32_t limit = static_cast<int32_t>((uint32_t{1} << 31) - 1 - ((uint32_t{1} << 31) % static_cast<uint32_t>(n)));
  int32_t v = Int31();
  while (v > limit) v = Int31();
  return v % n;
}

// ---- RTTStats ----

namespace {
using Duration = RTTStats::Duration;

int64_t AbsDiffSaturating(int64_t a, int64_t b) {
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return std::numeric_limits<int64_t>::max();
  // The minimum has no positive counterpart in 64 bits, so negating it below would overflow.
  if (d == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return d < 0 ? -d : d;
}

// Single-precision weighted sum of whole microseconds, truncated, back in nanoseconds.
Duration Weighted(float wa, Duration a, float wb, int64_t bNanos) {
  const float us = wa * static_cast<float>(a.count() / 1000) + wb * static_cast<float>(bNanos / 1000);
  return Duration(static_cast<int64_t>(us) * 1000);
}
}  // namespace

void RTTStats::UpdateRTT(Duration sendDelta, Duration ackDelay) {
  if (sendDelta <= Duration::zero()) return;
  if (minRTT_ == Duration::zero() || minRTT_ > sendDelta) minRTT_ = sendDelta;
  Duration sample = sendDelta;
  // The minimum is updated first, from the raw delay. With a minimum of 30 ms and an ackDelay of
  // 25 ms, 60 ms becomes 35 ms, but 50 ms stays, since only 20 ms lie above the minimum.
  if (sample - minRTT_ >= ackDelay) sample = sendDelta - ackDelay;
  latestRTT_ = sample;
  if (!hasMeasurement_) {
    hasMeasurement_ = true;
    smoothedRTT_ = sample;
    meanDeviation_ = sample / 2;
    return;
  }
  // The deviation must be updated first, because it measures the sample against the smoothed value
  // from before this sample.
  meanDeviation_ = Weighted(0.75f, meanDeviation_, 0.25f, AbsDiffSaturating(smoothedRTT_.count(), sample.count()));
  smoothedRTT_ = Weighted(0.875f, smoothedRTT_, 0.125f, sample.count());
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  if (smoothedRTT_ == Duration::zero()) return protocol::kDefaultPTO;
  Duration pto = smoothedRTT_ + std::max<Duration>(4 * meanDeviation_, protocol::kTimerGranularity);
  if (includeMaxAckDelay) pto += maxAckDelay_;
  return pto;
}

void RTTStats::SetInitialRTT(Duration d) {
  if (hasMeasurement_) return;
  smoothedRTT_ = d;
  latestRTT_ = d;
}

void RTTStats::ResetForPathMigration() {
  hasMeasurement_ = false;
  minRTT_ = Duration::zero();
  latestRTT_ = Duration::zero();
  smoothedRTT_ = Duration::zero();
  meanDeviation_ = Duration::zero();
}

}  // namespace quic::utils
