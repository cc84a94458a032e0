// The data plane's DHT passes against a DHT server of the test's on loopback QUIC,
// which answers every FIND_NODE with the peers the test gives it, and against a
// circuit relay that is also a DHT server; and the clean-up after the DHT is switched
// off.
#include "internal/dataPlane/p2p/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/dataPlane/p2p/dht_store.h"
#include "internal/logger/log_lines_testing.h"
#include "platform/paths.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"
#include "p2pstack/p2p/protocol/kad/kad.h"
#include "util/chan.h"
#include "util/text.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::overlay {
namespace {

using p2p::basichost::testing::Node;
namespace kad = p2p::kad;

std::unique_ptr<Node> QuicNode() {
  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  auto n = p2p::basichost::testing::NewNode(o);
  EXPECT_TRUE(n.ok());
  EXPECT_TRUE((*n)->Listen().ok());
  return std::move(*n);
}

// Answers each FIND_NODE for a key with the peers set for it (none by default) and
// counts the requests per key.
class FakeServer {
 public:
  explicit FakeServer(std::unique_ptr<Node> node = QuicNode()) : node_(std::move(node)) {
    node_->host->SetStreamHandler(std::string(kad::ProtocolID), [this](std::shared_ptr<p2p::network::Stream> s) {
      p2p::msgio::DelimitedReader r(*s, kad::kMaxMessageSize);
      auto body = r.Next();
      if (!body) return (void)s->Reset();
      // The request's key is field 2 of the message: take it from a parse.
      std::string key = KeyOf(*body);
      std::vector<kad::FoundPeer> answer;
      {
        std::lock_guard lk(mu_);
        ++asked_[key];
        answer = answers_[key];
      }
      (void)s->Write(kad::EncodeFindNodeReply(std::span<const uint8_t>(
                                                  reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                                              answer));
      (void)s->Close();
    });
  }
  void Answer(const p2p::peer::ID& target, std::vector<kad::FoundPeer> peers) {
    std::lock_guard lk(mu_);
    answers_[Key(target)] = std::move(peers);
  }
  int Asked(const p2p::peer::ID& target) {
    std::lock_guard lk(mu_);
    return asked_[Key(target)];
  }
  Node& node() { return *node_; }

 private:
  static std::string Key(const p2p::peer::ID& id) { return std::string(id.bytes().begin(), id.bytes().end()); }
  // The key bytes of a FIND_NODE request body (tag 0x12, length, bytes).
  static std::string KeyOf(std::span<const uint8_t> b) {
    for (size_t i = 0; i + 1 < b.size();) {
      const uint8_t tag = b[i++];
      if (tag == 0x08) {  // type: one varint byte here
        ++i;
      } else if (tag == 0x12) {
        const size_t len = b[i++];
        if (i + len > b.size()) return {};
        return std::string(reinterpret_cast<const char*>(b.data() + i), len);
      } else {
        return {};
      }
    }
    return {};
  }
  std::unique_ptr<Node> node_;
  std::mutex mu_;
  std::map<std::string, int> asked_;                             // guarded by mu_
  std::map<std::string, std::vector<kad::FoundPeer>> answers_;  // guarded by mu_
};

struct Pass {
  util::ManualClock clock;
  util::TimerService timers{clock};
  util::Chan<int> passes{64};
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  util::WaitGroup wg;
  std::thread loop;

  void Start(p2p::host::Host& host, const PeerTableMap& table, DiscoveryExtras extras) {
    std::tie(ctx, cancel) = util::WithCancel(util::Background());
    extras.timers = &timers;
    extras.afterPass = [this] { (void)passes.TrySend(1); };
    wg.Add(1);
    loop = std::thread([this, &host, &table, extras] { KadDHTDiscover(ctx, host, table, wg, extras); });
  }
  bool Next() { return passes.Recv(util::testutil::Soon()).has_value(); }
  // Ticks the loop's 5 s ticker and waits for the pass.
  bool Again() {
    clock.Advance(vantle::overlay::kDHTPassInterval);
    return Next();
  }
  ~Pass() {
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
  }
};

TEST(DataPlaneDHTDiscover, PassesDialFoundPeersOnceAndOnlyWhereAllowed) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  FakeServer server;
  auto self = QuicNode();
  auto target = QuicNode();   // reachable at its own addresses
  auto guarded = QuicNode();  // announced only at guarded addresses
  auto liar = QuicNode();     // its identifier announced at another peer's address
  server.Answer(target->id, {{target->id, target->Info().Addrs}});
  server.Answer(guarded->id, {{guarded->id, {*p2p::multiaddr::Multiaddr::FromString("/ip4/127.0.0.3/udp/4001/quic-v1")}}});
  server.Answer(liar->id, {{liar->id, server.node().Info().Addrs}});
  ASSERT_TRUE(self->host->Connect(util::Background(), server.node().Info()).ok());

