// One stream's way through the resource manager: OpenStream, SetProtocol, SetService
// and Done, with the limits scaled to a 16 GiB machine and the trace carrying the
// stats reporter (as every manager of the system runs). Against it, in the same run,
// a yamux stream opened, accepted and closed on both ends over an in-process
// connection (a Unix socket pair). Single-threaded figures are the best of several
// rounds, and their ratio is the goal (≤ 0.25); then 8 threads on one peer and on 8
// distinct peers (for yamux: one session pair, and a pair per thread), as wall time
// per operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"
#include "util/context.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/yamux/session.h"

namespace {

using namespace p2p;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kRounds = 7;
constexpr int kManagerOps = 50000;
constexpr int kYamuxOps = 5000;

double nsPer(Clock::duration d, int ops) { return std::chrono::duration<double, std::nano>(d).count() / ops; }

peer::ID numberedPeer(int n) {
  std::vector<uint8_t> mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>(n * 31 + i));
  return *peer::IDFromBytes(mh);
}

std::atomic<int> refusals{0};

void managerOps(rcmgr::resourceManager& m, const peer::ID& p, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto s = m.OpenStream(p, network::Direction::Outbound);
    if (!s) {
      refusals.fetch_add(1);
      continue;
    }
    if (!(*s)->SetProtocol("/bench/1.0.0").ok() || !(*s)->SetService("bench").ok()) refusals.fetch_add(1);
    (*s)->Done();
  }
}

struct sessionPair {
  std::unique_ptr<yamux::Session> client, server;
};

sessionPair newSessionPair() {
  auto [a, b] = *manet::Pipe();
  return {*yamux::Session::New(a, true, {}), *yamux::Session::New(b, false, {})};
}

void yamuxOps(sessionPair& s, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto out = s.client->OpenStream(vantle::util::Background());
    auto in = s.server->AcceptStream();
    if (!out || !in) {
      refusals.fetch_add(1);
      continue;
    }
    (void)(*out)->Close();
    (void)(*in)->Close();
  }
}

// Wall time per operation with `kThreads` threads, each running `ops` of `body(t)`.
template <class Body>
double threaded(int ops, Body body) {
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { body(t, ops); });
  }
  return nsPer(Clock::now() - t0, ops * kThreads);
}

}  // namespace

int main() {
  // As in a node: the collectors are registered, so every event updates them.
  p2p::rcmgr::MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  auto limiter = rcmgr::NewFixedLimiter(rcmgr::defaultLimitTable().Scale(int64_t{16} << 30 >> 3, 4096));
  auto m = *rcmgr::NewResourceManager(limiter);
  const peer::ID one = numberedPeer(0);
  std::vector<peer::ID> distinct;
  for (int t = 0; t < kThreads; ++t) distinct.push_back(numberedPeer(1 + t));

  auto pair = newSessionPair();
  std::vector<sessionPair> pairs;
  for (int t = 0; t < kThreads; ++t) pairs.push_back(newSessionPair());

  double bestManager = 1e18, bestYamux = 1e18;
  double mgrOne = 1e18, mgrDistinct = 1e18, yxOne = 1e18, yxDistinct = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    managerOps(*m, one, kManagerOps);
    bestManager = std::min(bestManager, nsPer(Clock::now() - t0, kManagerOps));

    t0 = Clock::now();
    yamuxOps(pair, kYamuxOps);
    bestYamux = std::min(bestYamux, nsPer(Clock::now() - t0, kYamuxOps));

    mgrOne = std::min(mgrOne, threaded(kManagerOps / 4, [&](int, int n) { managerOps(*m, one, n); }));
    mgrDistinct =
        std::min(mgrDistinct, threaded(kManagerOps / 4, [&](int t, int n) { managerOps(*m, distinct[t], n); }));
    yxOne = std::min(yxOne, threaded(kYamuxOps / 4, [&](int, int n) { yamuxOps(pair, n); }));
    yxDistinct = std::min(yxDistinct, threaded(kYamuxOps / 4, [&](int t, int n) { yamuxOps(pairs[t], n); }));
  }
  (void)m->Close();

  std::printf("best of %d rounds; ns per stream (8 threads: wall time per stream)\n", kRounds);
  std::printf("                         manager   yamux    ratio\n");
  std::printf("1 thread                 %8.0f %8.0f   %.3f  (goal <= 0.25)\n", bestManager, bestYamux,
              bestManager / bestYamux);
  std::printf("8 threads, one peer      %8.0f %8.0f   %.3f\n", mgrOne, yxOne, mgrOne / yxOne);
  std::printf("8 threads, 8 peers       %8.0f %8.0f   %.3f\n", mgrDistinct, yxDistinct, mgrDistinct / yxDistinct);
  std::printf("refused or failed: %d\n", refusals.load());
  return 0;
}
