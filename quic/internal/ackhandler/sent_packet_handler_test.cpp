/*
 * Drives a real sentPacketHandler on a made-up clock and compares what it reports with values
 * worked out by hand. A Fixture wires one handler to its RTT statistics, a tracer that records
 * losses and PTO counts, and a shared frame owner. Send takes a packet number, builds a frame that
 * carries it and hands the packet over; Ack feeds an ACK frame back; the tests then read the
 * owner's lists, the tracer's records and the handler's own views. No real timer runs: a test
 * fires the alarm by calling OnLossDetectionTimeout with the time it wants.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quic/internal/qerr/errors.h"

namespace quic::ackhandler {
namespace {

using logging::PacketLossReason;
using logging::TimerType;
using protocol::ECN;
using protocol::Perspective;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Level = EncryptionLevel;
using Ranges = std::vector<wire::AckRange>;

// The clock starts away from zero because a zero Time means "no alarm" or "no loss time" to the
// handler.
const Time kStart = Time{} + std::chrono::hours(1);

// Records what the handler tells a frame's owner. Frames carry the packet number
// they were sent in (MAX_DATA value or STREAM offset).
struct Owner : FrameHandler {
  void OnAcked(wire::Frame& f) override { acked.push_back(Id(f)); }
  void OnLost(wire::Frame& f) override { lost.push_back(Id(f)); }
  // A frame of another kind gives -1, which matches no packet number and so makes a list
  // comparison fail visibly.
  static int64_t Id(const wire::Frame& f) {
    if (const auto* m = std::get_if<wire::MaxDataFrame>(&f)) return m->MaximumData;
    if (const auto* s = std::get_if<wire::StreamFramePtr>(&f)) return (*s)->Offset;
    return -1;
  }
  // Both lists keep the order of the callbacks, so a test can check the order of reports as well
  // as their content.
  std::vector<int64_t> acked, lost;
};

// The defaults describe an ordinary ack-eliciting packet of 1200 bytes; a test names just the
// fields in which its packet differs.
struct SendOpts {
  // False leaves both frame lists empty, so the packet has no owner to notify.
  bool ackEliciting = true;
  bool mtuProbe = false;
  bool pathProbe = false;
  bool stream = false;
  ByteCount size = 1200;
  // The largest packet number acknowledged by an ACK frame inside this packet; the invalid number
  // stands for a packet without one.
  PacketNumber largestAcked = protocol::kInvalidPacketNumber;
};

// Draws that place the first skipped application-data number 514 numbers out, so
// short tests see consecutive numbers.
int32_t FarSkips(int32_t n) { return n - 1; }

struct Fixture {
  // By default a server whose client address is already validated, so the amplification limit
  // stays out of the way unless a test asks for it.
  explicit Fixture(Perspective p = Perspective::Server, bool clientAddressValidated = true, PacketNumber initialPN = 0,
                   RandIntn rand = FarSkips, bool ecn = false, const ackHandlerOptions* opts = nullptr) {
    tracer = std::make_shared<logging::ConnectionTracer>();
    // The callbacks capture this, so a Fixture has to stay where it was built. Losses are keyed by
    // number alone: equal numbers from two packet-number spaces would share one entry.
    tracer->LostPacket = [this](Level, PacketNumber pn, PacketLossReason r) { lostReasons[pn] = r; };
    tracer->UpdatedPTOCount = [this](uint32_t c) { ptoCounts.push_back(c); };
    // The handler keeps the raw pointer to rtt, through which the tests also seed samples and read
    // back what the ACKs produced.
    h = std::make_unique<sentPacketHandler>(initialPN, 1280, &rtt, clientAddressValidated, ecn, p, tracer,
                                            utils::Logger(), opts, std::move(rand));
  }

  // Sends one packet the way a connection does: the number is popped first, because the frame has
  // to carry it, and SentPacket then records the packet under that number. Neither SendMode nor
  // the pacer is consulted, so a test can go past every limit on purpose.
  PacketNumber Send(Level l, Time t, SendOpts o = {}) {
    const PacketNumber pn = h->PopPacketNumber(l);
    std::vector<Frame> frames;
    std::vector<StreamFrame> streamFrames;
    if (o.ackEliciting) {
      if (o.stream) {
        wire::StreamFramePtr f = wire::NewStreamFrame();
        f->Offset = pn;
        streamFrames.push_back({std::move(f), owner});
      } else {
        frames.push_back({wire::MaxDataFrame{pn}, owner});
      }
    }
    // The ECN marking is asked for before the packet is recorded and depends on the header form;
    // of the levels, 1-RTT alone uses the short header.
    const ECN ecn = h->ECNMode(l == Level::OneRTT);
    h->SentPacket(t, pn, o.largestAcked, std::move(streamFrames), std::move(frames), l, ecn, o.size, o.mtuProbe,
                  o.pathProbe);
    sendTimes[pn] = t;
    return pn;
  }
  // Ranges are given highest first, as in {{4, 4}, {0, 2}}. The ECN counts keep their defaults, so
  // a test that needs them builds its own frame.
  vantle::util::Result<bool> Ack(Level l, Ranges ranges, Time t, nanoseconds delay = nanoseconds(0)) {
    wire::AckFrame f;
    f.AckRanges = std::move(ranges);
    f.DelayTime = delay;
    return h->ReceivedAck(f, l, t);
  }
  // Dropping the Handshake space is what marks the handshake as confirmed. Initial goes first, as
  // in a real connection, and afterwards just application data can arm the timer.
  void ConfirmHandshake(Time t) {
    h->DropPackets(Level::Initial, t);
    h->DropPackets(Level::Handshake, t);
  }
  // A smoothed RTT of 100 ms with a mean deviation of 10 ms.
  void SetRTT100ms() {
    // With the usual weights of 7/8 and 3/4, the second sample pulls the average down to about 96
    // ms and the third brings it back to 100 ms, leaving a deviation of about 42 ms.
    for (nanoseconds s :
         {nanoseconds(milliseconds(100)), nanoseconds(microseconds(67957)), nanoseconds(microseconds(128042))}) {
      rtt.UpdateRTT(s, nanoseconds(0));
    }
    // Samples equal to the average leave it alone and multiply the deviation by 3/4: five of them
    // turn 42.1 ms into about 10 ms.
    for (int i = 0; i < 5; i++) rtt.UpdateRTT(milliseconds(100), nanoseconds(0));
    // A failing ASSERT returns from the enclosing function, which is why this helper has to return
    // void.
    ASSERT_EQ(rtt.SmoothedRTT(), milliseconds(100));
    ASSERT_EQ(rtt.MeanDeviation(), milliseconds(10));
  }

  // Declared before h, so it is destroyed after the handler that points to it.
  utils::RTTStats rtt;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::unique_ptr<sentPacketHandler> h;
  std::map<PacketNumber, PacketLossReason> lostReasons;
  std::map<PacketNumber, Time> sendTimes;
  std::vector<uint32_t> ptoCounts;
};

// Both ends are included: Seq(1, 7) holds seven numbers. The result is empty when from is greater
// than to.
std::vector<int64_t> Seq(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; i++) v.push_back(i);
  return v;
}

TEST(SentPacketHandler, LossByPacketAndTimeThreshold) {
  Fixture f(Perspective::Server, true, /*initialPN=*/1);
  for (int i = 1; i <= 10; i++) f.Send(Level::Initial, kStart + microseconds(i));
  // With 10 acknowledged, the packet threshold of 3 takes 1 to 7, since 10 - 7 = 3. Packets 8 and
  // 9 are too close and wait for the time threshold.
  ASSERT_TRUE(f.Ack(Level::Initial, {{10, 10}}, kStart + milliseconds(20)).ok());
  EXPECT_EQ(f.owner->acked, std::vector<int64_t>{10});
  EXPECT_EQ(f.owner->lost, Seq(1, 7));
  for (PacketNumber pn = 1; pn <= 7; pn++) EXPECT_EQ(f.lostReasons[pn], PacketLossReason::ReorderingThreshold);

  // 8 arms the loss timer at its send time plus 9/8 of the RTT; 9 does not move it.
  const auto lossDelay = nanoseconds(static_cast<int64_t>(1.125 * static_cast<double>(f.rtt.LatestRTT().count())));
  // The RTT sample is 20 ms - 10 us = 19.99 ms, so the delay is 22.48875 ms. Packet 8 is due
  // 22.49675 ms after kStart, later than the ACK at 20 ms, so it is still outstanding here.
  const Time lossTime8 = f.sendTimes[8] + lossDelay;
  EXPECT_EQ(f.h->Space(Level::Initial)->lossTime, lossTime8);
  EXPECT_EQ(f.h->Alarm(), (alarmTimer{lossTime8, TimerType::ACK, Level::Initial}));

  // Firing exactly at the loss time is enough to lose 8. Packet 9 was sent 1 us later, survives
  // this call and moves the alarm to its own loss time.
  ASSERT_TRUE(f.h->OnLossDetectionTimeout(lossTime8).ok());
  EXPECT_EQ(f.owner->lost, Seq(1, 8));
  EXPECT_EQ(f.lostReasons[8], PacketLossReason::TimeThreshold);
  const Time lossTime9 = f.sendTimes[9] + lossDelay;
  EXPECT_EQ(f.h->Alarm().Time, lossTime9);
  ASSERT_TRUE(f.h->OnLossDetectionTimeout(lossTime9).ok());
  EXPECT_EQ(f.owner->lost, Seq(1, 9));
  EXPECT_EQ(f.h->BytesInFlight(), 0);
  EXPECT_FALSE(f.h->Space(Level::Initial)->history.HasOutstandingPackets());
}

