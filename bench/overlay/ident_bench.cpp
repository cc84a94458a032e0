// GetPublicMultiAddress of the data plane's node against a server it holds a
// connection to, against one ping round trip on that connection, in alternating
// rounds of the same run: p50 and p99 of each and their ratios (ask / ping). The ask
// opens a stream, negotiates the protocol, writes the request and reads the reply to
// its end, so about two round trips and the JSON are its floor.
// Bounded in count and time. A benchmark, not a test: nothing is asserted.
// "ident_bench [N]" takes N samples of each (default 2000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/util/latency.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace {

namespace util = vantle::util;
namespace ov = vantle::overlay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kWarmUp = 100;
constexpr size_t kRound = 50;
constexpr auto kPhaseLimit = 40s;

using vantle::bench::Figures;
Figures figures(std::vector<util::Duration> v) { return vantle::bench::LatencyFigures(std::move(v)); }

// The server side of the exchange, as an identification server answers.
void Answer(std::shared_ptr<p2p::network::Stream> s) {
  uint8_t buf[512];
  for (;;) {
    auto r = s->Read(buf);
    if (r.Err) break;
  }
  const std::string reply = ov::MarshalIdentMsg({"GetPublicMultiAddress", s->Conn()->RemoteMultiaddr().String(), ""});
  (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  (void)s->Close();
}

std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Warning);
  auto server = p2p::config::New({p2p::config::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  if (!server.ok()) return 1;
  (*server)->SetStreamHandler(std::string(ov::kIdentificationProtocol), Answer);
  util::WaitGroup wg;
  auto params = vantle::dataplane::overlay::NodeParamsFor(wg, NewKey(), 0, nullptr, nullptr);
  params.listenIP = [] { return std::string("127.0.0.1"); };
  auto client = ov::CreateNode(vantle::dataplane::overlay::kDataPlane, nullptr, params);
  if (!client.ok()) {
    std::fprintf(stderr, "node: %s\n", client.error().Message().c_str());
    return 1;
  }
  p2p::peer::AddrInfo info{(*server)->ID(), (*server)->Network()->ListenAddresses()};
  std::erase_if(info.Addrs, [](const auto& m) { return !m.String().ends_with("/quic-v1"); });
  if (auto st = (*client)->Connect(util::WithTimeout(nullptr, 10s).first, info); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> servers = {info.Addrs[0].String() + "/p2p/" + info.ID.String()};
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto pings = p2p::ping::Ping(ctx, **client, info.ID);

  auto ask = [&](size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      if (!ov::GetPublicMultiAddress(vantle::dataplane::overlay::kDataPlane, nullptr, **client, servers).ok()) {
        return false;
      }
      out.push_back(Clock::now() - t0);
    }
    return true;
  };
  auto ping = [&](size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      auto r = pings->Recv(Clock::now() + 10s);
      if (!r.ok() || r->Error) return false;
      out.push_back(r->RTT);
    }
    return true;
  };
  std::vector<util::Duration> warm, asks, rtts;
  if (!ask(kWarmUp, warm) || !ping(kWarmUp, warm)) return 1;
  const auto end = Clock::now() + kPhaseLimit;
  while (asks.size() < count && Clock::now() < end) {
    if (!ask(kRound, asks) || !ping(kRound, rtts)) break;
  }
  cancel();
  const size_t conns = (*client)->Network()->ConnsToPeer(info.ID).size();
  const Figures a = figures(asks), p = figures(rtts);
  std::printf("GetPublicMultiAddress (held connection): p50 %.1f us  p99 %.1f us  (%zu samples)\n", a.p50us, a.p99us,
              a.n);
  std::printf("ping round trip (same connection):       p50 %.1f us  p99 %.1f us  (%zu samples)\n", p.p50us, p.p99us,
              p.n);
  if (a.n > 0 && p.n > 0) {
    std::printf("ratio ask/ping:                          p50 %.2f  p99 %.2f  (goal <= 4)\n", a.p50us / p.p50us,
                a.p99us / p.p99us);
  }
  std::printf("connections to the server afterwards:    %zu\n", conns);
  (void)(*client)->Close();
  (void)(*server)->Close();
  return 0;
}
