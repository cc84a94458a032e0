// cubicSender: the connection's congestion controller. Despite the name its
// congestion avoidance is linear (Reno): one datagram per window of acknowledged
// packets. Slow start ends by hybrid slow start or at the first loss; every loss event
// (or ECN-CE feedback) cuts the window to 0.7 of its size once per round of packets in
// flight. The controller owns the pacer.
//
// Tunnel tuning (EnableTunnelOptimizations, for datagram-carrying connections) raises
// the minimum and initial window to 384 datagrams.
//
// One connection task at a time; every operation is constant time and allocates
// nothing. The RTT statistics and the tracer must outlive the controller.
#pragma once

#include <memory>

#include "quic/internal/congestion/hybrid_slow_start.h"
#include "quic/internal/congestion/interface.h"
#include "quic/internal/congestion/pacer.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::congestion {

class cubicSender final : public SendAlgorithmWithDebugInfos {
 public:
  cubicSender(const utils::RTTStats* rttStats, ByteCount initialMaxDatagramSize,
              std::shared_ptr<logging::ConnectionTracer> tracer);
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < congestionWindow_; }
  ByteCount GetCongestionWindow() const override { return congestionWindow_; }
  bool HasPacingBudget(Time now) const override;
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) override;
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend(ByteCount bytesInFlight) const override;

  // Applies the tunnel tuning; called once, right after construction.
  void EnableTunnelOptimizations();
  // The pacer's rate source: window / smoothed RTT, unbounded before the first sample.
  Bandwidth BandwidthEstimate() const;

  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  ByteCount MinCongestionWindow() const { return maxDatagramSize_ * minCongestionWindowPackets_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  bool TunnelOptimizationsEnabled() const { return tunnelOptimizationsEnabled_; }
  const pacer& Pacer() const { return pacer_; }

 private:
  ByteCount maxCongestionWindow() const;
  bool isCwndLimited(ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(ByteCount priorInFlight);
  void maybeTraceStateChange(logging::CongestionState state);

  HybridSlowStart hybridSlowStart_;
  const utils::RTTStats* rttStats_;
  PacketNumber largestSentPacketNumber_ = protocol::kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = protocol::kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = protocol::kInvalidPacketNumber;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = protocol::kMaxByteCount;
  uint64_t numAckedPackets_ = 0;
  ByteCount minCongestionWindowPackets_ = 2;
  bool tunnelOptimizationsEnabled_ = false;
  ByteCount maxDatagramSize_;
  logging::CongestionState lastState_ = logging::CongestionState::SlowStart;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  pacer pacer_;
};

std::unique_ptr<cubicSender> newCubicSender(const utils::RTTStats* rttStats, ByteCount initialMaxDatagramSize,
                                            std::shared_ptr<logging::ConnectionTracer> tracer);

}  // namespace quic::congestion
