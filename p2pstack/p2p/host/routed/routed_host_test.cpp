// The routed host over a real basic host (recorded) on the memory transport, with a
// scripted routing.
#include <gtest/gtest.h>

#include <mutex>

#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/routed/routed_host.h"

namespace p2p::routedhost {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// Dereferences the parse result unchecked, so it is only for addresses known to be well formed.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

// Records each ID it is asked for and then replies from the answer callback; while no callback is
// set, every lookup fails with "not found". The callback runs with the mutex held, so it must not
// call FindPeer itself.
class ScriptedRouting final : public routing::PeerRouting {
 public:
  std::function<util::Result<peer::AddrInfo>(const peer::ID&)> answer;
  std::vector<peer::ID> asked;
  util::Result<peer::AddrInfo> FindPeer(const util::ContextPtr&, const peer::ID& id) override {
    std::lock_guard lk(mu);
    asked.push_back(id);
    return answer ? answer(id) : util::Result<peer::AddrInfo>(util::Error::New("not found"));
  }
  std::mutex mu;
};

// Forwards to the basic host, recording the address lists Connect was given.
class RecordingHost final : public host::Host {
 public:
  explicit RecordingHost(std::shared_ptr<host::Host> h) : h_(std::move(h)) {}
  std::vector<std::vector<Multiaddr>> connects;
  std::vector<Multiaddr> Addrs() override { return h_->Addrs(); }
  util::Status Close() override { return h_->Close(); }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return h_->ConnManager(); }
  util::Status Connect(const util::ContextPtr& ctx, const peer::AddrInfo& pi) override {
    // Recorded before forwarding, so failed attempts count too; the tests rely on this to tell one
    // dial from two.
    connects.push_back(pi.Addrs);
    return h_->Connect(ctx, pi);
  }
  std::shared_ptr<event::Bus> EventBus() override { return h_->EventBus(); }
  peer::ID ID() const override { return h_->ID(); }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return h_->Mux(); }
  std::shared_ptr<network::Network> Network() override { return h_->Network(); }
  util::Result<std::shared_ptr<network::Stream>> NewStream(const util::ContextPtr& ctx, const peer::ID& p,
                                                          std::span<const host::ProtocolID> protos) override {
    return h_->NewStream(ctx, p, protos);
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return h_->Peerstore(); }
  void RemoveStreamHandler(const host::ProtocolID& proto) override { h_->RemoveStreamHandler(proto); }
  void SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) override {
    h_->SetStreamHandler(proto, std::move(handler));
  }
  void SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc m, network::StreamHandler h) override {
    h_->SetStreamHandlerMatch(proto, std::move(m), std::move(h));
  }

 private:
  std::shared_ptr<host::Host> h_;
};

// Two nodes on one memory medium, with the routed host stacked over the recorder, which is stacked
// over self's basic host. Calls made on self->host directly bypass the recorder, so a test can set
// up connections without adding to rec->connects.
struct Fixture {
  std::shared_ptr<p2p::testing::MemoryNetwork> medium = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<basichost::testing::Node> self, target;
  std::shared_ptr<RecordingHost> rec;
  std::shared_ptr<ScriptedRouting> route = std::make_shared<ScriptedRouting>();
  std::shared_ptr<RoutedHost> rh;
  Fixture() {
    basichost::testing::NodeOptions o;
    o.memory = medium;
    // Copied after the medium is set, so both nodes share it; only self gets the relay option,
    // which the limited-connection test needs for its dial.
    auto so = o;
    so.relay = true;
    self = std::move(*basichost::testing::NewNode(so));
    target = std::move(*basichost::testing::NewNode(o));
    EXPECT_TRUE(target->Listen().ok());
    rec = std::make_shared<RecordingHost>(self->host);
    rh = Wrap(rec, route);
  }
  Multiaddr TargetAddr() { return target->Info().Addrs.front(); }
};

// Checks which existing connections make Connect return without dialing: a full one does unless a
// direct dial is forced, a limited one does only when the context allows it.
TEST(RoutedHost, ConnectedAndLimitedPeers) {
  Fixture f;
  // Made on the basic host itself, so the recorder is still empty when the routed host finds the
  // peer connected.
  ASSERT_TRUE(f.self->host->Connect(util::Background(), f.target->Info()).ok());
  ASSERT_TRUE(f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {}}).ok());
  EXPECT_TRUE(f.rec->connects.empty());
  EXPECT_TRUE(f.route->asked.empty());
  // Forcing a direct dial passes over the connected check. The address list is empty here, so the
  // one dial uses what the first connect left in the peer store.
  ASSERT_TRUE(f.rh->Connect(network::WithForceDirectDial(util::Background(), "test"),
                            peer::AddrInfo{f.target->id, {}})
                  .ok());
  EXPECT_EQ(f.rec->connects.size(), 1u);  // the peer store's address, no lookup
  EXPECT_TRUE(f.route->asked.empty());

  Fixture g;
  // A connection dialed by the relay component and added to the swarm by hand; the assertion below
  // confirms that the swarm rates it Limited before the test builds on that.
  auto lim = g.self->relay->Dial(util::Background(), g.TargetAddr(), g.target->id);
  ASSERT_TRUE(lim.ok());
  ASSERT_TRUE(g.self->swarm->AddConn(*lim, network::Direction::Outbound).ok());
  ASSERT_EQ(g.self->swarm->Connectedness(g.target->id), network::Connectedness::Limited);
  ASSERT_TRUE(g.rh->Connect(network::WithAllowLimitedConn(util::Background(), "test"),
                            peer::AddrInfo{g.target->id, {}})
                  .ok());
  EXPECT_TRUE(g.rec->connects.empty());
  // Identify on the limited connection may store the target's addresses: once it has
  // ended, they are forgotten, so that none is known.
  for (const auto& c : g.self->swarm->ConnsToPeer(g.target->id)) g.self->host->IDService()->IdentifyConn(c);
  g.self->ps->ClearAddrs(g.target->id);
  g.route->answer = [&](const peer::ID& id) { return peer::AddrInfo{id, {g.TargetAddr()}}; };
  // Same limited connection, but this context does not allow it, so Connect goes on. With the peer
  // store cleared it must ask the routing, and the single recorded dial carries exactly the
  // routing's answer.
  ASSERT_TRUE(g.rh->Connect(util::Background(), peer::AddrInfo{g.target->id, {}}).ok());
  EXPECT_EQ(g.route->asked, std::vector<peer::ID>{g.target->id});  // no address known: routing first
  EXPECT_EQ(g.rec->connects, (std::vector<std::vector<Multiaddr>>{{g.TargetAddr()}}));
}

