/*
 * Tracks sent packets from the moment they leave until they are acknowledged, declared lost or
 * forgotten, and decides from that when the connection may send and when its timer fires.
 * SentPacket records a packet in the history of its packet number space, and ReceivedAck later
 * removes what was acknowledged, runs loss detection and feeds the RTT statistics and the
 * congestion controller. Lost frames go back to their owners through their handlers.
 * bytesInFlight_, the PTO counters and alarm_ are shared by the spaces, so methods that change
 * what is outstanding finish by recomputing the alarm. PopPacketNumber has to precede the
 * SentPacket that uses the number.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/utils/invariant.h"

namespace quic::ackhandler {

namespace {
using logging::TimerType;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Packets sent this many numbers before the largest acknowledged one are lost.
constexpr PacketNumber kPacketThreshold = 3;
// A packet is lost this much longer than an RTT after it was sent.
constexpr double kTimeThreshold = 9.0 / 8.0;
// Floor for the loss delay in detectLostPackets, so a tiny RTT cannot make packets count as lost
// almost at once.
constexpr nanoseconds kTimerGranularity = milliseconds(1);
// Path probes use this fixed delay rather than one scaled from the RTT.
constexpr nanoseconds kPathProbeLossTimeout = std::chrono::seconds(1);
constexpr nanoseconds kMaxPTODuration = std::chrono::seconds(60);
constexpr nanoseconds kMinRetryRTTSample = milliseconds(5);
constexpr ByteCount kAmplificationFactor = 3;
// Tracked packets (holes included) at which nothing more is sent, and at which only
// ACKs are.
constexpr size_t kMaxTrackedSentPackets = 25000;
// Between this value and kMaxTrackedSentPackets SendMode still lets ACKs out, so reaching the
// lower limit does not silence the connection.
constexpr size_t kMaxOutstandingSentPackets = 20000;
constexpr PacketNumber kSkipPeriod = 256;
constexpr PacketNumber kMaxSkipPeriod = 131072;


std::string TimeString(Time t) { return utils::DurationString(t.time_since_epoch()); }
}  // namespace

// Joins the number generator of one space with its sent history. The application-data generator
// may leave numbers out on purpose; the Initial and Handshake ones count without gaps.
packetNumberSpace::packetNumberSpace(PacketNumber initialPN, bool isAppData, const RandIntn& rand)
    : history(isAppData) {
  if (isAppData) {
    pns = std::make_unique<skippingPacketNumberGenerator>(initialPN, kSkipPeriod, kMaxSkipPeriod, rand);
  } else {
    pns = std::make_unique<sequentialPacketNumberGenerator>(initialPN);
  }
}

// initialPN applies to the Initial space only; the other two start at 0. Members are initialised
// in declaration order, so the three spaces must stay declared before pnRand_, which moves pnRand
// away. rttStats is kept as a raw pointer and also given to the congestion controller, so it has
// to outlive both. Each side starts with one address validation flag already true: the server need
// not wait for the client's check, and the client does not limit what it sends to the server.
sentPacketHandler::sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                     utils::RTTStats* rttStats, bool clientAddressValidated, bool enableECN,
                                     protocol::Perspective pers, std::shared_ptr<logging::ConnectionTracer> tracer,
                                     utils::Logger logger, const ackHandlerOptions* opts, RandIntn pnRand)
    : initialPackets_(std::make_unique<packetNumberSpace>(initialPN, false, pnRand)),
      handshakePackets_(std::make_unique<packetNumberSpace>(0, false, pnRand)),
      appDataPackets_(std::make_unique<packetNumberSpace>(0, true, pnRand)),
      peerCompletedAddressValidation_(pers == protocol::Perspective::Server),
      peerAddressValidated_(pers == protocol::Perspective::Client || clientAddressValidated),
      rttStats_(rttStats),
      perspective_(pers),
      tracer_(std::move(tracer)),
      logger_(std::move(logger)),
      pnRand_(std::move(pnRand)) {
  auto cc = congestion::newCubicSender(rttStats_, initialMaxDatagramSize, tracer_);
  if (TunnelTuningApplies(opts)) {
    cc->EnableTunnelOptimizations();
    logger_.Debugf("enabled tunnel optimizations for datagram traffic");
  }
  congestion_ = std::move(cc);
  // enableECN_ and ecnTracker_ are set together, which is why ECNMode can use the tracker after
  // testing only the flag.
  if (enableECN) {
    enableECN_ = true;
    ecnTracker_ = std::make_unique<ecnTracker>(logger_, tracer_);
  }
}

sentPacketHandler::~sentPacketHandler() = default;

// 0-RTT and 1-RTT packets share one space, so code that must tell them apart reads the level
// stored in the packet. The result is null once DropPackets has released the Initial or Handshake
// space; the application-data space is replaced at times but not released.
packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level) const {
  switch (level) {
    case EncryptionLevel::Initial:
      return initialPackets_.get();
    case EncryptionLevel::Handshake:
      return handshakePackets_.get();
    case EncryptionLevel::ZeroRTT:
    case EncryptionLevel::OneRTT:
      return appDataPackets_.get();
  }
  Fatal("sentPacketHandler", "invalid packet number space");
}

// For callers that cannot go on without the space: sending in a dropped space ends in Fatalf,
// whereas a late ACK or probe request gets an ordinary error or false.
packetNumberSpace* sentPacketHandler::spaceOrDie(EncryptionLevel level) const {
  packetNumberSpace* s = getPacketNumberSpace(level);
  if (s == nullptr) Fatalf("sentPacketHandler", "packet number space {} already dropped", level);
  return s;
}

const packetNumberSpace* sentPacketHandler::Space(EncryptionLevel level) const { return getPacketNumberSpace(level); }

// Before the peer's address is validated, at most 3 bytes go out per byte received
// (RFC 9000 section 8.1), padding included; the send path sizes each datagram to fit.
ByteCount sentPacketHandler::AmplificationWindow() const {
  if (peerAddressValidated_) return protocol::kMaxByteCount;
  // With 1200 bytes received and 2500 sent, 3 * 1200 - 2500 leaves 1100. That is below 1200, so
  // isAmplificationLimited() already reports the connection as blocked. The lower bound of 0
  // applies when more has gone out than the factor allows.
  return std::max<ByteCount>(0, kAmplificationFactor * bytesReceived_ - bytesSent_);
}

// Limited while not even a 1200-byte datagram fits: the server's datagrams before
// validation carry ack-eliciting Initial packets, which must be expanded to 1200.
bool sentPacketHandler::isAmplificationLimited() const {
  return AmplificationWindow() < protocol::kMinInitialPacketSize;
}

bool sentPacketHandler::hasOutstandingCryptoPackets() const {
  return (initialPackets_ && initialPackets_->history.HasOutstandingPackets()) ||
         (handshakePackets_ && handshakePackets_->history.HasOutstandingPackets());
}

// Counts history entries, not just the packets that make up bytesInFlight_. SendMode compares this
// sum with the tracking limits, which bound memory rather than network load.
int sentPacketHandler::packetsInFlight() const {
  size_t n = appDataPackets_->history.Len();
  if (initialPackets_) n += initialPackets_->history.Len();
  if (handshakePackets_) n += handshakePackets_->history.Len();
  return static_cast<int>(n);
}

void sentPacketHandler::tracePacketsInFlight() const {
  if (tracer_ && tracer_->UpdatedMetrics) {
    tracer_->UpdatedMetrics(*rttStats_, congestion_->GetCongestionWindow(), bytesInFlight_, packetsInFlight());
  }
}

// The flag on the packet makes this safe to repeat: a second call changes nothing, and neither
// does a call for a path probe, which was not counted. An underflow would mean broken accounting
// and stops the program.
void sentPacketHandler::removeFromBytesInFlight(packet* p) {
  if (!p->includedInBytesInFlight) return;
  if (p->Length > bytesInFlight_) Fatal("sentPacketHandler", "negative bytes_in_flight");
  bytesInFlight_ -= p->Length;
  p->includedInBytesInFlight = false;
}

// Hands the frames back to their owners, who decide what to send again. A packet without frames is
// fatal here, so callers filter out skipped numbers first.
void sentPacketHandler::queueFramesForRetransmission(packet* p) {
  if (!p->HasFrames()) Fatal("sentPacketHandler", "no frames");
  for (auto& f : p->Frames) {
    if (f.Handler) f.Handler->OnLost(f.Frame);
  }
  for (auto& f : p->StreamFrames) {
    if (!f.Handler) continue;
    // The handler takes a general wire::Frame, so the stream frame is moved into one. The stored
    // frame is spent afterwards, which the clear() below makes final.
    wire::Frame frame(std::move(f.Frame));
    f.Handler->OnLost(frame);
  }
  // A later acknowledgement of the same packet must not report these frames again.
  p->Frames.clear();
  p->StreamFrames.clear();
}

// Takes one of three routes: path probes go to their own list, packets without frames leave only
// their number in the history, and the rest are stored with their frames and counted in flight.
// The frame vectors are swapped into the record, so the caller must not rely on their contents
// afterwards.
void sentPacketHandler::SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked,
                                   std::vector<StreamFrame>&& streamFrames, std::vector<Frame>&& frames,
                                   EncryptionLevel level, protocol::ECN ecn, ByteCount size, bool isPathMTUProbePacket,
                                   bool isPathProbePacket) {
  // Counted before the routes split, because the amplification limit covers path probes and pure
  // ACKs too.
  bytesSent_ += size;
  packetNumberSpace* space = spaceOrDie(level);
  if (logger_.Debug() && (space->history.HasOutstandingPackets() || space->history.HasOutstandingPathProbes())) {
    for (PacketNumber p = std::max<PacketNumber>(0, space->largestSent + 1); p < pn; p++) {
      logger_.Debugf("Skipping packet number {}", p);
    }
  }
  space->largestSent = pn;
  const bool isAckEliciting = !streamFrames.empty() || !frames.empty();

  auto record = [&] {
    PacketPtr p = getPacket();
    p->SendTime = t;
    p->PacketNumber = pn;
    p->EncryptionLevel = level;
    p->Length = size;
    p->Frames.swap(frames);
    p->StreamFrames.swap(streamFrames);
    return p;
  };

  if (isPathProbePacket) {
    // Path probes are outside congestion control, ECN and the PTO.
    PacketPtr p = record();
    p->isPathProbePacket = true;
    space->history.SentPathProbePacket(std::move(p));
    setLossDetectionTimer(t);
    return;
  }
  if (isAckEliciting) {
    space->lastAckElicitingPacketTime = t;
    // Added before OnPacketSent below, so the controller sees a figure that already includes this
    // packet.
    bytesInFlight_ += size;
    // Only a packet carrying frames uses up a probe. A pure ACK sent in the meantime leaves the
    // allowance as it was, since it would not make the peer answer.
    if (numProbesToSend_ > 0) numProbesToSend_--;
  }
  congestion_->OnPacketSent(t, bytesInFlight_, pn, size, isAckEliciting);
  if (level == EncryptionLevel::OneRTT && ecnTracker_) ecnTracker_->SentPacket(pn, ecn);

  if (!isAckEliciting) {
    space->history.SentNonAckElicitingPacket(pn);
    // Nobody waits for an ACK of this packet, so the timer normally stays as it is. For a client
    // still awaiting validation by the server, the timeout may be counted from the present moment,
    // so this send moves it.
    if (!peerCompletedAddressValidation_) setLossDetectionTimer(t);
    return;
  }
  PacketPtr p = record();
  p->LargestAcked = largestAcked;
  p->IsPathMTUProbePacket = isPathMTUProbePacket;
  p->includedInBytesInFlight = true;
  space->history.SentAckElicitingPacket(std::move(p));
  tracePacketsInFlight();
  setLossDetectionTimer(t);
}

// Yields true if the ACK newly acknowledged a 1-RTT packet, false if it did not, and an error for
// a dropped space, an unsent number or a skipped one. The order matters: acknowledged packets
// leave the history first, then the RTT is updated, then losses are judged with the new RTT, and
// only then are the acknowledged bytes credited.
vantle::util::Result<bool> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                                                          Time rcvTime) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  if (space == nullptr) {
    // The keys of a dropped space are gone, so no ACK can arrive in it.
    return vantle::util::Errorf("sentPacketHandler BUG: ACK in dropped packet number space {}", level);
  }
  const PacketNumber largestAcked = ack.LargestAcked();
  if (largestAcked > space->largestSent) {
    return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, "received ACK for an unsent packet");
  }

  // Servers complete address validation when the protocol says so; a client learns
  // that the server validated its address from any Handshake or 1-RTT ACK.
  if (!peerCompletedAddressValidation_ && perspective_ == protocol::Perspective::Client &&
      (level == EncryptionLevel::Handshake || level == EncryptionLevel::OneRTT)) {
    peerCompletedAddressValidation_ = true;
    logger_.Debugf("Peer doesn't await address validation any longer.");
    setLossDetectionTimer(rcvTime);
  }

  // Saved before ACKs and losses shrink the counter. The congestion controller must judge both
  // against what was in flight when the ACK arrived.
  const ByteCount priorInFlight = bytesInFlight_;
  if (auto st = detectAndRemoveAckedPackets(ack, level); !st) {
    ackedPackets_.clear();
    ackedOwned_.clear();
    return st.error();
  }
  // A repeated ACK ends here: it gives no RTT sample and leaves the PTO back-off, the probe
  // allowance and the timer unchanged.
  if (ackedPackets_.empty()) return false;

  // Only the largest acknowledged packet gives an RTT sample, and only when it was
  // acknowledged just now (not earlier, and not a path probe).
  const packet* last = ackedPackets_.back();
  if (last->PacketNumber == largestAcked && !last->isPathProbePacket) {
    nanoseconds ackDelay{0};
    // The delay reported by the peer is used only for 1-RTT and capped at the maximum ACK delay,
    // so an exaggerated value cannot push the RTT estimate down without bound.
    if (level == EncryptionLevel::OneRTT) ackDelay = std::min<nanoseconds>(ack.DelayTime, rttStats_->MaxAckDelay());
    rttStats_->UpdateRTT(rcvTime - last->SendTime, ackDelay);
    if (logger_.Debug()) {
      logger_.Debugf("\tupdated RTT: {} (σ: {})", utils::DurationString(rttStats_->SmoothedRTT()),
                     utils::DurationString(rttStats_->MeanDeviation()));
    }
    congestion_->MaybeExitSlowStart();
  }

  // ECN counts only mean something for an ACK that acknowledges new packets at the top.
  if (level == EncryptionLevel::OneRTT && ecnTracker_ && largestAcked > space->largestAcked) {
    const bool congested = ecnTracker_->HandleNewlyAcked(
        ackedPackets_, static_cast<int64_t>(ack.ECT0), static_cast<int64_t>(ack.ECT1), static_cast<int64_t>(ack.ECNCE));
    if (congested) congestion_->OnCongestionEvent(largestAcked, 0, priorInFlight);
  }

  // An older ACK must not lower the value. It is set before detectLostPackets, which measures
  // reordering against it.
  space->largestAcked = std::max(space->largestAcked, largestAcked);

  // The acknowledged packets have already left the history, so none of them can be declared lost
  // here. The controller therefore hears about losses before it hears about the acknowledged
  // packets.
  detectLostPackets(rcvTime, level);
  if (level == EncryptionLevel::OneRTT) detectLostPathProbes(rcvTime);

  bool acked1RTTPacket = false;
  for (packet* p : ackedPackets_) {
    // False for path probes, which were never charged to the congestion window and so must not
    // enlarge it.
    if (p->includedInBytesInFlight) {
      congestion_->OnPacketAcked(p->PacketNumber, p->Length, priorInFlight, rcvTime);
    }
    if (p->EncryptionLevel == EncryptionLevel::OneRTT) acked1RTTPacket = true;
    removeFromBytesInFlight(p);
  }
  // ackedPackets_ holds bare pointers into the packets owned by ackedOwned_, so it is emptied
  // before those packets are released.
  ackedPackets_.clear();
  releasePackets(ackedOwned_);

  // Once the peer may send again without waiting for address validation, an ACK
  // proves the path alive and the back-off starts over.
  if (peerCompletedAddressValidation_) {
    if (ptoCount_ != 0 && tracer_ && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(0);
    ptoCount_ = 0;
  }
  // The path has answered, so outstanding probe permission lapses and SendMode goes back to the
  // congestion checks.
  numProbesToSend_ = 0;

  tracePacketsInFlight();
  setLossDetectionTimer(rcvTime);
  return acked1RTTPacket;
}

// Works in two passes. The first only collects packets and validates the ACK; the second informs
// the frame handlers and removes the packets. An ACK that covers a skipped number therefore fails
// before a single frame is reported as acknowledged. ReceivedAck empties both lists when this
// returns an error.
vantle::util::Status sentPacketHandler::detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  sentPacketHistory& history = space->history;
  ackedPackets_.clear();
  ackedOwned_.clear();

  const auto& ranges = ack.AckRanges;
  const PacketNumber lowestAcked = ack.LowestAcked();
  const PacketNumber largestAcked = ack.LargestAcked();
  const bool hasMissingRanges = ack.HasMissingRanges();
  size_t ackRangeIndex = 0;  // counted from the lowest range
  vantle::util::Error err;

  // The walk starts at the lowest acknowledged number: the history is indexed by
  // packet number, so older entries need not be visited.
  history.Packets(
      [&](packet* p) {
        const PacketNumber pn = p->PacketNumber;
        if (pn < lowestAcked) return true;
        if (pn > largestAcked) return false;
        if (hasMissingRanges) {
          const wire::AckRange* r = &ranges[ranges.size() - 1 - ackRangeIndex];
          // Ranges are stored highest first while packets come lowest first, so the index counts
          // from the back. With ranges 8-10 and 2-5, packet 5 matches 2-5; packet 6 lies above it,
          // so the loop moves to 8-10, and as 6 < 8 it is in the gap. The index only moves
          // forward, so the whole ACK takes one pass over the ranges.
          while (pn > r->Largest && ackRangeIndex < ranges.size() - 1) {
            ackRangeIndex++;
            r = &ranges[ranges.size() - 1 - ackRangeIndex];
          }
          if (pn < r->Smallest) return true;  // in a gap
          if (pn > r->Largest) {
            err = vantle::util::Errorf(
                "BUG: ackhandler would have acked wrong packet {}, while evaluating range {} -> {}", pn, r->Smallest,
                r->Largest);
            return false;
          }
        }
        // We never sent this number, so a peer that acknowledges it is claiming packets it cannot
        // have received. The connection error follows from that.
        if (p->skippedPacket) {
          err = qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation,
                                        fmt::format("received an ACK for skipped packet number: {} ({})", pn, level));
          return false;
        }
        if (p->isPathProbePacket) {
          // A probe already declared lost is no longer in the probe list: ignore it.
          PacketPtr probe = history.RemovePathProbe(pn);
          if (probe) {
            ackedPackets_.push_back(probe.get());
            ackedOwned_.push_back(std::move(probe));
          }
          return true;
        }
        ackedPackets_.push_back(p);
        return true;
      },
      lowestAcked);
  if (err) return err;

  if (logger_.Debug() && !ackedPackets_.empty()) {
    std::vector<PacketNumber> pns;
    pns.reserve(ackedPackets_.size());
    for (const packet* p : ackedPackets_) pns.push_back(p->PacketNumber);
    logger_.Debugf("\tnewly acked packets ({}): [{}]", pns.size(), fmt::join(pns, " "));
  }

  for (packet* p : ackedPackets_) {
    if (level == EncryptionLevel::OneRTT && p->LargestAcked != protocol::kInvalidPacketNumber) {
      // The peer has now seen the ACK that this packet carried. If that ACK reached up to 40, the
      // lowest number not confirmed this way becomes 41. The maximum keeps a late acknowledgement
      // of an older packet from moving it back.
      lowestNotConfirmedAcked_ = std::max(lowestNotConfirmedAcked_, p->LargestAcked + 1);
    }
    for (auto& f : p->Frames) {
      if (f.Handler) f.Handler->OnAcked(f.Frame);
    }
    for (auto& f : p->StreamFrames) {
      if (!f.Handler) continue;
      wire::Frame frame(std::move(f.Frame));
      f.Handler->OnAcked(frame);
    }
    auto removed = history.Remove(p->PacketNumber);
    if (!removed) return removed.error();
    // For a path probe this is its placeholder: the probe itself is held already.
    if (!p->isPathProbePacket) ackedOwned_.push_back(std::move(*removed));
    if (tracer_ && tracer_->AcknowledgedPacket) tracer_->AcknowledgedPacket(level, p->PacketNumber);
  }
  return {};
}

// Walks the packets up to the largest acknowledged one and declares lost those that are too old or
// too far behind. With a latest RTT of 40 ms and a smoothed RTT of 32 ms the delay is 9/8 * 40 =
// 45 ms. If 10 is the largest acknowledged number, 7 and below are lost by reordering, while 8 and
// 9 wait for the delay to pass.
void sentPacketHandler::detectLostPackets(Time now, EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  // Computed afresh on each run; it stays zero when no packet is left waiting, which means no loss
  // timer for this space.
  space->lossTime = Time{};

  const double maxRTT = static_cast<double>(std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT()).count());
  const nanoseconds lossDelay =
      std::max<nanoseconds>(nanoseconds(static_cast<int64_t>(kTimeThreshold * maxRTT)), kTimerGranularity);
  // Packets sent at or before this time are lost.
  const Time lostSendTime = now - lossDelay;
  const ByteCount priorInFlight = bytesInFlight_;

  space->history.Packets([&](packet* p) {
    const PacketNumber pn = p->PacketNumber;
    if (pn > space->largestAcked) return false;
    // Skipped numbers and probe placeholders leave the history by the same two thresholds, but
    // they hold no counted bytes or frames, so the steps for real packets are left out for them.
    const bool isRegularPacket = !p->skippedPacket && !p->isPathProbePacket;
    bool packetLost = false;
    if (p->SendTime <= lostSendTime) {
      packetLost = true;
      if (isRegularPacket) {
        if (logger_.Debug()) logger_.Debugf("\tlost packet {} (time threshold)", pn);
        if (tracer_ && tracer_->LostPacket) {
          tracer_->LostPacket(p->EncryptionLevel, pn, logging::PacketLossReason::TimeThreshold);
        }
      }
    } else if (space->largestAcked >= pn + kPacketThreshold) {
      packetLost = true;
      if (isRegularPacket) {
        if (logger_.Debug()) logger_.Debugf("\tlost packet {} (reordering threshold)", pn);
        if (tracer_ && tracer_->LostPacket) {
          tracer_->LostPacket(p->EncryptionLevel, pn, logging::PacketLossReason::ReorderingThreshold);
        }
      }
    } else if (space->lossTime == Time{}) {
      // The earliest packet that is not lost yet arms the loss timer.
      space->lossTime = p->SendTime + lossDelay;
      if (logger_.Debug()) {
        logger_.Debugf("\tsetting loss timer for packet {} ({}) to {} (in {})", pn, level,
                       utils::DurationString(lossDelay), TimeString(space->lossTime));
      }
    }
    if (!packetLost) return true;
    // Takes the packet out of the list while the walk goes on. From here the code works on lost,
    // which owns the packet until the callback returns.
    PacketPtr lost = space->history.DeclareLost(pn);
    if (isRegularPacket) {
      removeFromBytesInFlight(lost.get());
      queueFramesForRetransmission(lost.get());
      // A lost MTU probe says the probed size is too large, not that the path is congested.
      if (!lost->IsPathMTUProbePacket) congestion_->OnCongestionEvent(pn, lost->Length, priorInFlight);
      if (level == EncryptionLevel::OneRTT && ecnTracker_) ecnTracker_->LostPacket(pn);
    }
    return true;
  });
}

// Gives up on path probes sent at least one second ago and tells their frame handlers. Neither
// bytesInFlight_ nor the congestion controller is touched, since probes were not counted there.
void sentPacketHandler::detectLostPathProbes(Time now) {
  sentPacketHistory& history = appDataPackets_->history;
  if (!history.HasOutstandingPathProbes()) return;
  const Time lossTime = now - kPathProbeLossTimeout;
  lostPathProbes_.clear();
  // The numbers are gathered first and removed afterwards, so the probe list does not change while
  // it is being walked.
  history.PathProbes([&](packet* p) {
    if (p->SendTime <= lossTime) lostPathProbes_.push_back(p->PacketNumber);
    return true;
  });
  // The placeholders stay in the packet list until loss detection drops them.
  for (PacketNumber pn : lostPathProbes_) {
    PacketPtr p = history.RemovePathProbe(pn);
    if (!p) continue;
    for (auto& f : p->Frames) {
      if (f.Handler) f.Handler->OnLost(f.Frame);
    }
    for (auto& f : p->StreamFrames) {
      if (!f.Handler) continue;
      wire::Frame frame(std::move(f.Frame));
      f.Handler->OnLost(frame);
    }
  }
}

// Frees the frames of the oldest outstanding packet so that a PTO probe can carry them. False
// means there is nothing to repeat, because the space is dropped or has no outstanding packet, and
// the caller must find other content for the probe.
bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  if (space == nullptr) return false;
  packet* p = space->history.FirstOutstanding();
  if (p == nullptr) return false;
  queueFramesForRetransmission(p);
  // The frames go out again in the probe; the congestion controller is not told.
  removeFromBytesInFlight(p);
  PacketPtr dropped = space->history.DeclareLost(p->PacketNumber);
  return true;
}

protocol::ECN sentPacketHandler::ECNMode(bool isShortHeaderPacket) {
  if (!enableECN_) return protocol::ECN::Unsupported;
  // Only 1-RTT packets are fed to the ECN tracker, so packets with a long header go out unmarked.
  if (!isShortHeaderPacket) return protocol::ECN::NotECT;
  return ecnTracker_->Mode();
}

// ---- loss-detection timer, probe timeouts and send mode ----

std::chrono::nanoseconds sentPacketHandler::getScaledPTO(bool includeMaxAckDelay) const {
  const nanoseconds pto = rttStats_->PTO(includeMaxAckDelay);
  // pto << ptoCount, saturating at the cap instead of overflowing.
  if (pto <= nanoseconds::zero() || ptoCount_ >= 63 || pto.count() > (kMaxPTODuration.count() >> ptoCount_)) {
    return kMaxPTODuration;
  }
  return nanoseconds(pto.count() << ptoCount_);
}

// Finds the earliest loss time among the spaces that still exist. A zero time means none is set,
// and the level then carries no meaning, so callers test the time first.
std::pair<Time, EncryptionLevel> sentPacketHandler::getLossTimeAndSpace() const {
  Time t{};
  EncryptionLevel level = EncryptionLevel::Initial;
  if (initialPackets_) t = initialPackets_->lossTime;
  if (handshakePackets_ &&
      (t == Time{} || (handshakePackets_->lossTime != Time{} && handshakePackets_->lossTime < t))) {
    t = handshakePackets_->lossTime;
    level = EncryptionLevel::Handshake;
  }
  if (t == Time{} || (appDataPackets_->lossTime != Time{} && appDataPackets_->lossTime < t)) {
    t = appDataPackets_->lossTime;
    level = EncryptionLevel::OneRTT;
  }
  return {t, level};
}

// Finds the earliest probe timeout, measured for each space from its last ack-eliciting packet. A
// zero time means there is nothing to wait for.
std::pair<Time, EncryptionLevel> sentPacketHandler::getPTOTimeAndSpace(Time now) const {
  // Anti-deadlock: a client that has nothing in flight before the handshake is
  // confirmed keeps probing so that the server can send again.
  if (!handshakeConfirmed_ && !hasOutstandingCryptoPackets()) {
    const EncryptionLevel level = initialPackets_ ? EncryptionLevel::Initial : EncryptionLevel::Handshake;
    // With the peer's validation complete there is no deadlock to break, so no timeout is needed.
    if (peerCompletedAddressValidation_) return {Time{}, level};
    return {now + getScaledPTO(false), level};
  }
  // Path probes live in the application-data space; "none" carries its level.
  Time t{};
  EncryptionLevel level = EncryptionLevel::OneRTT;
  auto consider = [&](const packetNumberSpace* s, EncryptionLevel l, bool includeMaxAckDelay) {
    if (s == nullptr || !s->history.HasOutstandingPackets() || s->lastAckElicitingPacketTime == Time{}) return;
    const Time candidate = s->lastAckElicitingPacketTime + getScaledPTO(includeMaxAckDelay);
    if (t == Time{} || candidate < t) {
      t = candidate;
      level = l;
    }
  };
  consider(initialPackets_.get(), EncryptionLevel::Initial, false);
  consider(handshakePackets_.get(), EncryptionLevel::Handshake, false);
  // Application data joins in only once the handshake is confirmed, and it alone adds the maximum
  // ACK delay, because the peer may hold back its 1-RTT ACKs that long.
  if (handshakeConfirmed_) consider(appDataPackets_.get(), EncryptionLevel::OneRTT, true);
  return {t, level};
}

// Picks one deadline out of three kinds. A loss time wins over a PTO even if the PTO would be
// earlier, and either gives way to a path probe deadline that is due no later. An empty result
// means no timer.
alarmTimer sentPacketHandler::lossDetectionTime(Time now) const {
  const sentPacketHistory& app = appDataPackets_->history;
  if (peerCompletedAddressValidation_ && !hasOutstandingCryptoPackets() && !app.HasOutstandingPackets() &&
      !app.HasOutstandingPathProbes()) {
    return {};
  }
  // While amplification-limited nothing can be sent, so a timer would be useless.
  if (isAmplificationLimited()) return {};

  Time pathProbeTime{};
  if (const packet* probe = app.FirstOutstandingPathProbe()) pathProbeTime = probe->SendTime + kPathProbeLossTimeout;
  const bool hasPathProbe = app.HasOutstandingPathProbes();

  const auto [lossTime, lossLevel] = getLossTimeAndSpace();
  if (lossTime != Time{} && (!hasPathProbe || lossTime < pathProbeTime)) {
    return {lossTime, TimerType::ACK, lossLevel};
  }
  const auto [ptoTime, ptoLevel] = getPTOTimeAndSpace(now);
  if (ptoTime != Time{} && (!hasPathProbe || ptoTime < pathProbeTime)) {
    return {ptoTime, TimerType::PTO, ptoLevel};
  }
  if (hasPathProbe) return {pathProbeTime, TimerType::PathProbe, ptoLevel};
  return {};
}

// Recomputes the alarm from the current state, so it must run after that state has changed. The
// tracer hears only about real changes: a cancellation when an armed timer disappears, and a new
// setting when the alarm differs from the old one.
void sentPacketHandler::setLossDetectionTimer(Time now) {
  const alarmTimer oldAlarm = alarm_;
  alarm_ = lossDetectionTime(now);
  if (alarm_.Time == Time{} && oldAlarm.Time != Time{}) {
    logger_.Debugf("Canceling loss detection timer.");
    if (tracer_ && tracer_->LossTimerCanceled) tracer_->LossTimerCanceled();
  }
  if (alarm_.Time != Time{} && alarm_ != oldAlarm && tracer_ && tracer_->SetLossTimer) {
    tracer_->SetLossTimer(alarm_.TimerType, alarm_.EncryptionLevel, alarm_.Time);
  }
}

// Handles one expiry in a fixed order: overdue path probes, then time-based losses, then the PTO.
// Losses come first because an ACK has already shown that the path works, so no probe is needed in
// that case.
vantle::util::Status sentPacketHandler::OnLossDetectionTimeout(Time now) {
  // The destructor re-arms the timer on every way out, early returns and errors included. Without
  // it a forgotten path would leave the connection with no timer.
  struct Rearm {
    sentPacketHandler* h;
    Time now;
    ~Rearm() { h->setLossDetectionTimer(now); }
  } rearm{this, now};
  const alarmTimer fired = alarm_;

  if (handshakeConfirmed_) detectLostPathProbes(now);

  const auto [lossTime, lossLevel] = getLossTimeAndSpace();
  if (lossTime != Time{}) {
    if (logger_.Debug())
      logger_.Debugf("Loss detection alarm fired in loss timer mode. Loss time: {}", TimeString(lossTime));
    if (tracer_ && tracer_->LossTimerExpired) tracer_->LossTimerExpired(TimerType::ACK, lossLevel);
    detectLostPackets(now, lossLevel);
    return {};
  }

  // Anti-deadlock: nothing in flight, but the server may still be blocked by the
  // amplification limit until it hears from us.
  if (bytesInFlight_ == 0 && !peerCompletedAddressValidation_) {
    ptoCount_++;
    // One probe is enough to let the server send again, while an ordinary PTO below grants two so
    // that the loss of one does not cost another timeout.
    numProbesToSend_++;
    if (initialPackets_) {
      ptoMode_ = SendMode::SendPTOInitial;
    } else if (handshakePackets_) {
      ptoMode_ = SendMode::SendPTOHandshake;
    } else {
      return vantle::util::Errorf(
          "sentPacketHandler BUG: PTO fired, but bytes_in_flight is 0 and Initial and Handshake already dropped");
    }
    return {};
  }

  const auto [ptoTime, ptoLevel] = getPTOTimeAndSpace(now);
  if (ptoTime == Time{}) return {};
  // A path probe timing out says nothing about the other packets: their probe
  // timeout fires when it is due, not with the path probe's.
  if (fired.TimerType == TimerType::PathProbe && ptoTime > now) return {};
  const packetNumberSpace* ps = getPacketNumberSpace(ptoLevel);
  if (ps != nullptr && !ps->history.HasOutstandingPackets() && !ps->history.HasOutstandingPathProbes() &&
      !peerCompletedAddressValidation_) {
    return {};
  }
  ptoCount_++;
  if (logger_.Debug()) {
    logger_.Debugf("Loss detection alarm for {} fired in PTO mode. PTO count: {}", ptoLevel, ptoCount_);
  }
  if (tracer_ && tracer_->LossTimerExpired) tracer_->LossTimerExpired(TimerType::PTO, ptoLevel);
  if (tracer_ && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(ptoCount_);
  numProbesToSend_ += 2;
  switch (ptoLevel) {
    case EncryptionLevel::Initial:
      ptoMode_ = SendMode::SendPTOInitial;
      break;
    case EncryptionLevel::Handshake:
      ptoMode_ = SendMode::SendPTOHandshake;
      break;
    case EncryptionLevel::OneRTT: {
      // The probe's own number leaves a gap, so an ACK of it cannot be confused with
      // an ACK of the packets being probed.
      const PacketNumber pn = PopPacketNumber(EncryptionLevel::OneRTT);
      appDataPackets_->history.SkippedPacket(pn);
      ptoMode_ = SendMode::SendPTOAppData;
      break;
    }
    default:
      return vantle::util::Errorf("PTO timer in unexpected encryption level: {}", ptoLevel);
  }
  return {};
}

// The checks run from the strictest to the mildest, and the order is part of the rules. The
// amplification and tracking limits come first and block even probes.
ackhandler::SendMode sentPacketHandler::SendMode(Time now) const {
  const size_t numTrackedPackets = static_cast<size_t>(packetsInFlight());
  if (isAmplificationLimited()) {
    if (logger_.Debug()) {
      logger_.Debugf("Amplification window limited. Received {} bytes, already sent out {} bytes", bytesReceived_,
                     bytesSent_);
    }
    return SendMode::SendNone;
  }
  if (numTrackedPackets >= kMaxTrackedSentPackets) {
    if (logger_.Debug()) {
      logger_.Debugf("Limited by the number of tracked packets: tracking {} packets, maximum {}", numTrackedPackets,
                     kMaxTrackedSentPackets);
    }
    return SendMode::SendNone;
  }
  // Probes pass ahead of the congestion and pacing checks. After a PTO the window may still be
  // full of packets that were in fact lost, and waiting for room would then stall the connection.
  if (numProbesToSend_ > 0) return ptoMode_;
  if (!congestion_->CanSend(bytesInFlight_)) {
    if (logger_.Debug()) {
      logger_.Debugf("Congestion limited: bytes in flight {}, window {}", bytesInFlight_,
                     congestion_->GetCongestionWindow());
    }
    return SendMode::SendAck;
  }
  if (numTrackedPackets >= kMaxOutstandingSentPackets) {
    if (logger_.Debug()) {
      logger_.Debugf("Max outstanding limited: tracking {} packets, maximum: {}", numTrackedPackets,
                     kMaxOutstandingSentPackets);
    }
    return SendMode::SendAck;
  }
  if (!congestion_->HasPacingBudget(now)) return SendMode::SendPacingLimited;
  return SendMode::SendAny;
}

// Shows the next number without using it up, so a packet can be sized first and abandoned if there
// is nothing to send. The encoded length depends on how far the number is ahead of the largest
// acknowledged one.
std::pair<PacketNumber, PacketNumberLen> sentPacketHandler::PeekPacketNumber(EncryptionLevel level) const {
  const packetNumberSpace* space = spaceOrDie(level);
  const PacketNumber pn = space->pns->Peek();
  return {pn, protocol::PacketNumberLengthForHeader(pn, space->largestAcked)};
}

PacketNumber sentPacketHandler::PopPacketNumber(EncryptionLevel level) {
  packetNumberSpace* space = spaceOrDie(level);
  const auto [skipped, pn] = space->pns->Pop();
  // The generator left out the number just before pn. Recording it lets
  // detectAndRemoveAckedPackets recognise an ACK for it, and it must enter the history ahead of pn
  // to keep the numbers in order.
  if (skipped) {
    const PacketNumber skippedPN = pn - 1;
    space->history.SkippedPacket(skippedPN);
    if (logger_.Debug()) logger_.Debugf("Skipping packet number {}", skippedPN);
  }
  return pn;
}

void sentPacketHandler::ReceivedBytes(ByteCount n, Time rcvTime) {
  const bool wasAmplificationLimited = isAmplificationLimited();
  bytesReceived_ += n;
  // lossDetectionTime gives no timer while sending is blocked, so the timer has to be set again at
  // the moment the limit lifts. With 1000 bytes received and none sent the window is already 3000,
  // so further bytes do not cross the limit and the timer is left alone.
  if (wasAmplificationLimited && !isAmplificationLimited()) setLossDetectionTimer(rcvTime);
}

void sentPacketHandler::ReceivedPacket(EncryptionLevel level, Time rcvTime) {
  // A Handshake packet proves the client owns its address.
  if (perspective_ == protocol::Perspective::Server && level == EncryptionLevel::Handshake && !peerAddressValidated_) {
    // Lifts the amplification limit for good, so the timer that may have been held back by it is
    // computed again.
    peerAddressValidated_ = true;
    setLossDetectionTimer(rcvTime);
  }
}

// Forgets what was sent at a level whose keys are being discarded. Initial and Handshake lose
// their whole space; 0-RTT shares its space with 1-RTT, so only its packets are taken out.
void sentPacketHandler::DropPackets(EncryptionLevel level, Time now) {
  if (perspective_ == protocol::Perspective::Client && level == EncryptionLevel::Handshake) {
    // The server dropped its Handshake keys too, so it validated our address.
    peerCompletedAddressValidation_ = true;
  }
  switch (level) {
    case EncryptionLevel::Initial:
    case EncryptionLevel::Handshake: {
      auto& space = level == EncryptionLevel::Initial ? initialPackets_ : handshakePackets_;
      // Dropping the same space a second time returns here, before the PTO state and the timer are
      // touched.
      if (!space) return;
      // The packets are forgotten, not lost: their frames are not reported.
      space->history.Packets([&](packet* p) {
        removeFromBytesInFlight(p);
        return true;
      });
      // From here on getPTOTimeAndSpace considers application data, and expired path probes are
      // handled in OnLossDetectionTimeout.
      if (level == EncryptionLevel::Handshake) handshakeConfirmed_ = true;
      space.reset();
      break;
    }
    case EncryptionLevel::ZeroRTT: {
      sentPacketHistory& history = appDataPackets_->history;
      history.Packets([&](packet* p) {
        // 0-RTT packets come before the 1-RTT ones in the list, so the walk can stop at the first
        // 1-RTT packet. Skipped numbers met before that point are removed with them.
        if (p->EncryptionLevel != EncryptionLevel::ZeroRTT && !p->skippedPacket) return false;
        removeFromBytesInFlight(p);
        (void)history.Remove(p->PacketNumber);
        return true;
      });
      break;
    }
    default:
      Fatalf("sentPacketHandler", "Cannot drop keys for encryption level {}", level);
  }
  if (ptoCount_ != 0 && tracer_ && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(0);
  // The back-off was built up partly by packets that no longer matter, so the remaining spaces
  // start with a fresh timeout.
  ptoCount_ = 0;
  numProbesToSend_ = 0;
  ptoMode_ = SendMode::SendNone;
  setLossDetectionTimer(now);
}

// Starts sending afresh after a Retry: the frames of Initial and application-data packets are
// queued again, and both histories are replaced. The Handshake space is left as it is.
void sentPacketHandler::ResetForRetry(Time now) {
  // Cleared in one step instead of packet by packet, because the histories that hold these packets
  // are replaced below.
  bytesInFlight_ = 0;
  Time firstPacketSendTime{};
  if (initialPackets_) {
    initialPackets_->history.Packets([&](packet* p) {
      if (firstPacketSendTime == Time{}) firstPacketSendTime = p->SendTime;
      if (!p->skippedPacket) queueFramesForRetransmission(p);
      return true;
    });
  }
  // 0-RTT packets are sent again after the Retry.
  appDataPackets_->history.Packets([&](packet* p) {
    if (!p->skippedPacket) queueFramesForRetransmission(p);
    return true;
  });

  // The Retry arrived one round trip after the first Initial: a sample, unless a PTO
  // fired meanwhile (then the first Initial may not be what the server answered).
  if (ptoCount_ == 0 && firstPacketSendTime != Time{}) {
    // A Retry that arrives 2 ms after the first Initial counts as 5 ms, so a single very quick
    // answer does not produce an extremely short timeout.
    const nanoseconds sample = std::max<nanoseconds>(now - firstPacketSendTime, kMinRetryRTTSample);
    rttStats_->UpdateRTT(sample, nanoseconds::zero());
    if (logger_.Debug()) {
      logger_.Debugf("\tupdated RTT: {} (σ: {})", utils::DurationString(rttStats_->SmoothedRTT()),
                     utils::DurationString(rttStats_->MeanDeviation()));
    }
    tracePacketsInFlight();
  }
  // Packet numbers continue; the histories start empty.
  if (initialPackets_) {
    // Peek() returns the next unused number, so the new space carries on from there and no number
    // is used twice.
    initialPackets_ = std::make_unique<packetNumberSpace>(initialPackets_->pns->Peek(), false, pnRand_);
  }
  appDataPackets_ = std::make_unique<packetNumberSpace>(appDataPackets_->pns->Peek(), true, pnRand_);

  const alarmTimer oldAlarm = alarm_;
  alarm_ = {};
  if (tracer_ && tracer_->UpdatedPTOCount) tracer_->UpdatedPTOCount(0);
  if (oldAlarm.Time != Time{} && tracer_ && tracer_->LossTimerCanceled) tracer_->LossTimerCanceled();
  ptoCount_ = 0;
}

// Moves the connection to a new path: packets in flight on the old one are taken as lost and their
// frames queued again, without reporting congestion. The RTT statistics and the congestion
// controller start over, since their values described the old path.
void sentPacketHandler::MigratedPath(Time now, ByteCount initialMaxDatagramSize) {
  rttStats_->ResetForPathMigration();
  sentPacketHistory& history = appDataPackets_->history;
  history.Packets([&](packet* p) {
    PacketPtr lost = history.DeclareLost(p->PacketNumber);
    // Skipped numbers and probe placeholders have no frames of their own here, and
    // queueFramesForRetransmission would stop the program on an empty packet.
    if (!lost->skippedPacket && !lost->isPathProbePacket) {
      removeFromBytesInFlight(lost.get());
      queueFramesForRetransmission(lost.get());
    }
    return true;
  });
  // Probes of the old path are meaningless now: dropped without telling their owners.
  lostPathProbes_.clear();
  history.PathProbes([&](packet* p) {
    lostPathProbes_.push_back(p->PacketNumber);
    return true;
  });
  for (PacketNumber pn : lostPathProbes_) PacketPtr dropped = history.RemovePathProbe(pn);
  // The new path starts untuned, also on tuned connections.
  congestion_ = congestion::newCubicSender(rttStats_, initialMaxDatagramSize, tracer_);
  // Runs last, so the alarm is based on the reset RTT and the emptied histories.
  setLossDetectionTimer(now);
}

}  // namespace quic::ackhandler
