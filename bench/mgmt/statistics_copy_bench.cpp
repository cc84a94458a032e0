// Traffic-statistics replies: the reply of a full series (6000 samples) taken under the
// series' lock while a recorder appends to it, against copying a reply of the same
// bytes that needs no lock, in alternating turns of one run. The recorder appends
// every 100 µs (the real one once a second) and times each append, so the longest
// wait a reply made it suffer is printed with the rates and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/features/network/statistics.h"
#include "internal/network/traffic/traffic.h"

namespace {

namespace netf = vantle::api::features::network;
using Clock = std::chrono::steady_clock;

constexpr int kReplies = 2000;
constexpr int kTurns = 3;
constexpr int64_t kStartMs = 1700000000000;
constexpr auto kAppendEvery = std::chrono::microseconds(100);

struct Recorder {
  explicit Recorder(vantle::network::TrafficSeries& s) : series(s), thread([this] { Run(); }) {}
  ~Recorder() {
    stop = true;
    thread.join();
  }
  void Run() {
    int64_t at = kStartMs + 6000 * 1000;
    while (!stop) {
      const auto before = Clock::now();
      series.Add(at, static_cast<double>(at % 1000), 7);
      const auto took = Clock::now() - before;
      longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
      ++appends;
      at += 1000;
      std::this_thread::sleep_for(kAppendEvery);
    }
  }
  vantle::network::TrafficSeries& series;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest{0};
  std::atomic<int64_t> appends{0};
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

  Recorder recorder(series);
  double locked = 0, plain = 0;
  for (int t = 0; t < kTurns; ++t) {
    locked += RepliesPerSecond([&] { return vantle::model::Items(netf::StatisticsReply(full).Tx).size(); });
    plain += RepliesPerSecond([&] {
      vantle::model::network::Traffic copy = ready;
      return vantle::model::Items(copy.Tx).size();
    });
  }
  const int64_t appends = recorder.appends.load();
  const int64_t longest = recorder.longest.load();
  recorder.stop = true;
  netf::UseTrafficSeries({});
  std::printf("statistics reply of 6000 samples: %.0f/s under the lock while recording, %.0f/s copying "
              "the same bytes without it; ratio %.2fx (goal <= 3x)\n",
              locked / kTurns, plain / kTurns, plain / locked);
  std::printf("recorder: %lld appends, longest append %.1f us\n", static_cast<long long>(appends),
              static_cast<double>(longest) / 1000.0);
  return 0;
}
