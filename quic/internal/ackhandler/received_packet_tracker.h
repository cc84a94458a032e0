// Received-packet trackers: the received history of one packet-number space, its ECN
// counts, and the ACK frame built from them. The application-data tracker also decides
// when an acknowledgement is due (immediately, or after the maximum ACK delay).
// One connection task at a time.
#pragma once

#include <chrono>
#include <optional>

#include "util/result.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/received_packet_history.h"
#include "quic/internal/utils/log.h"

namespace quic::ackhandler {

class receivedPacketTracker {
 public:
  // Fails (changing nothing) for a number that is not new.
  vantle::util::Status ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, bool ackEliciting);
  // The ACK frame for what was received, or null when no ack-eliciting packet came
  // since the last one. The record is reused: valid until the next call.
  wire::AckFrame* GetAckFrame();
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const { return packetHistory_.IsPotentiallyDuplicate(pn); }

  const receivedPacketHistory& History() const { return packetHistory_; }
  receivedPacketHistory& History() { return packetHistory_; }
  // The last frame returned, if any.
  const wire::AckFrame* LastAck() const { return lastAck_ ? &*lastAck_ : nullptr; }

 private:
  uint64_t ect0_ = 0;
  uint64_t ect1_ = 0;
  uint64_t ecnce_ = 0;
  receivedPacketHistory packetHistory_;
  std::optional<wire::AckFrame> lastAck_;
  bool hasNewAck_ = false;
};

class appDataReceivedPacketTracker {
 public:
  using Duration = std::chrono::nanoseconds;

  appDataReceivedPacketTracker(utils::Logger logger, Duration maxAckDelay, bool isDatagramOptimized);

  vantle::util::Status ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, Time rcvTime, bool ackEliciting);
  // No longer reports numbers below pn.
  void IgnoreBelow(protocol::PacketNumber pn);
  wire::AckFrame* GetAckFrame(Time now, bool onlyIfQueued);
  Time GetAlarmTimeout() const { return ackAlarm_; }
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const { return tracker_.IsPotentiallyDuplicate(pn); }

  bool AckQueued() const { return ackQueued_; }
  const receivedPacketTracker& Tracker() const { return tracker_; }

 private:
  bool isMissing(protocol::PacketNumber pn) const;
  bool hasNewMissingPackets() const;
  bool shouldQueueACK(protocol::PacketNumber pn, protocol::ECN ecn, bool wasMissing) const;

  receivedPacketTracker tracker_;
  Time largestObservedRcvdTime_{};
  protocol::PacketNumber largestObserved_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber ignoreBelow_ = 0;
  Duration maxAckDelay_;
  bool ackQueued_ = false;
  int ackElicitingPacketsReceivedSinceLastAck_ = 0;
  Time ackAlarm_{};
  bool isDatagramOptimized_;
  utils::Logger logger_;
};

}  // namespace quic::ackhandler
