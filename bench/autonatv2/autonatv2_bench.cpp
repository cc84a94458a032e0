// One request per iteration between the real client and the real server over an
// in-memory stream, the address on an IP other than the one the asker is seen at, so
// the server demands dial data. Counts the bytes each side writes on the dial-request
// stream (the dial back itself goes to a dialer that fails at once and is not counted:
// it costs the server a handshake whatever the asker sends).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"
#include "p2pstack/p2p/protocol/autonatv2/testing/fuzz_hosts.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace {

namespace util = vantle::util;
using namespace p2p;

// Forwards to a stream and counts what is written through it.
class CountingStream final : public network::Stream {
 public:
  CountingStream(std::shared_ptr<network::Stream> s, std::atomic<uint64_t>* n) : s_(std::move(s)), n_(n) {}
  util::Status Close() override { return s_->Close(); }
  manet::IOResult Read(std::span<uint8_t> b) override { return s_->Read(b); }
  manet::IOResult Write(std::span<const uint8_t> d) override {
    auto r = s_->Write(d);
    *n_ += r.N;
    return r;
  }
  util::Status CloseRead() override { return s_->CloseRead(); }
  util::Status CloseWrite() override { return s_->CloseWrite(); }
  util::Status Reset() override { return s_->Reset(); }
  util::Status ResetWithError(network::StreamErrorCode c) override { return s_->ResetWithError(c); }
  util::Status SetDeadline(util::MonoTime t) override { return s_->SetDeadline(t); }
  util::Status SetReadDeadline(util::MonoTime t) override { return s_->SetReadDeadline(t); }
  util::Status SetWriteDeadline(util::MonoTime t) override { return s_->SetWriteDeadline(t); }
  std::shared_ptr<network::Conn> Conn() const override { return s_->Conn(); }
  std::string ID() const override { return s_->ID(); }
  network::ProtocolID Protocol() const override { return s_->Protocol(); }
  std::shared_ptr<network::StreamScope> Scope() const override { return s_->Scope(); }
  util::Status SetProtocol(const network::ProtocolID& p) override { return s_->SetProtocol(p); }
  network::Stats Stat() const override { return s_->Stat(); }

 private:
  std::shared_ptr<network::Stream> s_;
  std::atomic<uint64_t>* n_;
};

void BM_RequestWithDialData(benchmark::State& state) {
  auto serverHost = std::make_shared<p2p::autonatv2::testing::FuzzHost>();
  auto dialer = std::make_shared<p2p::autonatv2::testing::FuzzHost>();
  auto settings = p2p::autonatv2::defaultSettings();
  settings.serverRPM = settings.serverPerPeerRPM = settings.serverDialDataRPM = 1 << 30;
  settings.amplificatonAttackPreventionDialWait = util::Duration::zero();
  p2p::autonatv2::server srv(serverHost, dialer, settings);
  auto clientHost = std::make_shared<p2p::autonatv2::testing::FuzzHost>();
  p2p::autonatv2::client cli(clientHost, nullptr, nullptr);
  auto kp = crypto::GenerateEd25519Key();
  const peer::ID asker = *peer::IDFromPublicKey(*kp->pub);
  const std::vector<p2p::autonatv2::Request> reqs{{*multiaddr::Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1"), true}};

  std::atomic<uint64_t> sent{0}, asked{0};
  uint64_t requests = 0;
  for (auto _ : state) {
    auto [c, s] = p2p::testing::FakeStream::Pair();
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = asker;
    cp.remote_addr = *multiaddr::Multiaddr::FromString("/ip4/8.8.8.8/udp/4001/quic-v1");
    auto conn = p2p::testing::FakeConn::New(cp);
    s->SetConn(conn);
    auto serverSide = std::make_shared<CountingStream>(s, &sent);
    clientHost->next = std::make_shared<CountingStream>(c, &asked);
    std::thread serving([&] { (void)srv.serveDialRequest(serverSide); });
    auto res = cli.GetReachability(util::Background(), peer::ID(), reqs);
    serving.join();
    if (!res || res->Reachability != network::Reachability::Private) state.SkipWithError("exchange failed");
    ++requests;
  }
  const double ratio = static_cast<double>(sent.load()) / static_cast<double>(asked.load());
  state.counters["server_bytes_per_req"] = static_cast<double>(sent.load()) / static_cast<double>(requests);
  state.counters["asker_bytes_per_req"] = static_cast<double>(asked.load()) / static_cast<double>(requests);
  state.counters["served_over_asked"] = ratio;
  std::printf("autonatv2: server sent %.1f bytes per request, asker sent %.1f; ratio %.5f (goal < 1)\n",
              static_cast<double>(sent.load()) / static_cast<double>(requests),
              static_cast<double>(asked.load()) / static_cast<double>(requests), ratio);
}
BENCHMARK(BM_RequestWithDialData)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
