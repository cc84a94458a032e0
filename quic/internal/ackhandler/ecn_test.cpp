/*
 * Drives the ECN tracker through sends, losses and ACKs and checks the state, the trigger and the
 * congestion answer. The Tracker fixture numbers packets from 0, sends each with the codepoint the
 * tracker picks, and records every state change through the tracer callback. One test covers the
 * end of the testing phase, a table covers each validation outcome, and the last covers when CE
 * counts as congestion.
 */
#include "quic/internal/ackhandler/ecn.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

namespace quic::ackhandler {
namespace {

using logging::ECNState;
using logging::ECNStateTrigger;
using protocol::ECN;
using protocol::PacketNumber;

// The tracer callback captures this, so a Tracker must stay where it was built; copying or moving
// it would leave the callback writing to the old object's events.
struct Tracker {
  Tracker() {
    tracer = std::make_shared<logging::ConnectionTracer>();
    tracer->ECNStateUpdated = [this](ECNState s, ECNStateTrigger t) { events.emplace_back(s, t); };
    ecn = std::make_unique<ecnTracker>(utils::Logger(), tracer);
  }
  // Sends `n` packets with whatever codepoint the tracker picks; returns the codepoints.
  std::vector<ECN> Send(int n) {
    std::vector<ECN> used;
    for (int i = 0; i < n; i++) {
      const ECN e = ecn->Mode();
      ecn->SentPacket(next++, e);
      used.push_back(e);
    }
    return used;
  }
  bool Ack(std::vector<PacketNumber> pns, int64_t ect0, int64_t ect1, int64_t ce) {
    std::vector<packet*> ps;
    for (PacketNumber pn : pns) {
      // A deque keeps references to its elements valid when it grows at the end, so the pointers
      // already in ps survive; a vector could reallocate and leave them dangling.
      records.emplace_back();
      records.back().PacketNumber = pn;
      ps.push_back(&records.back());
    }
    return ecn->HandleNewlyAcked(ps, ect0, ect1, ce);
  }
  // Needs at least one recorded event, so send a packet first: the first Mode() call records
  // Testing.
  std::pair<ECNState, ECNStateTrigger> Last() const { return events.back(); }