  vantle::p2pguard::Registry registry;
  ASSERT_TRUE(registry.Register("dp-tun0", {"127.0.0.3/32"}).ok());
  vantle::p2pguard::Guard guard(registry, nullptr);
  std::mutex hubMu;
  std::vector<std::string> hub;
  DiscoveryExtras extras;
  extras.guard = &guard;
  extras.hubEvent = [&](const p2p::peer::ID& id, std::string_view mech) {
    std::lock_guard lk(hubMu);
    hub.push_back(id.String() + " " + std::string(mech));
  };
  PeerTableMap table;
  table.Store("100.64.0.2", target->id);
  table.Store("192.168.7.0/24", target->id);  // a subnet the target shares: no second look-up
  table.Store("100.64.0.3", guarded->id);
  table.Store("100.64.0.4", liar->id);

  Pass pass;
  // The DHT takes the server in once identify shows it speaks the protocol.
  ASSERT_TRUE(util::testutil::Eventually([&] {
    const std::vector<p2p::network::ProtocolID> kadProto{std::string(kad::ProtocolID)};
    auto got = self->host->Peerstore()->SupportsProtocols(server.node().id, kadProto);
    return got && !got->empty();
  }));
  pass.Start(*self->host, table, extras);
  ASSERT_TRUE(pass.Next());
  EXPECT_EQ(server.Asked(target->id), 1);
  EXPECT_EQ(server.Asked(guarded->id), 1);
  EXPECT_EQ(server.Asked(liar->id), 1);
  EXPECT_TRUE(vantle::overlay::HasDirectUDPConn(*self->host, target->id));
  EXPECT_FALSE(self->host->Network()->Connectedness(guarded->id) == p2p::network::Connectedness::Connected);
  {
    std::lock_guard lk(hubMu);
    std::sort(hub.begin(), hub.end());
    std::vector<std::string> want{target->id.String() + " DPDT", liar->id.String() + " DPDT"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hub, want);
  }
  EXPECT_EQ(lines.Matching("DialPeer connected successfully").size(), 1u);
  EXPECT_EQ(lines.Matching("DialPeer failed").size(), 1u);

  // The next pass: the target is directly connected over UDP and not looked up; the
  // liar fails again and is not logged again.
  ASSERT_TRUE(pass.Again());
  EXPECT_EQ(server.Asked(target->id), 1);
  EXPECT_EQ(server.Asked(liar->id), 2);
  EXPECT_EQ(lines.Matching("DialPeer failed").size(), 1u);
  auto discovered = [&](const p2p::peer::ID& id) {
    return lines.Matching("Discovered peer " + util::ShortString(id.String()) + " via DHT").size();
  };
  EXPECT_EQ(server.Asked(guarded->id), 2);  // tried again, never dialled
  EXPECT_EQ(discovered(guarded->id), 2u);
  EXPECT_EQ(discovered(liar->id), 2u * server.node().Info().Addrs.size());
  pass.cancel();
  pass.loop.join();
  EXPECT_EQ(lines.Matching("Exiting kad dht discover").size(), 1u);
}

// A peer reached only through a relay's circuit, a limited connection, is looked up
// and the hole-punch dial opens a direct connection beside the circuit. The relay is
// also the DHT server, and knows the peer from its reservation.
TEST(DataPlaneDHTDiscover, ARelayedPeerIsLookedUpAndReachedDirectly) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  namespace circuit = p2p::circuitv2;
  auto circuitNode = [](bool client) {
    circuit::testing::CircuitNodeOptions o;
    o.client = client;
    auto n = circuit::testing::NewCircuitNode(std::move(o));
    EXPECT_TRUE(n) << n.error().Message();
    return n ? std::move(*n) : nullptr;
  };
  auto r = circuitNode(false);
  auto self = circuitNode(true);
  auto peer = circuitNode(true);
  ASSERT_TRUE(r && self && peer);
  // The relay's default limit makes its circuits limited connections.
  auto relay = circuit::relay::Relay::New(r->Host());
  ASSERT_TRUE(relay) << relay.error().Message();
  struct CloseRelay {
    std::shared_ptr<circuit::relay::Relay> r;
    ~CloseRelay() { (void)r->Close(); }
  } closeRelay{*relay};
  kad::Options serverOpts;
  serverOpts.mode = kad::Mode::Server;
  auto server = kad::DHT::New(r->Host(), serverOpts);
  ASSERT_TRUE(server) << server.error().Message();
  struct CloseServer {
    std::shared_ptr<kad::DHT> d;
    ~CloseServer() { (void)d->Close(); }
  } closeServer{*server};

