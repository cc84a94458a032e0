// ns per addConn + rmConn over 10 000 distinct addresses (half IPv4, half IPv6),
// against an std::unordered_map<std::string, int> that increments and decrements the
// same subnet texts (erasing at zero, as the limiter does). Both run in alternating
// rounds of one process; the best round of each is printed, and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "p2pstack/p2p/host/resource-manager/conn_limiter.h"

namespace p2p::rcmgr {
namespace {

using vantle::platform::IPAddr;
using Clock = std::chrono::steady_clock;

constexpr int kAddrs = 10000;
constexpr int kRounds = 30;

std::vector<IPAddr> makeAddrs() {
  std::vector<IPAddr> v;
  for (int i = 0; i < kAddrs / 2; ++i) v.push_back(IPAddr::V4FromUint(0xc6120000u + static_cast<uint32_t>(i)));
  // One address per /56, at most 64 per /48, so that no limit refuses.
  for (int i = 0; i < kAddrs / 2; ++i) {
    v.push_back(*vantle::platform::ParseIP(fmt::format("2001:db8:{:x}:{:x}00::1", i / 64, i % 64)));
  }
  return v;
}

// The subnet texts of each address: one for IPv4, two for IPv6.
std::vector<std::vector<std::string>> makeTexts(const std::vector<IPAddr>& addrs) {
  std::vector<std::vector<std::string>> t;
  for (const auto& a : addrs) {
    if (a.is4()) {
      t.push_back({vantle::platform::IPNet{a, 32}.String()});
    } else {
      t.push_back({vantle::platform::IPNet{a.Masked(56), 56}.String(),
                   vantle::platform::IPNet{a.Masked(48), 48}.String()});
    }
  }
  return t;
}

double nsPerAddr(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / kAddrs; }

double mapRound(std::unordered_map<std::string, int>& m, const std::vector<std::vector<std::string>>& texts) {
  auto t0 = Clock::now();
  for (const auto& ts : texts)
    for (const auto& t : ts) ++m[t];
  for (const auto& ts : texts)
    for (const auto& t : ts) {
      auto it = m.find(t);
      if (--it->second == 0) m.erase(it);
    }
  benchmark::DoNotOptimize(m);
  return nsPerAddr(Clock::now() - t0);
}

double limiterRound(connLimiter& l, const std::vector<IPAddr>& addrs) {
  auto t0 = Clock::now();
  int admitted = 0;
  for (const auto& a : addrs) admitted += l.addConn(a);
  for (const auto& a : addrs) l.rmConn(a);
  benchmark::DoNotOptimize(admitted);
  if (admitted != kAddrs) std::fprintf(stderr, "refused %d\n", kAddrs - admitted);
  return nsPerAddr(Clock::now() - t0);
}

}  // namespace
}  // namespace p2p::rcmgr

int main() {
  using namespace p2p::rcmgr;
  const auto addrs = makeAddrs();
  const auto texts = makeTexts(addrs);
  std::unordered_map<std::string, int> m;
  connLimiter l;
  double bestMap = 1e18, bestLimiter = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    bestMap = std::min(bestMap, mapRound(m, texts));
    bestLimiter = std::min(bestLimiter, limiterRound(l, addrs));
  }
  std::printf("addresses: %d (half IPv4, half IPv6), best of %d rounds\n", kAddrs, kRounds);
  std::printf("unordered_map increment+decrement of the subnet texts: %.1f ns per address\n", bestMap);
  std::printf("connLimiter addConn+rmConn:                           %.1f ns per address\n", bestLimiter);
  std::printf("ratio limiter/map: %.2f\n", bestLimiter / bestMap);
  return 0;
}
