// HybridSlowStart: ends slow start early when the RTT of a round's first samples
// rises clearly above the connection's minimum RTT (a delay increase).
//
// A round lasts until the packet that was the last one sent when the round started
// is acknowledged. Once an increase is found it stays found. One connection task at
// a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class HybridSlowStart {
 public:
  using Duration = std::chrono::nanoseconds;

  void OnPacketSent(protocol::PacketNumber pn) { lastSentPacketNumber_ = pn; }
  // Ends the round when pn is past its last packet.
  void OnPacketAcked(protocol::PacketNumber ackedPacketNumber) {
    if (ackedPacketNumber > endPacketNumber_) started_ = false;
  }
  // Whether slow start should end now, given the latest and minimum RTT and the
  // window in packets; starts a round when none is running.
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindowPackets);

  bool Started() const { return started_; }
  bool HystartFound() const { return hystartFound_; }

 private:
  void StartReceiveRound(protocol::PacketNumber lastSent);

  protocol::PacketNumber endPacketNumber_ = 0;
  protocol::PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRTT_{0};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace quic::congestion
