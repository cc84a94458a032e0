// sentPacketHistory: the sent packets of one packet-number space that may still be
// acknowledged or declared lost, indexed directly by packet number.
//
// Entry i of the packet list stands for packet number first + i, where first is the
// number of the first entry; holes stand for packets already acknowledged, declared
// lost, or not ack-eliciting. The first entry is never a hole. Path probes are kept
// apart (the list holds a placeholder for each). Packet numbers must be registered one
// after another; anything else is an invariant violation that aborts. The history owns
// every record it holds. One connection task at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "util/result.h"
#include "quic/internal/ackhandler/packet.h"

namespace quic::ackhandler {

class sentPacketHistory {
 public:
  explicit sentPacketHistory(bool isAppData);
  ~sentPacketHistory();
  sentPacketHistory(const sentPacketHistory&) = delete;
  sentPacketHistory& operator=(const sentPacketHistory&) = delete;

  void SentNonAckElicitingPacket(protocol::PacketNumber pn);
  void SentAckElicitingPacket(PacketPtr p);
  void SentPathProbePacket(PacketPtr p);
  void SkippedPacket(protocol::PacketNumber pn);

  // Visits the entries that are not holes in packet-number order, from `from` on
  // (from the start by default) until visit returns false. The visitor may remove or
  // declare lost the entry it is visiting.
  template <class F>
  void Packets(F&& visit, protocol::PacketNumber from = 0);
  // Visits the path probes in sending order until visit returns false.
  template <class F>
  void PathProbes(F&& visit) const {
    for (const auto& p : pathProbePackets_) {
      if (!visit(p.get())) return;
    }
  }

  packet* FirstOutstanding() const;
  packet* FirstOutstandingPathProbe() const {
    return pathProbePackets_.empty() ? nullptr : pathProbePackets_.front().get();
  }
  // Entries of the packet list, holes included.
  size_t Len() const { return size_; }
  // The entry for pn; null when absent or a hole.
  packet* Get(protocol::PacketNumber pn) const;

  // Takes pn out (its entry becomes a hole, skipped placeholders right below it too)
  // and hands its record over. Fails with "packet %d not found in sent packet
  // history" when pn has no entry or its entry is a hole.
  vantle::util::Result<PacketPtr> Remove(protocol::PacketNumber pn);
  // The path probe with this number, taken out of the probe list; null if none.
  PacketPtr RemovePathProbe(protocol::PacketNumber pn);
  // Makes pn's entry a hole and hands its record over; null when there is none.
  PacketPtr DeclareLost(protocol::PacketNumber pn);

  bool HasOutstandingPackets() const { return numOutstanding_ > 0; }
  bool HasOutstandingPathProbes() const { return !pathProbePackets_.empty(); }
  int NumOutstanding() const { return numOutstanding_; }

 private:
  void checkSequentialPacketNumberUse(protocol::PacketNumber pn);
  void push(packet* p);
  // Index of pn in the list, or -1.
  ptrdiff_t index(protocol::PacketNumber pn) const;
  packet*& at(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  packet* at(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void trimLeadingHoles();
  void decrementOutstanding();

  // The packet list as a ring of owning pointers (null = hole); capacity is a power of 2.
  std::vector<packet*> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  std::vector<PacketPtr> pathProbePackets_;
  int numOutstanding_ = 0;
  protocol::PacketNumber highestPacketNumber_ = protocol::kInvalidPacketNumber;
};

template <class F>
void sentPacketHistory::Packets(F&& visit, protocol::PacketNumber from) {
  // Walks by packet number, not by index, so that removals during the walk (which may
  // trim the front) never skip or repeat an entry.
  for (protocol::PacketNumber pn = from; size_ > 0; pn++) {
    const protocol::PacketNumber first = at(0)->PacketNumber;
    if (pn < first) pn = first;
    const auto i = static_cast<size_t>(pn - first);
    if (i >= size_) return;
    packet* p = at(i);
    if (p == nullptr) continue;
    if (!visit(p)) return;
  }
}

}  // namespace quic::ackhandler