  auto ctx = util::WithDeadline(nullptr, util::testutil::Soon()).first;
  ASSERT_TRUE(circuit::client::Reserve(ctx, peer->Host(), r->Info()));
  const auto rinfo = r->Info();
  const auto circ =
      *p2p::multiaddr::Multiaddr::FromString(rinfo.Addrs.at(0).String() + "/p2p/" + rinfo.ID.String() + "/p2p-circuit");
  ASSERT_TRUE(self->Host().Connect(p2p::network::WithAllowLimitedConn(ctx, "test"),
                                   p2p::peer::AddrInfo{peer->node->id, {circ}}));
  auto conns = self->Host().Network()->ConnsToPeer(peer->node->id);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0]->Stat().Stats.Limited);
  // Once identify over the circuit is done (it shows the peer, an agent, without the
  // DHT protocol), the peer is known only at its circuit address: its direct one can
  // come only from the look-up.
  (void)self->node->host->IDService()->IdentifyWait(conns[0])->Recv(ctx);
  ASSERT_TRUE(util::testutil::Eventually([&] {
    auto got = self->Host().Peerstore()->GetProtocols(peer->node->id);
    return got && !got->empty();
  }));
  self->Host().Peerstore()->ClearAddrs(peer->node->id);
  self->Host().Peerstore()->AddAddrs(peer->node->id, std::span<const p2p::multiaddr::Multiaddr>(&circ, 1),
                                     p2p::peerstore::TempAddrTTL);
  ASSERT_EQ(self->Host().Network()->Connectedness(peer->node->id), p2p::network::Connectedness::Limited);
  ASSERT_FALSE(vantle::overlay::HasDirectUDPConn(self->Host(), peer->node->id));
  ASSERT_TRUE(util::testutil::Eventually([&] {
    const std::vector<p2p::network::ProtocolID> kadProto{std::string(kad::ProtocolID)};
    auto got = self->Host().Peerstore()->SupportsProtocols(r->node->id, kadProto);
    return got && !got->empty();
  }));

  std::mutex hubMu;
  std::vector<std::string> hub;
  DiscoveryExtras extras;
  extras.hubEvent = [&](const p2p::peer::ID& id, std::string_view mech) {
    std::lock_guard lk(hubMu);
    hub.push_back(id.String() + " " + std::string(mech));
  };
  PeerTableMap table;
  table.Store("100.64.0.2", peer->node->id);
  Pass pass;
  pass.Start(self->Host(), table, extras);
  ASSERT_TRUE(pass.Next()) << lines.Text();

  const auto direct = peer->Info().Addrs.at(0).String();
  EXPECT_TRUE(lines.Find("Discovered peer " + util::ShortString(peer->node->id.String()) + " via DHT with address " +
                         direct))
      << lines.Text();
  EXPECT_TRUE(vantle::overlay::HasDirectUDPConn(self->Host(), peer->node->id));
  EXPECT_EQ(self->Host().Network()->Connectedness(peer->node->id), p2p::network::Connectedness::Connected);
  EXPECT_EQ(lines.Matching("DialPeer connected successfully").size(), 1u);
  {
    std::lock_guard lk(hubMu);
    EXPECT_EQ(hub, std::vector<std::string>{peer->node->id.String() + " DPDT"});
  }
  // Now directly connected over UDP: the next pass leaves the peer alone.
  ASSERT_TRUE(pass.Again());
  EXPECT_EQ(lines.Matching("via DHT with address " + direct).size(), 1u);
}

