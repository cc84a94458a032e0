// Figures for the routing of received datagrams: packet handler map lookups by
// connection ID and by stateless reset token from 1 to 8 threads at once on one map
// (a socket's read task and server task normally share it; 8 is the contended worst
// case), lookups while another thread adds and removes connections, and the HMAC of a
// reset token. all_threads_per_s is the lookup rate of all threads together.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quic/conn/packet_handler_map.h"
#include "quic/conn/stateless_resetter.h"

namespace quic {
namespace {

using protocol::ConnectionID;

constexpr int kConnections = 1024;  // each under 2 IDs and 1 reset token

class nopHandler final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(vantle::util::Error) override {}
  void handlePacket(receivedPacket) override {}
};

ConnectionID idOf(uint32_t i, uint8_t tag) {
  std::vector<uint8_t> b = {tag, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                            0x5c, 0x11, 0x7e, 0x42};
  return protocol::ParseConnectionID(b);
}

protocol::StatelessResetToken tokenOf(uint32_t i) {
  protocol::StatelessResetToken t{};
  for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<uint8_t>(i * 31 + k);
  return t;
}

struct routingTable {
  routingTable() : map(newPacketHandlerMap({}, utils::Logger())) {
    for (uint32_t i = 0; i < kConnections; ++i) {
      auto h = std::make_shared<nopHandler>();
      map->AddWithConnID(idOf(i, 1), idOf(i, 2), h);
      map->AddResetToken(tokenOf(i), h);
      ids.push_back(idOf(i, 2));
      tokens.push_back(tokenOf(i));
    }
  }
  std::shared_ptr<packetHandlerMap> map;
  std::vector<ConnectionID> ids;
  std::vector<protocol::StatelessResetToken> tokens;
};

// Lookups per second of all threads together: every thread runs the same number of
// iterations between the same two barriers, so threads * iterations / own wall time.
class aggregateRate {
 public:
  aggregateRate() : start_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    state.counters["all_threads_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * state.threads() / secs, benchmark::Counter::kAvgThreads);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

routingTable& table() {
  static routingTable* t = new routingTable();
  return *t;
}

void BM_GetByConnID(benchmark::State& state) {
  routingTable& t = table();
  // Each thread walks the IDs from its own start, with a stride, so threads hit
  // different entries of the one table.
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  aggregateRate rate;
  for (auto _ : state) {
    auto h = t.map->Get(t.ids[i % kConnections]);
    benchmark::DoNotOptimize(h);
    i += 7;
  }
  rate.report(state);
}
BENCHMARK(BM_GetByConnID)->ThreadRange(1, 8)->UseRealTime();

// The same with each thread on its own eighth of the connections: what is left is the
// contention on the shard mutexes alone (no handler shared between threads).
void BM_GetByConnIDDisjoint(benchmark::State& state) {
  routingTable& t = table();
  size_t i = static_cast<size_t>(state.thread_index());
  aggregateRate rate;
  for (auto _ : state) {
    auto h = t.map->Get(t.ids[i % kConnections]);
    benchmark::DoNotOptimize(h);
    i += 8;
  }
  rate.report(state);
}
BENCHMARK(BM_GetByConnIDDisjoint)->Threads(8)->UseRealTime();

void BM_GetByResetToken(benchmark::State& state) {
  routingTable& t = table();
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  aggregateRate rate;
  for (auto _ : state) {
    auto h = t.map->GetByResetToken(t.tokens[i % kConnections]);
    benchmark::DoNotOptimize(h);
    i += 7;
  }
  rate.report(state);
}
BENCHMARK(BM_GetByResetToken)->Threads(1)->Threads(8)->UseRealTime();

// Lookups while another thread adds and removes connections (new handshakes and
// ended connections) as fast as it can.
void BM_GetWithChurn(benchmark::State& state) {
  routingTable& t = table();
  static std::atomic<bool> stop{false};
  static std::thread churn;
  if (state.thread_index() == 0) {
    stop = false;
    churn = std::thread([&t] {
      auto h = std::make_shared<nopHandler>();
      for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        ConnectionID id = idOf(n % 4096, 3);
        t.map->Add(id, h);
        t.map->Remove(id);
      }
    });
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  aggregateRate rate;
  for (auto _ : state) {
    auto h = t.map->Get(t.ids[i % kConnections]);
    benchmark::DoNotOptimize(h);
    i += 7;
  }
  rate.report(state);
  if (state.thread_index() == 0) {
    stop = true;
    churn.join();
  }
}
BENCHMARK(BM_GetWithChurn)->Threads(1)->Threads(8)->UseRealTime();

void BM_ResetTokenHMAC(benchmark::State& state) {
  auto r = newStatelessResetter(StatelessResetKey{7});
  const ConnectionID id = idOf(12345, 9);
  for (auto _ : state) benchmark::DoNotOptimize(r->GetStatelessResetToken(id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResetTokenHMAC);

}  // namespace
}  // namespace quic

BENCHMARK_MAIN();