TEST(SentPacketHandler, AcksOfPacketsNeverSent) {
  Fixture f;
  for (int i = 0; i < 3; i++) f.Send(Level::Initial, kStart);
  // The range reaches 5 while the largest number sent is 2. The whole ACK is refused before an
  // owner hears of it, even for packets 0 to 2, which were sent.
  auto r = f.Ack(Level::Initial, {{0, 5}}, kStart + milliseconds(10));
  ASSERT_FALSE(r.ok());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "received ACK for an unsent packet");
  EXPECT_TRUE(f.owner->acked.empty());

  // Application data skips numbers: 3 was never sent.
  Fixture s(Perspective::Server, true, 0, [](int32_t) { return 0; });
  s.ConfirmHandshake(kStart);
  // Drawing 0 puts the first skipped number at 3, so these four packets get 0, 1, 2 and 4.
  for (int i = 0; i < 4; i++) s.Send(Level::OneRTT, kStart);
  r = s.Ack(Level::OneRTT, {{0, 4}}, kStart + milliseconds(10));
  ASSERT_FALSE(r.ok());
  te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "received an ACK for skipped packet number: 3 (1-RTT)");
  // The refused ACK has changed nothing, so the same packets can still be acknowledged by ranges
  // that leave out 3. The owner is told in ascending order although the ranges come in descending
  // order.
  r = s.Ack(Level::OneRTT, {{4, 4}, {0, 2}}, kStart + milliseconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.owner->acked, (std::vector<int64_t>{0, 1, 2, 4}));
}

