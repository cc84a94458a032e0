// A whole upgraded connection over loopback TCP: plaintext security and the yamux
// adapter, negotiated by the upgrader and its listener, with N streams sending at once
// to a reader each. Reports the payload's bytes per second and the process's
// CPU-seconds per GB (both ends together).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace {

using namespace p2p;

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Node {
  peer::ID id;
  std::shared_ptr<transport::Upgrader> upgrader;
};

Node NewNode() {
  auto kp = *crypto::GenerateEd25519Key();
  Node n{*peer::IDFromPublicKey(*kp.pub), nullptr};
  auto plaintext = *insecure::Transport::NewWithIdentity(std::string(insecure::kID), n.id, kp.priv);
  n.upgrader = *upgrader::New({plaintext}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                              std::nullopt, nullptr, nullptr);
  return n;
}

void BM_PlaintextYamuxLoopbackTCP(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr std::size_t kPerStream = 256u << 20;
  Node server = NewNode(), client = NewNode();
  auto raw = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  auto listener = server.upgrader->UpgradeListener(nullptr, raw);
  auto dialed = *manet::DialTCP(vantle::util::Background(), raw->Multiaddr());
  auto out_conn = client.upgrader->Upgrade(vantle::util::Background(), nullptr, dialed,
                                           network::Direction::Outbound, server.id, network::NullScope::Get());
  auto in_conn = listener->Accept();
  if (!out_conn || !in_conn) {
    state.SkipWithError("upgrade failed");
    return;
  }
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double cpu0 = CPUSeconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      auto out = *(*out_conn)->OpenStream(vantle::util::Background());
      auto in = *(*in_conn)->AcceptStream();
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
  (void)(*out_conn)->Close();
  (void)(*in_conn)->Close();
  (void)listener->Close();
}
BENCHMARK(BM_PlaintextYamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
