/*
 * Hands out packet numbers that leave a randomly placed gap now and then. The constructor draws
 * the first skip, so one is pending before the first Pop, and each Pop that jumps over it draws
 * the next.
 */
#include "quic/internal/ackhandler/packet_number_generator.h"

#include <algorithm>

namespace quic::ackhandler {

skippingPacketNumberGenerator::skippingPacketNumberGenerator(protocol::PacketNumber initial,
                                                             protocol::PacketNumber initialPeriod,
                                                             protocol::PacketNumber maxPeriod, RandIntn rand)
    : period_(initialPeriod), maxPeriod_(maxPeriod), next_(initial), intn_(std::move(rand)) {
  generateNewSkip();
}

void skippingPacketNumberGenerator::generateNewSkip() {
  const auto range = static_cast<int32_t>(2 * period_);
  const int32_t r = intn_ ? intn_(range) : rng_.Int31n(range);
  // At least 3 numbers ahead, so that two skips are never close together.
  nextToSkip_ = next_ + 3 + r;
  // The range doubles after each draw up to maxPeriod_, so skips grow rarer. With next_ 10,
  // period_ 4 and r 5, the skip is 18 and period_ becomes 8.
  period_ = std::min(2 * period_, maxPeriod_);
}

protocol::PacketNumber skippingPacketNumberGenerator::Peek() const { return next_ == nextToSkip_ ? next_ + 1 : next_; }

std::pair<bool, protocol::PacketNumber> skippingPacketNumberGenerator::Pop() {
  if (next_ == nextToSkip_) {
    next_ += 2;
    // next_ must already have moved on, since the new skip is counted from it. With next_ and
    // nextToSkip_ both 18, next_ becomes 20 and 19 is returned.
    generateNewSkip();
    return {true, next_ - 1};
  }
  return {false, next_++};
}

}  // namespace quic::ackhandler
