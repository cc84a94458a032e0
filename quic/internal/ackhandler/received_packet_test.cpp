/*
 * Tests the range history directly, and the received-packet handler through its public calls with
 * a fake in place of the sent-packet side. Receiver feeds in packets with chosen arrival times and
 * asks for frames at chosen times, so no test waits on a real clock. The cases cover merging and
 * forgetting ranges, when an ACK is queued or its timer expires, what a frame contains, and how
 * the encryption levels differ.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/received_packet_history.h"

namespace quic::ackhandler {
namespace {

using protocol::ECN;
using protocol::PacketNumber;
using std::chrono::milliseconds;
using R = std::vector<interval>;

// Kept away from Time{}, which stands for an alarm that is not set.
const Time kT0 = Time{} + std::chrono::hours(1);

// Each case gives an arrival order and the ranges it must leave. They cover appending, inserting
// in the middle, and closing a gap from either side.
TEST(ReceivedPacketHistory, Ranges) {
  struct Case {
    std::vector<PacketNumber> received;
    R ranges;
  } cases[] = {
      {{1, 2, 3, 5, 6}, {{1, 3}, {5, 6}}}, {{1, 2, 3, 5, 6, 4}, {{1, 6}}},
      {{10, 1}, {{1, 1}, {10, 10}}},       {{10, 8, 9}, {{8, 10}}},
      {{5, 3, 1, 2, 4}, {{1, 5}}},         {{7, 3, 5, 1, 4}, {{1, 1}, {3, 5}, {7, 7}}},
  };
  for (const auto& c : cases) {
    receivedPacketHistory h;
    for (PacketNumber pn : c.received) EXPECT_TRUE(h.ReceivedPacket(pn)) << pn;
    EXPECT_EQ(h.Ranges(), c.ranges);
    for (PacketNumber pn : c.received) {
      // Feeding the same numbers again must be refused whichever range they ended up in.
      EXPECT_FALSE(h.ReceivedPacket(pn)) << "duplicate " << pn;
      EXPECT_TRUE(h.IsPotentiallyDuplicate(pn));
    }
  }

  receivedPacketHistory h;
  for (PacketNumber pn : {2, 3, 4, 6, 7, 9}) ASSERT_TRUE(h.ReceivedPacket(pn));
  std::vector<wire::AckRange> ack;
  h.AppendAckRanges(ack);
  EXPECT_EQ(ack, (std::vector<wire::AckRange>{{9, 9}, {6, 7}, {2, 4}}));
  EXPECT_EQ(h.GetHighestAckRange(), (wire::AckRange{9, 9}));
  // Cuts into {2,4}, leaving {3,4}. The next call, with 5, removes that range whole because its
  // end is below the bound.
  h.DeleteBelow(3);
  EXPECT_EQ(h.Ranges(), (R{{3, 4}, {6, 7}, {9, 9}}));
  h.DeleteBelow(5);
  EXPECT_EQ(h.Ranges(), (R{{6, 7}, {9, 9}}));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(2));  // forgotten counts as received
  // 8 is in the gap between {6,7} and {9,9} and above the bound, so it is still new.
  EXPECT_FALSE(h.IsPotentiallyDuplicate(8));
  EXPECT_FALSE(h.ReceivedPacket(4));
  h.DeleteBelow(1);  // never moves back
  EXPECT_EQ(h.DeletedBelow(), 5);
}

TEST(ReceivedPacketHistory, ThirtyTwoRangesAndNoSecondProcessing) {
  receivedPacketHistory h;
  // The even numbers 0 to 62 make 32 ranges of one packet each, exactly the limit, so nothing is
  // forgotten yet.
  for (PacketNumber pn = 0; pn <= 62; pn += 2) ASSERT_TRUE(h.ReceivedPacket(pn));
  ASSERT_EQ(h.Ranges().size(), 32u);
  EXPECT_EQ(h.DeletedBelow(), 0);
  ASSERT_TRUE(h.ReceivedPacket(64));  // a 33rd range: the lowest goes
  ASSERT_EQ(h.Ranges().size(), 32u);
  EXPECT_EQ(h.Ranges().front(), (interval{2, 2}));
  // Packet 0 was processed and forgotten; 1 was never seen. Neither may be processed
  // now, since nothing tells them apart from a replay.
  EXPECT_EQ(h.DeletedBelow(), 2);
  EXPECT_TRUE(h.IsPotentiallyDuplicate(0));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(1));
  EXPECT_FALSE(h.ReceivedPacket(0));
  EXPECT_FALSE(h.IsPotentiallyDuplicate(3));
  EXPECT_TRUE(h.ReceivedPacket(3));  // filling a gap above stays possible
  // 3 touched both {2,2} and {4,4}, so the two became one range and the count fell to 31.
  EXPECT_EQ(h.Ranges().front(), (interval{2, 4}));
}

// The sent-packet handler as the received-packet handler sees it.
struct FakeSent : sentPacketTracker {
  // While lowest stays 0 the handler forgets nothing on this account. A test raises it to play a
  // peer that has confirmed our ACKs.
  PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowest; }
  void ReceivedPacket(EncryptionLevel, Time) override { calls++; }
  PacketNumber lowest = 0;
  int calls = 0;
};

struct Receiver {
  explicit Receiver(bool tuned) : opts{true, tuned}, h(&sent, utils::Logger(), &opts) {}
  void Recv(PacketNumber pn, Time t, bool ackEliciting = true, ECN ecn = ECN::NotECT,
            EncryptionLevel level = EncryptionLevel::OneRTT) {
    // A failed ASSERT leaves only this helper and not the calling test, which goes on with the
    // packet unrecorded.
    ASSERT_TRUE(h.ReceivedPacket(pn, ecn, level, t, ackEliciting).ok()) << pn;
  }
  // Whether an ACK is due at t (queued, or the timer expired).
  bool Due(Time t) const {
    // The unset alarm has to be excluded first, since Time{} would otherwise compare as long
    // expired.
    return h.AppData().AckQueued() || (h.GetAlarmTimeout() != Time{} && h.GetAlarmTimeout() <= t);
  }
  // Passes onlyIfQueued, so it returns null unless an ACK is due at t.
  wire::AckFrame* Take(Time t) { return h.GetAckFrame(EncryptionLevel::OneRTT, t, true); }

  // h keeps a pointer to sent and is built from opts, so both are declared before it and outlive
  // it.
  FakeSent sent;
  ackHandlerOptions opts;
  receivedPacketHandler h;
};

TEST(ReceivedPacketHandler, AckQueueingThresholds) {
  for (bool tuned : {false, true}) {
    Receiver r(tuned);
    r.Recv(0, kT0);
    EXPECT_TRUE(r.h.AppData().AckQueued()) << "the first packet is acknowledged at once";
    // Taking the frame resets the packet count and leaves a last ACK to compare with, so the loop
    // below counts from zero.
    ASSERT_NE(r.Take(kT0), nullptr);
    // Tuned, packets 1 to 3 only arm the timer and packet 4 queues the ACK. Untuned, packet 2
    // does.
    const int threshold = tuned ? 4 : 2;
    for (int i = 1; i < threshold; i++) {
      r.Recv(i, kT0);
      EXPECT_FALSE(r.h.AppData().AckQueued()) << "tuned " << tuned << " packet " << i;
    }
    r.Recv(threshold, kT0);
    EXPECT_TRUE(r.h.AppData().AckQueued()) << "tuned " << tuned;
    // Queueing clears the timer that the earlier packets had armed.
    EXPECT_EQ(r.h.GetAlarmTimeout(), Time{});
  }
}

TEST(ReceivedPacketHandler, AckDelayTimer) {
  struct Case {
    bool tuned;
    milliseconds secondAfter;  // 0: no second packet
    milliseconds due;          // after the first packet
  } cases[] = {
      {false, milliseconds(0), milliseconds(25)},
      {true, milliseconds(0), milliseconds(50)},
      {true, milliseconds(20), milliseconds(70)},  // the second packet moves the deadline
  };
  for (const auto& c : cases) {
    Receiver r(c.tuned);
    r.Recv(0, kT0);
    ASSERT_NE(r.Take(kT0), nullptr);
    const Time first = kT0 + milliseconds(100);
    r.Recv(1, first);
    // Tuned, a second packet at 20 ms stays below the threshold of 4 and re-arms the 50 ms delay,
    // which gives 70 ms.
    if (c.secondAfter.count() > 0) r.Recv(2, first + c.secondAfter);
    EXPECT_EQ(r.h.GetAlarmTimeout(), first + c.due);
    // Checks both sides of the deadline: one nanosecond early yields nothing, the deadline itself
    // yields the frame.
    EXPECT_EQ(r.Take(first + c.due - std::chrono::nanoseconds(1)), nullptr);
    wire::AckFrame* ack = r.Take(first + c.due);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->LargestAcked(), c.secondAfter.count() > 0 ? 2 : 1);
    EXPECT_EQ(r.h.GetAlarmTimeout(), Time{});
  }
  // Untuned, the second packet queues an ACK at once instead.
  Receiver u(false);
  u.Recv(0, kT0);
  ASSERT_NE(u.Take(kT0), nullptr);
  u.Recv(1, kT0 + milliseconds(100));
  u.Recv(2, kT0 + milliseconds(120));
  EXPECT_TRUE(u.h.AppData().AckQueued());
}

// A single packet follows an ACK in each case, so the packet count cannot be what queues the next
// one. Only a CE mark, a number the last ACK showed as missing, or a new gap may do so; a packet
// that simply extends the top range waits for the timer.
TEST(ReceivedPacketHandler, ImmediateAcks) {
  struct Case {
    const char* name;
    std::vector<PacketNumber> before;  // acknowledged before
    PacketNumber pn;
    ECN ecn;
    bool queued;
  } cases[] = {
      {"CE", {0}, 1, ECN::CE, true},
      {"ECT(0)", {0}, 1, ECN::ECT0, false},
      {"ECT(1)", {0}, 1, ECN::ECT1, false},
      {"reordered below the last ACK", {0, 2}, 1, ECN::NotECT, true},
      {"new gap at the top", {0}, 2, ECN::NotECT, true},
      {"extends the top range", {0}, 1, ECN::NotECT, false},
  };
  for (const auto& c : cases) {
    // Tuned, so that the threshold of 4 is well out of reach.
    Receiver r(true);
    for (PacketNumber pn : c.before) r.Recv(pn, kT0);
    ASSERT_NE(r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0, false), nullptr);
    r.Recv(c.pn, kT0, true, c.ecn);
    EXPECT_EQ(r.h.AppData().AckQueued(), c.queued) << c.name;
  }
}

TEST(ReceivedPacketHandler, AckFrameContents) {
  Receiver r(false);
  r.Recv(3, kT0, true, ECN::ECT0);
  r.Recv(4, kT0, true, ECN::ECT1);
  r.Recv(6, kT0 + milliseconds(1), true, ECN::ECT0);
  r.Recv(7, kT0 + milliseconds(2), false, ECN::CE);  // the largest, not ack-eliciting
  // Asks with onlyIfQueued false, so the result does not depend on whether an ACK is due.
  wire::AckFrame* ack = r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0 + milliseconds(10), false);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<wire::AckRange>{{6, 7}, {3, 4}}));
  EXPECT_EQ(ack->ECT0, 2u);
  EXPECT_EQ(ack->ECT1, 1u);
  EXPECT_EQ(ack->ECNCE, 1u);
  // Measured from the arrival of the largest number, ack-eliciting or not.
  EXPECT_EQ(ack->DelayTime, milliseconds(8));
  // The frame just taken covered everything, so asking again gives nothing even without
  // onlyIfQueued.
  EXPECT_EQ(r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0 + milliseconds(10), false), nullptr);

  // Non-ack-eliciting packets alone never produce an ACK frame, but are counted.
  r.Recv(8, kT0, false, ECN::ECT0);
  EXPECT_EQ(r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0 + milliseconds(10), false), nullptr);
  r.Recv(9, kT0, true);
  ack = r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0 + milliseconds(10), false);
  ASSERT_NE(ack, nullptr);
  // ECN counts are running totals and are not reset by a frame: packets 3, 6 and 8 carried ECT(0).
  // Packet 8 also shows up in the range {6,9} although it could not cause an ACK itself.
  EXPECT_EQ(ack->ECT0, 3u);
  EXPECT_EQ(ack->AckRanges.front(), (wire::AckRange{6, 9}));
}

TEST(ReceivedPacketHandler, LevelsAndErrors) {
  Receiver r(false);
  // Number 0 is accepted at both levels because each has its own number space.
  r.Recv(0, kT0, true, ECN::NotECT, EncryptionLevel::Initial);
  r.Recv(0, kT0, true, ECN::NotECT, EncryptionLevel::Handshake);
  EXPECT_EQ(r.sent.calls, 2);
  ASSERT_NE(r.h.GetAckFrame(EncryptionLevel::Initial, kT0, true), nullptr);
  // Even with onlyIfQueued false there is no second frame until another ack-eliciting packet
  // arrives.
  EXPECT_EQ(r.h.GetAckFrame(EncryptionLevel::Initial, kT0, false), nullptr);
  EXPECT_TRUE(r.h.IsPotentiallyDuplicate(0, EncryptionLevel::Handshake));
  EXPECT_FALSE(r.h.IsPotentiallyDuplicate(0, EncryptionLevel::OneRTT));

  // Makes 5 the lowest 1-RTT number, so 0-RTT packet 7 is refused below and 4 is accepted.
  r.Recv(5, kT0);
  auto err = r.h.ReceivedPacket(7, ECN::NotECT, EncryptionLevel::ZeroRTT, kT0, true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "received packet number 7 on a 0-RTT packet after receiving 5 on a 1-RTT packet");
  r.Recv(4, kT0, true, ECN::NotECT, EncryptionLevel::ZeroRTT);
  // The 0-RTT packet is found through the 1-RTT level because the two share a tracker.
  EXPECT_TRUE(r.h.IsPotentiallyDuplicate(4, EncryptionLevel::OneRTT));
  EXPECT_EQ(r.h.GetAckFrame(EncryptionLevel::ZeroRTT, kT0, false), nullptr);

  // Goes straight to ReceivedPacket without asking IsPotentiallyDuplicate first, which is how the
  // tracker's own error is reached.
  auto dup = r.h.ReceivedPacket(5, ECN::NotECT, EncryptionLevel::OneRTT, kT0, true);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "recevedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 5");

  r.h.DropPackets(EncryptionLevel::Handshake);
  r.h.DropPackets(EncryptionLevel::ZeroRTT);  // shares the application-data space: nothing
  // A packet for a dropped level is no error; it just leaves nothing to acknowledge.
  EXPECT_TRUE(r.h.ReceivedPacket(1, ECN::NotECT, EncryptionLevel::Handshake, kT0, true).ok());
  EXPECT_EQ(r.h.GetAckFrame(EncryptionLevel::Handshake, kT0, false), nullptr);
  EXPECT_DEATH((void)r.h.IsPotentiallyDuplicate(1, EncryptionLevel::Handshake), "unexpected encryption level");
  EXPECT_DEATH(r.h.DropPackets(EncryptionLevel::OneRTT), "Cannot drop keys for encryption level 1-RTT");
}

TEST(ReceivedPacketHandler, IgnoreBelowWhatThePeerKnows) {
  Receiver r(false);
  for (PacketNumber pn : {0, 1, 2, 4, 5}) r.Recv(pn, kT0);
  ASSERT_NE(r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0, false), nullptr);
  // The peer acknowledged our packet that carried that ACK (largest 5).
  r.sent.lowest = 6;
  // The raised bound takes effect only when the next 1-RTT packet arrives. It removes {0,2} and
  // {4,5} and leaves just 7.
  r.Recv(7, kT0);
  wire::AckFrame* ack = r.h.GetAckFrame(EncryptionLevel::OneRTT, kT0, false);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges, (std::vector<wire::AckRange>{{7, 7}}));
  // A very late packet from below is dropped as a potential duplicate...
  EXPECT_TRUE(r.h.IsPotentiallyDuplicate(3, EncryptionLevel::OneRTT));

  // ...and when nothing at all is left to acknowledge, no empty ACK frame is built.
  Receiver e(false);
  for (PacketNumber pn : {0, 1, 2, 4}) e.Recv(pn, kT0);
  ASSERT_NE(e.h.GetAckFrame(EncryptionLevel::OneRTT, kT0, false), nullptr);
  e.sent.lowest = 5;
  // 3 was missing from the last ACK, so it queues one; then the bound 5 wipes the merged range
  // {0,4} in the same call.
  e.Recv(3, kT0);  // fills the gap, then everything is below what the peer knows
  EXPECT_TRUE(e.Due(kT0));
  EXPECT_EQ(e.h.GetAckFrame(EncryptionLevel::OneRTT, kT0, true), nullptr);
  // The request that returned null must also clear the queued state, or an ACK would stay due
  // forever with nothing to put in it.
  EXPECT_FALSE(e.Due(kT0 + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace quic::ackhandler
