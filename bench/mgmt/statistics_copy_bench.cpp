// Traffic-statistics replies: the reply of a full series (6000 samples) taken under the
// series' lock while a recorder appends to it, against copying a reply of the same
// bytes that needs no lock, in alternating turns of one run. The recorder appends
// every 100 µs (the real one once a second) and times each append: its longest wait
// for the lock is printed with the rates and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "api/features/network/statistics.h"
#include "internal/network/traffic/traffic.h"

namespace {

namespace netf = vantle::api::features::network;
using Clock = std::chrono::steady_clock;

constexpr int kReplies = 2000;
constexpr int kTurns = 3;
constexpr int64_t kStartMs = 1700000000000;
constexpr auto kAppendEvery = std::chrono::microseconds(100);
constexpr size_t kMaxAppends = 1 << 20;

struct Recorder {
  explicit Recorder(vantle::network::TrafficSeries& s) : series(s) {
    waits.reserve(kMaxAppends);
    thread = std::thread([this] { Run(); });
  }
  ~Recorder() { End(); }
  void End() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void Run() {
    int64_t at = kStartMs + 6000 * 1000;
    while (!stop) {
      const auto before = Clock::now();
      series.Add(at, static_cast<double>(at % 1000), 7);
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
      if (waits.size() < kMaxAppends) waits.push_back(took);
      at += 1000;
      std::this_thread::sleep_for(kAppendEvery);
    }
  }
  vantle::network::TrafficSeries& series;
  // The slowest and the 99th-percentile append; read once the thread has ended.
  std::pair<double, double> WaitsMicros() {
    if (waits.empty()) return {0, 0};
    std::sort(waits.begin(), waits.end());
    return {waits.back() / 1000.0, waits[waits.size() * 99 / 100] / 1000.0};
  }
  std::atomic<bool> stop{false};
  std::vector<int64_t> waits;  // the recorder's only
  std::thread thread;
};

template <class Fn>
double RepliesPerSecond(Fn&& fn) {
  size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kReplies; ++i) sink += fn();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink == 0) std::printf("(empty replies)\n");
  return kReplies / secs;
}

}  // namespace

int main() {
  vantle::network::TrafficSeries series;
  for (int i = 0; i < 6000; ++i) series.Add(kStartMs + i * 1000, i, 2 * i);
  netf::UseTrafficSeries({nullptr, &series, nullptr});
  const netf::StatisticsRequest full{netf::TrafficSource::kDataPlane, vantle::network::kTrafficWindow};
  const vantle::model::network::Traffic ready = netf::StatisticsReply(full);

  double quiet = 0;
  for (int t = 0; t < kTurns; ++t) {
    quiet += RepliesPerSecond([&] { return vantle::model::Items(netf::StatisticsReply(full).Tx).size(); });
  }
  Recorder recorder(series);
  double locked = 0, plain = 0;
  for (int t = 0; t < kTurns; ++t) {
    locked += RepliesPerSecond([&] { return vantle::model::Items(netf::StatisticsReply(full).Tx).size(); });
    plain += RepliesPerSecond([&] {
      vantle::model::network::Traffic copy = ready;
      return vantle::model::Items(copy.Tx).size();
    });
  }
  recorder.End();
  const auto [longest, p99] = recorder.WaitsMicros();
  netf::UseTrafficSeries({});
  std::printf("statistics reply of 6000 samples: %.0f/s under the lock while recording, %.0f/s copying "
              "the same bytes without it; ratio %.2fx (goal <= 3x)\n",
              locked / kTurns, plain / kTurns, plain / locked);
  std::printf("the same reply with no recorder: %.0f/s\n", quiet / kTurns);
  std::printf("recorder: %zu appends, longest %.1f us, 99th percentile %.1f us (a wait past the lock's\n"
              "  hold is the scheduler's)\n",
              recorder.waits.size(), longest, p99);
  return 0;
}
