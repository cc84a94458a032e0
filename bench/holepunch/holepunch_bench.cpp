// Hole punching on the loopback: B connects to A through the relay service on R; the time
// from that relayed connection until A holds a direct connection to B (B's responder
// and A's hole puncher, both with an address function that gives their loopback
// listen address), against the time of one direct QUIC Connect (handshake and
// identify) of a fresh node to A, alternating in one run: the medians and their ratio.
// A benchmark, not a test: nothing is asserted. "holepunch_bench [rounds]" (default 20).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/holepunch/svc.h"

namespace {

namespace util = vantle::util;
namespace circuit = p2p::circuitv2;
namespace hp = p2p::holepunch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = 120s;  // the whole measurement stops here whatever its count
constexpr auto kStep = 20s;

util::ContextPtr timeout(util::Duration d) { return util::WithTimeout(nullptr, d).first; }

// Wakes the bench when an attempt ends.
class EndWaiter final : public hp::EventTracer {
 public:
  void Trace(hp::Event e) override {
    if (e.Type != hp::EndHolePunchEvtT && e.Type != hp::ProtocolErrorEvtT) return;
    std::lock_guard lk(mu_);
    ++ends_;
    ok_ = e.Type == hp::EndHolePunchEvtT && std::get<hp::EndHolePunchEvt>(e.Evt).Success;
    cv_.notify_all();
  }
  // Waits for the end after `seen` ends; whether it was a success.
  bool Wait(int seen, Clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [&] { return ends_ > seen; }) && ok_;
  }
  int Ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
  bool ok_ = false;
};

hp::AddrFunc listenAddrs(circuit::testing::CircuitNode& n) {
  return [&n] {
    std::vector<p2p::multiaddr::Multiaddr> out;
    for (const auto& a : n.node->swarm->ListenAddresses()) {
      if (!a.HasProtocol(p2p::multiaddr::P_CIRCUIT)) out.push_back(a);
    }
    return out;
  };
}

std::shared_ptr<hp::Service> service(circuit::testing::CircuitNode& n, std::vector<hp::Option> opts = {}) {
  auto s = hp::Service::NewService(n.Host(), n.node->host->IDService(), listenAddrs(n), std::move(opts));
  return s ? *s : nullptr;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  circuit::testing::CircuitNodeOptions plain;
  plain.client = false;
  auto r = circuit::testing::NewCircuitNode(plain);
  auto a = circuit::testing::NewCircuitNode();
  if (!r || !a) {
    std::fprintf(stderr, "nodes failed\n");
    return 1;
  }
  // The relay service, with room for every round's circuit to A at once.
  circuit::relay::Resources res;
  res.MaxCircuits = std::max(res.MaxCircuits, rounds + 1);
  auto relay = circuit::relay::Relay::New((*r)->Host(), {circuit::relay::WithResources(res)});
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  struct CloseRelay {
    std::shared_ptr<circuit::relay::Relay> r;
    ~CloseRelay() { (void)r->Close(); }
  } closeRelay{*relay};
  if (auto res = circuit::client::Reserve(timeout(kStep), (*a)->Host(), (*r)->Info()); !res) {
    std::fprintf(stderr, "reserve: %s\n", res.error().Message().c_str());
    return 1;
  }
  auto ends = std::make_shared<EndWaiter>();
  auto svcA = service(**a, {hp::WithTracer(ends)});
  if (!svcA) return 1;
  const auto rinfo = (*r)->Info();
  const auto circ = *p2p::multiaddr::Multiaddr::FromString(rinfo.Addrs.at(0).String() + "/p2p/" +
                                                           rinfo.ID.String() + "/p2p-circuit");
  const p2p::peer::ID aid = (*a)->node->id;

  std::vector<double> punched, connected;
  const auto deadline = Clock::now() + kTimeLimit;
  for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
    // One QUIC Connect of a fresh node.
    auto c = circuit::testing::NewCircuitNode();
    if (!c) return 1;
    const auto t0 = Clock::now();
    if (auto st = (*c)->Host().Connect(timeout(kStep), (*a)->Info()); !st.ok()) {
      std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
      return 1;
    }
    connected.push_back(ms(Clock::now() - t0));

    // A fresh responder B through the relay, until A's attempt ends directly connected.
    auto b = circuit::testing::NewCircuitNode();
    if (!b) return 1;
    auto svcB = service(**b);
    if (!svcB) return 1;
    const int seen = ends->Ends();
    if (auto st = (*b)->Host().Connect(p2p::network::WithAllowLimitedConn(timeout(kStep), "bench"),
                                       p2p::peer::AddrInfo{aid, {circ}});
        !st.ok()) {
      std::fprintf(stderr, "relayed connect: %s\n", st.error().Message().c_str());
      return 1;
    }
    const auto relayedAt = Clock::now();
    if (!ends->Wait(seen, Clock::now() + kStep) || !hp::getDirectConnection(*(*a)->Host().Network(), (*b)->node->id)) {
      std::fprintf(stderr, "round %d: no direct connection\n", i);
      return 1;
    }
    punched.push_back(ms(Clock::now() - relayedAt));
    (void)svcB->Close();
  }
  const double p = median(punched), q = median(connected);
  std::printf("rounds %zu\n", punched.size());
  std::printf("relayed connection to direct (hole punch): %8.2f ms (median)\n", p);
  std::printf("one QUIC Connect:                          %8.2f ms (median)\n", q);
  std::printf("ratio hole punch / connect: %.2f (goal <= 4)\n", q > 0 ? p / q : 0.0);
  (void)svcA->Close();
  return 0;
}