  std::shared_ptr<logging::ConnectionTracer> tracer;
  std::unique_ptr<ecnTracker> ecn;
  std::vector<std::pair<ECNState, ECNStateTrigger>> events;
  std::deque<packet> records;
  PacketNumber next = 0;
};

TEST(ECNTracker, TestingThenUnknown) {
  Tracker t;
  // Packets 0 to 9 form the test; 10 and 11 follow in Unknown and go out unmarked.
  const auto used = t.Send(12);
  for (int i = 0; i < 10; i++) EXPECT_EQ(used[i], ECN::ECT0) << i;
  EXPECT_EQ(used[10], ECN::NotECT);
  EXPECT_EQ(used[11], ECN::NotECT);
  EXPECT_EQ(t.events, (std::vector<std::pair<ECNState, ECNStateTrigger>>{{ECNState::Testing, ECNStateTrigger::None},
                                                                         {ECNState::Unknown, ECNStateTrigger::None}}));
  // The tenth packet, the one that ended testing, counts as sent with ECT(0).
  EXPECT_FALSE(t.Ack({9}, 0, 0, 0));
  EXPECT_EQ(t.Last(), std::make_pair(ECNState::Failed, ECNStateTrigger::ACKWithoutECNMarks));
}

// Each row sends packets, reports losses, optionally feeds a first ACK, then checks the last
// event. In "counts decreased" ECT(0) drops from 2 to 1, an increase of -1. In "confirmed by an
// earlier count" nine CE marks stay below the ten packets sent, so 10 > 9 avoids the mangled
// verdict, and the ECT(0) count of 1 from the first ACK confirms the path.
TEST(ECNTracker, ValidationTriggers) {
  struct Case {
    const char* name;
    int sent;
    std::vector<PacketNumber> lost;
    // A first ACK (accepted) and the ACK under test: packets, ECT(0), ECT(1), CE.
    std::vector<PacketNumber> firstAcked;
    int64_t first0, first1, firstCE;
    std::vector<PacketNumber> acked;
    int64_t ect0, ect1, ce;
    ECNState state;
    ECNStateTrigger trigger;
    bool congested = false;
  } cases[] = {
      {"no ECN counts", 3, {}, {}, 0, 0, 0, {0, 1}, 0, 0, 0, ECNState::Failed, ECNStateTrigger::ACKWithoutECNMarks},
      {"more ECT(0) than sent",
       3,
       {},
       {},
       0,
       0,
       0,
       {0},
       4,
       0,
       0,
       ECNState::Failed,
       ECNStateTrigger::MoreECNCountsThanSent},
      {"more ECT(1) than sent",
       3,
       {},
       {},
       0,
       0,
       0,
       {0},
       1,
       1,
       0,
       ECNState::Failed,
       ECNStateTrigger::MoreECNCountsThanSent},
      {"counts decreased", 5, {}, {0, 1}, 2, 0, 0, {2}, 1, 0, 1, ECNState::Failed, ECNStateTrigger::DecreasedECNCounts},
      {"too few new counts",
       5,
       {},
       {},
       0,
       0,
       0,
       {0, 1, 2},
       1,
       0,
       1,
       ECNState::Failed,
       ECNStateTrigger::TooFewECNCounts},
      {"CE makes up for ECT(0)",
       5,
       {},
       {},
       0,
       0,
       0,
       {0, 1, 2},
       1,
       0,
       2,
       ECNState::Capable,
       ECNStateTrigger::None,
       true},
      {"mangled: lost and CE-marked",
       10,
       {0, 1, 2, 3, 4, 5},
       {},
       0,
       0,
       0,
       {6, 7, 8, 9},
       0,
       0,
       4,
       ECNState::Failed,
       ECNStateTrigger::ECNMangled},
      {"every testing packet lost",
       10,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {},
       0,
       0,
       0,
       {},
       0,
       0,
       0,
       ECNState::Failed,
       ECNStateTrigger::LostAllTestingPackets},
      {"confirmed", 10, {}, {}, 0, 0, 0, {0, 1}, 2, 0, 0, ECNState::Capable, ECNStateTrigger::None},
      // The ECT(0) count came with an earlier ACK; the testing packets it then acknowledges
      // were all marked CE in one train: still an ECN path, and congestion.
      {"confirmed by an earlier count",
       10,
       {},
       {},
       1,
       0,
       0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       1,
       0,
       9,
       ECNState::Capable,
       ECNStateTrigger::None,
       true},
  };
  for (const auto& c : cases) {
    Tracker t;
    t.Send(c.sent);
    for (PacketNumber pn : c.lost) t.ecn->LostPacket(pn);
    // Counts alone are enough to send the first ACK, because one row needs an ECT(0) count that
    // arrives with no newly acknowledged packet.
    if (!c.firstAcked.empty() || c.first0 + c.first1 + c.firstCE > 0) t.Ack(c.firstAcked, c.first0, c.first1, c.firstCE);
    // Skipped for the row where every packet is lost, whose verdict already comes from the tenth
    // LostPacket() call.
    if (!c.acked.empty()) {
      EXPECT_EQ(t.Ack(c.acked, c.ect0, c.ect1, c.ce), c.congested) << c.name;
    }
    EXPECT_EQ(t.Last(), std::make_pair(c.state, c.trigger)) << c.name;
    if (c.state == ECNState::Failed) {
      EXPECT_EQ(t.ecn->Mode(), ECN::NotECT) << c.name;
      // Counts of 100 exceed anything sent, yet the early return for Failed comes before that
      // check.
      EXPECT_FALSE(t.Ack({}, 100, 100, 100)) << c.name;  // ignored for good
      EXPECT_EQ(t.ecn->State(), ecnState::Failed);
    }
  }
}

TEST(ECNTracker, CongestionOnlyOnceCapable) {
  // Unknown: a CE increase alone is not congestion...
  Tracker unknown;
  unknown.Send(10);
  // One CE mark accounts for packet 0, but with both ECT totals at zero nothing confirms the path,
  // so the state stays Unknown.
  EXPECT_FALSE(unknown.Ack({0}, 0, 0, 1));
  EXPECT_EQ(unknown.ecn->State(), ecnState::Unknown);
  // ...unless the same ACK confirms capability.
  EXPECT_TRUE(unknown.Ack({1, 2}, 1, 0, 2));
  EXPECT_EQ(unknown.ecn->State(), ecnState::Capable);

  Tracker capable;
  capable.Send(2);
  // Only two packets are out, so this confirmation goes from Testing straight to Capable without
  // passing through Unknown.
  EXPECT_FALSE(capable.Ack({0}, 1, 0, 0));
  ASSERT_EQ(capable.ecn->State(), ecnState::Capable);
  capable.Send(3);  // ECT(0) again, from packet 2 on
  EXPECT_TRUE(capable.Ack({1, 2}, 2, 0, 1));
  // The CE total is still 1, so its increase is zero: congestion follows new marks, not the total.
  EXPECT_FALSE(capable.Ack({3}, 3, 0, 1));
  // The death checks run their statement in a child process, so this tracker stays Capable for the
  // second one. Unsupported is accepted only in Failed.
  EXPECT_DEATH(capable.ecn->SentPacket(9, ECN::CE), "sent packet with unexpected ECN marking: CE");
  EXPECT_DEATH(capable.ecn->SentPacket(9, ECN::Unsupported), "didn't expect ECN to be unsupported");
}

}  // namespace
}  // namespace quic::ackhandler
