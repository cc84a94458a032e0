/*
 * Keeps a byte window that limits data in flight and feeds the pacer its rate. Sent packets charge
 * the pacer and advance the largest sent number; acknowledgements outside recovery may grow the
 * window, and a congestion event shrinks it. The phase is not stored as a flag: slow start means
 * the window is below the threshold, and recovery follows from comparing the largest acknowledged
 * number with the largest one sent at the last cut.
 */
#include "quic/internal/congestion/cubic_sender.h"

#include "quic/internal/utils/invariant.h"

namespace quic::congestion {

namespace {
constexpr ByteCount kInitialCongestionWindowPackets = 32;
constexpr ByteCount kTunnelCongestionWindowPackets = 384;
constexpr ByteCount kMaxCongestionWindowPackets = 10000;
constexpr double kRenoBeta = 0.7;
// An acknowledgement with this many datagrams of window still free counts as
// window-limited: the sender came close enough to filling the window.
constexpr ByteCount kMaxBurstPackets = 3;
}  // namespace

// The pacer's constructor already calls the lambda to size its first burst, so the RTT statistics
// and the window must be initialised before pacer_, which is therefore declared last.
cubicSender::cubicSender(const utils::RTTStats* rttStats, ByteCount initialMaxDatagramSize,
                         std::shared_ptr<logging::ConnectionTracer> tracer)
    : rttStats_(rttStats),
      congestionWindow_(kInitialCongestionWindowPackets * initialMaxDatagramSize),
      maxDatagramSize_(initialMaxDatagramSize),
      tracer_(std::move(tracer)),
      pacer_([this] { return BandwidthEstimate(); }) {
  // Reported directly, because lastState_ already starts as SlowStart and maybeTraceStateChange
  // would drop the event as a repeat.
  if (tracer_ && tracer_->UpdatedCongestionState) {
    lastState_ = logging::CongestionState::SlowStart;
    tracer_->UpdatedCongestionState(lastState_);
  }
}

std::unique_ptr<cubicSender> newCubicSender(const utils::RTTStats* rttStats, ByteCount initialMaxDatagramSize,
                                            std::shared_ptr<logging::ConnectionTracer> tracer) {
  return std::make_unique<cubicSender>(rttStats, initialMaxDatagramSize, std::move(tracer));
}

// Raises the floor as well as the current window, so later cuts cannot go below 384 datagrams.
// With 1280-byte datagrams the window goes from 40960 to 491520 bytes.
void cubicSender::EnableTunnelOptimizations() {
  tunnelOptimizationsEnabled_ = true;
  minCongestionWindowPackets_ = kTunnelCongestionWindowPackets;
  const ByteCount tuned = kTunnelCongestionWindowPackets * maxDatagramSize_;
  if (congestionWindow_ < tuned) congestionWindow_ = tuned;
}

ByteCount cubicSender::maxCongestionWindow() const { return maxDatagramSize_ * kMaxCongestionWindowPackets; }

bool cubicSender::HasPacingBudget(Time now) const { return pacer_.Budget(now) >= maxDatagramSize_; }

// If packet 50 was the last one recorded as sent at the cut, recovery lasts until a packet above
// 50 is acknowledged.
bool cubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != protocol::kInvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

Time cubicSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

void cubicSender::OnPacketSent(Time sentTime, ByteCount, PacketNumber pn, ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // The pacer is charged for every packet, but only retransmittable ones move the number that
  // marks round and recovery ends.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

void cubicSender::MaybeExitSlowStart() {
  if (!InSlowStart()) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Setting the threshold to the window makes InSlowStart false without changing the window. The
    // one place that shrinks the window also resets the threshold, so slow start is not entered
    // again.
    slowStartThreshold_ = congestionWindow_;
    maybeTraceStateChange(logging::CongestionState::CongestionAvoidance);
  }
}

void cubicSender::OnPacketAcked(PacketNumber pn, ByteCount, ByteCount priorInFlight, Time) {
  // Updated before the recovery check, so the acknowledgement that ends recovery can itself grow
  // the window.
  if (pn > largestAckedPacketNumber_) largestAckedPacketNumber_ = pn;
  if (InRecovery()) return;
  maybeIncreaseCwnd(priorInFlight);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

bool cubicSender::isCwndLimited(ByteCount bytesInFlight) const {
  const ByteCount cwnd = congestionWindow_;
  // Returning here keeps the subtraction below from going negative.
  if (bytesInFlight >= cwnd) return true;
  const ByteCount availableBytes = cwnd - bytesInFlight;
  const bool slowStartLimited = InSlowStart() && bytesInFlight > cwnd / 2;
  return slowStartLimited || availableBytes <= kMaxBurstPackets * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(ByteCount priorInFlight) {
  // A window the sender did not fill has not been tested by the network, so it must not grow.
  if (!isCwndLimited(priorInFlight)) {
    maybeTraceStateChange(logging::CongestionState::ApplicationLimited);
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    maybeTraceStateChange(logging::CongestionState::SlowStart);
    return;
  }
  maybeTraceStateChange(logging::CongestionState::CongestionAvoidance);
  numAckedPackets_++;
  // A 40960-byte window with 1280-byte datagrams needs 32 acknowledgements to grow by one
  // datagram, and the next step needs 33.
  if (numAckedPackets_ >= static_cast<uint64_t>(congestionWindow_ / maxDatagramSize_)) {
    congestionWindow_ += maxDatagramSize_;
    numAckedPackets_ = 0;
  }
}

void cubicSender::OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) {
  // A packet sent before the last cut belongs to the loss event that caused it.
  if (pn <= largestSentAtLastCutback_) return;
  maybeTraceStateChange(logging::CongestionState::Recovery);
  // For example, 40960 bytes become 28672. At the floor, a cut leaves the window as it was.
  congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * kRenoBeta);
  if (congestionWindow_ < MinCongestionWindow()) congestionWindow_ = MinCongestionWindow();
  // Taken after the floor is applied, so the window is not below the threshold and growth
  // continues linearly.
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    Fatalf("congestion", "decreased max datagram size from {} to {}", maxDatagramSize_, size);
  }
  // Must be evaluated before the size changes, since the minimum is derived from it. A window at
  // the two-datagram floor of 2560 bytes moves to 2904 when the size goes from 1280 to 1452.
  const bool cwndIsMinCwnd = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = size;
  if (cwndIsMinCwnd) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

Bandwidth cubicSender::BandwidthEstimate() const {
  const auto srtt = rttStats_->SmoothedRTT();
  if (srtt == std::chrono::nanoseconds::zero()) return UINT64_MAX;  // no sample yet: unbounded
  const auto cwnd = static_cast<uint64_t>(congestionWindow_);
  // Multiplying first keeps the precision: 40960 bytes over 100 ms give 409600 bytes, or 3276800
  // bits, per second.
  return cwnd * 1'000'000'000u / static_cast<uint64_t>(srtt.count()) * kBytesPerSecond;
}

void cubicSender::maybeTraceStateChange(logging::CongestionState state) {
  if (!tracer_ || !tracer_->UpdatedCongestionState || state == lastState_) return;
  tracer_->UpdatedCongestionState(state);
  lastState_ = state;
}

}  // namespace quic::congestion
