// Nodes with real resource managers, two (and a relay) on loopback: what the stack's
// users take from the scopes they are given comes back on every path, and a refusal by
// each kind of scope reaches the caller as the error it expects.
#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/config/config.h"
#include "p2pstack/config/service_limits.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/relay.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"
#include "p2pstack/p2p/protocol/ping/ping.h"

namespace p2p::config {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// The clock of every manager's collection here. Never destroyed: a manager may outlive
// its node's handle (the last reference can go with a late callback), and its timer
// must find the service when it goes.
util::ManualClock& testClock() {
  static auto* c = new util::ManualClock;
  return *c;
}
util::TimerService& testTimers() {
  static auto* t = new util::TimerService(testClock());
  return *t;
}

// A node whose manager runs its collection on the test's clock.
struct RcNode {
  util::ManualClock& clock = testClock();
  util::TimerService& timers = testTimers();
  std::shared_ptr<rcmgr::resourceManager> rm;
  NodePtr n;

  ~RcNode() {
    if (n) (void)n->Close();
  }
  host::Host& h() { return *n; }
  basichost::BasicHost& basic() { return *n->BasicHost(); }
  // The direct listen addresses (not the circuit listener).
  peer::AddrInfo Info() {
    peer::AddrInfo ai{n->ID(), {}};
    for (const auto& m : n->Network()->ListenAddresses()) {
      if (!m.HasProtocol(multiaddr::P_CIRCUIT)) ai.Addrs.push_back(m);
    }
    return ai;
  }
  // Moves the clock past a collection pass (every manager's); the pass itself runs
  // on the executor.
  void Collect() { clock.Advance(61s); }
  std::string Held() {
    const auto st = rm->Stat();
    auto show = [](const network::ScopeStat& s) {
      return std::to_string(s.NumConnsInbound) + "/" + std::to_string(s.NumConnsOutbound) + " conns, " +
             std::to_string(s.NumStreamsInbound) + "/" + std::to_string(s.NumStreamsOutbound) + " streams, " +
             std::to_string(s.NumFD) + " fd, " + std::to_string(s.Memory) + " B";
    };
    return "system " + show(st.System) + "; transient " + show(st.Transient);
  }
  bool NothingHeld() {
    const auto st = rm->Stat();
    return st.System == network::ScopeStat{} && st.Transient == network::ScopeStat{};
  }
};

// The default limits scaled to this machine, with `limitsFile` (a limits file's JSON)
// built over them.
std::unique_ptr<RcNode> MakeNode(const std::string& listen, const std::string& limitsFile = "",
                                 std::vector<Option> extra = {}) {
  auto node = std::make_unique<RcNode>();
  auto limits = DefaultScalingLimits().AutoScale();
  if (!limitsFile.empty()) {
    auto partial = rcmgr::ReadLimitConfig(limitsFile);
    EXPECT_TRUE(partial.ok()) << partial.error().Message();
    if (!partial.ok()) return nullptr;
    limits = partial->Build(limits);
  }
  auto rm = rcmgr::NewResourceManager(rcmgr::NewFixedLimiter(limits), {rcmgr::WithTimerService(node->timers)});
  EXPECT_TRUE(rm.ok());
  if (!rm.ok()) return nullptr;
  node->rm = *rm;
  std::vector<Option> opts = {ResourceManager(node->rm), ListenAddrStrings({listen})};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto n = New(std::move(opts));
  EXPECT_TRUE(n.ok()) << n.error().Message();
  if (!n.ok()) return nullptr;
  node->n = *n;
  return node;
}

util::ContextPtr Ctx() { return util::WithTimeout(nullptr, util::testutil::kSoonAfter).first; }

// One round trip of ping; the error of the round when it failed.
util::Error PingOnce(RcNode& from, const peer::ID& to) {
  auto [ctx, stop] = util::WithCancel(Ctx());
  auto results = from.basic().PingService()->Ping(network::WithAllowLimitedConn(ctx, "test"), to);
  auto first = results->Recv(util::testutil::Soon());
  stop();
  if (!first) return util::Error::New("no ping result");
  return first->Error;
}

void CloseAll(RcNode& n) {
  for (const auto& p : n.h().Network()->Peers()) (void)n.h().Network()->ClosePeer(p);
}

const char* const kListen[] = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};

