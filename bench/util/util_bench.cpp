// Figures for the concurrency toolkit: executor and serial-queue post throughput with
// eight producer threads, and the cost of arming, cancelling and firing timers while
// 100 000 are armed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "util/executor.h"
#include "util/job.h"
#include "util/timer_service.h"

namespace vantle::util {
namespace {

constexpr int kProducers = 8;
constexpr int kArmed = 100000;

// One counter per cache line, so counting executed jobs does not itself contend.
struct alignas(64) PaddedCounter {
  std::atomic<int64_t> n{0};
};
PaddedCounter g_counters[64];
std::atomic<int> g_next_counter{0};
thread_local int tl_counter = g_next_counter.fetch_add(1) % 64;
void CountJob() { g_counters[tl_counter].n.fetch_add(1, std::memory_order_relaxed); }

// Eight threads post `per_producer` jobs each; the executor's drain is part of the
// measured time, so the figure is jobs posted and run per second.
void BM_ExecutorPost(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int per_producer = 100000;
  for (auto _ : state) {
    Executor ex(workers, "bench");
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i) ex.Post([] { CountJob(); });
      });
    }
    for (auto& t : producers) t.join();
    ex.Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * per_producer);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_ExecutorPost)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Eight producers spread their jobs over `queues` serial queues (1: all on one strand;
// 8: a queue each; 64: many connections).
void BM_SerialQueuePost(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const int per_producer = 100000;
  for (auto _ : state) {
    Executor ex(8, "bench");
    std::vector<std::shared_ptr<SerialQueue>> qs;
    for (int i = 0; i < queues; ++i) qs.push_back(SerialQueue::Create(ex));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i) {
          qs[(p + i) % queues]->Post([] { CountJob(); });
        }
      });
    }
    for (auto& t : producers) t.join();
    ex.Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * per_producer);
  state.counters["queues"] = queues;
}
BENCHMARK(BM_SerialQueuePost)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// A capture of 40 bytes: Job keeps it inline, std::function allocates.
struct Capture40 {
  void* a;
  void* b;
  int64_t c, d, e;
};
void BM_JobMakeAndRun(benchmark::State& state) {
  Capture40 cap{nullptr, nullptr, 1, 2, 3};
  for (auto _ : state) {
    Job j([cap] { benchmark::DoNotOptimize(cap.c); });
    j();
  }
}
BENCHMARK(BM_JobMakeAndRun);
void BM_StdFunctionMakeAndRun(benchmark::State& state) {
  Capture40 cap{nullptr, nullptr, 1, 2, 3};
  for (auto _ : state) {
    std::function<void()> f([cap] { benchmark::DoNotOptimize(cap.c); });
    f();
  }
}
BENCHMARK(BM_StdFunctionMakeAndRun);

// 100 000 armed timers at random deadlines within an hour on the real clock's service.
struct ArmedTimers {
  explicit ArmedTimers(TimerService& svc) : rng(1) {
    timers.reserve(kArmed);
    const MonoTime now = svc.clock().Now();
    for (int i = 0; i < kArmed; ++i) {
      timers.emplace_back(svc, [] {});
      timers.back().Reset(Far(now));
    }
  }
  MonoTime Far(MonoTime now) { return now + std::chrono::minutes(10) + Duration(rng() % 3600000000000ull); }
  std::mt19937_64 rng;
  std::vector<Timer> timers;
};

// Re-arming an armed timer to a new deadline: the hot operation of a QUIC connection.
void BM_TimerReset(benchmark::State& state) {
  TimerService svc;
  ArmedTimers armed(svc);
  const MonoTime now = svc.clock().Now();
  size_t i = 0;
  for (auto _ : state) {
    armed.timers[i].Reset(armed.Far(now));
    if (++i == armed.timers.size()) i = 0;
  }
  state.counters["armed"] = static_cast<double>(svc.ArmedCount());
}
BENCHMARK(BM_TimerReset);

// Arm a fresh timer and cancel another, keeping 100 000 armed.
void BM_TimerArmAndCancel(benchmark::State& state) {
  TimerService svc;
  ArmedTimers armed(svc);
  std::vector<Timer> spare;
  for (int i = 0; i < kArmed; ++i) spare.emplace_back(svc, [] {});
  const MonoTime now = svc.clock().Now();
  size_t i = 0;
  for (auto _ : state) {
    spare[i].Reset(armed.Far(now));  // arm
    armed.timers[i].Stop();          // cancel
    std::swap(spare[i], armed.timers[i]);
    if (++i == armed.timers.size()) i = 0;
  }
  state.counters["armed"] = static_cast<double>(svc.ArmedCount());
}
BENCHMARK(BM_TimerArmAndCancel);

// Firing: 100 000 timers fall due at once. Inline: the time per timer taken off the
// heap with its callback run on the firing thread. Posted: the same with each callback
// posted to a 4-worker executor and run there (the drain is measured too).
void BM_TimerFire(benchmark::State& state) {
  const bool posted = state.range(0) != 0;
  ManualClock clock;
  TimerService svc(clock);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    state.PauseTiming();
    auto ex = std::make_unique<Executor>(4, "bench");
    std::vector<Timer> timers;
    timers.reserve(kArmed);
    const MonoTime now = clock.Now();
    for (int i = 0; i < kArmed; ++i) {
      if (posted) {
        timers.emplace_back(svc, *ex, [] { CountJob(); });
      } else {
        timers.emplace_back(svc, [] { CountJob(); });
      }
      timers.back().Reset(now - Duration(1 + rng() % 1000000));
    }
    state.ResumeTiming();
    clock.Advance(Duration(0));  // everything is due: one batch
    if (posted) ex->Shutdown();  // waits until every posted callback has run
    state.PauseTiming();
    timers.clear();
    ex.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kArmed);
}
BENCHMARK(BM_TimerFire)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantle::util

BENCHMARK_MAIN();
