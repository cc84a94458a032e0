/*
 * Records received packets and decides when to acknowledge them. receivedPacketTracker keeps the
 * history and ECN counts and fills one reused frame; appDataReceivedPacketTracker wraps it and
 * either queues an ACK at once or arms a timer. The frame last built also serves as the memory of
 * what the peer was told, against which gaps and late packets are judged, so its ranges must not
 * be altered between calls.
 */
#include "quic/internal/ackhandler/received_packet_tracker.h"

#include "quic/internal/utils/duration.h"

namespace quic::ackhandler {

namespace {
constexpr int kPacketsBeforeAck = 2;
constexpr int kPacketsBeforeAckDatagramOptimized = 4;
}  // namespace

vantle::util::Status receivedPacketTracker::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                                           bool ackEliciting) {
  // Comes first so that a refused packet changes neither the ECN counts nor hasNewAck_.
  if (!packetHistory_.ReceivedPacket(pn)) {
    return vantle::util::Errorf("recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet {}", pn);
  }
  switch (ecn) {
    case protocol::ECN::ECT1:
      ect1_++;
      break;
    case protocol::ECN::ECT0:
      ect0_++;
      break;
    case protocol::ECN::CE:
      ecnce_++;
      break;
    default:
      break;
  }
  if (ackEliciting) hasNewAck_ = true;
  return {};
}

// The frame returned belongs to the tracker and is overwritten by the next call that builds one,
// so a caller must be done with it by then.
wire::AckFrame* receivedPacketTracker::GetAckFrame() {
  if (!hasNewAck_) return nullptr;
  // Everything received may have been forgotten meanwhile (a very late packet below
  // what the peer already knows we received): there is nothing left to acknowledge,
  // and an ACK frame without ranges cannot be written.
  if (packetHistory_.Ranges().empty()) {
    hasNewAck_ = false;
    return nullptr;
  }
  if (!lastAck_) lastAck_.emplace();
  wire::AckFrame& ack = *lastAck_;
  // The frame still holds the previous ACK, and AppendAckRanges only adds to the list.
  ack.Reset();
  ack.ECT0 = ect0_;
  ack.ECT1 = ect1_;
  ack.ECNCE = ecnce_;
  packetHistory_.AppendAckRanges(ack.AckRanges);
  hasNewAck_ = false;
  return &ack;
}

appDataReceivedPacketTracker::appDataReceivedPacketTracker(utils::Logger logger, Duration maxAckDelay,
                                                           bool isDatagramOptimized)
    : maxAckDelay_(maxAckDelay), isDatagramOptimized_(isDatagramOptimized), logger_(std::move(logger)) {}

vantle::util::Status appDataReceivedPacketTracker::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn,
                                                                  Time rcvTime, bool ackEliciting) {
  VTRY(tracker_.ReceivedPacket(pn, ecn, ackEliciting));
  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedRcvdTime_ = rcvTime;
  }
  // Other packets stop here. They are recorded and may set the arrival time used for the ACK
  // delay, but do not count toward the threshold or arm the timer.
  if (!ackEliciting) return {};
  ackElicitingPacketsReceivedSinceLastAck_++;
  // Judged against the last ACK built and not the history, which already contains pn at this
  // point.
  const bool wasMissing = isMissing(pn);
  if (!ackQueued_ && shouldQueueACK(pn, ecn, wasMissing)) {
    ackQueued_ = true;
    ackAlarm_ = Time{};
  }
  if (!ackQueued_) {
    // Each further ack-eliciting packet moves the deadline to its own arrival.
    ackAlarm_ = rcvTime + maxAckDelay_;
    if (logger_.Debug()) {
      logger_.Debugf("\tSetting ACK timer to max ack delay: {}", utils::DurationString(maxAckDelay_));
    }
  }
  return {};
}

