// Parsing and writing a typical 1-RTT payload: an ACK with 3 ranges, an 1100-byte
// STREAM frame and a 200-byte DATAGRAM frame. Reports ns per packet (the benchmark
// time) and heap allocations per packet, counted by replacing the global operator new
// in this binary.
#include <benchmark/benchmark.h>


#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "bench/util/alloc_counter.h"

namespace {

using namespace quic;
constexpr auto kV1 = protocol::Version1;

// Appends the frames back to back in the order ACK, STREAM, DATAGRAM, so both measured and warm-up
// parsing see the same mix of one frame of each kind.
std::vector<uint8_t> TypicalPayload() {
  std::vector<uint8_t> b;
  b.reserve(protocol::kMaxPacketBufferSize);
  wire::AckFrame ack;
  // Ranges go from the highest packet numbers down, each as smallest then largest. Here 9891 to
  // 9899 and 9651 to 9699 are the missing packets.
  ack.AckRanges = {{9900, 10000}, {9700, 9890}, {9000, 9650}};
  ack.DelayTime = std::chrono::microseconds(800);
  ack.Append(b, kV1);
  wire::StreamFrame s;
  s.StreamID = 4;
  s.Offset = 1 << 20;
  // Without a length a STREAM frame runs to the end of the packet, and the DATAGRAM frame appended
  // behind it would be read as stream data.
  s.DataLenPresent = true;
  s.Data.assign(1100, 0xab);
  (void)s.Append(b, kV1);
  wire::DatagramFrame d = wire::DatagramFrame::Of(true, std::vector<uint8_t>(200, 0xcd));
  d.Append(b, kV1);
  return b;
}

void BM_ParseTypicalPayload(benchmark::State& state) {
  const std::vector<uint8_t> payload = TypicalPayload();
  wire::FrameParser parser(true);
  // Exponent 3 means units of 8 microseconds, so the 800 microsecond delay corresponds to a field
  // value of 100.
  parser.SetAckDelayExponent(3);
  wire::Frame f;
  uint64_t frames = 0;
  // Warm the STREAM frame pool and the ACK record's storage.
  for (int i = 0; i < 16; ++i) {
    std::span<const uint8_t> p(payload);
    while (!p.empty()) {
      auto n = parser.ParseNext(p, protocol::EncryptionLevel::OneRTT, kV1, f);
      // n is the number of bytes the frame took; the span shrinks by it until the payload is used
      // up.
      p = p.subspan(*n);
    }
  }
  // Read after the warm-up, so that building the payload and filling the pool don't count towards
  // the allocations per packet.
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    std::span<const uint8_t> p(payload);
    while (!p.empty()) {
      auto n = parser.ParseNext(p, protocol::EncryptionLevel::OneRTT, kV1, f);
      if (!n) state.SkipWithError("parse failed");
      p = p.subspan(*n);
      ++frames;
      benchmark::DoNotOptimize(f);
      f = std::monostate{};  // the consumer is done with the frame: STREAM goes back to the pool
    }
  }
  const double packets = static_cast<double>(state.iterations());
  state.counters["allocs/packet"] = static_cast<double>(AllocationCount() - before) / packets;
  // Comes to 3 when the whole payload is parsed in each iteration.
  state.counters["frames/packet"] = static_cast<double>(frames) / packets;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParseTypicalPayload);

// The frames are built once, ahead of the allocation count, so the figures cover only computing
// lengths and appending.
void BM_WriteTypicalPayload(benchmark::State& state) {
  wire::AckFrame ack;
  ack.AckRanges = {{9900, 10000}, {9700, 9890}, {9000, 9650}};
  wire::StreamFramePtr s = wire::GetStreamFrame();
  s->StreamID = 4;
  s->Offset = 1 << 20;
  s->DataLenPresent = true;
  s->Data.assign(1100, 0xab);
  wire::DatagramFrame d = wire::DatagramFrame::Of(true, std::vector<uint8_t>(200, 0xcd));
  std::vector<uint8_t> b;
  b.reserve(protocol::kMaxPacketBufferSize);
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    // clear() keeps the reserved capacity, so the buffer itself needs no new memory while the
    // packet fits in it.
    b.clear();
    // The sum is handed to DoNotOptimize because its value is otherwise unused and the Length
    // calls could be dropped.
    benchmark::DoNotOptimize(ack.Length(kV1) + s->Length(kV1) + d.Length(kV1));
    ack.Append(b, kV1);
    (void)s->Append(b, kV1);
    d.Append(b, kV1);
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["allocs/packet"] =
      static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteTypicalPayload);

void BM_ParseShortHeader(benchmark::State& state) {
  // 0x41 is a short header with the fixed bit set and a 2-byte packet number. The 4-byte
  // connection ID 1, 2, 3, 4 follows, then packet number bytes 0x12 0x34.
  std::vector<uint8_t> pkt = {0x41, 1, 2, 3, 4, 0x12, 0x34};
  pkt.resize(1200);
  for (auto _ : state) {
    wire::ParsedShortHeader h;
    // A short header doesn't carry the length of its connection ID, so the caller has to pass the
    // 4.
    auto st = wire::ParseShortHeader(pkt, 4, h);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ParseShortHeader);

void BM_AckAppend(benchmark::State& state) {
  wire::AckFrame ack;
  // Single-packet ranges in descending order with two packets missing between neighbours: 100000,
  // 99997, 99994 and so on, down to 97003 for 1000 ranges.
  for (int64_t i = 0; i < state.range(0); ++i) ack.AckRanges.push_back({100000 - 3 * i, 100000 - 3 * i});
  std::vector<uint8_t> b;
  // Each range after the first takes a one-byte gap and a one-byte length, so 1000 ranges need
  // about 2007 bytes and the buffer doesn't grow.
  b.reserve(2048);
  for (auto _ : state) {
    b.clear();
    ack.Append(b, kV1);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_AckAppend)->Arg(1)->Arg(32)->Arg(1000);

void BM_TransportParametersRoundTrip(benchmark::State& state) {
  wire::TransportParameters tp;
  tp.InitialMaxData = 1 << 24;
  tp.InitialMaxStreamDataBidiLocal = 1 << 20;
  tp.MaxIdleTimeout = std::chrono::seconds(30);
  tp.MaxDatagramFrameSize = 1200;
  for (auto _ : state) {
    auto b = tp.Marshal(protocol::Perspective::Client);
    // A fresh object per iteration, so no value from the previous round can carry over.
    wire::TransportParameters back;
    auto st = back.Unmarshal(b, protocol::Perspective::Client);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_TransportParametersRoundTrip);

// Taking and returning pooled STREAM records from several threads at once.
void BM_StreamFramePool(benchmark::State& state) {
  for (auto _ : state) {
    wire::StreamFramePtr f = wire::GetStreamFrame();
    benchmark::DoNotOptimize(f.get());
    wire::PutBack(std::move(f));
  }
}
// The single-threaded run is the baseline that shows what sharing the pool between four threads
// costs.
BENCHMARK(BM_StreamFramePool)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
