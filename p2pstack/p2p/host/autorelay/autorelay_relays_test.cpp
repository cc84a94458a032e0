// AutoRelay with the relay client and two test relays over QUIC on loopback: the
// private node reserves with both, publishes one circuit address per relay, and a
// third node pings it through one of them.
#include <gtest/gtest.h>

#include <any>
#include <set>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/autorelay/autorelay.h"
#include "p2pstack/p2p/host/autorelay/relay_finder.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2p::autorelay {
namespace {

namespace util = vantle::util;
using circuitv2::testing::CircuitNode;
using circuitv2::testing::NewCircuitNode;
using multiaddr::Multiaddr;
using util::testutil::Soon;

Multiaddr RelayMA(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

TEST(AutoRelayWithRelays, PrivateNodeIsReachableThroughItsRelays) {
  struct RelayNode {
    std::unique_ptr<CircuitNode> n;
    std::shared_ptr<circuitv2::relay::Relay> relay;
    ~RelayNode() {
      if (relay) (void)relay->Close();
    }
    RelayNode(std::unique_ptr<CircuitNode> node, std::shared_ptr<circuitv2::relay::Relay> r)
        : n(std::move(node)), relay(std::move(r)) {}
    RelayNode(RelayNode&&) = default;
  };
  std::vector<RelayNode> relays;
  for (int i = 0; i < 2; ++i) {
    circuitv2::testing::CircuitNodeOptions o;
    o.client = false;
    auto n = NewCircuitNode(std::move(o));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // The relay service, as a public relay runs it.
    auto relay = circuitv2::relay::Relay::New((*n)->Host());
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relays.emplace_back(std::move(*n), std::move(*relay));
  }
  auto node = NewCircuitNode();
  ASSERT_TRUE(node.ok()) << node.error().Message();
  auto other = NewCircuitNode();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto& N = **node;

  // The public addresses the relays are seen under (loopback ones never make relayed
  // addresses); that they speak hop the node learns from identify.
  std::vector<peer::AddrInfo> static_relays;
  for (size_t i = 0; i < relays.size(); ++i) {
    const peer::ID id = relays[i].n->node->id;
    const Multiaddr pub[] = {RelayMA(fmt::format("/ip4/1.2.3.{}/udp/4001/quic-v1", i + 1))};
    N.node->ps->AddAddrs(id, pub, peerstore::TTLPermanent);
    static_relays.push_back(relays[i].n->Info());
  }

  auto sub = N.node->bus->Subscribe({event::TypeOf<event::EvtAutoRelayAddrsUpdated>()});
  ASSERT_TRUE(sub.ok());
  // A relay checked before its identify announces the hop handler (registered after
  // its host started) is rejected; the short interval has the source asked again soon.
  auto ar = NewAutoRelay(N.node->host, {WithStaticRelays(static_relays), WithMinCandidates(2),
                                        WithMinInterval(std::chrono::milliseconds(100))});
  ASSERT_TRUE(ar.ok()) << ar.error().Message();
  (*ar)->Start();
  auto reach = N.node->bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful});
  ASSERT_TRUE(reach.ok());
  ASSERT_TRUE((*reach)->Emit(event::EvtLocalReachabilityChanged{network::Reachability::Private}).ok());

  std::vector<Multiaddr> published;
  while (published.size() != 2) {
    auto ev = (*sub)->Out().Recv(Soon());
    ASSERT_TRUE(ev.ok()) << "no list with two relayed addresses";
    published = std::any_cast<event::EvtAutoRelayAddrsUpdated>(*ev).RelayAddrs;
  }
  std::set<std::string> relayIDs;
  for (const auto& a : published) {
    EXPECT_TRUE(a.String().ends_with("/p2p-circuit")) << a.String();
    relayIDs.insert(*a.ValueForProtocol(multiaddr::P_P2P));
  }
  EXPECT_EQ(relayIDs.size(), 2u);
  for (auto& r : relays) {
    EXPECT_EQ(r.relay->Reservations(), 1u);
    EXPECT_TRUE(N.node->host->ConnManager()->IsProtected(r.n->node->id, kAutoRelayTag));
  }

  // The other node reaches the relay at its real address and the node through it.
  const Multiaddr& chosen = published.front();
  const std::string relayID = *chosen.ValueForProtocol(multiaddr::P_P2P);
  RelayNode* via = nullptr;
  for (auto& r : relays) {
    if (r.n->node->id.String() == relayID) via = &r;
  }
  ASSERT_NE(via, nullptr);
  const Multiaddr circuit =
      via->n->node->swarm->ListenAddresses().front().Encapsulate(RelayMA("/p2p/" + relayID + "/p2p-circuit"));
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  auto st = (*other)->Host().Connect(ctx, peer::AddrInfo{N.node->id, {circuit}});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The ping loop holds its stream, and with it the circuit, until its context ends.
  auto [pingCtx, stopPing] = util::WithCancel(ctx);
  auto results = ping::Ping(pingCtx, (*other)->Host(), N.node->id);
  auto r = results->Recv(Soon());
  stopPing();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Error) << r->Error.Message();
  EXPECT_EQ(via->relay->ConnCount(N.node->id), 1);

  EXPECT_TRUE((*ar)->Close().ok());
}

}  // namespace
}  // namespace p2p::autorelay
