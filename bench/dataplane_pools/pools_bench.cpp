// ns per take-and-release of each pool of a data plane (tunnel MTU 1280) against new
// and delete of an object of the same size in the same run, and heap allocations per
// cycle once the pool is warm (the goal is 0). Usage: vantle_dataplane_pools_bench [N].
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/util/alloc_counter.h"
#include "internal/dataPlane/forwarding/constants.h"
#include "internal/dataPlane/forwarding/pools.h"

namespace {

namespace fw = vantle::dataplane::forwarding;

struct Figure {
  double ns;
  double allocs;
};

Figure Measure(size_t n, const std::function<void()>& cycle) {
  for (size_t i = 0; i < 1000; ++i) cycle();  // warm: the pool holds its objects
  const uint64_t before = AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) cycle();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {ns / static_cast<double>(n), static_cast<double>(AllocationCount() - before) / static_cast<double>(n)};
}

void Row(const char* name, size_t n, const std::function<void()>& pool, const std::function<void()>& heap) {
  Figure p = Measure(n, pool);
  Figure h = Measure(n, heap);
  std::printf("%-16s pool %7.1f ns  new/delete %7.1f ns  ratio %5.2f  allocs/cycle pool %.3f heap %.3f\n", name,
              p.ns, h.ns, p.ns / h.ns, p.allocs, h.allocs);
}

void Bytes(size_t size) {
  auto* b = new uint8_t[size];
  benchmark::DoNotOptimize(b);
  delete[] b;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000;
  const int mtu = fw::kDefaultTunMTU;
  fw::Pools pools(mtu, 0);
  const std::string peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  std::printf("data-plane pools, tunnel MTU %d, %zu cycles each\n", mtu, n);

  Row("PacketPool", n, [&] { benchmark::DoNotOptimize(pools.PacketPool.Get()); },
      [&] { Bytes(static_cast<size_t>(mtu)); });
  Row("RawPacketPool", n, [&] { benchmark::DoNotOptimize(pools.RawPacketPool.Get()); },
      [&] { Bytes(fw::kRawPacketBufferSize); });
  Row("BatchBufPool", n, [&] { benchmark::DoNotOptimize(pools.BatchBufPool.Get()); },
      [&] { Bytes(fw::BatchBufferSize(mtu)); });
  // A whole packet: record and buffer, with the peer ID written as the reader does.
  Row("PktDataPool", n,
      [&] {
        fw::PktPtr p = pools.NewPacket();
        p->PeerId.assign(peer);
        benchmark::DoNotOptimize(p.get());
      },
      [&] {
        auto* p = new fw::pktData;
        p->PeerId.assign(peer);
        benchmark::DoNotOptimize(p);
        delete p;
        Bytes(static_cast<size_t>(mtu));
      });
  Row("PktSlicePool", n, [&] { benchmark::DoNotOptimize(pools.PktSlicePool.Take().get()); },
      [&] {
        auto* v = new fw::PktSlice;
        v->reserve(fw::kPktSliceCapacity);
        benchmark::DoNotOptimize(v);
        delete v;
      });
  Row("PktsByPeerPool", n,
      [&] {
        auto m = pools.PktsByPeerPool.Take();
        (*m)[peer];
        benchmark::DoNotOptimize(m.get());
      },
      [&] {
        auto* m = new fw::PktsByPeer;
        (*m)[peer];
        benchmark::DoNotOptimize(m);
        delete m;
      });
  return 0;
}
