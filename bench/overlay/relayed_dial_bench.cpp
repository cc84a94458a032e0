// The relay loop's dial of an offline neighbour through a loopback relay the node is
// already connected to (the peer store gets the circuit address, then DialPeer, as the
// data plane's loop dials) against a direct QUIC dial of that relay by a node of the
// same kind, in alternating rounds of the same run: p50 and p99 of each and their
// ratios (relayed / direct). Each dial is closed before the next, so every sample is a
// new connection: over the circuit a stream to the relay, the stop stream to the
// neighbour, then the security handshake and the muxer over it.
// Bounded in count and time. A benchmark, not a test: nothing is asserted.
// "relayed_dial_bench [N]" takes N samples of each (default 300).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/util/latency.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"

namespace {

namespace util = vantle::util;
namespace ov = vantle::overlay;
namespace circuit = p2p::circuitv2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kWarmUp = 20;
constexpr size_t kRound = 10;
constexpr auto kPhaseLimit = 60s;

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

// Closes every connection of `h` to `p` and waits (bounded) until none is left, so the
// next dial makes a new one.
bool Disconnect(p2p::host::Host& h, const p2p::peer::ID& p) {
  (void)h.Network()->ClosePeer(p);
  const auto end = Clock::now() + 5s;
  while (!h.Network()->ConnsToPeer(p).empty()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Warning);

  // The relay: a QUIC host on loopback with the relay service, unlimited as the
  // planes' relays are for the length of a dial.
  circuit::testing::CircuitNodeOptions plain;
  plain.client = false;
  auto r = circuit::testing::NewCircuitNode(plain);
  if (!r.ok()) return 1;
  auto relay = circuit::relay::Relay::New((*r)->Host(), {circuit::relay::WithLimit(std::nullopt)});
  if (!relay.ok()) {
    std::fprintf(stderr, "relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  const p2p::peer::AddrInfo rinfo = (*r)->Info();

  // The dialling node, the neighbour and the direct dialler: data-plane nodes, as the
  // loop runs on one.
  util::WaitGroup wg;
  auto makeNode = [&]() {
    auto params = vantle::dataplane::overlay::NodeParamsFor(wg, NewKey(), 0, nullptr, nullptr);
    params.listenIP = [] { return std::string("127.0.0.1"); };
    return ov::CreateNode(vantle::dataplane::overlay::kDataPlane, nullptr, params);
  };
  auto a = makeNode();
  auto b = makeNode();
  auto c = makeNode();
  if (!a.ok() || !b.ok() || !c.ok()) {
    std::fprintf(stderr, "node failed\n");
    return 1;
  }
  // The offline neighbour: reachable only through its reservation on the relay.
  if (auto res = circuit::client::Reserve(timeout(20s), **b, rinfo); !res.ok()) {
    std::fprintf(stderr, "reserve: %s\n", res.error().Message().c_str());
    return 1;
  }
  const p2p::peer::ID bid = (*b)->ID();
  if (auto st = (*a)->Connect(timeout(10s), rinfo); !st.ok()) {
    std::fprintf(stderr, "connect to the relay: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto circ = p2p::multiaddr::NewMultiaddr(rinfo.Addrs.at(0).String() + "/p2p/" + rinfo.ID.String() + "/p2p-circuit");
  if (!circ.ok()) return 1;

  auto relayed = [&](size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      // Only the circuit: what identify learnt of the neighbour's own addresses goes.
      // The last connection's end may still reach the peer store after a dial has
      // begun; such a dial ("no addresses") is made again, untimed.
      util::Result<std::shared_ptr<p2p::network::Conn>> conn = util::Error::New("not dialled");
      Clock::time_point t0, t1;
      for (int attempt = 0; attempt < 3; ++attempt) {
        (*a)->Peerstore()->ClearAddrs(bid);
        t0 = Clock::now();
        (*a)->Peerstore()->AddAddrs(bid, std::span<const p2p::multiaddr::Multiaddr>(&*circ, 1),
                                    p2p::peerstore::TempAddrTTL);
        auto dctx = p2p::network::WithAllowLimitedConn(timeout(5s), "relayed reach");
        conn = (*a)->Network()->DialPeer(dctx, bid);
        t1 = Clock::now();
        if (conn.ok() || conn.error().Message().find("no addresses") == std::string::npos) break;
      }
      if (!conn.ok()) {
        std::fprintf(stderr, "relayed dial: %s\n", conn.error().Message().c_str());
        return false;
      }
      if ((*conn)->RemoteMultiaddr().String().find("/p2p-circuit") == std::string::npos) {
        std::fprintf(stderr, "the dial did not go through the relay\n");
        return false;
      }
      out.push_back(t1 - t0);
      if (!Disconnect(**a, bid)) return false;
    }
    return true;
  };
  auto direct = [&](size_t n, std::vector<util::Duration>& out) {
    for (size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto st = (*c)->Connect(timeout(5s), rinfo);
      const auto t1 = Clock::now();
      if (!st.ok()) {
        std::fprintf(stderr, "direct dial: %s\n", st.error().Message().c_str());
        return false;
      }
      out.push_back(t1 - t0);
      if (!Disconnect(**c, rinfo.ID)) return false;
    }
    return true;
  };

  std::vector<util::Duration> warm, rel, dir;
  if (!relayed(kWarmUp, warm) || !direct(kWarmUp, warm)) return 1;
  const auto end = Clock::now() + kPhaseLimit;
  while (rel.size() < count && Clock::now() < end) {
    if (!relayed(kRound, rel) || !direct(kRound, dir)) break;
  }
  const auto rf = vantle::bench::LatencyFigures(rel), df = vantle::bench::LatencyFigures(dir);
  std::printf("relayed dial through a connected relay: p50 %.1f us  p99 %.1f us  (%zu samples)\n", rf.p50us, rf.p99us,
              rf.n);
  std::printf("direct QUIC dial of the relay:          p50 %.1f us  p99 %.1f us  (%zu samples)\n", df.p50us, df.p99us,
              df.n);
  if (rf.n > 0 && df.n > 0) {
    std::printf("ratio relayed/direct:                   p50 %.2f  p99 %.2f  (goal <= 4)\n", rf.p50us / df.p50us,
                rf.p99us / df.p99us);
  }
  (void)(*a)->Close();
  (void)(*c)->Close();
  (void)(*b)->Close();
  return 0;
}