// Each block uses a fresh fixture, so the recorded dials and lookups of one case cannot leak into
// the next.
TEST(RoutedHost, Lookups) {
  {  // no address and the routing fails: its error
    Fixture f;
    auto st = f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "not found");
    EXPECT_TRUE(f.rec->connects.empty());
  }
  {  // another peer's record
    Fixture f;
    // Self's ID serves as the wrong peer. The address in the answer is the target's real one, so
    // only the ID comparison can make this connect fail.
    const peer::ID other = f.self->id;
    f.route->answer = [&](const peer::ID&) { return peer::AddrInfo{other, {f.TargetAddr()}}; };
    auto st = f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "routing failure: provided addrs for different peer");
  }
  {  // the first attempt fails and the lookup has nothing new: no second attempt
    Fixture f;
    const Multiaddr dead = MA("/memory/987654");
    // The lookup repeats the address that has just failed, so the set of tried addresses covers
    // the whole answer and the count stays at one.
    f.route->answer = [&](const peer::ID& id) { return peer::AddrInfo{id, {dead}}; };
    auto st = f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {dead}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(f.rec->connects.size(), 1u);
  }
  {  // ... and with a new address, exactly those are tried again
    Fixture f;
    const Multiaddr dead = MA("/memory/987655");
    // The first dial gets only the dead address; the second gets the lookup's list alone, so the
    // dead address is not in connects[1].
    f.route->answer = [&](const peer::ID& id) { return peer::AddrInfo{id, {f.TargetAddr()}}; };
    ASSERT_TRUE(f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {dead}}).ok());
    ASSERT_EQ(f.rec->connects.size(), 2u);
    EXPECT_EQ(f.rec->connects[1], std::vector<Multiaddr>{f.TargetAddr()});
  }
}

// An address that names its relay by ID alone must trigger a lookup of the relay, whose addresses
// then land in the peer store.
TEST(RoutedHost, RelayNamedByIDOnly) {
  Fixture f;
  basichost::testing::NodeOptions o;
  o.memory = f.medium;
  auto relay = std::move(*basichost::testing::NewNode(o));
  const Multiaddr relayed = MA("/p2p/" + relay->id.String() + "/p2p-circuit");
  const Multiaddr relayAt = MA("/memory/55555");
  // The return type is spelled out because the two returns have different types, an AddrInfo and
  // an Error. Only the relay can be found; a lookup of the target fails.
  f.route->answer = [&](const peer::ID& id) -> util::Result<peer::AddrInfo> {
    if (id == relay->id) return peer::AddrInfo{id, {relayAt}};
    return util::Error::New("not found");
  };
  (void)f.rh->Connect(util::Background(), peer::AddrInfo{f.target->id, {relayed}});
  ASSERT_FALSE(f.route->asked.empty());
  // The relay comes first because the target already has an address, the relayed one; the target
  // itself is looked up only after a failed dial. Connect's own result is ignored, since only the
  // lookup and the stored address matter here.
  EXPECT_EQ(f.route->asked.front(), relay->id);
  EXPECT_EQ(f.self->host->Peerstore()->Addrs(relay->id), std::vector<Multiaddr>{relayAt});
}

TEST(RoutedHost, NoDialStreamDoesNotConnect) {
  Fixture f;
  // The routing could supply a working address, so the empty lists below show that NewStream never
  // asked or dialed, not that it tried and failed.
  f.route->answer = [&](const peer::ID& id) { return peer::AddrInfo{id, {f.TargetAddr()}}; };
  const host::ProtocolID protos[] = {"/x/1"};
  auto s = f.rh->NewStream(network::WithNoDial(util::Background(), "test"), f.target->id, protos);
  EXPECT_FALSE(s);
  EXPECT_TRUE(f.rec->connects.empty());
  EXPECT_TRUE(f.route->asked.empty());
  EXPECT_EQ(f.self->swarm->Connectedness(f.target->id), network::Connectedness::NotConnected);
}

}  // namespace
}  // namespace p2p::routedhost
