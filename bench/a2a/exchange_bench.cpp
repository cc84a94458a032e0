// One agent-to-agent "GetTunnelMode" exchange between two data-plane nodes holding a
// connection, against one ping round trip on that connection, in alternating rounds of
// the same run: p50 and p99 of each and their ratios (exchange / ping). The exchange
// opens a stream, negotiates the protocol, writes the request, and the answering
// handler checks the neighbour list, reads the stored mode and replies, so about two
// round trips, two profile-database reads and the JSON are its floor.
// The profile lives in a temporary directory that the run removes. Bounded in count and
// time. A benchmark, not a test: nothing is asserted.
// "exchange_bench [N]" takes N samples of each (default 2000).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/util/latency.h"
#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace {

namespace util = vantle::util;
namespace a2a = vantle::dataplane::agenttoagent;
namespace cfg = vantle::dataplane::cfg;
namespace dpo = vantle::dataplane::overlay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kWarmUp = 100;
constexpr size_t kRound = 50;
constexpr auto kPhaseLimit = 40s;

using vantle::bench::Figures;
Figures figures(std::vector<util::Duration> v) { return vantle::bench::LatencyFigures(std::move(v)); }

std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

util::Result<p2p::config::NodePtr> Node(util::WaitGroup& wg, const std::string& key) {
  auto params = dpo::NodeParamsFor(wg, key, 0, nullptr, nullptr);
  params.listenIP = [] { return std::string("127.0.0.1"); };
  return vantle::overlay::CreateNode(dpo::kDataPlane, nullptr, params);
}

int Run(size_t count) {
  // The answering agent's profile: its own identity and the asking node as neighbour.
  if (!vantle::config::EnsureDirectories().ok()) return 1;
  auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
  if (!self.ok()) return 1;
  util::WaitGroup wg;
  auto answering = Node(wg, self->PrivateKey);
  const std::string askKey = NewKey();
  auto asking = Node(wg, askKey);
  if (!answering.ok() || !asking.ok()) {
    std::fprintf(stderr, "node: %s\n", (!answering.ok() ? answering : asking).error().Message().c_str());
    return 1;
  }
  auto& server = **answering;
  auto& client = **asking;
  if (!cfg::SetupPeer2Cfg(cfg::kModeAdd, client.ID().String(), "100.64.0.1/10", "asking", false, "linux", "", "", "",
                          "", true)
           .ok()) {
    return 1;
  }
  a2a::Plane plane;
  plane.host = &server;
  plane.adminPeers = [] { return std::vector<std::string>{}; };
  server.SetStreamHandler(std::string(a2a::kProtocol),
                          [&plane](std::shared_ptr<p2p::network::Stream> s) { a2a::RecvHandler(s, plane); });

  p2p::peer::AddrInfo info{server.ID(), server.Network()->ListenAddresses()};
  std::erase_if(info.Addrs, [](const auto& m) { return !m.String().ends_with("/quic-v1"); });
  if (auto st = client.Connect(util::WithTimeout(nullptr, 10s).first, info); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  const std::string target = server.ID().String();
  auto [ctx, cancel] = util::WithCancel(nullptr);
  auto pings = p2p::ping::Ping(ctx, client, info.ID);

  auto ask = [&](size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto r = a2a::SendCtlMsgWithResponse(&client, "GetTunnelMode", "", target);
      if (!r.ok() || r->find("GetTunnelModeResponse") == std::string::npos) return false;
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
  if (!ask(kWarmUp, warm) || !ping(kWarmUp, warm)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  const auto end = Clock::now() + kPhaseLimit;
  while (asks.size() < count && Clock::now() < end) {
    if (!ask(kRound, asks) || !ping(kRound, rtts)) break;
  }
  cancel();
  const size_t conns = client.Network()->ConnsToPeer(info.ID).size();
  const Figures a = figures(asks), p = figures(rtts);
  std::printf("GetTunnelMode exchange (held connection): p50 %.1f us  p99 %.1f us  (%zu samples)\n", a.p50us, a.p99us,
              a.n);
  std::printf("ping round trip (same connection):        p50 %.1f us  p99 %.1f us  (%zu samples)\n", p.p50us, p.p99us,
              p.n);
  if (a.n > 0 && p.n > 0) {
    std::printf("ratio exchange/ping:                      p50 %.2f  p99 %.2f  (goal <= 4)\n", a.p50us / p.p50us,
                a.p99us / p.p99us);
  }
  std::printf("connections afterwards:                   %zu\n", conns);
  (void)client.Close();
  (void)server.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Warning);
  char dir[] = "/tmp/vantle-a2a-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("VANTLE_AGENT_ROOT", dir, 1);
  const int rc = Run(count);
  (void)vantle::database::Reset();
  std::filesystem::remove_all(dir);
  return rc;
}
