// TLS security of byte-stream connections over loopback TCP:
// - a whole upgraded connection (TLS and the yamux adapter, negotiated by the upgrader
//   and its listener) with N streams sending at once, beside the same with plaintext
//   security, as payload bytes per second and the process's CPU-seconds per GB (both
//   ends together);
// - complete handshakes per second (both ends in this process, one connection at a
//   time, the TCP connection made outside the timing).
#include <benchmark/benchmark.h>

#include <future>

#include "bench/util/stream_pump.h"
#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/tls/transport.h"

namespace {

using namespace p2p;

struct Node {
  peer::ID id;
  std::shared_ptr<libp2ptls::Transport> tls;
  std::shared_ptr<transport::Upgrader> upgrader;
};

Node NewNode(bool useTLS) {
  auto kp = *crypto::GenerateEd25519Key();
  Node n{*peer::IDFromPublicKey(*kp.pub), nullptr, nullptr};
  n.tls = *libp2ptls::Transport::New(std::string(libp2ptls::kID), kp.priv, {std::string(muxer::yamux::ID)});
  std::shared_ptr<sec::SecureTransport> security = n.tls;
  if (!useTLS) security = *insecure::Transport::NewWithIdentity(std::string(insecure::kID), n.id, kp.priv);
  n.upgrader = *upgrader::New({security}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                              std::nullopt, nullptr, nullptr);
  return n;
}

void PumpUpgraded(benchmark::State& state, bool useTLS) {
  const int streams = static_cast<int>(state.range(0));
  Node server = NewNode(useTLS), client = NewNode(useTLS);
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

void BM_TLSYamuxLoopbackTCP(benchmark::State& state) { PumpUpgraded(state, true); }
void BM_PlaintextYamuxLoopbackTCP(benchmark::State& state) { PumpUpgraded(state, false); }
BENCHMARK(BM_TLSYamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlaintextYamuxLoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TLSHandshake(benchmark::State& state) {
  Node server = NewNode(true), client = NewNode(true);
  auto raw = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  for (auto _ : state) {
    state.PauseTiming();
    auto accepted = std::async(std::launch::async, [&] { return raw->Accept(); });
    auto dialed = *manet::DialTCP(vantle::util::Background(), raw->Multiaddr());
    auto s = *accepted.get();
    state.ResumeTiming();
    auto in = std::async(std::launch::async,
                         [&] { return server.tls->SecureInbound(vantle::util::Background(), s, {}); });
    auto out = client.tls->SecureOutbound(vantle::util::Background(), dialed, server.id);
    auto inbound = in.get();
    if (!out || !inbound) {
      state.SkipWithError("handshake failed");
      return;
    }
    (void)(*out)->Close();
    (void)(*inbound)->Close();
  }
  state.SetItemsProcessed(state.iterations());
  (void)raw->Close();
}
BENCHMARK(BM_TLSHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
