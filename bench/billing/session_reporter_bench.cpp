// What the hole-punch tasks pay for a success: OnDirectEstablished then CancelPendingTimer
// of one peer (a pending-timer entry made, a 10 s timer armed, then both undone), against
// making, arming and stopping one bare util::TimerService timer, both with 8 threads on
// one TimerService, in alternating rounds of the same run. Prints ns per operation of
// each and their ratio (reporter / bare). The logger is at warning level, as the Info
// line of a started timer is the logger's cost, not the reporter's.
// A benchmark, not a test: nothing is asserted. "session_reporter_bench [N]" runs N
// operations per thread and round (default 200000), 5 rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/billing/session_reporter.h"
#include "internal/logger/logger.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "util/timer_service.h"

namespace {

namespace util = vantle::util;
namespace billing = vantle::billing;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kRounds = 5;
constexpr int kPeersPerThread = 1024;

class Discard final : public vantle::logger::Writer {
 public:
  util::Result<size_t> Write(std::string_view p) override { return p.size(); }
  util::Status Close() override { return {}; }
};

// ns per operation of `op(thread, i)` run n times on each of the threads at once.
template <class Op>
double Run(int n, Op op) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < n; ++i) op(t, i);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : threads) th.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (double(n) * kThreads);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  vantle::logger::SetDaemonLogger(vantle::logger::newLogger(std::make_shared<Discard>(), vantle::logger::Level::Warning));
  auto node = p2p::basichost::testing::NewNode();
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().Message().c_str());
    return 1;
  }
  util::TimerService timers;
  billing::ReporterOptions opts;
  opts.timers = &timers;
  const std::string relay = (*node)->id.String();
  auto reporter = billing::NewSessionReporter(nullptr, *(*node)->host, {"/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + relay},
                                              (*node)->id.String(), "bench", opts);
  if (!reporter) return 1;
  std::vector<std::vector<std::string>> peers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPeersPerThread; ++i) peers[t].push_back("peer-" + std::to_string(t) + "-" + std::to_string(i));
  }

  std::vector<double> rep, bare;
  for (int round = 0; round < kRounds; ++round) {
    rep.push_back(Run(n, [&](int t, int i) {
      const std::string& p = peers[t][i % kPeersPerThread];
      reporter->OnDirectEstablished(p, "device", relay);
      reporter->CancelPendingTimer(p);
    }));
    bare.push_back(Run(n, [&](int, int) {
      util::Timer timer(timers, [] {});
      timer.ResetAfter(billing::kStabilityWait);
      timer.Stop();
    }));
  }
  std::sort(rep.begin(), rep.end());
  std::sort(bare.begin(), bare.end());
  const double r = rep[kRounds / 2], b = bare[kRounds / 2];
  std::printf("threads %d, %d operations per thread and round, median of %d rounds\n", kThreads, n, kRounds);
  std::printf("OnDirectEstablished+CancelPendingTimer  %8.1f ns/op\n", r);
  std::printf("bare Timer arm+stop                     %8.1f ns/op\n", b);
  std::printf("ratio (reporter / bare)                 %8.2f\n", r / b);
  reporter->Stop();
  return 0;
}
