// One "add_conn" event of the system scope through a trace holding the stats reporter
// (no file), against the least a metric update can cost: a std::mutex lock, one Set on
// a bound gauge and the unlock. Both run in alternating rounds of one process; the
// best round of each is printed with their ratio, and the heap allocations per event.
#include <benchmark/benchmark.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "util/metrics/registry.h"
#include "bench/util/alloc_counter.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 100000;
constexpr int kRounds = 40;

double nsPerEvent(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / kEvents; }

}  // namespace

int main() {
  // As in a node: the collectors are registered, so every event updates them.
  p2p::rcmgr::MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  using namespace p2p::rcmgr;
  trace t;
  t.AddReporter(NewStatsTraceReporter());
  (void)t.Start(NewFixedLimiter(defaultLimitTable().Scale(0, 0)));

  prometheus::Registry reg;
  auto& gauge = prometheus::BuildGauge().Name("bench_gauge").Help("bench").Register(reg).Add({{"scope", "system"}});
  std::mutex mu;

  double bestTrace = 1e18, bestBase = 1e18;
  uint64_t allocs = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::lock_guard lk(mu);
      gauge.Set(i);
    }
    bestBase = std::min(bestBase, nsPerEvent(Clock::now() - t0));

    const uint64_t a0 = AllocationCount();
    t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) t.AddConn("system", p2p::network::Direction::Inbound, true, i, 0, i);
    bestTrace = std::min(bestTrace, nsPerEvent(Clock::now() - t0));
    allocs = AllocationCount() - a0;
  }
  (void)t.Close();
  benchmark::DoNotOptimize(gauge.Value());
  std::printf("events: %d per round, best of %d rounds\n", kEvents, kRounds);
  std::printf("mutex + Gauge::Set + unlock:          %.1f ns\n", bestBase);
  std::printf("trace add_conn (system, stats, no file): %.1f ns\n", bestTrace);
  std::printf("ratio trace/baseline: %.2f\n", bestTrace / bestBase);
  std::printf("allocations per event: %.4f\n", static_cast<double>(allocs) / kEvents);
  return 0;
}
