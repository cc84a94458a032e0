// yamux over loopback TCP: one session pair, N streams sending at once to a reader
// each. Reports the bytes per second of payload and the process's CPU-seconds per GB
// (both ends together).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/util/stream_pump.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/yamux/session.h"

namespace {

using namespace p2p;

void BM_YamuxLoopbackTCP(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  std::shared_ptr<manet::Conn> accepted;
  std::thread t([&] { accepted = *l->Accept(); });
  auto dialed = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
  t.join();
  auto client = *yamux::Session::New(dialed, true, {});
  auto server = *yamux::Session::New(accepted, false, {});
  vantle::bench::PumpStreams(
      state, streams, [&] { return *client->OpenStream(vantle::util::Background()); },
      [&] { return *server->AcceptStream(); });
  (void)l->Close();
}
BENCHMARK(BM_YamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