// Records the context marks of the host's dials.
class DialRecorder final : public p2p::basichost::testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  util::Result<std::shared_ptr<p2p::network::Conn>> DialPeer(const util::ContextPtr& ctx,
                                                              const p2p::peer::ID& p) override {
    {
      std::lock_guard lk(mu);
      dials.push_back({p, p2p::network::GetSimultaneousConnect(ctx), p2p::network::GetForceDirectDial(ctx).has_value()});
    }
    return inner_->DialPeer(ctx, p);
  }
  struct Dial {
    p2p::peer::ID peer;
    p2p::network::SimultaneousConnect simultaneous;
    bool forced = false;
  };
  std::mutex mu;
  std::vector<Dial> dials;  // guarded by mu

  std::vector<Dial> To(const p2p::peer::ID& p) {
    std::lock_guard lk(mu);
    std::vector<Dial> out;
    for (const auto& d : dials) {
      if (d.peer == p) out.push_back(d);
    }
    return out;
  }
};

// A peer connected only over TCP has no direct UDP connection, so it is looked up and
// dialled as a hole-punch dial; the forced-direct dial finds the TCP connection, which
// is direct, and ends with it.
TEST(DataPlaneDHTDiscover, ATCPConnectedPeerIsLookedUpAndDialled) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  auto medium = p2p::testing::MemoryNetwork::New();
  std::shared_ptr<DialRecorder> rec;
  auto memNode = [&](bool record) {
    p2p::basichost::testing::NodeOptions o;
    o.memory = medium;
    o.memoryParams.protocols = {static_cast<int>(p2p::multiaddr::P_MEMORY), static_cast<int>(p2p::multiaddr::P_TCP),
                                static_cast<int>(p2p::multiaddr::P_QUIC_V1)};
    if (record) {
      o.wrap = [&rec](std::shared_ptr<p2p::swarm::Swarm> s) {
        rec = std::make_shared<DialRecorder>(std::move(s));
        return std::shared_ptr<p2p::network::Network>(rec);
      };
    }
    auto n = p2p::basichost::testing::NewNode(o);
    EXPECT_TRUE(n.ok());
    return std::move(*n);
  };
  FakeServer server(memNode(false));
  auto self = memNode(true);
  auto target = memNode(false);
  ASSERT_TRUE(server.node().Listen("/memory/61011").ok());
  ASSERT_TRUE(self->Listen("/memory/61012").ok());
  const auto tcp = *p2p::multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/61013");
  const auto udp = *p2p::multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/61013/quic-v1");
  ASSERT_TRUE(target->Listen(tcp.String()).ok());
  ASSERT_TRUE(target->Listen(udp.String()).ok());
  server.Answer(target->id, {{target->id, {tcp, udp}}});
  ASSERT_TRUE(self->host->Connect(util::Background(), server.node().Info()).ok());
  ASSERT_TRUE(self->host->Connect(util::Background(), p2p::peer::AddrInfo{target->id, {tcp}}).ok());
  ASSERT_EQ(self->host->Network()->Connectedness(target->id), p2p::network::Connectedness::Connected);
  ASSERT_FALSE(vantle::overlay::HasDirectUDPConn(*self->host, target->id));
  ASSERT_TRUE(util::testutil::Eventually([&] {
    const std::vector<p2p::network::ProtocolID> kadProto{std::string(kad::ProtocolID)};
    auto got = self->host->Peerstore()->SupportsProtocols(server.node().id, kadProto);
    return got && !got->empty();
  }));
  std::mutex hubMu;
  std::vector<std::string> hub;
  DiscoveryExtras extras;
  extras.hubEvent = [&](const p2p::peer::ID& id, std::string_view mech) {
    std::lock_guard lk(hubMu);
    hub.push_back(id.String() + " " + std::string(mech));
  };
  PeerTableMap table;
  table.Store("100.64.0.2", target->id);
  Pass pass;
  pass.Start(*self->host, table, extras);
  ASSERT_TRUE(pass.Next()) << lines.Text();

  EXPECT_TRUE(lines.Find("Discovered peer " + util::ShortString(target->id.String()) + " via DHT with address " +
                         udp.String()))
      << lines.Text();
  {
    std::lock_guard lk(hubMu);
    EXPECT_EQ(hub, std::vector<std::string>{target->id.String() + " DPDT"});
  }
  auto dials = rec->To(target->id);
  ASSERT_EQ(dials.size(), 2u) << "the test's own connect, then the pass's dial";
  EXPECT_FALSE(dials[0].simultaneous.Set);
  EXPECT_TRUE(dials[1].simultaneous.Set);
  EXPECT_TRUE(dials[1].simultaneous.IsClient);
  EXPECT_EQ(dials[1].simultaneous.Reason, "dpdt-hole-punch");
  EXPECT_TRUE(dials[1].forced);
  EXPECT_EQ(lines.Matching("DialPeer connected successfully").size(), 1u);
  EXPECT_EQ(self->host->Network()->Connectedness(target->id), p2p::network::Connectedness::Connected);
  // Still without a UDP connection: the next pass looks it up and dials again.
  ASSERT_TRUE(pass.Again());
  EXPECT_EQ(rec->To(target->id).size(), 3u);
}

