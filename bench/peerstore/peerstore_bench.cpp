// Figures for the address book at its limit: inserting one million unconnected
// addresses (1000 peers with 1000 each, the per-peer cap), refreshing them, and
// collecting all of them once they have expired; with the process's resident memory
// before and after, so the cost per stored address shows.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/timer_service.h"
#include "p2pstack/p2p/host/peerstore/addr_book.h"

namespace p2p::peerstore {
namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 1000;
constexpr int kAddrsPerPeer = 1000;

class InlineTarget final : public vantle::util::JobTarget {
 public:
  bool Post(vantle::util::Job job) override {
    job();
    return true;
  }
};

// Resident set size in MiB (VmRSS of /proc/self/status).
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

peer::ID PeerN(int n) {
  Bytes b = {0x12, 0x20};
  b.resize(34, 0);
  for (int k = 0; k < 4; ++k) b[33 - k] = static_cast<uint8_t>(n >> (8 * k));
  return peer::IDFromBytes(b).value();
}

// /ip4/10.<j/256>.<j%256>.1/tcp/4001: distinct per peer, 8 bytes like most real ones.
multiaddr::Multiaddr AddrN(int j) {
  const uint8_t raw[] = {0x04, 10, static_cast<uint8_t>(j >> 8), static_cast<uint8_t>(j), 1, 0x06, 0x0f, 0xa1};
  return multiaddr::NewMultiaddrBytes(ByteView(raw, sizeof raw)).value();
}

struct Fixture {
  // max_addrs: the global limit; at the limit AddAddrs refuses even to extend.
  explicit Fixture(std::size_t max_addrs = 1'000'000) : max_addrs_(max_addrs) { Build(); }
  std::size_t max_addrs_;
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::unique_ptr<MemoryAddrBook> book;
  std::vector<peer::ID> peers;
  std::vector<multiaddr::Multiaddr> addrs;

  void Build() {
    AddrBookConfig cfg;
    cfg.max_unconnected_addrs = max_addrs_;
    cfg.timers = &timers;
    cfg.target = std::make_shared<InlineTarget>();
    cfg.gc_interval = 1000h;  // collected by the benchmark itself
    book = std::make_unique<MemoryAddrBook>(cfg);
    for (int i = 0; i < kPeers; ++i) peers.push_back(PeerN(i));
    for (int j = 0; j < kAddrsPerPeer; ++j) addrs.push_back(AddrN(j));
  }
  void InsertAll(Duration ttl) {
    for (const auto& p : peers) book->AddAddrs(p, addrs, ttl);
  }
};

void BM_AddrBookInsert1M(benchmark::State& state) {
  // Freed memory stays with the process, so growth is measured on the first book only.
  double growth = -1;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    const double before = RssMiB();
    state.ResumeTiming();
    f->InsertAll(1h);
    state.PauseTiming();
    if (growth < 0) growth = RssMiB() - before;
    if (f->book->NumUnconnectedAddrs() != size_t(kPeers) * kAddrsPerPeer) state.SkipWithError("not all stored");
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kAddrsPerPeer);
  state.counters["rss_growth_MiB"] = growth;
  state.counters["bytes_per_addr"] = growth * 1024 * 1024 / (kPeers * kAddrsPerPeer);
}
BENCHMARK(BM_AddrBookInsert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every address again with a longer TTL, below the global limit: lookups and heap
// fixes, no allocation.
void BM_AddrBookExtend1M(benchmark::State& state) {
  Fixture f(2'000'000);
  f.InsertAll(1h);
  Duration ttl = 2h;
  for (auto _ : state) {
    f.InsertAll(ttl);
    ttl += 1h;
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kAddrsPerPeer);
}
BENCHMARK(BM_AddrBookExtend1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// One collection that finds all one million addresses expired.
void BM_AddrBookGC1M(benchmark::State& state) {
  double peak = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    f.InsertAll(1h);
    f.clock.Advance(1h);
    peak = RssMiB();
    state.ResumeTiming();
    f.book->GC();
    state.PauseTiming();
    after = RssMiB();
    if (f.book->NumUnconnectedAddrs() != 0 || !f.book->PeersWithAddrs().empty()) state.SkipWithError("not collected");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kAddrsPerPeer);
  state.counters["rss_full_MiB"] = peak;
  state.counters["rss_after_gc_MiB"] = after;
}
BENCHMARK(BM_AddrBookGC1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// A collection with nothing due while one million addresses are stored.
void BM_AddrBookGCNothingDue(benchmark::State& state) {
  Fixture f;
  f.InsertAll(1h);
  for (auto _ : state) f.book->GC();
}
BENCHMARK(BM_AddrBookGCNothingDue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace p2p::peerstore

BENCHMARK_MAIN();
