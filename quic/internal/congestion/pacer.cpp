#include "quic/internal/congestion/pacer.h"

#include <algorithm>
#include <utility>

namespace quic::congestion {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// A minimum pacing delay of 1 ms plus a timer granularity of 1 ms.
constexpr uint64_t kBurstIntervalNanos = 2'000'000;
constexpr ByteCount kMinBurstDatagrams = 10;
constexpr std::chrono::nanoseconds kMinPacingDelay = std::chrono::milliseconds(1);

// a * b modulo 2^64, read as a signed value: the rate formulas are defined on
// wrapping 64-bit products.
int64_t WrappingProduct(uint64_t a, uint64_t b) { return static_cast<int64_t>(a * b); }
}  // namespace

pacer::pacer(BandwidthSource getBandwidth) : getBandwidth_(std::move(getBandwidth)) {
  budgetAtLastSent_ = maxBurstSize();
}

uint64_t pacer::adjustedBandwidth() const { return ((getBandwidth_() >> 3) * 5) >> 2; }

ByteCount pacer::maxBurstSize() const {
  const int64_t burst = WrappingProduct(adjustedBandwidth(), kBurstIntervalNanos) / int64_t{kNanosPerSecond};
  return std::max<ByteCount>(burst, kMinBurstDatagrams * maxDatagramSize_);
}

ByteCount pacer::Budget(Time now) const {
  if (lastSentTime_ == Time{}) return maxBurstSize();
  const auto elapsed = static_cast<uint64_t>((now - lastSentTime_).count());
  ByteCount budget = budgetAtLastSent_ + WrappingProduct(adjustedBandwidth(), elapsed) / int64_t{kNanosPerSecond};
  if (budget < 0) budget = protocol::kMaxByteCount;  // the product overflowed
  return std::min(budget, maxBurstSize());
}

void pacer::SentPacket(Time sendTime, ByteCount size) {
  const ByteCount budget = Budget(sendTime);
  budgetAtLastSent_ = size < budget ? budget - size : 0;
  lastSentTime_ = sendTime;
}

Time pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  const uint64_t rate = adjustedBandwidth();
  // A rate below one byte per second never refills the bucket; waking at the
  // shortest delay keeps the connection re-evaluating until the estimate changes.
  if (rate == 0) return lastSentTime_ + kMinPacingDelay;
  const uint64_t missing = static_cast<uint64_t>(maxDatagramSize_ - budgetAtLastSent_) * kNanosPerSecond;
  // Rounded up, so the budget holds a whole datagram when the timer fires.
  const uint64_t wait = missing / rate + (missing % rate != 0 ? 1 : 0);
  return lastSentTime_ + std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(wait), kMinPacingDelay);
}

}  // namespace quic::congestion
