// A deterministic simulation of two endpoints (a client and a server, each with its
// sent-packet and received-packet handler) joined by a lossy, reordering, duplicating
// and ECN-marking link, driven through a simplified handshake, bulk and sparse
// application data, MTU probes, path probes and path migrations.
//
// After every step it checks that bytes in flight match the packets the simulation
// knows to be in flight (and so are never negative), that no packet number is used
// twice, and that no frame is reported acknowledged or lost more than once. At the end
// it drains the link and checks that every frame was reported exactly once, except
// frames whose packets were forgotten on purpose: those of a dropped packet-number
// space and the path probes of an old path. It also counts probe timeouts that fired
// although the packet they probed for arrived (the peer's ACK covers it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"

namespace quic::ackhandler {
namespace {

using Level = EncryptionLevel;
using protocol::ECN;
using protocol::Perspective;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int kClient = 0;
constexpr ByteCount kPacketSize = 1252;
constexpr ByteCount kAckOnlySize = 60;
constexpr ByteCount kMTUProbeSize = 1452;
// What both sides announce as max_ack_delay, whatever they delay their ACKs by.
constexpr milliseconds kAnnouncedMaxAckDelay{26};

enum class Kind { Crypto, HandshakeDone, Data, Datagram, Ping, MTUProbe, PathChallenge };
enum class Fate { Outstanding, Acked, Lost, Exempt };
// Crypto payloads of the simplified handshake.
enum Payload { kClientHello = 1, kServerHello, kServerFinished, kClientFinished };

int SpaceIndex(Level l) {
  switch (l) {
    case Level::Initial:
      return 0;
    case Level::Handshake:
      return 1;
    default:
      return 2;
  }
}

struct FrameRec {
  int ep;
  Kind kind;
  Level level;
  int payload;
  size_t packet;
  Fate fate = Fate::Outstanding;
};

struct PacketRec {
  int ep;
  ByteCount size;
  bool countsInFlight;  // ack-eliciting and not a path probe
  bool resolved = false;
};

struct Datagram {
  Time at;
  uint64_t seq;
  int to;
  Level level;
  PacketNumber pn;
  bool ackEliciting;
  ECN ecn;
  ByteCount size;
  std::vector<uint8_t> ack;  // an encoded ACK frame, or empty
  std::vector<int64_t> frames;
  bool operator>(const Datagram& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

class Sim;

struct SimHandler final : FrameHandler {
  SimHandler(Sim* s, int e) : sim(s), ep(e) {}
  void OnAcked(wire::Frame& f) override;
  void OnLost(wire::Frame& f) override;
  Sim* sim;
  int ep;
};

int64_t FrameID(const wire::Frame& f) {
  if (const auto* m = std::get_if<wire::MaxDataFrame>(&f)) return m->MaximumData;
  if (const auto* s = std::get_if<wire::StreamFramePtr>(&f)) return (*s)->Offset;
  return -1;
}

struct PendingFrame {
  Kind kind;
  int payload;
};

struct Endpoint {
  Perspective pers;
  utils::RTTStats rtt;
  std::unique_ptr<sentPacketHandler> sent;
  std::unique_ptr<receivedPacketHandler> recv;
  std::shared_ptr<SimHandler> handler;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  bool keys[3] = {true, false, false};  // per space: can send and receive
  bool dropped[3] = {false, false, false};
  bool complete = false;
  bool confirmed = false;
  std::deque<PendingFrame> pending[3];
  int appFrames = 0;  // new application data waiting to be sent
  PacketNumber lastPN[3] = {-1, -1, -1};
  // The last ack-eliciting packet of each space: what a probe timeout probes for.
  PacketNumber lastAckEliciting[3] = {-1, -1, -1};
};

// One direction of the path, the same both ways.
struct Link {
  const char* name;
  double loss;
  microseconds delay;   // the shortest one-way delay
  microseconds jitter;  // added uniformly to every packet
  bool fifo;            // jitter never reorders; only `reorder` packets are overtaken
  double reorder;
  microseconds reorderDelay;
  double ce;  // ECT packets marked CE
  double duplicate;
};
// A bad path: loss, and reordering far beyond the packet threshold.
constexpr Link kRoughLink{"rough", 0.04, microseconds(4000), microseconds(16000), false, 0, microseconds(0),
                          0.02,    0.005};
// A LAN path, where a delayed ACK takes longer than a probe timeout.
constexpr Link kLANLink{"LAN", 0.01, microseconds(1000), microseconds(300), true, 0.01, microseconds(3000),
                        0.01,  0.001};

struct Stats {
  int64_t steps = 0;
  int64_t packetsSent = 0;
  int64_t packetsDelivered = 0;
  int64_t frames = 0;
  int64_t acked = 0;
  int64_t lost = 0;
  int64_t exempt = 0;
  int64_t ptos = 0;
  int64_t spuriousPTOs = 0;
  int64_t lostByReordering = 0;  // packets
  int64_t lostByTime = 0;
  int64_t probedPackets = 0;  // packets whose frames went out again in a probe
  int64_t migrations = 0;
  int64_t pathProbes = 0;
  int64_t mtuProbes = 0;
  Time end;
};

class Sim {
 public:
  Sim(uint64_t seed, bool tuned, Link link) : rng_(seed), opts_{true, tuned}, link_{link} {
    for (int e = 0; e < 2; e++) {
      Endpoint& ep = ep_[e];
      ep.pers = e == kClient ? Perspective::Client : Perspective::Server;
      ep.rtt.SetMaxAckDelay(kAnnouncedMaxAckDelay);
      ep.handler = std::make_shared<SimHandler>(this, e);
      ep.tracer = std::make_shared<logging::ConnectionTracer>();
      ep.tracer->LostPacket = [this](Level, PacketNumber, logging::PacketLossReason r) {
        (r == logging::PacketLossReason::TimeThreshold ? stats_.lostByTime : stats_.lostByReordering)++;
      };
      const uint64_t pnSeed = rng_();
      auto pnRng = std::make_shared<std::mt19937_64>(pnSeed);
      RandIntn rand = [pnRng](int32_t n) { return static_cast<int32_t>((*pnRng)() % static_cast<uint64_t>(n)); };
      ep.sent =
          std::make_unique<sentPacketHandler>(0, kPacketSize, &ep.rtt, /*clientAddressValidated=*/false,
                                              /*enableECN=*/true, ep.pers, ep.tracer, utils::Logger(), &opts_, rand);
      ep.recv = std::make_unique<receivedPacketHandler>(ep.sent.get(), utils::Logger(), &opts_);
    }
    ep_[kClient].pending[0].push_back({Kind::Crypto, kClientHello});
  }

  void Run(int64_t steps) {
    for (int64_t i = 0; i < steps && !::testing::Test::HasFatalFailure(); i++) {
      Step(/*draining=*/false);
      stats_.steps++;
    }
    // Drain: no new data; keep the connection running until every frame is settled.
    for (int64_t i = 0; i < 400000 && Outstanding() > 0 && !::testing::Test::HasFatalFailure(); i++) {
      Step(/*draining=*/true);
    }
    stats_.end = now_;
  }

  int64_t Outstanding() const { return outstanding_; }
  const Stats& stats() const { return stats_; }

  void Report(int64_t id, int ep, Fate fate) {
    ASSERT_GE(id, 0);
    ASSERT_LT(id, static_cast<int64_t>(frames_.size()));
    FrameRec& f = frames_[id];
    ASSERT_EQ(f.ep, ep) << "frame " << id << " reported to the wrong endpoint";
    ASSERT_EQ(f.fate, Fate::Outstanding) << "frame " << id << " reported " << (fate == Fate::Acked ? "acked" : "lost")
                                         << " after it was already settled (" << static_cast<int>(f.fate) << ")";
    f.fate = fate;
    outstanding_--;
    Resolve(f.packet);
    if (fate == Fate::Acked) {
      stats_.acked++;
      return;
    }
    stats_.lost++;
    // Lost data goes out again in a new frame; probes and datagrams do not.
    Endpoint& e = ep_[ep];
    if (f.kind == Kind::Crypto || f.kind == Kind::HandshakeDone || f.kind == Kind::Data) {
      const int s = SpaceIndex(f.level);
      if (!e.dropped[s]) e.pending[s].push_back({f.kind, f.payload});
    }
  }

 private:
  uint64_t R(uint64_t n) { return rng_() % n; }
  bool Chance(double p) { return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p; }

  // A packet leaves bytes in flight when the first of its frames is settled.
  void Resolve(size_t packet) {
    PacketRec& p = packets_[packet];
    if (p.resolved) return;
    p.resolved = true;
    if (p.countsInFlight) expectedInFlight_[p.ep] -= p.size;
  }

  void Step(bool draining) {
    const uint64_t r = R(1000);
    if (!draining && r < 200) {
      // The application writes: mostly single tunnelled packets, sometimes a burst.
      static constexpr int kBursts[] = {1, 1, 1, 1, 2, 3, 8, 40};
      ep_[R(2)].appFrames += kBursts[R(8)];
    } else if (r < 260) {
      AdvanceTo(now_ + microseconds(R(250000)));
    } else if (!draining && r < 262) {
      RareEvent();
    } else {
      const Time next = NextEvent();
      AdvanceTo(next == Time::max() ? now_ + milliseconds(10) : next);
    }
    SendAll();
    CheckInvariants();
  }

  void RareEvent() {
    Endpoint& e = ep_[R(2)];
    if (!e.confirmed) return;
    const uint64_t r = R(10);
    if (r < 4) {
      SendProbe(e, Kind::PathChallenge);
    } else if (r < 8) {
      SendProbe(e, Kind::MTUProbe);
    } else if (r == 8 && stats_.migrations < 6) {
      // The old path's probes are forgotten; everything else is declared lost.
      for (auto& f : frames_) {
        if (&ep_[f.ep] == &e && f.kind == Kind::PathChallenge && f.fate == Fate::Outstanding) {
          f.fate = Fate::Exempt;
          outstanding_--;
          stats_.exempt++;
        }
      }
      e.sent->MigratedPath(now_, kPacketSize);
      stats_.migrations++;
    }
  }

  Time NextEvent() const {
    Time t = Time::max();
    if (!queue_.empty()) t = std::min(t, queue_.top().at);
    for (const auto& e : ep_) {
      const Time loss = e.sent->GetLossDetectionTimeout();
      if (loss != Time{}) t = std::min(t, std::max(loss, now_));
      const SendMode mode = e.sent->SendMode(now_);
      // An ACK that is due but cannot be sent (amplification limit) waits for the
      // next datagram instead.
      const Time ackAlarm = e.recv->GetAlarmTimeout();
      if (ackAlarm != Time{} && (ackAlarm > now_ || mode != SendMode::SendNone)) {
        t = std::min(t, std::max(ackAlarm, now_));
      }
      if (HasDataToSend(e) && mode == SendMode::SendPacingLimited) {
        // Before the first RTT sample the bucket may show no refill at the deadline
        // itself; the connection then tries again right after it.
        const Time deadline = e.sent->TimeUntilSend();
        t = std::min(t, deadline > now_ ? deadline : now_ + nanoseconds(1));
      }
    }
    return t;
  }

  // Processes every event up to t in time order.
  void AdvanceTo(Time t) {
    for (int guard = 0;; guard++) {
      ASSERT_LT(guard, 100000) << "no progress at the same instant";
      const Time next = NextEvent();
      if (next > t) break;
      now_ = std::max(now_, next);
      while (!queue_.empty() && queue_.top().at <= now_) {
        Datagram d = queue_.top();
        queue_.pop();
        Deliver(d);
      }
      for (int e = 0; e < 2; e++) {
        Endpoint& ep = ep_[e];
        const Time alarm = ep.sent->GetLossDetectionTimeout();
        if (alarm != Time{} && alarm <= now_) FireLossTimer(e);
      }
      SendAll();
    }
    now_ = std::max(now_, t);
  }

  void FireLossTimer(int e) {
    Endpoint& ep = ep_[e];
    const alarmTimer fired = ep.sent->Alarm();
    const uint32_t before = ep.sent->PTOCount();
    ASSERT_TRUE(ep.sent->OnLossDetectionTimeout(now_).ok());
    if (ep.sent->PTOCount() > before && fired.TimerType == logging::TimerType::PTO) {
      stats_.ptos++;
      const int s = SpaceIndex(fired.EncryptionLevel);
      const PacketNumber probed = ep.lastAckEliciting[s];
      if (probed >= 0 && !ep.dropped[s]) pendingPTOs_.push_back({e, s, probed, now_});
    }
  }

  // ---- sending ----

  bool HasDataToSend(const Endpoint& e) const {
    for (int s = 0; s < 3; s++) {
      if (e.keys[s] && !e.pending[s].empty()) return true;
    }
    return e.keys[2] && e.appFrames > 0;
  }

  void SendAll() {
    for (int e = 0; e < 2; e++) {
      for (int i = 0; i < 64 && TrySend(e); i++) {
      }
    }
  }

  // One send decision, as the connection's send loop makes it.
  bool TrySend(int e) {
    Endpoint& ep = ep_[e];
    switch (ep.sent->SendMode(now_)) {
      case SendMode::SendNone:
        return false;
      case SendMode::SendPacingLimited:
        return SendAckOnly(ep);  // ACK-only packets are not paced
      case SendMode::SendAck:
        return SendAckOnly(ep);
      case SendMode::SendPTOInitial:
        return SendPTOProbe(ep, 0);
      case SendMode::SendPTOHandshake:
        return SendPTOProbe(ep, 1);
      case SendMode::SendPTOAppData:
        return SendPTOProbe(ep, 2);
      case SendMode::SendAny:
        for (int s = 0; s < 3; s++) {
          if (ep.keys[s] && !ep.pending[s].empty()) return SendPacket(ep, s);
        }
        if (ep.keys[2] && ep.appFrames > 0) return SendPacket(ep, 2);
        return SendAckOnly(ep);
    }
    return false;
  }

  bool SendPTOProbe(Endpoint& ep, int s) {
    if (!ep.keys[s]) {
      ADD_FAILURE() << "probe due in a space without keys: " << s;
      return false;
    }
    const Level l = LevelOf(s);
    if (ep.pending[s].empty()) {
      if (ep.sent->QueueProbePacket(l)) {
        stats_.probedPackets++;
      } else {
        ep.pending[s].push_back({Kind::Ping, 0});
      }
    }
    if (ep.pending[s].empty()) ep.pending[s].push_back({Kind::Ping, 0});
    return SendPacket(ep, s);
  }

  bool SendAckOnly(Endpoint& ep) {
    for (int s = 0; s < 3; s++) {
      if (!ep.keys[s] || ep.dropped[s]) continue;
      wire::AckFrame* ack = ep.recv->GetAckFrame(LevelOf(s), now_, /*onlyIfQueued=*/s == 2);
      if (ack == nullptr) continue;
      Transmit(ep, s, ack, {}, {}, kAckOnlySize, false, false);
      return true;
    }
    return false;
  }

  static Level LevelOf(int s) { return s == 0 ? Level::Initial : s == 1 ? Level::Handshake : Level::OneRTT; }

  // Builds a packet at space s from pending frames (or new data), with an ACK if due.
  bool SendPacket(Endpoint& ep, int s) {
    std::vector<PendingFrame> content;
    while (content.size() < 3 && !ep.pending[s].empty()) {
      content.push_back(ep.pending[s].front());
      ep.pending[s].pop_front();
    }
    if (content.empty() && s == 2 && ep.appFrames > 0) {
      ep.appFrames--;
      content.push_back({R(3) == 0 ? Kind::Datagram : Kind::Data, 0});
    }
    if (content.empty()) return false;
    wire::AckFrame* ack = ep.recv->GetAckFrame(LevelOf(s), now_, false);
    const ByteCount size = ep.pers == Perspective::Client && s == 0 ? 1252 : kPacketSize;
    TransmitFrames(ep, s, ack, content, size, false, false);
    return true;
  }

  void SendProbe(Endpoint& ep, Kind kind) {
    const bool path = kind == Kind::PathChallenge;
    (path ? stats_.pathProbes : stats_.mtuProbes)++;
    TransmitFrames(ep, 2, nullptr, {{kind, 0}}, path ? 1200 : kMTUProbeSize, !path, path);
  }

  void TransmitFrames(Endpoint& ep, int s, wire::AckFrame* ack, const std::vector<PendingFrame>& content,
                      ByteCount size, bool mtuProbe, bool pathProbe) {
    std::vector<Frame> frames;
    std::vector<StreamFrame> streamFrames;
    std::vector<int64_t> ids;
    const size_t packetIndex = packets_.size();
    for (const auto& c : content) {
      const auto id = static_cast<int64_t>(frames_.size());
      frames_.push_back({static_cast<int>(&ep - ep_), c.kind, LevelOf(s), c.payload, packetIndex});
      stats_.frames++;
      outstanding_++;
      ids.push_back(id);
      if (c.kind == Kind::Data && id % 2 == 0) {
        wire::StreamFramePtr f = wire::NewStreamFrame();
        f->Offset = id;
        streamFrames.push_back({std::move(f), ep.handler});
      } else {
        frames.push_back({wire::MaxDataFrame{id}, ep.handler});
      }
    }
    Transmit(ep, s, ack, std::move(streamFrames), std::move(frames), size, mtuProbe, pathProbe, ids);
  }

  void Transmit(Endpoint& ep, int s, wire::AckFrame* ack, std::vector<StreamFrame>&& streamFrames,
                std::vector<Frame>&& frames, ByteCount size, bool mtuProbe, bool pathProbe,
                std::vector<int64_t> ids = {}) {
    const Level l = LevelOf(s);
    const PacketNumber pn = ep.sent->PopPacketNumber(l);
    ASSERT_GT(pn, ep.lastPN[s]) << "packet number reused or going back";
    ep.lastPN[s] = pn;
    const bool ackEliciting = !ids.empty();
    const ECN ecn = ep.sent->ECNMode(l == Level::OneRTT);
    const PacketNumber largestAcked = ack ? ack->LargestAcked() : protocol::kInvalidPacketNumber;

    Datagram d{now_, seq_++, 1 - static_cast<int>(&ep - ep_), l, pn, ackEliciting, ecn, size, {}, ids};
    if (ack != nullptr) ack->Append(d.ack, protocol::Version1);

    packets_.push_back({static_cast<int>(&ep - ep_), size, ackEliciting && !pathProbe, false});
    if (ackEliciting && !pathProbe) expectedInFlight_[&ep - ep_] += size;
    ep.sent->SentPacket(now_, pn, largestAcked, std::move(streamFrames), std::move(frames), l, ecn, size, mtuProbe,
                        pathProbe);
    if (ackEliciting && !pathProbe) ep.lastAckEliciting[s] = pn;
    stats_.packetsSent++;
    // The client leaves the Initial space once it sends its first Handshake packet.
    if (ep.pers == Perspective::Client && s == 1 && !ep.dropped[0]) DropSpace(ep, 0);

    // Oversized MTU probes are lost more often than the rest.
    if (Chance(link_.loss) || (size > 1400 && Chance(0.5))) return;
    const int copies = Chance(link_.duplicate) ? 2 : 1;
    for (int c = 0; c < copies; c++) {
      Datagram copy = d;
      copy.seq = seq_++;
      copy.at = now_ + link_.delay + microseconds(R(static_cast<uint64_t>(link_.jitter.count()) + 1));
      if (link_.fifo) {
        Time& last = lastDelivery_[copy.to];
        copy.at = std::max(copy.at, last);
        last = copy.at;
        if (Chance(link_.reorder)) copy.at += microseconds(R(static_cast<uint64_t>(link_.reorderDelay.count()) + 1));
      }
      if ((copy.ecn == ECN::ECT0 || copy.ecn == ECN::ECT1) && Chance(link_.ce)) copy.ecn = ECN::CE;
      queue_.push(std::move(copy));
    }
  }

  // ---- receiving ----

  void Deliver(const Datagram& d) {
    Endpoint& ep = ep_[d.to];
    if (ep.pers == Perspective::Server) ep.sent->ReceivedBytes(d.size, now_);
    const int s = SpaceIndex(d.level);
    if (!ep.keys[s] || ep.dropped[s]) return;  // cannot decrypt
    if (ep.recv->IsPotentiallyDuplicate(d.pn, d.level)) return;
    stats_.packetsDelivered++;
    const ECN ecn = d.ecn == ECN::Unsupported ? ECN::NotECT : d.ecn;
    ASSERT_TRUE(ep.recv->ReceivedPacket(d.pn, ecn, d.level, now_, d.ackEliciting).ok());
    // The server leaves the Initial space at the first Handshake packet it processes.
    if (ep.pers == Perspective::Server && d.level == Level::Handshake && !ep.dropped[0]) DropSpace(ep, 0);
    if (!d.ack.empty()) {
      wire::AckFrame ack;
      ASSERT_TRUE(wire::parseAckFrame(ack, std::span(d.ack).subspan(1), d.ack[0], protocol::kAckDelayExponent,
                                      protocol::Version1)
                      .ok());
      CountSpuriousPTOs(d.to, s, ack);
      auto r = ep.sent->ReceivedAck(ack, d.level, now_);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    for (int64_t id : d.frames) OnFrame(ep, frames_[id]);
  }

  void CountSpuriousPTOs(int e, int s, const wire::AckFrame& ack) {
    // An ACK arriving long after the probe timeout no longer says it was early.
    while (!pendingPTOs_.empty() && pendingPTOs_.front().at + std::chrono::seconds(5) < now_) pendingPTOs_.pop_front();
    for (auto it = pendingPTOs_.begin(); it != pendingPTOs_.end();) {
      if (it->ep == e && it->space == s && ack.AcksPacket(it->pn)) {
        stats_.spuriousPTOs++;
        it = pendingPTOs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The simplified handshake.
  void OnFrame(Endpoint& ep, const FrameRec& f) {
    if (f.kind == Kind::Crypto) {
      switch (f.payload) {
        case kClientHello:  // at the server
          if (!ep.keys[1]) {
            ep.keys[1] = true;
            ep.pending[0].push_back({Kind::Crypto, kServerHello});
            ep.pending[1].push_back({Kind::Crypto, kServerFinished});
          }
          break;
        case kServerHello:  // at the client
          ep.keys[1] = true;
          break;
        case kServerFinished:  // at the client: complete
          if (!ep.complete) {
            ep.complete = true;
            ep.keys[2] = true;
            ep.pending[1].push_back({Kind::Crypto, kClientFinished});
          }
          break;
        case kClientFinished:  // at the server: complete and confirmed
          if (!ep.complete) {
            ep.complete = true;
            ep.keys[2] = true;
            ep.pending[2].push_back({Kind::HandshakeDone, 0});
          }
          break;
      }
    } else if (f.kind == Kind::HandshakeDone) {
      if (!ep.dropped[1]) DropSpace(ep, 1);
    }
    // The handshake is confirmed for the server once it is complete.
    if (ep.pers == Perspective::Server && ep.complete && !ep.dropped[1]) DropSpace(ep, 1);
  }

  void DropSpace(Endpoint& ep, int s) {
    const int e = static_cast<int>(&ep - ep_);
    // What is still in flight there is forgotten, not lost.
    for (auto& f : frames_) {
      if (f.ep == e && SpaceIndex(f.level) == s && f.fate == Fate::Outstanding) {
        f.fate = Fate::Exempt;
        outstanding_--;
        Resolve(f.packet);
        stats_.exempt++;
      }
    }
    ep.dropped[s] = true;
    ep.keys[s] = false;
    ep.pending[s].clear();
    ep.sent->DropPackets(LevelOf(s), now_);
    ep.recv->DropPackets(LevelOf(s));
    if (s == 1) ep.confirmed = true;
  }

  // ---- invariants ----

  void CheckInvariants() {
    for (int e = 0; e < 2; e++) {
      const Endpoint& ep = ep_[e];
      const ByteCount inFlight = ep.sent->BytesInFlight();
      ASSERT_GE(inFlight, 0);
      ASSERT_EQ(inFlight, expectedInFlight_[e]) << "endpoint " << e << " at step " << stats_.steps;
      const auto& ranges = ep.recv->AppData().Tracker().History().Ranges();
      ASSERT_LE(ranges.size(), kMaxNumAckRanges);
      for (size_t i = 1; i < ranges.size(); i++) ASSERT_GT(ranges[i].Start, ranges[i - 1].End + 1);
    }
  }

  // A probe timeout and the packet it probed for.
  struct PendingPTO {
    int ep;
    int space;
    PacketNumber pn;
    Time at;
  };

  std::mt19937_64 rng_;
  ackHandlerOptions opts_;
  Time now_ = Time{} + std::chrono::hours(1);
  Endpoint ep_[2];
  std::vector<FrameRec> frames_;
  std::vector<PacketRec> packets_;
  Link link_;
  Time lastDelivery_[2] = {};
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> queue_;
  uint64_t seq_ = 0;
  std::deque<PendingPTO> pendingPTOs_;
  int64_t outstanding_ = 0;
  ByteCount expectedInFlight_[2] = {0, 0};
  Stats stats_;
};

void SimHandler::OnAcked(wire::Frame& f) { sim->Report(FrameID(f), ep, Fate::Acked); }
void SimHandler::OnLost(wire::Frame& f) { sim->Report(FrameID(f), ep, Fate::Lost); }

Stats RunSim(uint64_t seed, bool tuned, const Link& link, int64_t steps) {
  Sim sim(seed, tuned, link);
  sim.Run(steps);
  EXPECT_EQ(sim.Outstanding(), 0) << "frames neither acknowledged nor lost after draining";
  const Stats& s = sim.stats();
  EXPECT_EQ(s.acked + s.lost + s.exempt, s.frames);
  fmt::print(
      "link simulator ({} link, {} ACKs): {} steps, {} packets sent, {} delivered; {} frames: {} acked, {} lost, "
      "{} forgotten; packets lost by reordering {}, by time {}, probed again {}; {} PTOs, {} spurious; "
      "{} migrations, {} path probes, {} MTU probes; {:.1f} s simulated\n",
      link.name, tuned ? "tuned 50 ms" : "untuned 25 ms", s.steps, s.packetsSent, s.packetsDelivered, s.frames, s.acked,
      s.lost, s.exempt, s.lostByReordering, s.lostByTime, s.probedPackets, s.ptos, s.spuriousPTOs, s.migrations,
      s.pathProbes, s.mtuProbes, std::chrono::duration<double>(s.end - (Time{} + std::chrono::hours(1))).count());
  return s;
}

TEST(LinkSimulator, EveryFrameSettledExactlyOnce) {
  const Stats rough = RunSim(20240611, /*tuned=*/true, kRoughLink, 100000);
  EXPECT_GT(rough.acked, 0);
  EXPECT_GT(rough.lost, 0);
  EXPECT_GT(rough.exempt, 0);
  EXPECT_GT(rough.migrations, 0);
  EXPECT_GT(rough.pathProbes, 0);
  EXPECT_GT(rough.mtuProbes, 0);
}

// ACKs delayed up to 50 ms while 26 ms is announced: on a LAN path the peer's probe
// timeout (RTT + 4 RTT variations + 26 ms) fires before a delayed ACK arrives. The
// same traffic with ACKs delayed no longer than announced shows the difference.
TEST(LinkSimulator, SpuriousProbeTimeoutsOfDelayedAcks) {
  // The two runs share nothing: side by side they take half the wall time.
  Stats tuned;
  std::thread other([&] { tuned = RunSim(77, /*tuned=*/true, kLANLink, 50000); });
  const Stats untuned = RunSim(77, /*tuned=*/false, kLANLink, 50000);
  other.join();
  EXPECT_GT(tuned.spuriousPTOs, untuned.spuriousPTOs);
}

}  // namespace
}  // namespace quic::ackhandler
