// Figures for the overlay route guard with 8 threads at once, each against the work it
// cannot avoid, measured in the same run:
//   - FilterAddrs over addresses outside every registered prefix, per address, against
//     reading each address's first IP component (what any filter must do);
//   - BlockAddr of an address inside a prefix whose route leaves through a registered
//     interface (the loopback here, so no namespace is needed), against one bare
//     platform::LookupRoute of the same IP.
// Rounds alternate between the two sides; the medians and their ratios are printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/p2pguard/p2pguard.h"
#include "platform/net_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using p2p::multiaddr::Multiaddr;
namespace guard = vantle::p2pguard;

constexpr int kThreads = 8;
constexpr int kRounds = 11;

// Runs body(thread index) on kThreads threads started together; the wall time in ns.
template <class F>
double Parallel(F body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// /ip4/198.51.<i/256>.<i%256>/udp/4001/quic-v1: outside every overlay prefix.
std::vector<Multiaddr> OutsideAddrs(int n) {
  std::vector<Multiaddr> out;
  for (int i = 0; i < n; ++i)
    out.push_back(*Multiaddr::FromString("/ip4/198.51." + std::to_string(i / 256 % 256) + "." +
                                         std::to_string(i % 256) + "/udp/4001/quic-v1"));
  return out;
}

}  // namespace

int main() {
  guard::Registry reg;
  (void)reg.Register("dp-tun0", {"100.64.0.1/10"});
  (void)reg.Register("cp-tun0", {"10.8.0.2"});
  (void)reg.Register("lo", {"127.0.0.0/8"});  // a registered interface the kernel routes to
  guard::Guard g(reg, guard::NetlinkRouteOwner);

  // Filtering: lists of 64 addresses, as an address book hands them over.
  const auto addrs = OutsideAddrs(64);
  constexpr int kFilterPasses = 20000;
  std::vector<double> filter, read_ip;
  std::atomic<size_t> sink{0};
  for (int r = 0; r < kRounds; ++r) {
    filter.push_back(Parallel([&](int) {
      size_t kept = 0;
      for (int i = 0; i < kFilterPasses; ++i) kept += g.FilterAddrs(addrs).size();
      sink += kept;
    }));
    read_ip.push_back(Parallel([&](int) {
      size_t found = 0;
      for (int i = 0; i < kFilterPasses; ++i) {
        std::vector<Multiaddr> copy = addrs;  // FilterAddrs takes its list by value too
        for (const auto& a : copy) found += guard::AddrIP(a).has_value();
      }
      sink += found;
    }));
  }
  const double per_addr = double(kThreads) * kFilterPasses * double(addrs.size());
  const double f = Median(filter) / per_addr, ip = Median(read_ip) / per_addr;

  // Blocking: the route question dominates; compare with the bare question.
  const auto inside = *Multiaddr::FromString("/ip4/127.0.0.5/udp/4001/quic-v1");
  const auto ip5 = *vantle::platform::ParseIP("127.0.0.5");
  if (!g.BlockAddr(inside)) {
    std::fprintf(stderr, "guard_bench: 127.0.0.5 is not routed through lo here\n");
    return 1;
  }
  constexpr int kLookups = 2000;
  std::vector<double> block, lookup;
  for (int r = 0; r < kRounds; ++r) {
    block.push_back(Parallel([&](int) {
      size_t n = 0;
      for (int i = 0; i < kLookups; ++i) n += g.BlockAddr(inside);
      sink += n;
    }));
    lookup.push_back(Parallel([&](int) {
      size_t n = 0;
      for (int i = 0; i < kLookups; ++i) n += vantle::platform::LookupRoute(ip5).ok();
      sink += n;
    }));
  }
  const double per_lookup = double(kThreads) * kLookups;
  const double b = Median(block) / per_lookup, l = Median(lookup) / per_lookup;

  std::printf("threads %d, rounds %d (medians)\n", kThreads, kRounds);
  std::printf("FilterAddrs, address outside every prefix: %9.1f ns/address\n", f);
  std::printf("first IP component of the address:         %9.1f ns/address\n", ip);
  std::printf("ratio filter / read IP: %.2f (goal <= 1.5)\n", ip > 0 ? f / ip : 0.0);
  std::printf("BlockAddr, address inside a prefix:         %9.1f ns/call\n", b);
  std::printf("one platform::LookupRoute:                  %9.1f ns/call\n", l);
  std::printf("ratio block / lookup: %.2f (goal <= 1.2)\n", l > 0 ? b / l : 0.0);
  return sink.load() == 0 ? 1 : 0;
}