// The routing table's peers are kept in the plane's directory: a new run bootstraps
// from them without a connection to start from.
TEST(DataPlaneDHTDiscover, StoredPeersSeedTheNextRun) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  FakeServer server;
  auto self = QuicNode();
  PeerTableMap table;
  ASSERT_TRUE(self->host->Connect(util::Background(), server.node().Info()).ok());
  {
    Pass first;
    first.Start(*self->host, table, {});
    ASSERT_TRUE(first.Next());
    ASSERT_TRUE(util::testutil::Eventually([&] {
      auto store = SQLiteDatastore::Open(platform::DataPlaneDHTDir(), {.sweep = false});
      if (!store) return false;
      auto got = (*store)->Load();
      return got && got->size() == 1 && (*got)[0].ID == server.node().id;
    }));
  }
  (void)self->host->Network()->ClosePeer(server.node().id);
  self->host->Peerstore()->ClearAddrs(server.node().id);
  ASSERT_TRUE(util::testutil::Eventually(
      [&] { return self->host->Network()->Connectedness(server.node().id) != p2p::network::Connectedness::Connected; }));
  Pass second;
  second.Start(*self->host, table, {});
  ASSERT_TRUE(second.Next());
  EXPECT_FALSE(lines.Find("Failed to start DHT discover")) << lines.Text();
  EXPECT_EQ(self->host->Network()->Connectedness(server.node().id), p2p::network::Connectedness::Connected);
}

TEST(DataPlaneDHTDiscover, StartFailuresAreRetried) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  auto self = QuicNode();
  PeerTableMap table;
  Pass pass;
  DiscoveryExtras extras;
  // No server to bootstrap from: the start fails, is logged and tried again.
  pass.Start(*self->host, table, extras);
  ASSERT_TRUE(util::testutil::Eventually([&] { return lines.Matching("Failed to start DHT discover").size() >= 2; }));
  FakeServer server;
  ASSERT_TRUE(self->host->Connect(util::Background(), server.node().Info()).ok());
  EXPECT_TRUE(pass.Next());
  EXPECT_TRUE(lines.Find("failed to bootstrap DHT"));
}

TEST(DataPlaneDHTDiscover, AnUnsafeStoreDirectoryIsAStartFailure) {
  platform::testing::TempRoot root;
  logger::LogLines lines;
  auto self = QuicNode();
  PeerTableMap table;
  const std::string dir = root.path() + "/open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  Pass pass;
  DiscoveryExtras extras;
  extras.dhtDir = dir;
  pass.Start(*self->host, table, extras);
  ASSERT_TRUE(util::testutil::Eventually([&] { return lines.Find("refusing DHT directory " + dir); }));
  EXPECT_TRUE(lines.Find("Failed to start DHT discover"));
}

