// The ECN tracker: picks the codepoint of 1-RTT packets and validates, from the ECN
// counts of the peer's ACK frames, that the path and the peer handle ECN (RFC 9000
// section 13.4.2). The first 10 packets are sent ECT(0) as a test; ECN stays on once an
// ACK confirms them and goes off for good when the counts prove the path wrong. CE
// feedback counts as congestion only on a path proven capable. One connection task at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler {

class ecnHandler {
 public:
  virtual ~ecnHandler() = default;
  // packets: the newly acknowledged packets in ascending order. Answers congested.
  virtual bool HandleNewlyAcked(std::span<packet* const> packets, int64_t ect0, int64_t ect1, int64_t ecnce) = 0;
  virtual void LostPacket(protocol::PacketNumber pn) = 0;
  virtual protocol::ECN Mode() = 0;
  virtual void SentPacket(protocol::PacketNumber pn, protocol::ECN ecn) = 0;
};

enum class ecnState : uint8_t { Initial = 0, Testing = 1, Unknown = 2, Capable = 3, Failed = 4 };

class ecnTracker final : public ecnHandler {
 public:
  ecnTracker(utils::Logger logger, std::shared_ptr<logging::ConnectionTracer> tracer);

  bool HandleNewlyAcked(std::span<packet* const> packets, int64_t ect0, int64_t ect1, int64_t ecnce) override;
  void LostPacket(protocol::PacketNumber pn) override;
  protocol::ECN Mode() override;
  void SentPacket(protocol::PacketNumber pn, protocol::ECN ecn) override;

  ecnState State() const { return state_; }

 private:
  bool isTestingPacket(protocol::PacketNumber pn) const;
  bool isECT0Packet(protocol::PacketNumber pn) const;
  // Fails validation when every testing packet was lost or CE-marked; answers failed.
  bool failIfMangled();
  void setState(ecnState s, logging::ECNState traced, logging::ECNStateTrigger trigger);

  ecnState state_ = ecnState::Initial;
  uint8_t numSentTesting_ = 0;
  uint8_t numLostTesting_ = 0;
  protocol::PacketNumber firstTestingPacket_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber lastTestingPacket_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber firstCapablePacket_ = protocol::kInvalidPacketNumber;
  int64_t numSentECT0_ = 0;
  int64_t numSentECT1_ = 0;
  int64_t numAckedECT0_ = 0;
  int64_t numAckedECT1_ = 0;
  int64_t numAckedECNCE_ = 0;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
};

}  // namespace quic::ackhandler