TEST(SentPacketHandler, RTTSamples) {
  // Duplicate ACKs change nothing; a largest already acknowledged gives no sample.
  Fixture f;
  f.ConfirmHandshake(kStart);
  // Packet 1 carries a STREAM frame and the others MAX_DATA, so both ways of handing over frames
  // are covered.
  for (int i = 0; i < 3; i++) f.Send(Level::OneRTT, kStart, {.stream = i == 1});
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{2, 2}}, kStart + milliseconds(10)).ok());
  EXPECT_EQ(f.rtt.SmoothedRTT(), milliseconds(10));
  // If this duplicate were measured, the latest RTT would become 50 ms. The false result says that
  // the ACK brought nothing new.
  const auto r = f.Ack(Level::OneRTT, {{2, 2}}, kStart + milliseconds(50));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.rtt.LatestRTT(), milliseconds(10));
  // Packets 0 and 1 are new, but the largest, 2, is not, so the 11 ms that have passed give no
  // sample.
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{2, 2}, {0, 1}}, kStart + milliseconds(11)).ok());
  EXPECT_EQ(f.owner->acked, (std::vector<int64_t>{2, 0, 1}));  // 1 as a STREAM frame
  EXPECT_EQ(f.rtt.LatestRTT(), milliseconds(10));

  // The peer's ACK delay counts at the 1-RTT level only, at most its max_ack_delay.
  struct Case {
    Level level;
    milliseconds delay, latest;
  } cases[] = {
      {Level::Initial, milliseconds(10), milliseconds(50)},
      {Level::Handshake, milliseconds(10), milliseconds(50)},
      {Level::OneRTT, milliseconds(10), milliseconds(40)},
      {Level::OneRTT, milliseconds(40), milliseconds(25)},
  };
  for (const auto& c : cases) {
    Fixture g;
    g.rtt.SetMaxAckDelay(milliseconds(25));
    // A first sample is taken as it is and becomes the minimum RTT. Seeding 10 ms leaves room
    // below 50 ms for the delay to be subtracted: 50 - 10 = 40, and with the delay capped at 25,
    // 50 - 25 = 25.
    g.rtt.UpdateRTT(milliseconds(10), nanoseconds(0));
    const PacketNumber pn = g.Send(c.level, kStart);
    ASSERT_TRUE(g.Ack(c.level, {{pn, pn}}, kStart + milliseconds(50), c.delay).ok());
    EXPECT_EQ(g.rtt.LatestRTT(), c.latest) << static_cast<int>(c.level) << " " << c.delay.count();
  }
}

TEST(SentPacketHandler, LostMTUProbeIsNoCongestionSignal) {
  for (bool mtu : {true, false}) {
    Fixture f;
    f.ConfirmHandshake(kStart);
    // Read before sending, as the reference for the cut. The untuned initial window is 32
    // datagrams, 32 * 1280 = 40960 bytes.
    const ByteCount w = f.h->Congestion().GetCongestionWindow();
    f.Send(Level::OneRTT, kStart, {.mtuProbe = mtu, .size = 1400});
    for (int i = 0; i < 3; i++) f.Send(Level::OneRTT, kStart);
    // Packet 0 is three below the largest acknowledged and so is lost by the packet threshold in
    // both runs. Its owner hears of the loss either way; the difference is that an ordinary packet
    // also cuts the window to 0.7 of its size.
    ASSERT_TRUE(f.Ack(Level::OneRTT, {{1, 3}}, kStart + milliseconds(10)).ok());
    EXPECT_EQ(f.owner->lost, std::vector<int64_t>{0});
    EXPECT_EQ(f.h->Congestion().GetCongestionWindow(), mtu ? w : static_cast<ByteCount>(w * 0.7)) << mtu;
    EXPECT_EQ(f.h->BytesInFlight(), 0);
  }
}

