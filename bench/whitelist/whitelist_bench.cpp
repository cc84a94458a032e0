// ns per whitelist decision, with 10,000 tracked flows spread over 8 peers.
//   SendByRule      our packet to a port the peer whitelisted (snapshot + rule look-up)
//   SendReplyFlow   our reply on a flow the peer opened (rules refuse, tracked flow hit)
//   SendRefused     our packet the peer's rules refuse and no flow covers
//   RecvUDP         a peer's datagram to our whitelisted port (rule + flow refresh)
//   RecvNewFlow     a peer's SYN from a new port each time (insert, clock eviction)
// Each thread works on its own peer (shared_peer:0), or all on one (shared_peer:1).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "internal/dataPlane/service/whitelist.h"

namespace svc = vantle::dataplane::service;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kUs = 0x0a080001;
constexpr int kPeers = 8;
constexpr int kFlowsPerPeer = 10000 / kPeers;

Bytes Packet(uint8_t proto, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags) {
  Bytes b(40, 0);
  b[0] = 0x45;
  b[9] = proto;
  for (int i = 0; i < 4; ++i) {
    b[12 + i] = uint8_t(src >> (24 - 8 * i));
    b[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  b[20] = uint8_t(sport >> 8);
  b[21] = uint8_t(sport);
  b[22] = uint8_t(dport >> 8);
  b[23] = uint8_t(dport);
  b[33] = flags;
  return b;
}

uint32_t PeerAddr(int i) { return 0x0a080100 + uint32_t(i); }
std::string PeerID(int i) { return "12D3KooWBenchPeer" + std::to_string(i) + "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"; }

svc::Service Svc(const char* proto, const char* port) {
  svc::Service s;
  s.Protocol = proto;
  s.Port = port;
  s.Whitelist = true;
  return s;
}

svc::Whitelist& Bench() {
  static svc::Whitelist* w = [] {
    svc::WhitelistOptions o;
    o.read_rules = []() -> vantle::util::Result<svc::OwnWhitelist> {
      return svc::OwnWhitelist{true, svc::whitelistRules::FromServices({Svc("tcp", "22"), Svc("udp", "53")})};
    };
    auto* wl = new svc::Whitelist(std::move(o));
    (void)wl->RefreshOwnRules();
    svc::ServicesOutput announced;
    announced.WhitelistEnabled = true;
    announced.Services = std::vector<svc::Service>{Svc("tcp", "443"), Svc("udp", "53")};
    for (int p = 0; p < kPeers; ++p) {
      wl->SetPeerWhitelistServices(PeerID(p), announced);
      for (int f = 0; f < kFlowsPerPeer; ++f) {
        (void)wl->ObservePacketFromPeer(PeerID(p), Packet(6, PeerAddr(p), uint16_t(20000 + f), kUs, 22, 0x02));
      }
    }
    return wl;
  }();
  return *w;
}

int PeerOf(const benchmark::State& state) {
  return state.range(0) == 0 ? state.thread_index() % kPeers : 0;
}

template <class MakePacket>
void RunSend(benchmark::State& state, MakePacket make, bool expect) {
  svc::Whitelist& wl = Bench();
  int p = PeerOf(state);
  std::string id = PeerID(p);
  std::array<Bytes, 64> pkts;
  for (size_t i = 0; i < pkts.size(); ++i) pkts[i] = make(p, int(i));
  size_t i = 0;
  for (auto _ : state) {
    bool ok = wl.IsPacketAllowedByWhitelistForPeer(id, pkts[i++ & 63]);
    if (ok != expect) state.SkipWithError("unexpected decision");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void SendByRule(benchmark::State& state) {
  RunSend(state, [](int p, int i) { return Packet(6, kUs, uint16_t(30000 + i), PeerAddr(p), 443, 0x10); }, true);
}
void SendReplyFlow(benchmark::State& state) {
  RunSend(state, [](int p, int i) { return Packet(6, kUs, 22, PeerAddr(p), uint16_t(20000 + i * 17), 0x10); }, true);
}
void SendRefused(benchmark::State& state) {
  RunSend(state, [](int p, int i) { return Packet(6, kUs, 22, PeerAddr(p), uint16_t(60000 + i), 0x10); }, false);
}

void RecvUDP(benchmark::State& state) {
  svc::Whitelist& wl = Bench();
  int p = PeerOf(state);
  std::string id = PeerID(p);
  std::array<Bytes, 64> pkts;
  for (size_t i = 0; i < pkts.size(); ++i) pkts[i] = Packet(17, PeerAddr(p), uint16_t(40000 + i), kUs, 53, 0);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(wl.ObservePacketFromPeer(id, pkts[i++ & 63]));
  state.SetItemsProcessed(state.iterations());
}

void RecvNewFlow(benchmark::State& state) {
  svc::Whitelist& wl = Bench();
  int p = PeerOf(state);
  std::string id = PeerID(p);
  Bytes pkt = Packet(6, PeerAddr(p) + uint32_t(state.thread_index()) * 256, 0, kUs, 22, 0x02);
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    pkt[20] = uint8_t(n >> 8);
    pkt[21] = uint8_t(n);
    pkt[15] = uint8_t(n >> 16);  // spread over source addresses as well
    benchmark::DoNotOptimize(wl.ObservePacketFromPeer(id, pkt));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["flows_of_peer"] = benchmark::Counter(double(wl.FlowCount(id)), benchmark::Counter::kAvgThreads);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("shared_peer")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
}

}  // namespace

BENCHMARK(SendByRule)->Apply(Args);
BENCHMARK(SendReplyFlow)->Apply(Args);
BENCHMARK(SendRefused)->Apply(Args);
BENCHMARK(RecvUDP)->Apply(Args);
BENCHMARK(RecvNewFlow)->Apply(Args);
BENCHMARK_MAIN();
