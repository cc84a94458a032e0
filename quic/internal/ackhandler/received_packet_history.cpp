/*
 * Merges packet numbers into a sorted vector of ranges that never touch, from which ACK ranges and
 * duplicate answers are read. Both the range limit and DeleteBelow raise deletedBelow_, which
 * never falls, and numbers under it are refused from then on.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

namespace quic::ackhandler {

bool receivedPacketHistory::ReceivedPacket(protocol::PacketNumber pn) {
  if (pn < deletedBelow_) return false;
  if (!addToRanges(pn)) return false;
  if (ranges_.size() > kMaxNumAckRanges) {
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(ranges_.size() - kMaxNumAckRanges));
    // Whatever lies below the lowest range kept can no longer be told apart from a
    // packet already processed.
    deletedBelow_ = ranges_.front().Start;
  }
  return true;
}

bool receivedPacketHistory::addToRanges(protocol::PacketNumber pn) {
  if (ranges_.empty()) {
    ranges_.push_back({pn, pn});
    return true;
  }
  // New packets usually extend the highest range: search from the top.
  for (size_t i = ranges_.size(); i-- > 0;) {
    interval& r = ranges_[i];
    if (pn >= r.Start && pn <= r.End) return false;
    // No merge with the range above is needed here: had it started at pn + 1, the previous turn of
    // the loop would have taken pn.
    if (r.End == pn - 1) {
      r.End = pn;
      return true;
    }
    if (r.Start == pn + 1) {
      r.Start = pn;
      // pn may close the gap between two ranges. With {1,3} and {5,6}, adding 4 first gives {4,6},
      // which is then folded into {1,6}.
      if (i > 0 && ranges_[i - 1].End + 1 == pn) {
        ranges_[i - 1].End = r.End;
        ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(i));
      }
      return true;
    }
    // The range above starts beyond pn + 1 and this one ends before pn - 1, so pn stands alone
    // between them.
    if (pn > r.End) {
      ranges_.insert(ranges_.begin() + static_cast<ptrdiff_t>(i) + 1, interval{pn, pn});
      return true;
    }
  }
  ranges_.insert(ranges_.begin(), interval{pn, pn});
  return true;
}

void receivedPacketHistory::DeleteBelow(protocol::PacketNumber pn) {
  if (pn < deletedBelow_) return;
  deletedBelow_ = pn;
  size_t drop = 0;
  while (drop < ranges_.size() && ranges_[drop].End < pn) drop++;
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(drop));
  // Trims a range that straddles the bound: {2,4} becomes {3,4} for pn 3.
  if (!ranges_.empty() && ranges_.front().Start < pn) ranges_.front().Start = pn;
}

void receivedPacketHistory::AppendAckRanges(std::vector<wire::AckRange>& out) const {
  for (size_t i = ranges_.size(); i-- > 0;) out.push_back({ranges_[i].Start, ranges_[i].End});
}

wire::AckRange receivedPacketHistory::GetHighestAckRange() const {
  if (ranges_.empty()) return {};
  return {ranges_.back().Start, ranges_.back().End};
}

bool receivedPacketHistory::IsPotentiallyDuplicate(protocol::PacketNumber pn) const {
  if (pn < deletedBelow_) return true;
  for (size_t i = ranges_.size(); i-- > 0;) {
    if (pn > ranges_[i].End) return false;
    if (pn >= ranges_[i].Start) return true;
  }
  return false;
}

}  // namespace quic::ackhandler