TEST(SentPacketHandler, AcknowledgedAcksAndAddressValidation) {
  Fixture f;
  f.Send(Level::Initial, kStart, {.largestAcked = 17});
  ASSERT_TRUE(f.Ack(Level::Initial, {{0, 0}}, kStart + milliseconds(5)).ok());
  EXPECT_EQ(f.h->GetLowestPacketNotConfirmedAcked(), 0);  // only 1-RTT ACKs count
  // This packet carries an ACK up to 41. Once it is acknowledged itself, the peer is known to have
  // seen that ACK, so 42 is the lowest number still unconfirmed. It has number 0 like the Initial
  // packet before it, as each space counts separately.
  f.Send(Level::OneRTT, kStart, {.largestAcked = 41});
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{0, 0}}, kStart + milliseconds(5)).ok());
  EXPECT_EQ(f.h->GetLowestPacketNotConfirmedAcked(), 42);

  Fixture c(Perspective::Client);
  EXPECT_FALSE(c.h->PeerCompletedAddressValidation());
  c.Send(Level::Initial, kStart);
  ASSERT_TRUE(c.Ack(Level::Initial, {{0, 0}}, kStart + milliseconds(5)).ok());
  EXPECT_FALSE(c.h->PeerCompletedAddressValidation());
  c.Send(Level::Handshake, kStart);
  // An acknowledged Handshake packet tells the client that the server has accepted its address;
  // the acknowledged Initial packet above did not.
  ASSERT_TRUE(c.Ack(Level::Handshake, {{0, 0}}, kStart + milliseconds(5)).ok());
  EXPECT_TRUE(c.h->PeerCompletedAddressValidation());
}

TEST(SentPacketHandler, ProbeData) {
  Fixture f;
  f.ConfirmHandshake(kStart);
  f.Send(Level::OneRTT, kStart, {.mtuProbe = true});
  f.Send(Level::OneRTT, kStart, {.pathProbe = true});
  // The two probes are outstanding but are not used as probe data, so there is nothing to queue
  // yet.
  EXPECT_FALSE(f.h->QueueProbePacket(Level::OneRTT));
  const PacketNumber pn = f.Send(Level::OneRTT, kStart);
  const ByteCount inFlight = f.h->BytesInFlight();
  // Queuing reports the frames as lost, so that their owner sends them again, and takes the 1200
  // bytes out of flight. The packet's number stays known, and a late ACK for it is still accepted.
  EXPECT_TRUE(f.h->QueueProbePacket(Level::OneRTT));
  EXPECT_EQ(f.owner->lost, std::vector<int64_t>{pn});
  EXPECT_EQ(f.h->BytesInFlight(), inFlight - 1200);
  // Its later acknowledgement reports nothing again.
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{0, 2}}, kStart + milliseconds(5)).ok());
  EXPECT_EQ(f.owner->acked, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(f.owner->lost, std::vector<int64_t>{pn});
}

TEST(SentPacketHandler, PTOBackoffAndCap) {
  Fixture f;
  f.ConfirmHandshake(kStart);
  f.SetRTT100ms();
  f.rtt.SetMaxAckDelay(milliseconds(25));
  const PacketNumber last = f.Send(Level::OneRTT, kStart);
  // The base is 100 + 4 * 10 + 25 = 165 ms and doubles with the count: 165 * 2^8 = 42240 ms, while
  // 2^9 would give 84480 ms and is capped at 60 s. Counts 40 and 70 check that so many doublings
  // do not overflow past the cap.
  const std::map<uint32_t, nanoseconds> expected = {
      {0, milliseconds(165)}, {1, milliseconds(330)}, {3, milliseconds(1320)}, {8, milliseconds(42240)},
      {9, seconds(60)},       {10, seconds(60)},      {40, seconds(60)},       {70, seconds(60)},
  };
  for (uint32_t n = 0; n <= 70; n++) {
    ASSERT_EQ(f.h->PTOCount(), n);
    // A copy is needed: Alarm returns a reference, and firing the timer below rewrites what it
    // refers to.
    const alarmTimer a = f.h->Alarm();
    EXPECT_EQ(a.TimerType, TimerType::PTO);
    EXPECT_EQ(a.EncryptionLevel, Level::OneRTT);
    if (auto it = expected.find(n); it != expected.end()) {
      // The timeout is measured from kStart at every count because it runs from the last
      // ack-eliciting packet, and the loop sends no probe.
      EXPECT_EQ(a.Time - kStart, it->second) << "count " << n;
    }
    ASSERT_TRUE(f.h->OnLossDetectionTimeout(a.Time).ok());
    if (n == 0) {
      // Two probes are due, and the PTO consumed a packet number.
      EXPECT_EQ(f.h->SendMode(a.Time), SendMode::SendPTOAppData);
      EXPECT_EQ(f.h->NumProbesToSend(), 2);
      EXPECT_EQ(f.h->PeekPacketNumber(Level::OneRTT).first, last + 2);
    }
  }
  // The loop fires the timer for counts 0 to 70, which makes 71 timeouts.
  EXPECT_EQ(f.ptoCounts.back(), 71u);

  // An ACK starts the back-off over.
  const PacketNumber probe = f.Send(Level::OneRTT, kStart + seconds(1));
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{probe, probe}}, kStart + seconds(1) + milliseconds(100)).ok());
  EXPECT_EQ(f.h->PTOCount(), 0u);
  EXPECT_EQ(f.ptoCounts.back(), 0u);

  // Without an RTT sample the Initial PTO is 200 ms.
  Fixture c(Perspective::Client);
  c.Send(Level::Initial, kStart);
  EXPECT_EQ(c.h->Alarm(), (alarmTimer{kStart + milliseconds(200), TimerType::PTO, Level::Initial}));
}

