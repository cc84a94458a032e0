// New-connection pings per second to a basic host on the loopback, over QUIC and over
// TCP (TLS, yamux) at once, while N connections (default 2 000) that never answer identify are
// held open to it, against the same without them, in one run: phases without and with
// the flood alternate, so a change in the machine's load falls on both. Each ping
// dials a new connection, waits for identify, makes one round trip and closes the
// connection. The flood's connections are upgraded (TLS, yamux) outside any swarm,
// so nobody accepts the victim's identify stream; they are all open before a flood
// phase starts and closed after it, well inside identify's 30 s time-out.
// Bounded in count and time. A benchmark, not a test: nothing is asserted.
// "host_flood_bench [N [seconds per phase]]".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/tcp/transport.h"

namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p2p::basichost::testing::Kind;
using p2p::basichost::testing::Node;
using p2p::basichost::testing::NodeOptions;

constexpr int kRounds = 2;          // pairs of phases: without, then with the flood
constexpr int kDialThreads = 4;     // the flood's dialers: under the upgrader's 8 per address
constexpr auto kStepTimeout = 10s;  // one dial, one ping
constexpr auto kSetupLimit = 60s;   // opening or closing one flood
constexpr size_t kDefaultFlood = 2000;
constexpr int kDefaultPhaseSeconds = 5;
constexpr auto kSettle = 2s;  // unmeasured pings after a flood has closed

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

// TLS with yamux over TCP, as the node's TCP transport is set up.
util::Status addTCP(Node& n) {
  using namespace p2p;
  const std::vector<network::ProtocolID> muxers{std::string(muxer::yamux::ID)};
  VTRY_ASSIGN(auto tls, libp2ptls::Transport::New(std::string(libp2ptls::kID), n.keys.priv, muxers));
  VTRY_ASSIGN(auto up, upgrader::New({tls}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                                     std::nullopt, nullptr, nullptr));
  VTRY_ASSIGN(auto tcp, tcp::TcpTransport::New(up, nullptr, nullptr));
  return n.swarm->AddTransport(tcp);
}

std::unique_ptr<Node> makeNode(Kind kind, bool tcp) {
  NodeOptions o;
  o.kind = kind;
  o.host.EnablePing = true;
  auto n = p2p::basichost::testing::NewNode(std::move(o));
  if (!n.ok()) {
    std::fprintf(stderr, "node: %s\n", n.error().Message().c_str());
    return nullptr;
  }
  if (tcp) {
    if (auto st = addTCP(**n); !st.ok()) {
      std::fprintf(stderr, "tcp: %s\n", st.error().Message().c_str());
      return nullptr;
    }
  }
  return std::move(*n);
}

// One ping over a new connection: dial, identify, one round trip, close.
bool newConnectionPing(Node& pinger, const p2p::peer::AddrInfo& victim) {
  auto ctx = timeout(kStepTimeout);
  if (!pinger.host->Connect(ctx, victim).ok()) return false;
  auto [pctx, cancel] = util::WithCancel(ctx);
  auto results = pinger.host->PingService()->Ping(pctx, victim.ID);
  auto r = results->Recv(Clock::now() + kStepTimeout);
  cancel();
  (void)pinger.swarm->ClosePeer(victim.ID);
  return r.ok() && !r->Error;
}

// Connections upgraded by the attacker's transport alone: no swarm accepts their
// streams, so the victim's identify waits for an answer that never comes.
class Flood {
 public:
  Flood(Node& attacker, p2p::multiaddr::Multiaddr addr, p2p::peer::ID victim)
      : t_(attacker.swarm->TransportForDialing(addr)), addr_(std::move(addr)), victim_(std::move(victim)) {}

  // The count opened.
  size_t Open(size_t n) {
    const auto end = Clock::now() + kSetupLimit;
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kDialThreads; ++i) {
      ts.emplace_back([&] {
        while (next++ < n && Clock::now() < end) {
          auto c = t_->Dial(timeout(kStepTimeout), addr_, victim_);
          if (!c.ok()) continue;
          std::lock_guard lk(mu_);
          held_.push_back(*c);
        }
      });
    }
    for (auto& t : ts) t.join();
    return held_.size();
  }
  void Close() {
    for (auto& c : held_) (void)c->Close();
    held_.clear();
  }

 private:
  std::shared_ptr<p2p::transport::Transport> t_;
  p2p::multiaddr::Multiaddr addr_;
  p2p::peer::ID victim_;
  std::mutex mu_;
  std::vector<std::shared_ptr<p2p::transport::CapableConn>> held_;
};

