/*
 * Registers sent packet numbers in strict order and keeps their records in a ring indexed by
 * distance from the first entry, so a lookup needs no search. Each send method checks its number
 * first, then appends a record, a placeholder or a hole. Remove and DeclareLost empty a slot and
 * then restore the rule that the first entry is real, because index reads that entry's number. The
 * count of outstanding packets moves in step with these calls.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <cstdio>
#include <cstdlib>

#include "quic/internal/utils/invariant.h"

namespace quic::ackhandler {

sentPacketHistory::sentPacketHistory(bool isAppData) : ring_(isAppData ? 32 : 8, nullptr) {}

sentPacketHistory::~sentPacketHistory() {
  for (size_t i = 0; i < size_; i++) {
    if (at(i) != nullptr) PacketPtr release(at(i));
  }
}

void sentPacketHistory::checkSequentialPacketNumberUse(protocol::PacketNumber pn) {
  // Whatever number comes first is accepted. After that each must be exactly one higher, since a
  // hole stores no number and is known only by its position.
  if (highestPacketNumber_ != protocol::kInvalidPacketNumber && pn != highestPacketNumber_ + 1) {
    Fatal("sentPacketHistory", "non-sequential packet number use");
  }
  highestPacketNumber_ = pn;
}

void sentPacketHistory::push(packet* p) {
  if (size_ == ring_.size()) {
    // The mask in at() needs a power-of-two capacity, which doubling keeps. Copying in list order
    // also unwraps the ring: with 8 slots and head_ at 3, entry 0 moves from slot 3 to slot 0,
    // hence the reset of head_.
    std::vector<packet*> grown(ring_.size() * 2, nullptr);
    for (size_t i = 0; i < size_; i++) grown[i] = at(i);
    ring_.swap(grown);
    head_ = 0;
  }
  at(size_) = p;
  size_++;
}

void sentPacketHistory::SentNonAckElicitingPacket(protocol::PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  // A hole keeps the indexes aligned; an empty list starts at the next real entry.
  if (size_ > 0) push(nullptr);
}

void sentPacketHistory::SentAckElicitingPacket(PacketPtr p) {
  checkSequentialPacketNumberUse(p->PacketNumber);
  // Must run before release(), which leaves p empty.
  if (p->Outstanding()) numOutstanding_++;
  push(p.release());
}

void sentPacketHistory::SentPathProbePacket(PacketPtr p) {
  checkSequentialPacketNumberUse(p->PacketNumber);
  PacketPtr placeholder = getPacket();
  placeholder->PacketNumber = p->PacketNumber;
  placeholder->isPathProbePacket = true;
  push(placeholder.release());
  pathProbePackets_.push_back(std::move(p));
}

void sentPacketHistory::SkippedPacket(protocol::PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  PacketPtr placeholder = getPacket();
  placeholder->PacketNumber = pn;
  placeholder->skippedPacket = true;
  push(placeholder.release());
}

packet* sentPacketHistory::FirstOutstanding() const {
  if (numOutstanding_ <= 0) return nullptr;
  for (size_t i = 0; i < size_; i++) {
    packet* p = at(i);
    if (p != nullptr && p->Outstanding()) return p;
  }
  return nullptr;
}

ptrdiff_t sentPacketHistory::index(protocol::PacketNumber pn) const {
  if (size_ == 0) return -1;
  const protocol::PacketNumber first = at(0)->PacketNumber;
  if (pn < first) return -1;
  const protocol::PacketNumber i = pn - first;
  if (i >= static_cast<protocol::PacketNumber>(size_)) return -1;
  return static_cast<ptrdiff_t>(i);
}

packet* sentPacketHistory::Get(protocol::PacketNumber pn) const {
  const ptrdiff_t i = index(pn);
  return i < 0 ? nullptr : at(static_cast<size_t>(i));
}

void sentPacketHistory::decrementOutstanding() {
  numOutstanding_--;
  if (numOutstanding_ < 0) Fatal("sentPacketHistory", "negative number of outstanding packets");
}

void sentPacketHistory::trimLeadingHoles() {
  while (size_ > 0 && at(0) == nullptr) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    size_--;
  }
  if (size_ == 0) head_ = 0;
}

vantle::util::Result<PacketPtr> sentPacketHistory::Remove(protocol::PacketNumber pn) {
  const ptrdiff_t idx = index(pn);
  // A hole has no packet behind it: it is as absent as a number outside the list.
  if (idx < 0 || at(static_cast<size_t>(idx)) == nullptr) {
    return vantle::util::Errorf("packet {} not found in sent packet history", pn);
  }
  PacketPtr p(at(static_cast<size_t>(idx)));
  at(static_cast<size_t>(idx)) = nullptr;
  if (p->Outstanding()) decrementOutstanding();
  // Skipped numbers right below can never be acknowledged: clear them with it.
  for (ptrdiff_t j = idx - 1; j >= 0; j--) {
    packet*& below = at(static_cast<size_t>(j));
    if (below == nullptr || !below->skippedPacket) break;
    PacketPtr release(below);
    below = nullptr;
  }
  trimLeadingHoles();
  return p;
}

PacketPtr sentPacketHistory::DeclareLost(protocol::PacketNumber pn) {
  const ptrdiff_t idx = index(pn);
  if (idx < 0 || at(static_cast<size_t>(idx)) == nullptr) return nullptr;
  PacketPtr p(at(static_cast<size_t>(idx)));
  at(static_cast<size_t>(idx)) = nullptr;
  if (p->Outstanding()) decrementOutstanding();
  // Nothing below idx is cleared here, so only the loss of the first entry can leave a hole at the
  // front.
  if (idx == 0) trimLeadingHoles();
  return p;
}

PacketPtr sentPacketHistory::RemovePathProbe(protocol::PacketNumber pn) {
  for (auto it = pathProbePackets_.begin(); it != pathProbePackets_.end(); ++it) {
    if ((*it)->PacketNumber == pn) {
      PacketPtr p = std::move(*it);
      pathProbePackets_.erase(it);
      return p;
    }
  }
  return nullptr;
}

}  // namespace quic::ackhandler