// The server sends while a datagram of 1200 bytes (the least an ack-eliciting Initial
// needs) fits in three times what it received; the window caps the datagram's size.
TEST(SentPacketHandler, AmplificationLimit) {
  // Room is three times received minus sent: 3600 - 2401 = 1199 is one byte short of a datagram
  // and blocks sending, while 3600 - 2400 = 1200 just fits. With 1252 received, 3756 - 2504 leaves
  // 1252.
  struct Case {
    ByteCount received, sent;
    bool limited;
    ByteCount window;
  } cases[] = {
      {1200, 3600, true, 0},
      {1200, 2401, true, 1199},
      {1200, 2400, false, 1200},
      {1252, 2504, false, 1252},
      {1201, 3600, true, 3},
      {0, 0, true, 0},
  };
  for (const auto& c : cases) {
    Fixture f(Perspective::Server, /*clientAddressValidated=*/false);
    if (c.received > 0) f.h->ReceivedBytes(c.received, kStart);
    if (c.sent > 0) f.Send(Level::Initial, kStart, {.size = c.sent});
    EXPECT_EQ(f.h->SendMode(kStart) == SendMode::SendNone, c.limited) << c.received << "/" << c.sent;
    // While the limit holds, the timer stays off, since a probe could not be sent when it fired.
    EXPECT_EQ(f.h->GetLossDetectionTimeout() == Time{}, c.limited) << c.received << "/" << c.sent;
    // The window reports the true remainder even when it is too small to send: 1199 or 3 bytes,
    // not 0.
    EXPECT_EQ(f.h->AmplificationWindow(), c.window) << c.received << "/" << c.sent;
  }
  Fixture client(Perspective::Client);
  EXPECT_EQ(client.h->AmplificationWindow(), protocol::kMaxByteCount) << "a client is never limited";

  Fixture f(Perspective::Server, false);
  f.h->ReceivedBytes(1200, kStart);
  f.Send(Level::Initial, kStart, {.size = 3600});
  ASSERT_EQ(f.h->GetLossDetectionTimeout(), Time{});
  // 3 * 399 = 1197 bytes of new room is below the 1200 needed, so the timer stays off. One more
  // byte received brings it to 1200.
  f.h->ReceivedBytes(399, kStart + milliseconds(1));
  ASSERT_EQ(f.h->GetLossDetectionTimeout(), Time{}) << "1197 bytes of room";
  f.h->ReceivedBytes(1, kStart + milliseconds(1));  // lifts the limit and arms the timer
  EXPECT_NE(f.h->GetLossDetectionTimeout(), Time{});
  EXPECT_EQ(f.h->SendMode(kStart), SendMode::SendAny);
  // 13600 bytes are now sent against 3 * 1600 = 4800 allowed, so what follows can come just from
  // validating the address, not from leftover room.
  f.Send(Level::Initial, kStart, {.size = 10000});
  EXPECT_EQ(f.h->SendMode(kStart), SendMode::SendNone);
  f.h->ReceivedPacket(Level::Initial, kStart);
  EXPECT_FALSE(f.h->PeerAddressValidated());
  f.h->ReceivedPacket(Level::Handshake, kStart);  // proves the address
  EXPECT_TRUE(f.h->PeerAddressValidated());
  EXPECT_NE(f.h->SendMode(kStart), SendMode::SendNone);
}