struct Count {
  size_t ok = 0, failed = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

struct PhaseCounts {
  Count quic, tcp;
};

// New-connection pings until the phase ends, over QUIC and over TCP at once, each
// kind by its own pinger.
void runPhase(Node& quicPinger, Node& tcpPinger, const p2p::peer::AddrInfo& viaQUIC,
              const p2p::peer::AddrInfo& viaTCP, util::Duration length, PhaseCounts& out) {
  const auto start = Clock::now();
  const auto end = start + length;
  auto loop = [end](Node& pinger, const p2p::peer::AddrInfo& victim, Count& c) {
    while (Clock::now() < end) (newConnectionPing(pinger, victim) ? c.ok : c.failed)++;
  };
  std::thread q([&] { loop(quicPinger, viaQUIC, out.quic); });
  loop(tcpPinger, viaTCP, out.tcp);
  q.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  out.quic.seconds += s;
  out.tcp.seconds += s;
}

bool waitForConns(Node& n, size_t atMost) {
  const auto end = Clock::now() + kSetupLimit;
  while (n.swarm->Conns().size() > atMost) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t floodSize = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultFlood;
  const int phaseSeconds = argc > 2 ? std::atoi(argv[2]) : kDefaultPhaseSeconds;
  const util::Duration phase = std::chrono::seconds(phaseSeconds > 0 ? phaseSeconds : kDefaultPhaseSeconds);

  auto victim = makeNode(Kind::QUIC, true);
  auto attacker = makeNode(Kind::QUIC, true);
  auto quicPinger = makeNode(Kind::QUIC, false);
  auto tcpPinger = makeNode(Kind::Memory, true);  // it can dial TCP only
  if (!victim || !attacker || !quicPinger || !tcpPinger) return 1;
  if (auto st = victim->Listen("/ip4/127.0.0.1/udp/0/quic-v1"); !st.ok()) return 1;
  if (auto st = victim->Listen("/ip4/127.0.0.1/tcp/0"); !st.ok()) return 1;
  p2p::peer::AddrInfo viaQUIC{victim->id, {}}, viaTCP{victim->id, {}};
  for (const auto& a : victim->swarm->ListenAddresses()) {
    (a.String().find("/tcp/") != std::string::npos ? viaTCP : viaQUIC).Addrs.push_back(a);
  }
  if (viaQUIC.Addrs.empty() || viaTCP.Addrs.empty()) return 1;

  PhaseCounts base, flooded;
  size_t opened = 0;
  // Warm-up: first connections pay for lazy set-up on every side.
  {
    PhaseCounts warm;
    runPhase(*quicPinger, *tcpPinger, viaQUIC, viaTCP, 1s, warm);
  }
  for (int round = 0; round < kRounds; ++round) {
    runPhase(*quicPinger, *tcpPinger, viaQUIC, viaTCP, phase, base);
    Flood flood(*attacker, viaTCP.Addrs[0], victim->id);
    const size_t n = flood.Open(floodSize);
    opened += n;
    std::printf("round %d: flood of %zu connections open (victim holds %zu)\n", round + 1, n,
                victim->swarm->Conns().size());
    runPhase(*quicPinger, *tcpPinger, viaQUIC, viaTCP, phase, flooded);
    flood.Close();
    if (!waitForConns(*victim, 2)) std::printf("round %d: the victim still holds %zu connections\n", round + 1,
                                               victim->swarm->Conns().size());
    // The victim's work on the closes (disconnect jobs, failed identifications) is
    // the flood's: it must not fall on the next phase without it.
    PhaseCounts settle;
    runPhase(*quicPinger, *tcpPinger, viaQUIC, viaTCP, kSettle, settle);
  }

  auto line = [](const char* what, const Count& b, const Count& f) {
    std::printf("%-5s without flood: %7.1f pings/s (%zu ok, %zu failed)   with flood: %7.1f pings/s (%zu ok, %zu failed)"
                "   ratio %.2f (goal >= 0.8)\n",
                what, b.rate(), b.ok, b.failed, f.rate(), f.ok, f.failed, b.rate() > 0 ? f.rate() / b.rate() : 0.0);
  };
  std::printf("new-connection pings, %d phases of %d s each way, flood of %zu connections per phase (%zu opened)\n",
              kRounds, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(phase).count()), floodSize,
              opened);
  line("QUIC", base.quic, flooded.quic);
  line("TCP", base.tcp, flooded.tcp);
  const Count b{base.quic.ok + base.tcp.ok, base.quic.failed + base.tcp.failed, base.quic.seconds};
  const Count f{flooded.quic.ok + flooded.tcp.ok, flooded.quic.failed + flooded.tcp.failed, flooded.quic.seconds};
  line("both", b, f);
  std::fflush(stdout);
  // The hosts' teardown is not what is measured; leave without it.
  std::_Exit(0);
}
