// packet: the record of one sent packet, and the process-wide pool of records.
//
// Records are held through PacketPtr, which returns the record to the pool when
// released (frames emptied, every field reset), so a record has exactly one owner and
// is never leaked. The pool is safe for concurrent use; a record is used by one
// connection task at a time.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

struct packet {
  Time SendTime{};
  protocol::PacketNumber PacketNumber = 0;
  std::vector<ackhandler::StreamFrame> StreamFrames;
  std::vector<ackhandler::Frame> Frames;
  // Largest packet number acknowledged by the ACK frame this packet carried; -1 if none.
  protocol::PacketNumber LargestAcked = protocol::kInvalidPacketNumber;
  protocol::ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionLevel::Initial;
  bool IsPathMTUProbePacket = false;
  bool includedInBytesInFlight = false;
  // A placeholder for a packet number that was skipped: carries nothing.
  bool skippedPacket = false;
  // A path probe, or the placeholder standing for one in the history's packet list.
  bool isPathProbePacket = false;

  // Counts toward the loss-detection timer: not a placeholder, MTU probe or path probe.
  bool Outstanding() const { return !skippedPacket && !IsPathMTUProbePacket && !isPathProbePacket; }
  bool HasFrames() const { return !Frames.empty() || !StreamFrames.empty(); }
};

struct packetReleaser {
  void operator()(packet* p) const;
};
using PacketPtr = std::unique_ptr<packet, packetReleaser>;

// A record with every field reset, from the pool or new.
PacketPtr getPacket();
// Releases every record of ps (as destroying them would, with one pool lock) and
// empties ps.
void releasePackets(std::vector<PacketPtr>& ps);

}  // namespace quic::ackhandler