TEST(SentPacketHandler, AntiDeadlockProbe) {
  // A client whose packets are all acknowledged must keep probing until the server has validated
  // its address; otherwise both sides could wait for each other.
  Fixture c(Perspective::Client);
  c.Send(Level::Initial, kStart);
  ASSERT_TRUE(c.Ack(Level::Initial, {{0, 0}}, kStart + milliseconds(10)).ok());
  // Nothing outstanding, but the server may be blocked by its amplification limit.
  const nanoseconds pto = c.rtt.PTO(false);
  // With nothing outstanding there is no send time to count from, so the timeout runs from the
  // ACK's arrival at 10 ms. It leaves out the peer's max_ack_delay.
  EXPECT_EQ(c.h->Alarm(), (alarmTimer{kStart + milliseconds(10) + pto, TimerType::PTO, Level::Initial}));
  ASSERT_TRUE(c.h->OnLossDetectionTimeout(kStart + milliseconds(10) + pto).ok());
  EXPECT_EQ(c.h->SendMode(kStart), SendMode::SendPTOInitial);
  // One packet is enough to give the server more room, unlike the two probes of an ordinary PTO.
  EXPECT_EQ(c.h->NumProbesToSend(), 1);
  EXPECT_EQ(c.h->PTOCount(), 1u);
  c.h->DropPackets(Level::Initial, kStart + seconds(1));
  // The Initial space is gone, so the probe goes out at the Handshake level instead.
  ASSERT_TRUE(c.h->OnLossDetectionTimeout(kStart + seconds(2)).ok());
  EXPECT_EQ(c.h->SendMode(kStart), SendMode::SendPTOHandshake);
  c.h->DropPackets(Level::Handshake, kStart + seconds(3));
  EXPECT_EQ(c.h->GetLossDetectionTimeout(), Time{});
  // Confirmed and validated: firing now has nothing to do.
  ASSERT_TRUE(c.h->OnLossDetectionTimeout(kStart + seconds(4)).ok());
  EXPECT_EQ(c.h->SendMode(kStart + seconds(4)), SendMode::SendAny);
}

TEST(SentPacketHandler, TimerPriorities) {
  // A pending loss time wins over the PTO.
  Fixture f;
  f.ConfirmHandshake(kStart);
  for (int i = 0; i < 4; i++) f.Send(Level::OneRTT, kStart);
  // Packet 0 is lost at once, as 3 - 0 = 3. Packets 1 and 2 are due at 10 * 9/8 = 11.25 ms, and
  // that pending time arms the timer in place of a PTO.
  ASSERT_TRUE(f.Ack(Level::OneRTT, {{3, 3}}, kStart + milliseconds(10)).ok());
  EXPECT_EQ(f.h->Alarm().TimerType, TimerType::ACK);
  EXPECT_EQ(f.owner->lost, std::vector<int64_t>{0});

  // A path probe due earlier than the PTO arms the path-probe timer, and is lost after 1 s.
  Fixture p;
  p.ConfirmHandshake(kStart);
  const PacketNumber probe = p.Send(Level::OneRTT, kStart, {.pathProbe = true});
  EXPECT_EQ(p.h->Alarm(), (alarmTimer{kStart + seconds(1), TimerType::PathProbe, Level::OneRTT}));
  // The PTO of this packet would fall after 1100 ms, later than the path probe's deadline at 1000
  // ms, so the alarm does not move.
  p.Send(Level::OneRTT, kStart + milliseconds(900));
  EXPECT_EQ(p.h->Alarm(), (alarmTimer{kStart + seconds(1), TimerType::PathProbe, Level::OneRTT}));
  ASSERT_TRUE(p.h->OnLossDetectionTimeout(kStart + seconds(1)).ok());
  EXPECT_EQ(p.owner->lost, std::vector<int64_t>{probe});
  EXPECT_EQ(p.h->Alarm().TimerType, TimerType::PTO);
  // Losing a path probe is no probe timeout, so the back-off does not advance.
  EXPECT_EQ(p.h->PTOCount(), 0u);

  // An acknowledged path probe reports its frames but gives no RTT sample.
  Fixture a;
  a.ConfirmHandshake(kStart);
  const PacketNumber pp = a.Send(Level::OneRTT, kStart, {.pathProbe = true});
  ASSERT_TRUE(a.Ack(Level::OneRTT, {{pp, pp}}, kStart + milliseconds(30)).ok());
  EXPECT_EQ(a.owner->acked, std::vector<int64_t>{pp});
  EXPECT_FALSE(a.rtt.HasMeasurement());
  EXPECT_EQ(a.h->BytesInFlight(), 0);
}

