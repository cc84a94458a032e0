// Figures for loss recovery: the congestion controller's OnPacketAcked, the pacer's
// Budget, building an ACK frame of 32 ranges, and processing ACKs against a history
// of 20 000 outstanding packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/congestion/cubic_sender.h"

namespace quic {
namespace {

using ackhandler::Time;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// An hour past the clock's epoch, so no timestamp used here equals a default-constructed Time.
const Time kT0 = Time{} + std::chrono::hours(1);
constexpr protocol::ByteCount kSize = 1252;
constexpr int kHistory = 20000;

void BM_OnPacketAcked(benchmark::State& state) {
  utils::RTTStats rtt;
  // Gives the estimator a first sample of 20 ms, so the sender works with a measured round-trip
  // time.
  rtt.UpdateRTT(milliseconds(20), std::chrono::nanoseconds(0));
  auto cs = congestion::newCubicSender(&rtt, kSize, nullptr);
  cs->EnableTunnelOptimizations();
  // Packet 1 has to be sent before it can be reported lost below; the acknowledged packets
  // therefore start at number 2.
  cs->OnPacketSent(kT0, 0, 1, kSize, true);
  cs->OnCongestionEvent(1, kSize, 0);  // congestion avoidance from here on
  PacketNumber pn = 2;
  Time t = kT0;
  for (auto _ : state) {
    // Passing the whole congestion window as the bytes in flight presents the sender as limited by
    // its window, not by a lack of data.
    cs->OnPacketAcked(pn++, kSize, cs->GetCongestionWindow(), t);
    // The clock moves with each ACK because CUBIC's window growth depends on the time since the
    // last reduction.
    t += microseconds(10);
  }
  benchmark::DoNotOptimize(cs->GetCongestionWindow());
}
BENCHMARK(BM_OnPacketAcked);

void BM_Budget(benchmark::State& state) {
  utils::RTTStats rtt;
  rtt.UpdateRTT(milliseconds(20), std::chrono::nanoseconds(0));
  auto cs = congestion::newCubicSender(&rtt, kSize, nullptr);
  // The callback holds a reference to cs, so cs must outlive the pacer; declaring it first ensures
  // that.
  congestion::pacer p([&] { return cs->BandwidthEstimate(); });
  p.SentPacket(kT0, kSize);
  Time t = kT0;
  for (auto _ : state) {
    // Nothing more is sent, so the time since the only packet keeps growing: after 10 000
    // iterations it is 1 ms.
    t += std::chrono::nanoseconds(100);
    benchmark::DoNotOptimize(p.Budget(t));
  }
}
BENCHMARK(BM_Budget);

// Reports 0 as the lowest unconfirmed packet, so no received range lies below it and all 32 can
// stay in the history.
struct NoTracker final : ackhandler::sentPacketTracker {
  PacketNumber GetLowestPacketNotConfirmedAcked() const override { return 0; }
  void ReceivedPacket(EncryptionLevel, Time) override {}
};

// Each iteration receives one packet (extending the top range) and builds the ACK
// frame for 32 ranges; BM_ReceivedPacket32Ranges is the receiving part alone.
void ReceiveWith32Ranges(benchmark::State& state, bool buildAck) {
  NoTracker tracker;
  ackhandler::receivedPacketHandler h(&tracker, utils::Logger(), nullptr);
  PacketNumber pn = 0;
  // Receives the even numbers 0 to 62; the odd ones between them are missing, which leaves 32
  // separate ranges.
  for (int i = 0; i < 32; i++, pn += 2) {
    (void)h.ReceivedPacket(pn, protocol::ECN::ECT0, EncryptionLevel::OneRTT, kT0, true);
  }
  // Steps back from 64 to 63, next to the last received 62. Each further packet then extends the
  // top range, and the count stays at 32.
  pn--;
  for (auto _ : state) {
    (void)h.ReceivedPacket(pn++, protocol::ECN::ECT0, EncryptionLevel::OneRTT, kT0, true);
    if (buildAck) benchmark::DoNotOptimize(h.GetAckFrame(EncryptionLevel::OneRTT, kT0, false));
  }
  if (h.AppData().Tracker().History().Ranges().size() != 32) state.SkipWithError("expected 32 ranges");
}
void BM_GetAckFrame32Ranges(benchmark::State& state) { ReceiveWith32Ranges(state, true); }
void BM_ReceivedPacket32Ranges(benchmark::State& state) { ReceiveWith32Ranges(state, false); }
BENCHMARK(BM_GetAckFrame32Ranges);
BENCHMARK(BM_ReceivedPacket32Ranges);

// Ignores both callbacks, so the ACK figures contain the handler's bookkeeping and no work by a
// frame's owner.
struct NoOwner final : ackhandler::FrameHandler {
  void OnAcked(wire::Frame&) override {}
  void OnLost(wire::Frame&) override {}
};

struct Sender {
  Sender() {
    h = std::make_unique<ackhandler::sentPacketHandler>(0, kSize, &rtt, true, false, protocol::Perspective::Server,
                                                        nullptr, utils::Logger(), nullptr,
                                                        [](int32_t n) { return n - 1; });
    // With the Initial and Handshake spaces dropped, only 1-RTT packets are left for the handler
    // to track.
    h->DropPackets(EncryptionLevel::Initial, kT0);
    h->DropPackets(EncryptionLevel::Handshake, kT0);
  }
  // Takes the next number and records a packet with one frame under it. Numbers can have holes, so
  // callers must keep the returned value instead of counting themselves.
  PacketNumber Send(Time t) {
    const PacketNumber pn = h->PopPacketNumber(EncryptionLevel::OneRTT);
    std::vector<ackhandler::Frame> frames;
    frames.push_back({wire::MaxDataFrame{pn}, owner});
    h->SentPacket(t, pn, -1, {}, std::move(frames), EncryptionLevel::OneRTT, protocol::ECN::NotECT, kSize, false,
                  false);
    return pn;
  }
  // Declared before h, which keeps a pointer to it; members are destroyed in reverse order, so the
  // handler goes first.
  utils::RTTStats rtt;
  std::shared_ptr<NoOwner> owner = std::make_shared<NoOwner>();
  std::unique_ptr<ackhandler::sentPacketHandler> h;
};

// Steady state: 20 000 packets outstanding; each iteration sends one and an ACK
// acknowledges the oldest one.
void BM_ReceivedAckOldestOf20000(benchmark::State& state) {
  Sender s;
  std::vector<PacketNumber> sent;
  Time t = kT0;
  for (int i = 0; i < kHistory; i++) sent.push_back(s.Send(t));
  size_t oldest = 0;
  wire::AckFrame ack;
  ack.AckRanges.resize(1);
  for (auto _ : state) {
    t += microseconds(50);
    // One packet sent per packet acknowledged holds the number outstanding at 20 000 after each
    // iteration. Once the initial batch is used up, each ACK comes 20 000 steps of 50 microseconds
    // after its packet, a round trip of 1 s.
    sent.push_back(s.Send(t));
    // Acknowledging the oldest leaves no earlier packet outstanding that this ACK could cause to
    // be declared lost.
    const PacketNumber pn = sent[oldest++];
    ack.AckRanges[0] = {pn, pn};
    auto r = s.h->ReceivedAck(ack, EncryptionLevel::OneRTT, t);
    benchmark::DoNotOptimize(r);
  }
  // Reported so that a reader can check that the history really kept its intended size.
  state.counters["history"] = static_cast<double>(s.h->Space(EncryptionLevel::OneRTT)->history.Len());
}
BENCHMARK(BM_ReceivedAckOldestOf20000);

// One ACK of 32 ranges that acknowledges all but a few of 20 000 outstanding packets
// (those are then lost by the packet threshold).
void BM_ReceivedAck32RangesOver20000(benchmark::State& state) {
  int64_t acked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sender s;
    std::vector<PacketNumber> sent;
    for (int i = 0; i < kHistory; i++) sent.push_back(s.Send(kT0));
    // Numbers the generator skipped already split ranges; single unacknowledged
    // packets make up the rest of the 31 gaps.
    int skipped = 0;
    for (size_t i = 1; i < sent.size(); i++) skipped += sent[i] != sent[i - 1] + 1 ? 1 : 0;
    // 32 ranges need 31 gaps. If the generator skipped 5 numbers, for example, 26 packets have to
    // be left unacknowledged.
    const int gaps = 31 - skipped;
    std::vector<bool> isGap(sent.size(), false);
    // Spreads the gaps evenly: with 26 of them the indexes are 740, 1481 and so on up to 19259.
    // The first and last packets are never chosen, so the newest one is acknowledged.
    for (int g = 1; g <= gaps; g++) isGap[sent.size() * g / (gaps + 1)] = true;
    wire::AckFrame ack;
    int64_t n = 0;
    // Walks from newest to oldest, which yields the ranges in descending order; a number directly
    // below the current range extends it, anything else opens a new one.
    for (size_t i = sent.size(); i-- > 0;) {
      if (isGap[i]) continue;
      n++;
      if (!ack.AckRanges.empty() && ack.AckRanges.back().Smallest == sent[i] + 1) {
        ack.AckRanges.back().Smallest = sent[i];
      } else {
        ack.AckRanges.push_back({sent[i], sent[i]});
      }
    }
    // A chosen gap next to a skipped number would merge with it into one gap and give fewer
    // ranges.
    if (ack.AckRanges.size() != 32) state.SkipWithError("expected 32 ranges");
    state.ResumeTiming();
    auto r = s.h->ReceivedAck(ack, EncryptionLevel::OneRTT, kT0 + milliseconds(20));
    state.PauseTiming();
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    acked += n;
    // Frees the handler and its history while the timer is paused, so the teardown isn't measured.
    s.h.reset();
    state.ResumeTiming();
  }
  // An inverted rate is elapsed time divided by the count, here the seconds spent per acknowledged
  // packet.
  state.counters["per_acked_packet"] =
      benchmark::Counter(static_cast<double>(acked), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceivedAck32RangesOver20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quic

BENCHMARK_MAIN();
