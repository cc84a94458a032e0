// Nanoseconds and heap allocations per packet on the outbound path's hot stages:
// classification (the numeric path after a cache hit, the text path under 10 rules),
// the flow hash with a push into and pop from a flow ring, and the whole path from a
// read buffer to a peer's send queue (classify, peer stage, flow queue, scheduler).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/util/alloc_counter.h"
#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "util/executor.h"

namespace {

using namespace vantle::dataplane::forwarding;
using vantle::util::BufferPool;

uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

std::vector<uint8_t> UdpTo(uint32_t dst, uint16_t sport, std::size_t payload = 100) {
  std::vector<uint8_t> out(1500);
  std::vector<uint8_t> body(payload, 0x61);
  out.resize(BuildUDPPacket(out, {.src = Addr(10, 0, 0, 1), .dst = dst}, sport, 9000, body));
  return out;
}

// 64 peers by tunnel address, 16 of them with a shared LAN subnet.
void FillTable(PeerRouteTable& t) {
  for (int i = 0; i < 64; ++i) {
    auto p = MakePeerRef("peer-" + std::to_string(i));
    t.Set("10.0.1." + std::to_string(i + 2), p);
    if (i < 16) t.Set("192.168." + std::to_string(i) + ".0/24", p);
  }
}

void Report(benchmark::State& state, uint64_t allocs, int64_t packets = -1) {
  if (packets < 0) packets = static_cast<int64_t>(state.iterations());
  state.counters["allocs/pkt"] = static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(packets, 1));
}

void BM_ClassifyNumeric(benchmark::State& state) {
  PeerRouteTable table;
  FillTable(table);
  Classifier c(table, nullptr, nullptr);
  auto pkt = UdpTo(state.range(0) ? Addr(192, 168, 7, 9) : Addr(10, 0, 1, 20), 4000);
  c.Classify(pkt);  // warms the cache
  const uint64_t before = AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(c.Classify(pkt));
  Report(state, AllocationCount() - before);
}
BENCHMARK(BM_ClassifyNumeric)->Arg(0)->Arg(1)->ArgName("subnet");

void BM_ClassifyTextPath10Rules(benchmark::State& state) {
  PeerRouteTable table;
  FillTable(table);
  Classifier c(table, nullptr, nullptr);
  std::vector<ForwardingRule> rules;
  for (int i = 0; i < 10; ++i) {  // none matches: every rule is tried
    ForwardingRule r;
    r.Protocol = "tcp";
    r.DstPort = std::to_string(8000 + i);
    r.Priority = std::to_string(i);
    r.NextHop = "10.0.1.3";
    rules.push_back(r);
  }
  c.SetRules(rules);
  auto pkt = UdpTo(Addr(10, 0, 1, 20), 4000);
  c.Classify(pkt);
  const uint64_t before = AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(c.Classify(pkt));
  Report(state, AllocationCount() - before);
}
BENCHMARK(BM_ClassifyTextPath10Rules);

void BM_FlowHashPushPop(benchmark::State& state) {
  BufferPool pool;
  auto bytes = UdpTo(Addr(10, 0, 1, 20), 4000);
  auto peer = MakePeerRef("peer");
  PacketRing ring;
  PktData p(pool.Get(bytes.size()), static_cast<uint32_t>(bytes.size()), peer);
  std::copy(bytes.begin(), bytes.end(), p.buf.Data());
  uint64_t ids = 0;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    ids += getFlowKey(p.ipPacket())->id();
    ring.Push(std::move(p));
    ring.Pop(p);
  }
  benchmark::DoNotOptimize(ids);
  Report(state, AllocationCount() - before);
}
BENCHMARK(BM_FlowHashPushPop);

// Drains every send queue as a sender would, recycling the batches.
class DrainingSink final : public BatchSink {
 public:
  void SendBatch(const PeerRef&, PacketBatch batch) override { packets += batch.size(); }
  uint64_t packets = 0;
};

class DirectLinks final : public PeerHooks {
 public:
  std::optional<LinkSnapshot> PeerLink(const std::string&) override { return LinkSnapshot{"idle", "TCP"}; }
  bool HasDirectConnection(const std::string&) override { return false; }
  void ClosePooledStreams(const std::string&) override {}
};

// From a filled read buffer to a peer's sender: classify, the peer stage (flow key,
// link status, filing), and a scheduler pass every 64 packets.
void BM_PathReaderToSender(benchmark::State& state) {
  BufferPool pool;
  PeerRouteTable table;
  FillTable(table);
  Classifier classifier(table, nullptr, nullptr);
  DirectLinks links;
  FlowShards shards;
  std::atomic<TunnelMode> mode{TunnelMode::kHighThroughput};
  vantle::util::Executor executor(1, "bench");
  PeerStageEnv env{.shards = &shards, .hooks = &links, .drops = nullptr, .relay_rate = nullptr,
                   .wake_scheduler = {}};
  PeerLanes lanes(env);
  std::vector<PeerRef> peers;
  const int npeers = static_cast<int>(state.range(0));
  for (int i = 0; i < npeers; ++i) {
    PeerRef p = MakePeerRef("peer-" + std::to_string(i));
    table.Set("10.0.1." + std::to_string(i + 2), p);  // replaces the filler's entry
    lanes.Join(p, vantle::util::SerialQueue::Create(executor));
  }
  DrainingSink sink;
  FairScheduler sched({.shards = &shards, .sink = &sink, .mode = &mode});
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 64; ++i) packets.push_back(UdpTo(Addr(10, 0, 1, 2 + i % npeers), 4000 + i % 8));
  auto ctx = vantle::util::Background();
  uint64_t before = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto& bytes = packets[n % 64];
    vantle::util::Buffer b = pool.Get(1280);
    std::copy(bytes.begin(), bytes.end(), b.Data());
    (void)b.SetLen(bytes.size());
    ClassifyResult r = classifier.Classify(b.Bytes());
    lanes.Offer(PktData(std::move(b), static_cast<uint32_t>(bytes.size()), std::move(r.peer)));
    if (++n % 64 == 0) sched.Pass(ctx);
    if (n == 64 * 4) before = AllocationCount();  // warm: rings, lists and pools sized
  }
  if (n > 64 * 4) Report(state, AllocationCount() - before, n - 64 * 4);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PathReaderToSender)->Arg(1)->Arg(4)->ArgName("peers");

}  // namespace

BENCHMARK_MAIN();
