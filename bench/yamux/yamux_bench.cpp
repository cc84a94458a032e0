// yamux over loopback TCP: one session pair, N streams sending at once to a reader
// each. Reports the bytes per second of payload and the process's CPU-seconds per GB
// (both ends together).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/yamux/session.h"

namespace {

using namespace p2p;

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_YamuxLoopbackTCP(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr std::size_t kPerStream = 256u << 20;
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  std::shared_ptr<manet::Conn> accepted;
  std::thread t([&] { accepted = *l->Accept(); });
  auto dialed = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
  t.join();
  auto client = *yamux::Session::New(dialed, true, {});
  auto server = *yamux::Session::New(accepted, false, {});
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double cpu0 = CPUSeconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      auto out = *client->OpenStream(vantle::util::Background());
      auto in = *server->AcceptStream();
      threads.emplace_back([in] {
        std::vector<uint8_t> buf(256 * 1024);
        while (!in->Read(buf).Err) {
        }
        (void)in->Close();
      });
      threads.emplace_back([out, &chunk] {
        for (std::size_t sent = 0; sent < kPerStream; sent += chunk.size()) {
          if (out->Write(chunk).Err) return;
        }
        (void)out->Close();
      });
    }
    for (auto& th : threads) th.join();
    cpu += CPUSeconds() - cpu0;
    bytes += kPerStream * streams;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
  (void)l->Close();
}
BENCHMARK(BM_YamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