TEST(SentPacketHandler, DroppingSpaces) {
  Fixture f(Perspective::Client);
  f.Send(Level::Initial, kStart);
  f.Send(Level::Handshake, kStart);
  // 0-RTT packets live in the application-data space, which they share with 1-RTT, and are
  // numbered 0 and 1 there.
  f.Send(Level::ZeroRTT, kStart);
  f.Send(Level::ZeroRTT, kStart);
  ASSERT_TRUE(f.h->OnLossDetectionTimeout(f.h->GetLossDetectionTimeout()).ok());
  ASSERT_EQ(f.h->PTOCount(), 1u);
  EXPECT_EQ(f.h->SendMode(kStart), SendMode::SendPTOInitial);

  // Dropping a space also ends the back-off and the probes it had asked for. What stays in flight
  // is the Handshake packet and the two 0-RTT packets.
  f.h->DropPackets(Level::Initial, kStart + seconds(1));
  EXPECT_EQ(f.h->PTOCount(), 0u);
  EXPECT_EQ(f.h->NumProbesToSend(), 0);
  EXPECT_EQ(f.h->BytesInFlight(), 3 * 1200);
  // Just the 0-RTT packets are removed; the application-data space itself lives on for 1-RTT.
  f.h->DropPackets(Level::ZeroRTT, kStart + seconds(1));  // 0-RTT rejected
  EXPECT_EQ(f.h->BytesInFlight(), 1200);
  EXPECT_EQ(f.h->Space(Level::OneRTT)->history.Len(), 0u);
  f.h->DropPackets(Level::Handshake, kStart + seconds(1));
  EXPECT_TRUE(f.h->HandshakeConfirmed());
  EXPECT_TRUE(f.h->PeerCompletedAddressValidation());
  EXPECT_EQ(f.h->BytesInFlight(), 0);
  EXPECT_TRUE(f.owner->lost.empty());  // forgotten, not lost
  EXPECT_EQ(f.h->GetLossDetectionTimeout(), Time{});
  // The death test runs the call in a child process, so f is unharmed by it.
  EXPECT_DEATH(f.h->DropPackets(Level::OneRTT, kStart), "Cannot drop keys for encryption level 1-RTT");
}

TEST(SentPacketHandler, Retry) {
  // The sample runs from the first Initial packet, so 30 ms stays 30 and not 29, and 3 ms is
  // raised to the floor of 5 ms. After a PTO it is unclear which packet the Retry answers, so no
  // sample is taken.
  struct Case {
    nanoseconds retryAfter, sample;
    bool ptoFired;
  } cases[] = {
      {milliseconds(3), milliseconds(5), false},
      {milliseconds(30), milliseconds(30), false},
      {milliseconds(300), nanoseconds(0), true},
  };
  for (const auto& c : cases) {
    Fixture f(Perspective::Client, true, /*initialPN=*/7);
    f.Send(Level::Initial, kStart);
    f.Send(Level::Initial, kStart + milliseconds(1));
    f.Send(Level::ZeroRTT, kStart + milliseconds(1));
    if (c.ptoFired) {
      ASSERT_TRUE(f.h->OnLossDetectionTimeout(kStart + milliseconds(200)).ok());
    }
    f.h->ResetForRetry(kStart + c.retryAfter);
    EXPECT_EQ(f.rtt.HasMeasurement(), !c.ptoFired);
    if (!c.ptoFired) {
      EXPECT_EQ(f.rtt.LatestRTT(), c.sample);
    }
    EXPECT_EQ(f.h->PeekPacketNumber(Level::Initial).first, 9);  // numbering continues
    EXPECT_EQ(f.h->PeekPacketNumber(Level::OneRTT).first, 1);
    // The Initial packets 7 and 8 are reported first, then the 0-RTT packet 0, so that their owner
    // sends the frames again under new numbers.
    EXPECT_EQ(f.owner->lost, (std::vector<int64_t>{7, 8, 0}));
    EXPECT_EQ(f.h->BytesInFlight(), 0);
    EXPECT_EQ(f.h->PTOCount(), 0u);
    EXPECT_EQ(f.ptoCounts.back(), 0u);
    EXPECT_EQ(f.h->GetLossDetectionTimeout(), Time{});
    f.Send(Level::Initial, kStart + seconds(1));  // the history starts empty
    EXPECT_EQ(f.h->Space(Level::Initial)->history.Len(), 1u);
  }
}

TEST(SentPacketHandler, MigratedPath) {
  // Passed by pointer and declared before f, so the options outlive the handler.
  const ackHandlerOptions tuned{true, true};
  Fixture f(Perspective::Server, true, 0, FarSkips, false, &tuned);
  EXPECT_EQ(f.h->Congestion().GetCongestionWindow(), 384 * 1280);
  f.ConfirmHandshake(kStart);
  f.rtt.UpdateRTT(milliseconds(20), nanoseconds(0));
  for (int i = 0; i < 5; i++) f.Send(Level::OneRTT, kStart, {.stream = i % 2 == 0});
  f.Send(Level::OneRTT, kStart, {.pathProbe = true});
  // Everything learned on the old path goes: bytes in flight, the RTT and the congestion
  // controller, which starts afresh with the new datagram size. The window falls from 384 * 1280
  // to 32 * 1252 = 40064 bytes.
  f.h->MigratedPath(kStart + milliseconds(1), 1252);
  EXPECT_EQ(f.owner->lost, Seq(0, 4));  // the probe is gone without a report
  EXPECT_FALSE(f.h->Space(Level::OneRTT)->history.HasOutstandingPathProbes());
  EXPECT_EQ(f.h->Space(Level::OneRTT)->history.Len(), 0u);
  EXPECT_EQ(f.h->BytesInFlight(), 0);
  EXPECT_FALSE(f.rtt.HasMeasurement());
  EXPECT_EQ(f.h->Congestion().GetCongestionWindow(), 32 * 1252);  // untuned on the new path
  EXPECT_EQ(f.h->GetLossDetectionTimeout(), Time{});
}