// The bound only rises; a lower or equal value is ignored.
void appDataReceivedPacketTracker::IgnoreBelow(protocol::PacketNumber pn) {
  if (pn <= ignoreBelow_) return;
  ignoreBelow_ = pn;
  tracker_.History().DeleteBelow(pn);
  if (logger_.Debug()) logger_.Debugf("\tIgnoring all packets below {}.", pn);
}

bool appDataReceivedPacketTracker::isMissing(protocol::PacketNumber pn) const {
  const wire::AckFrame* last = tracker_.LastAck();
  if (last == nullptr || pn < ignoreBelow_) return false;
  // If the last ACK covered 0 and 2, then 1 was reported missing, but 3 was not, being above the
  // largest number acknowledged.
  return pn < last->LargestAcked() && !last->AcksPacket(pn);
}

bool appDataReceivedPacketTracker::hasNewMissingPackets() const {
  const wire::AckFrame* last = tracker_.LastAck();
  if (last == nullptr) return false;
  const wire::AckRange highest = tracker_.History().GetHighestAckRange();
  // True only for the packet that opens the gap. After an ACK up to 5, packet 7 gives {7,7} and
  // counts; packet 8 makes it {7,8}, so the same gap does not queue an ACK again.
  return highest.Smallest > last->LargestAcked() + 1 && highest.Len() == 1;
}

bool appDataReceivedPacketTracker::shouldQueueACK(protocol::PacketNumber pn, protocol::ECN ecn, bool wasMissing) const {
  if (tracker_.LastAck() == nullptr) {
    logger_.Debugf("\tQueueing ACK because the first packet should be acknowledged.");
    return true;
  }
  if (wasMissing) {
    if (logger_.Debug()) logger_.Debugf("\tQueueing ACK because packet {} was missing before.", pn);
    return true;
  }
  const int threshold = isDatagramOptimized_ ? kPacketsBeforeAckDatagramOptimized : kPacketsBeforeAck;
  // The count already includes the current packet, so with a threshold of 2 the second one after
  // an ACK queues the next.
  if (ackElicitingPacketsReceivedSinceLastAck_ >= threshold) {
    if (logger_.Debug()) {
      logger_.Debugf("\tQueueing ACK because {} packets were received after the last ACK (using threshold: {}).",
                     ackElicitingPacketsReceivedSinceLastAck_, threshold);
    }
    return true;
  }
  if (hasNewMissingPackets()) {
    logger_.Debugf("\tQueuing ACK because there's a new missing packet to report.");
    return true;
  }
  if (ecn == protocol::ECN::CE) {
    logger_.Debugf("\tQueuing ACK because the packet was ECN-CE marked.");
    return true;
  }
  return false;
}

wire::AckFrame* appDataReceivedPacketTracker::GetAckFrame(Time now, bool onlyIfQueued) {
  if (onlyIfQueued && !ackQueued_) {
    // A deadline equal to now counts as expired. With onlyIfQueued false this test is skipped, so
    // an ACK can go out before it is due.
    if (ackAlarm_ == Time{} || ackAlarm_ > now) return nullptr;
    logger_.Debugf("Sending ACK because the ACK timer expired.");
  }
  wire::AckFrame* ack = tracker_.GetAckFrame();
  // With nothing left to acknowledge, nothing is due any more either.
  const bool nothingLeft = ack == nullptr && tracker_.History().Ranges().empty();
  // Ranges remain but no ack-eliciting packet came since the last frame, so the queue and timer
  // state is left as it is.
  if (ack == nullptr && !nothingLeft) return nullptr;
  // Clamped because now may be earlier than the recorded arrival time, and a delay must not be
  // negative.
  if (ack != nullptr) ack->DelayTime = std::max(now - largestObservedRcvdTime_, Time::duration::zero());
  // Starts a new round: the threshold counts from zero, and the next ack-eliciting packet arms the
  // timer or queues an ACK afresh.
  ackQueued_ = false;
  ackAlarm_ = Time{};
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  return ack;
}

}  // namespace quic::ackhandler
