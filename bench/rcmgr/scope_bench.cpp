// One ReserveMemory + ReleaseMemory pair on a connection scope whose edges are the
// transient and system scopes, through a trace holding the stats reporter (no file),
// against the least such a pair can cost: a std::mutex lock, an add and the unlock.
// Both run in alternating rounds of one process and the best round of each is
// printed with their ratio. Then eight threads, each on a connection of its own,
// share the transient and system scopes; their figure is the wall time per pair.
// Pin the run to one CPU for the single-threaded figures and give it eight or more
// for the eight-thread one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPairs = 100000;
constexpr int kRounds = 40;
constexpr int kThreads = 8;

double nsPerPair(Clock::duration d, int pairs) { return std::chrono::duration<double, std::nano>(d).count() / pairs; }

}  // namespace

int main() {
  // As in a node: the collectors are registered, so every event updates them.
  p2p::rcmgr::MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  using namespace p2p::rcmgr;
  auto t = std::make_shared<trace>();
  t->AddReporter(NewStatsTraceReporter());
  auto limiter = NewFixedLimiter(defaultLimitTable().Scale(0, 0));
  (void)t->Start(limiter);
  auto system = newResourceScope(limiter->GetSystemLimits(), {}, "system", t);
  auto transient = newResourceScope(limiter->GetTransientLimits(), {system}, "transient", t);
  auto newConn = [&](int id) {
    return newResourceScope(limiter->GetConnLimits(), {transient, system}, "conn-" + std::to_string(id), t);
  };
  auto conn = newConn(1);
  // The same path with a trace that has no reporter: the accounting's own share.
  auto bare = std::make_shared<trace>();
  auto bareSystem = newResourceScope(limiter->GetSystemLimits(), {}, "system", bare);
  auto bareConn = newResourceScope(limiter->GetConnLimits(),
                                   {newResourceScope(limiter->GetTransientLimits(), {bareSystem}, "transient", bare),
                                    bareSystem},
                                   "conn-2", bare);

  std::mutex mu;
  int64_t counter = 0;
  double bestScope = 1e18, bestBase = 1e18, bestBare = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      std::lock_guard lk(mu);
      counter += 1024;
      benchmark::DoNotOptimize(counter);
    }
    bestBase = std::min(bestBase, nsPerPair(Clock::now() - t0, kPairs));

    t0 = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      (void)conn->ReserveMemory(1024, p2p::network::kReservationPriorityMedium);
      conn->ReleaseMemory(1024);
    }
    bestScope = std::min(bestScope, nsPerPair(Clock::now() - t0, kPairs));

    t0 = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      (void)bareConn->ReserveMemory(1024, p2p::network::kReservationPriorityMedium);
      bareConn->ReleaseMemory(1024);
    }
    bestBare = std::min(bestBare, nsPerPair(Clock::now() - t0, kPairs));
  }

  std::vector<p2p::rcmgr::ScopePtr> conns;
  for (int i = 0; i < kThreads; ++i) conns.push_back(newConn(10 + i));
  double bestShared = 1e18;
  for (int r = 0; r < kRounds / 4; ++r) {
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (auto& c : conns) {
        threads.emplace_back([&c] {
          for (int i = 0; i < kPairs; ++i) {
            (void)c->ReserveMemory(1024, p2p::network::kReservationPriorityMedium);
            c->ReleaseMemory(1024);
          }
        });
      }
    }
    bestShared = std::min(bestShared, nsPerPair(Clock::now() - t0, kPairs));
  }
  (void)t->Close();

  std::printf("pairs: %d per round, best of %d rounds\n", kPairs, kRounds);
  std::printf("mutex + add + unlock:                       %.1f ns\n", bestBase);
  std::printf("ReserveMemory + ReleaseMemory (conn, 2 edges): %.1f ns\n", bestScope);
  std::printf("ratio scope/baseline: %.2f\n", bestScope / bestBase);
  std::printf("the same, trace without reporters:          %.1f ns (ratio %.2f)\n", bestBare, bestBare / bestBase);
  std::printf("%d threads, distinct connections, wall per pair: %.1f ns\n", kThreads, bestShared);
  return 0;
}
