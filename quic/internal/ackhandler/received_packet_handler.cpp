/*
 * Routes received packets, duplicate checks and ACK requests to the tracker of their packet-number
 * space. Initial and Handshake each have a tracker that DropPackets destroys, while 0-RTT and
 * 1-RTT share one that lives as long as the handler. The sent-packet tracker is told of each
 * arrival, and in return supplies the bound below which received numbers can be forgotten.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include <cstdio>
#include <cstdlib>

#include "quic/internal/utils/invariant.h"

namespace quic::ackhandler {

namespace {
constexpr std::chrono::milliseconds kMaxAckDelay{25};
constexpr std::chrono::milliseconds kMaxAckDelayDatagramOptimized{50};

}  // namespace

receivedPacketHandler::receivedPacketHandler(sentPacketTracker* sentPackets, utils::Logger logger,
                                             const ackHandlerOptions* opts)
    : sentPackets_(sentPackets),
      initialPackets_(std::make_unique<receivedPacketTracker>()),
      handshakePackets_(std::make_unique<receivedPacketTracker>()),
      appDataPackets_(std::move(logger), TunnelTuningApplies(opts) ? kMaxAckDelayDatagramOptimized : kMaxAckDelay,
                      TunnelTuningApplies(opts)) {}

vantle::util::Status receivedPacketHandler::ReceivedPacket(PacketNumber pn, protocol::ECN ecn, EncryptionLevel level,
                                                           Time rcvTime, bool ackEliciting) {
  // Comes before the switch, so the sent side also hears of packets that are then ignored because
  // their keys were dropped, or refused with an error.
  sentPackets_->ReceivedPacket(level, rcvTime);
  switch (level) {
    case EncryptionLevel::Initial:
      // Initial packets only arrive while the Initial keys exist.
      if (!initialPackets_) return {};
      return initialPackets_->ReceivedPacket(pn, ecn, ackEliciting);
    case EncryptionLevel::Handshake:
      if (!handshakePackets_) return {};
      return handshakePackets_->ReceivedPacket(pn, ecn, ackEliciting);
    case EncryptionLevel::ZeroRTT:
      // With 5 as the lowest 1-RTT number, a 0-RTT packet 7 is an error while a late 4 is
      // accepted. The check works only against 1-RTT packets that have already arrived.
      if (lowest1RTTPacket_ != protocol::kInvalidPacketNumber && pn > lowest1RTTPacket_) {
        return vantle::util::Errorf("received packet number {} on a 0-RTT packet after receiving {} on a 1-RTT packet",
                                    pn, lowest1RTTPacket_);
      }
      return appDataPackets_.ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
    case EncryptionLevel::OneRTT:
      // Reordered 1-RTT packets can still lower this bound, so it is compared on each arrival and
      // not just set once.
      if (lowest1RTTPacket_ == protocol::kInvalidPacketNumber || pn < lowest1RTTPacket_) lowest1RTTPacket_ = pn;
      VTRY(appDataPackets_.ReceivedPacket(pn, ecn, rcvTime, ackEliciting));
      // Must follow the recording: the bound may lie above pn itself, in which case the packet is
      // recorded and forgotten in the same call and the history may end up empty.
      appDataPackets_.IgnoreBelow(sentPackets_->GetLowestPacketNotConfirmedAcked());
      return {};
  }
  Fatalf("receivedPacketHandler", "received packet with unknown encryption level: {}", level);
}

void receivedPacketHandler::DropPackets(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
      // From here on, Initial packets are accepted without effect and no ACK frame is produced,
      // but IsPotentiallyDuplicate ends in Fatal for this level. The same holds for Handshake
      // below.
      initialPackets_.reset();
      return;
    case EncryptionLevel::Handshake:
      handshakePackets_.reset();
      return;
    case EncryptionLevel::ZeroRTT:
      // 0-RTT shares the application-data space, which stays.
      return;
    default:
      Fatalf("receivedPacketHandler", "Cannot drop keys for encryption level {}", level);
  }
}

wire::AckFrame* receivedPacketHandler::GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued) {
  switch (level) {
    case EncryptionLevel::Initial:
      // Neither now nor onlyIfQueued matters for Initial and Handshake: their ACKs are not
      // delayed, so a frame is ready as soon as an ack-eliciting packet has arrived.
      return initialPackets_ ? initialPackets_->GetAckFrame() : nullptr;
    case EncryptionLevel::Handshake:
      return handshakePackets_ ? handshakePackets_->GetAckFrame() : nullptr;
    case EncryptionLevel::OneRTT:
      return appDataPackets_.GetAckFrame(now, onlyIfQueued);
    default:
      // 0-RTT packets never carry ACK frames.
      return nullptr;
  }
}

bool receivedPacketHandler::IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level) const {
  switch (level) {
    case EncryptionLevel::Initial:
      if (initialPackets_) return initialPackets_->IsPotentiallyDuplicate(pn);
      break;
    case EncryptionLevel::Handshake:
      if (handshakePackets_) return handshakePackets_->IsPotentiallyDuplicate(pn);
      break;
    case EncryptionLevel::ZeroRTT:
    case EncryptionLevel::OneRTT:
      return appDataPackets_.IsPotentiallyDuplicate(pn);
  }
  Fatal("receivedPacketHandler", "unexpected encryption level");
}

}  // namespace quic::ackhandler
