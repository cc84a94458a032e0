// A whole upgraded connection over loopback TCP: plaintext security and the yamux
// adapter, negotiated by the upgrader and its listener, with N streams sending at once
// to a reader each. Reports the payload's bytes per second and the process's
// CPU-seconds per GB (both ends together).
#include <benchmark/benchmark.h>

#include "bench/util/stream_pump.h"
#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace {

using namespace p2p;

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
BENCHMARK(BM_PlaintextYamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