TEST(SentPacketHandler, SendModeLimits) {
  Fixture f;
  f.ConfirmHandshake(kStart);
  EXPECT_EQ(f.h->SendMode(kStart), SendMode::SendAny);
  // Before the first RTT sample the pacer allows 10 datagrams at once.
  for (int i = 0; i < 10; i++) f.Send(Level::OneRTT, kStart);
  // The 12000 bytes in flight are far below the 40960-byte window, so pacing is what holds the
  // next packet back.
  EXPECT_EQ(f.h->SendMode(kStart), SendMode::SendPacingLimited);
  EXPECT_GT(f.h->TimeUntilSend(), kStart);
  // With an RTT sample the bucket refills at 5/4 of window / RTT.
  f.rtt.UpdateRTT(milliseconds(100), nanoseconds(0));
  // The refill rate is 1.25 * 40960 bytes per 100 ms, so 20 ms bring 10240 bytes, more than one
  // datagram.
  EXPECT_EQ(f.h->SendMode(kStart + milliseconds(20)), SendMode::SendAny);
  // Filling 40960 bytes takes 35 packets of 1200, 25 more than were sent above. The bound on i
  // ends the loop even if the window were never reached.
  for (int i = 1; i < 100 && f.h->BytesInFlight() < f.h->Congestion().GetCongestionWindow(); i++) {
    f.Send(Level::OneRTT, kStart + milliseconds(i));
  }
  // A second later the pacer has budget again, so the full window alone explains this mode.
  EXPECT_EQ(f.h->SendMode(kStart + seconds(1)), SendMode::SendAck);  // the window is full

  Fixture t;
  t.ConfirmHandshake(kStart);
  // One ack-eliciting packet stays outstanding; the ones after it lengthen the history without
  // adding bytes in flight. The limits on tracked packets are thus tested apart from the
  // congestion window: ACKs alone from 20000 entries, nothing from 25000.
  t.Send(Level::OneRTT, kStart);
  while (t.h->Space(Level::OneRTT)->history.Len() < 20000) t.Send(Level::OneRTT, kStart, {.ackEliciting = false});
  EXPECT_EQ(t.h->SendMode(kStart + seconds(1)), SendMode::SendAck);
  while (t.h->Space(Level::OneRTT)->history.Len() < 25000) t.Send(Level::OneRTT, kStart, {.ackEliciting = false});
  EXPECT_EQ(t.h->SendMode(kStart + seconds(1)), SendMode::SendNone);

  struct Name {
    SendMode m;
    const char* text;
  } names[] = {
      {SendMode::SendNone, "none"},
      {SendMode::SendAck, "ack"},
      {SendMode::SendPTOInitial, "pto (Initial)"},
      {SendMode::SendPTOHandshake, "pto (Handshake)"},
      {SendMode::SendPTOAppData, "pto (Application Data)"},
      {SendMode::SendPacingLimited, "pacing limited"},
      {SendMode::SendAny, "any"},
      {static_cast<SendMode>(7), "invalid send mode: 7"},
  };
  for (const auto& n : names) EXPECT_EQ(String(n.m), n.text);
}

TEST(SentPacketHandler, ECNFeedbackIsACongestionEvent) {
  Fixture f(Perspective::Server, true, 0, FarSkips, /*ecn=*/true);
  // Packets with a long header go out unmarked even with ECN enabled.
  EXPECT_EQ(f.h->ECNMode(false), ECN::NotECT);
  f.ConfirmHandshake(kStart);
  for (int i = 0; i < 4; i++) f.Send(Level::OneRTT, kStart);
  // Built by hand because Ack sets no ECN counts. The counts are running totals for the space, not
  // per frame.
  wire::AckFrame ack;
  ack.AckRanges = {{0, 1}};
  ack.ECT0 = 2;
  ASSERT_TRUE(f.h->ReceivedAck(ack, Level::OneRTT, kStart + milliseconds(10)).ok());
  ASSERT_EQ(f.h->ECN()->State(), ecnState::Capable);
  const ByteCount w = f.h->Congestion().GetCongestionWindow();
  // ECT0 rises from 2 to 3 and ECNCE from 0 to 1, which accounts for both newly acknowledged
  // packets. The one CE mark cuts the window as a loss would, although no packet is reported lost.
  ack.AckRanges = {{2, 3}};
  ack.ECT0 = 3;
  ack.ECNCE = 1;
  ASSERT_TRUE(f.h->ReceivedAck(ack, Level::OneRTT, kStart + milliseconds(11)).ok());
  EXPECT_EQ(f.h->Congestion().GetCongestionWindow(), static_cast<ByteCount>(w * 0.7));
  EXPECT_TRUE(f.owner->lost.empty());

  Fixture off(Perspective::Server, true, 0, FarSkips, /*ecn=*/false);
  EXPECT_EQ(off.h->ECNMode(true), ECN::Unsupported);
}

}  // namespace
}  // namespace quic::ackhandler
