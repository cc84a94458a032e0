// receivedPacketHistory: the packet numbers received in one packet-number space, as at
// most 32 disjoint, non-adjacent ranges in ascending order.
//
// Numbers below deletedBelow are forgotten and count as received. When a new gap
// would make a 33rd range, the lowest range is forgotten and deletedBelow rises to the
// start of the lowest range kept, so that a very late packet below it is treated as a
// duplicate instead of being processed a second time. One connection task at a time.
#pragma once

#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

struct interval {
  protocol::PacketNumber Start = 0;
  protocol::PacketNumber End = 0;
  friend bool operator==(const interval&, const interval&) = default;
};

inline constexpr size_t kMaxNumAckRanges = 32;

class receivedPacketHistory {
 public:
  receivedPacketHistory() { ranges_.reserve(kMaxNumAckRanges + 1); }

  // Records pn; false when it is not new (forgotten or already received).
  bool ReceivedPacket(protocol::PacketNumber pn);
  // Forgets every number below pn.
  void DeleteBelow(protocol::PacketNumber pn);
  // Appends the ranges, highest first.
  void AppendAckRanges(std::vector<wire::AckRange>& out) const;
  // The highest range, {0, 0} when there is none.
  wire::AckRange GetHighestAckRange() const;
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const;

  const std::vector<interval>& Ranges() const { return ranges_; }
  protocol::PacketNumber DeletedBelow() const { return deletedBelow_; }

 private:
  bool addToRanges(protocol::PacketNumber pn);

  std::vector<interval> ranges_;  // ascending
  protocol::PacketNumber deletedBelow_ = 0;
};

}  // namespace quic::ackhandler