TEST(NodeScopes, EveryUserGivesBackWhatItTook) {
  for (const char* listen : kListen) {
    SCOPED_TRACE(listen);
    auto a = MakeNode(listen, "", {EnableNATService()});
    auto b = MakeNode(listen);
    auto r = MakeNode(listen);
    ASSERT_TRUE(a && b && r);
    circuitv2::testing::TestRelay relay(r->h(), r->h().Peerstore()->PrivKey(r->h().ID()));

    // Ping and identify over a direct connection.
    ASSERT_TRUE(b->h().Connect(Ctx(), a->Info()).ok());
    // Each side counts the connection under the other's peer scope.
    EXPECT_TRUE(Eventually([&] {
      const auto pa = a->rm->ListPeers(), pb = b->rm->ListPeers();
      return std::find(pa.begin(), pa.end(), b->h().ID()) != pa.end() &&
             std::find(pb.begin(), pb.end(), a->h().ID()) != pb.end();
    }));
    EXPECT_EQ(a->h().Network()->ConnsToPeer(b->h().ID()).size(), 1u);
    auto err = PingOnce(*b, a->h().ID());
    EXPECT_FALSE(err) << err.Message();
    // A new protocol on a is pushed to b.
    a->h().SetStreamHandler("/vantle-test/pushed/1.0.0", [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
    EXPECT_TRUE(Eventually([&] {
      const network::ProtocolID want[] = {"/vantle-test/pushed/1.0.0"};
      auto protos = b->h().Peerstore()->SupportsProtocols(a->h().ID(), want);
      return protos.ok() && !protos->empty();
    }));
    // An AutoNAT exchange with a's dial-back service; a refuses to dial loopback
    // addresses, which ends the exchange with a refusal all the same.
    auto asker = autonat::NewAutoNATClient(
        b->h(), [&] { return b->h().Network()->ListenAddresses(); }, nullptr);
    (void)asker->DialBack(Ctx(), a->h().ID());

    // Ping relayed through r: a holds a reservation, d (which never met a) dials the
    // circuit.
    auto d = MakeNode(listen);
    ASSERT_TRUE(d);
    auto res = circuitv2::client::Reserve(Ctx(), a->h(), r->Info());
    ASSERT_TRUE(res.ok()) << res.error().Message();
    auto circuit = multiaddr::Multiaddr::FromString(r->Info().Addrs.at(0).String() + "/p2p/" +
                                                    r->h().ID().String() + "/p2p-circuit");
    ASSERT_TRUE(circuit.ok());
    ASSERT_TRUE(d->h().Connect(Ctx(), r->Info()).ok());
    auto dialed = d->h().Connect(network::WithAllowLimitedConn(Ctx(), "test"), {a->h().ID(), {*circuit}});
    ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
    err = PingOnce(*d, a->h().ID());
    EXPECT_FALSE(err) << err.Message();

    // Each service put its streams in its scope (views of services keep them, so they
    // are listed only once used).
    auto services = [](RcNode& n) {
      std::string all;
      for (const auto& s : n.rm->ListServices()) all += s + " ";
      return all;
    };
    EXPECT_EQ(services(*a), "libp2p.autonat libp2p.identify libp2p.ping ");
    EXPECT_EQ(services(*b), "libp2p.autonat libp2p.identify libp2p.ping ");
    EXPECT_GT(a->rm->Stat().System.NumConnsInbound, 0) << a->Held();

    const std::vector<RcNode*> all = {a.get(), b.get(), r.get(), d.get()};
    for (auto* n : all) CloseAll(*n);
    for (auto* n : all) {
      EXPECT_TRUE(Eventually([&] {
        for (auto* m : all) CloseAll(*m);
        return n->NothingHeld();
      })) << n->Held();
      n->Collect();
      EXPECT_TRUE(Eventually([&] { return n->rm->ListPeers().empty() && n->rm->ListProtocols().empty(); }))
          << n->rm->ListPeers().size() << " peers, " << n->rm->ListProtocols().size() << " protocols";
    }
  }
}

// The stream error of the remote's reset in `e`'s chain, if any.
const network::StreamError* RemoteReset(const util::Error& e) {
  const auto* se = e.As<network::StreamError>();
  return se != nullptr && se->Remote ? se : nullptr;
}

TEST(NodeScopes, EachScopesRefusalReachesItsCaller) {
  enum class Fails { Connect, Conn, ResetLimit, Reset };
  struct Row {
    const char* name;
    const char* limits;  // the limits file of the listening node
    Fails fails;
  };
  const Row rows[] = {
      {"system connections", R"({"System":{"ConnsInbound":"blockAll"}})", Fails::Connect},
      {"transient connections", R"({"Transient":{"ConnsInbound":"blockAll"}})", Fails::Connect},
      // Refused at SetPeer, once the peer is known: the listener closes the connection.
      {"peer connections", R"({"PeerDefault":{"ConnsInbound":"blockAll"}})", Fails::Conn},
      // Refused when the swarm opens the stream's scope.
      {"peer streams", R"({"PeerDefault":{"StreamsInbound":"blockAll"}})", Fails::ResetLimit},
      // Refused when the host sets the negotiated protocol.
      {"protocol streams", R"({"Protocol":{"/ipfs/ping/1.0.0":{"StreamsInbound":"blockAll"}}})", Fails::ResetLimit},
      {"protocol-peer streams", R"({"ProtocolPeer":{"/ipfs/ping/1.0.0":{"StreamsInbound":"blockAll"}}})",
       Fails::ResetLimit},
      // Refused when the ping service attaches the stream, or reserves its buffer.
      {"service streams", R"({"Service":{"libp2p.ping":{"StreamsInbound":"blockAll"}}})", Fails::Reset},
      {"service-peer streams", R"({"ServicePeer":{"libp2p.ping":{"StreamsInbound":"blockAll"}}})", Fails::Reset},
      {"service memory", R"({"Service":{"libp2p.ping":{"Memory":"blockAll"}}})", Fails::Reset},
      {"stream memory", R"({"Stream":{"Memory":"blockAll"}})", Fails::Reset},
  };
  for (const char* listen : kListen) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(listen) + ": " + row.name);
      auto a = MakeNode(listen, row.limits);
      auto b = MakeNode(listen);
      ASSERT_TRUE(a && b);
      auto connected = b->h().Connect(Ctx(), a->Info());
      const bool quic = std::string_view(listen).ends_with("/quic-v1");
      if (row.fails == Fails::Connect && !quic) {
        // Refused at accept, before any handshake.
        EXPECT_FALSE(connected.ok());
      } else if (row.fails == Fails::Connect || row.fails == Fails::Conn) {
        // QUIC admits a connection once its handshake is done, and SetPeer comes after
        // the security handshake: the dialer may finish its side before the listener
        // refuses, and then the connection goes right after.
        EXPECT_TRUE(Eventually([&] { return b->h().Network()->ConnsToPeer(a->h().ID()).empty(); }));
      } else {
        ASSERT_TRUE(connected.ok()) << connected.error().Message();
        auto err = PingOnce(*b, a->h().ID());
        ASSERT_TRUE(err);
        if (row.fails == Fails::ResetLimit) {
          const auto* reset = RemoteReset(err);
          ASSERT_NE(reset, nullptr) << err.Message();
          EXPECT_EQ(reset->ErrorCode, network::kStreamResourceLimitExceeded) << err.Message();
        } else {
          // The service resets without a code.
          EXPECT_TRUE(util::Is(err, network::ErrStreamReset) || RemoteReset(err) != nullptr) << err.Message();
        }
        // The connection itself stays usable.
        EXPECT_FALSE(b->h().Network()->ConnsToPeer(a->h().ID()).empty());
      }
      for (auto* n : {a.get(), b.get()}) {
        EXPECT_TRUE(Eventually([&] {
          CloseAll(*a);
          CloseAll(*b);
          return n->NothingHeld();
        })) << n->Held();
        n->Collect();
        EXPECT_TRUE(Eventually([&] { return n->rm->ListPeers().empty() && n->rm->ListProtocols().empty(); }));
      }
    }
  }
}

}  // namespace
}  // namespace p2p::config
