// Noise security: a whole upgraded connection (Noise and the yamux adapter, the
// multiplexer agreed inside the handshake) over loopback TCP with N streams sending at
// once, reported as payload bytes per second and the process's CPU-seconds per GB
// (both ends together); and complete XX handshakes per second between two transports,
// over a socket pair and over fresh loopback TCP connections.
#include <benchmark/benchmark.h>

#include <future>

#include "bench/util/stream_pump.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/noise/noise.h"

namespace {

using namespace p2p;

struct Node {
  peer::ID id;
  std::shared_ptr<noise::Transport> noise;
  std::shared_ptr<transport::Upgrader> upgrader;
};

Node NewNode() {
  auto kp = *crypto::GenerateEd25519Key();
  Node n{*peer::IDFromPublicKey(*kp.pub), nullptr, nullptr};
  n.noise = *noise::Transport::New(std::string(noise::ID), kp.priv, {std::string(muxer::yamux::ID)});
  n.upgrader = *upgrader::New({n.noise}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                              std::nullopt, nullptr, nullptr);
  return n;
}

void BM_NoiseYamuxLoopbackTCP(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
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
  vantle::bench::PumpStreams(
      state, streams, [&] { return *(*out_conn)->OpenStream(vantle::util::Background()); },
      [&] { return *(*in_conn)->AcceptStream(); });
  (void)(*out_conn)->Close();
  (void)(*in_conn)->Close();
  (void)listener->Close();
}
BENCHMARK(BM_NoiseYamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One handshake per iteration; the responder runs on a second thread.
template <class MakeConns>
void Handshakes(benchmark::State& state, MakeConns make) {
  Node a = NewNode(), b = NewNode();
  for (auto _ : state) {
    auto [c1, c2] = make();
    auto in = std::async(std::launch::async, [&, c2 = c2] {
      return b.noise->SecureInbound(vantle::util::Background(), c2, {});
    });
    auto out = a.noise->SecureOutbound(vantle::util::Background(), c1, b.id);
    auto r = in.get();
    if (!out || !r) {
      state.SkipWithError("handshake failed");
      return;
    }
    (void)(*out)->Close();
    (void)(*r)->Close();
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NoiseHandshakeSocketPair(benchmark::State& state) {
  Handshakes(state, [] { return *manet::Pipe(); });
}
BENCHMARK(BM_NoiseHandshakeSocketPair)->UseRealTime()->MinTime(2.0);

void BM_NoiseHandshakeLoopbackTCP(benchmark::State& state) {
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  Handshakes(state, [&] {
    auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
    auto dialed = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
    std::shared_ptr<manet::Conn> in = *accepted.get();
    return std::pair<std::shared_ptr<manet::Conn>, std::shared_ptr<manet::Conn>>(dialed, in);
  });
  (void)l->Close();
}
BENCHMARK(BM_NoiseHandshakeLoopbackTCP)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