// Only a direct UDP connection spares a peer its look-up: one over TCP does not.
TEST(DataPlaneDHTDiscover, DirectUDPTest) {
  auto medium = p2p::testing::MemoryNetwork::New();
  auto memNode = [&] {
    p2p::basichost::testing::NodeOptions o;
    o.memory = medium;
    o.memoryParams.protocols = {static_cast<int>(p2p::multiaddr::P_MEMORY), static_cast<int>(p2p::multiaddr::P_TCP),
                                static_cast<int>(p2p::multiaddr::P_QUIC_V1)};
    return std::move(*p2p::basichost::testing::NewNode(o));
  };
  auto self = memNode(), tcp = memNode(), udp = memNode(), absent = memNode();
  ASSERT_TRUE(self->Listen("/memory/61001").ok());
  ASSERT_TRUE(tcp->Listen("/ip4/127.0.0.1/tcp/61002").ok());
  ASSERT_TRUE(udp->Listen("/ip4/127.0.0.1/udp/61003/quic-v1").ok());
  ASSERT_TRUE(self->host->Connect(util::Background(), tcp->Info()).ok());
  ASSERT_TRUE(self->host->Connect(util::Background(), udp->Info()).ok());
  struct Row {
    const char* how;
    p2p::peer::ID id;
    bool direct;
  } rows[] = {{"tcp", tcp->id, false}, {"udp", udp->id, true}, {"not connected", absent->id, false}};
  for (const auto& r : rows) EXPECT_EQ(vantle::overlay::HasDirectUDPConn(*self->host, r.id), r.direct) << r.how;
}

// After the DHT is switched off: who stays, who goes.
TEST(DataPlaneDHTResidual, KeepsThePeerTablesPeers) {
  auto self = QuicNode();
  FakeServer inTable, stranger;
  auto plain = QuicNode();  // directly connected, not in the table, never spoke DHT
  for (Node* n : {&inTable.node(), &stranger.node(), plain.get()}) {
    ASSERT_TRUE(self->host->Connect(util::Background(), n->Info()).ok());
  }
  const std::vector<p2p::network::ProtocolID> kadProto{std::string(kad::ProtocolID)};
  ASSERT_TRUE(util::testutil::Eventually([&] {
    auto a = self->host->Peerstore()->SupportsProtocols(inTable.node().id, kadProto);
    auto b = self->host->Peerstore()->SupportsProtocols(stranger.node().id, kadProto);
    return a && b && !a->empty() && !b->empty();
  }));
  self->host->SetStreamHandler(std::string(kad::ProtocolID), [](std::shared_ptr<p2p::network::Stream> s) {
    (void)s->Reset();
  });
  // A DHT stream left open towards the stranger.
  auto open = self->host->NewStream(util::Background(), inTable.node().id, kadProto);
  ASSERT_TRUE(open.ok());
  PeerTableMap table;
  table.Store("100.64.0.2", inTable.node().id);

  CloseDHTResidualPeers(self->host.get(), table);

  struct Row {
    const char* who;
    p2p::peer::ID id;
    bool connected;
    bool kadListed;
  } rows[] = {
      {"table peer", inTable.node().id, true, false},
      {"DHT stranger", stranger.node().id, false, false},
      {"plain direct peer", plain->id, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(self->host->Network()->Connectedness(r.id) == p2p::network::Connectedness::Connected, r.connected)
        << r.who;
    auto got = self->host->Peerstore()->SupportsProtocols(r.id, kadProto);
    EXPECT_EQ(got.ok() && !got->empty(), r.kadListed) << r.who;
  }
  EXPECT_FALSE(self->host->Peerstore()->Addrs(inTable.node().id).empty());
  EXPECT_TRUE(self->host->Peerstore()->Addrs(stranger.node().id).empty());
  EXPECT_TRUE(self->host->Peerstore()->Addrs(plain->id).empty());
  // The handler is gone and the DHT stream was reset.
  auto mux = self->host->Mux()->Protocols();
  EXPECT_EQ(std::find(mux.begin(), mux.end(), std::string(kad::ProtocolID)), mux.end());
  uint8_t b[1];
  EXPECT_TRUE((*open)->Read(b).Err);
  CloseDHTResidualPeers(nullptr, table);  // no host: nothing
}

}  // namespace
}  // namespace vantle::dataplane::overlay
