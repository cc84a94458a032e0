// receivedPacketHandler: the ReceivedPacketHandler of a connection: one tracker per
// packet-number space (0-RTT and 1-RTT share the application-data one).
#pragma once

#include <memory>

#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/received_packet_tracker.h"

namespace quic::ackhandler {

// Takes in received packets and yields ACK frames, choosing a tracker by encryption level in each
// call. ReceivedPacket fills the trackers, GetAckFrame turns what is pending into a frame, and
// DropPackets ends the Initial or Handshake tracker for good.
class receivedPacketHandler final : public ReceivedPacketHandler {
 public:
  // sentPackets must outlive this handler.
  receivedPacketHandler(sentPacketTracker* sentPackets, utils::Logger logger, const ackHandlerOptions* opts);

  void DropPackets(EncryptionLevel level) override;
  wire::AckFrame* GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued) override;
  // Only application data delays its ACKs, so no other space has a timer. Time{} means that none
  // is set.
  Time GetAlarmTimeout() const override { return appDataPackets_.GetAlarmTimeout(); }
  bool IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level) const override;
  vantle::util::Status ReceivedPacket(PacketNumber pn, protocol::ECN ecn, EncryptionLevel level, Time rcvTime,
                                      bool ackEliciting) override;

  const appDataReceivedPacketTracker& AppData() const { return appDataPackets_; }

 private:
  sentPacketTracker* sentPackets_;
  // Null once the keys are dropped; each use has to check.
  std::unique_ptr<receivedPacketTracker> initialPackets_;
  std::unique_ptr<receivedPacketTracker> handshakePackets_;
  appDataReceivedPacketTracker appDataPackets_;
  PacketNumber lowest1RTTPacket_ = protocol::kInvalidPacketNumber;
};

}  // namespace quic::ackhandler
