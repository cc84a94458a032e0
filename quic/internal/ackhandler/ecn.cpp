/*
 * Runs the ECN validation state machine. Mode() picks a codepoint, SentPacket() then records what
 * was really sent, and HandleNewlyAcked() and LostPacket() weigh the peer's counts and the losses
 * against those records. The running totals and the first and last testing packet numbers are
 * shared by all these steps, so Mode() has to come before the SentPacket() call for the same
 * packet. Failed is final: no transition leads out of it.
 */
#include "quic/internal/ackhandler/ecn.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quic/internal/utils/invariant.h"

namespace quic::ackhandler {

namespace {
constexpr int64_t kNumECNTestingPackets = 10;

using logging::ECNState;
using logging::ECNStateTrigger;

}  // namespace

ecnTracker::ecnTracker(utils::Logger logger, std::shared_ptr<logging::ConnectionTracer> tracer)
    : tracer_(std::move(tracer)), logger_(std::move(logger)) {}

// The tracer is told before state_ changes, so a callback that reads State() still sees the old
// state.
void ecnTracker::setState(ecnState s, ECNState traced, ECNStateTrigger trigger) {
  if (tracer_ && tracer_->ECNStateUpdated) tracer_->ECNStateUpdated(traced, trigger);
  state_ = s;
}

// Not a pure getter: the first call moves Initial to Testing. SentPacket() counts testing packets
// only in that state. Unknown sends unmarked packets while the verdict on the test is pending.
protocol::ECN ecnTracker::Mode() {
  switch (state_) {
    case ecnState::Initial:
      setState(ecnState::Testing, ECNState::Testing, ECNStateTrigger::None);
      return protocol::ECN::ECT0;
    case ecnState::Testing:
    case ecnState::Capable:
      return protocol::ECN::ECT0;
    case ecnState::Unknown:
    case ecnState::Failed:
      return protocol::ECN::NotECT;
  }
  Fatalf("ecnTracker", "unknown ECN state: {}", static_cast<int>(state_));
}

void ecnTracker::SentPacket(protocol::PacketNumber pn, protocol::ECN ecn) {
  switch (ecn) {
    case protocol::ECN::NotECT:
      return;
    case protocol::ECN::ECT0:
      numSentECT0_++;
      break;
    case protocol::ECN::ECT1:
      numSentECT1_++;
      break;
    case protocol::ECN::Unsupported:
      if (state_ != ecnState::Failed) Fatal("ecnTracker", "didn't expect ECN to be unsupported");
      return;
    default:
      Fatalf("ecnTracker", "sent packet with unexpected ECN marking: {}", ecn);
  }
  // Remembers where marking resumed after validation, so that isECT0Packet() can skip the unmarked
  // packets sent during Unknown.
  if (state_ == ecnState::Capable && firstCapablePacket_ == protocol::kInvalidPacketNumber) {
    firstCapablePacket_ = pn;
  }
  if (state_ != ecnState::Testing) return;
  numSentTesting_++;
  if (firstTestingPacket_ == protocol::kInvalidPacketNumber) firstTestingPacket_ = pn;
  // With packets 0 to 9 all marked, packet 9 brings the total to 10, ends the test and becomes
  // lastTestingPacket_.
  if (numSentECT0_ + numSentECT1_ >= kNumECNTestingPackets) {
    setState(ecnState::Unknown, ECNState::Unknown, ECNStateTrigger::None);
    lastTestingPacket_ = pn;
  }
}

// Until testing has ended there is no upper bound, so every packet from the first testing one on
// matches.
bool ecnTracker::isTestingPacket(protocol::PacketNumber pn) const {
  if (firstTestingPacket_ == protocol::kInvalidPacketNumber) return false;
  return pn >= firstTestingPacket_ &&
         (lastTestingPacket_ == protocol::kInvalidPacketNumber || pn <= lastTestingPacket_);
}

// If 0 to 9 were the test, 10 to 14 went out unmarked and 15 was the first marked packet once
// capable, then 12 is not an ECT(0) packet but 15 is.
bool ecnTracker::isECT0Packet(protocol::PacketNumber pn) const {
  if (isTestingPacket(pn)) return true;
  return firstCapablePacket_ != protocol::kInvalidPacketNumber && pn >= firstCapablePacket_;
}

void ecnTracker::LostPacket(protocol::PacketNumber pn) {
  if (state_ != ecnState::Testing && state_ != ecnState::Unknown) return;
  if (!isTestingPacket(pn)) return;
  numLostTesting_++;
  // Losses during Testing are only counted; a verdict has to wait until all testing packets have
  // been sent.
  if (state_ != ecnState::Unknown) return;
  // Checked before failIfMangled(), which would also match when all are lost but would report
  // ECNMangled as the trigger.
  if (numLostTesting_ >= numSentTesting_) {
    logger_.Debugf("Disabling ECN. All testing packets were lost.");
    setState(ecnState::Failed, ECNState::Failed, ECNStateTrigger::LostAllTestingPackets);
    return;
  }
  failIfMangled();
}

bool ecnTracker::failIfMangled() {
  // Six lost and four CE-marked out of ten sent gives 10 > 10, which is false, so validation
  // fails; with three CE marks, 10 > 9 keeps it open.
  const int64_t numAckedECNCE = numAckedECNCE_ + numLostTesting_;
  if (numSentECT0_ + numSentECT1_ > numAckedECNCE) return false;
  setState(ecnState::Failed, ECNState::Failed, ECNStateTrigger::ECNMangled);
  return true;
}

// The three counts are running totals, not increases, and are stored only after every check on
// them has passed. An older ACK with lower totals would therefore disable ECN if it were handled
// after a newer one.
bool ecnTracker::HandleNewlyAcked(std::span<packet* const> packets, int64_t ect0, int64_t ect1, int64_t ecnce) {
  if (state_ == ecnState::Failed) return false;

  auto fail = [&](const char* msg, ECNStateTrigger trigger) {
    logger_.Debugf("{}", msg);
    setState(ecnState::Failed, ECNState::Failed, trigger);
    return false;
  };

  // The peer cannot have seen more marked packets than were sent.
  if (ect0 > numSentECT0_ || ect1 > numSentECT1_) {
    return fail("Disabling ECN. Received more ECT(0) / ECT(1) acknowledgements than packets sent.",
                ECNStateTrigger::MoreECNCountsThanSent);
  }

  int64_t newlyAckedECT0 = 0;
  for (const packet* p : packets) {
    if (isECT0Packet(p->PacketNumber)) newlyAckedECT0++;
  }
  if (newlyAckedECT0 > 0 && ect0 == 0 && ect1 == 0 && ecnce == 0) {
    return fail("Disabling ECN. ECN-marked packet acknowledged, but no ECN counts on ACK frame.",
                ECNStateTrigger::ACKWithoutECNMarks);
  }

  // Differences against the last accepted totals give what this ACK adds.
  const int64_t ect0Increase = ect0 - numAckedECT0_;
  const int64_t ect1Increase = ect1 - numAckedECT1_;
  const int64_t ecnceIncrease = ecnce - numAckedECNCE_;
  if (ect0Increase < 0 || ect1Increase < 0 || ecnceIncrease < 0) {
    return fail("Disabling ECN. ECN counts decreased unexpectedly.", ECNStateTrigger::DecreasedECNCounts);
  }
  // Every newly acknowledged ECT(0) packet must show up as ECT(0) or as CE.
  if (newlyAckedECT0 > ect0Increase + ecnceIncrease) {
    return fail("Disabling ECN. Received less ECT(0) + ECN-CE than packets sent with ECT(0).",
                ECNStateTrigger::TooFewECNCounts);
  }

  numAckedECT0_ = ect0;
  numAckedECT1_ = ect1;
  numAckedECNCE_ = ecnce;

  // Has to follow the stores above, since failIfMangled() reads numAckedECNCE_, and precede the
  // switch to Capable below.
  if (state_ == ecnState::Unknown && failIfMangled()) return false;

  if (state_ == ecnState::Testing || state_ == ecnState::Unknown) {
    bool ackedTesting = false;
    for (const packet* p : packets) {
      if (isTestingPacket(p->PacketNumber)) {
        ackedTesting = true;
        break;
      }
    }
    // The counts so far, not this ACK's increase: the ECT(0) count of a testing packet
    // may come in an earlier ACK than the one that acknowledges it, and a testing packet
    // acknowledged as CE (a whole offloaded train gets one marking) proves nothing alone.
    if (ackedTesting && (numAckedECT0_ > 0 || numAckedECT1_ > 0)) {
      logger_.Debugf("ECN capability confirmed.");
      setState(ecnState::Capable, ECNState::Capable, ECNStateTrigger::None);
    }
  }
  // Reads the state after the transition above, so the ACK that confirms the path can itself
  // report congestion.
  return state_ == ecnState::Capable && ecnceIncrease > 0;
}

}  // namespace quic::ackhandler
