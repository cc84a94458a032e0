/*
 * Exercises the swarm end to end over an in-memory network: connections, streams, datagrams,
 * listeners, events and shutdown. The fixture builds nodes that share one network; its Connect
 * helper dials on a transport and hands the result to the dialling swarm, while the remote swarm
 * accepts its end on its own. That second half is asynchronous, so checks on the remote side first
 * wait through a Recorder or Eventually, whereas the dialling side can be checked as soon as
 * Connect returns. Recorders watch notifications and bus subscriptions watch connectedness events.
 * One test drives the ConnectednessEmitter alone, with an emitter that can be blocked.
 */
#include "p2pstack/p2p/net/swarm/swarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/connectedness_emitter.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/memory_transport.h"
#include "p2pstack/testing/resource_manager.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using network::Connectedness;
using vantle::util::testutil::Soon;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only strings that are known to be valid
// multiaddrs.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

using vantle::util::testutil::Eventually;

// Records every notification, per connection, in arrival order.
struct Recorder : network::Notifiee {
  // Held by each callback while it changes the fields below. Tests that wait on cv must hold it
  // too, because their predicates read those fields.
  std::mutex mu;
  // Signalled by Connected, Disconnected and ListenClose but not by Listen, so a test waiting for
  // an "L" entry has to poll.
  std::condition_variable cv;
  std::map<std::string, std::string> perConn;  // connection ID -> "C", "CD", ...
  std::vector<std::string> listens;
  int connected = 0, disconnected = 0;
  // Set once and never cleared, so one bad sequence among a thousand connections still shows at
  // the end of a test.
  bool disorder = false;

  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lk(mu);
    perConn[c->ID()] += "C";
    ++connected;
    cv.notify_all();
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    std::lock_guard lk(mu);
    // Indexing creates an empty string for an unknown ID. A disconnect with no connect before it
    // therefore compares "" with "C", and a second disconnect compares "CD" with "C"; both set
    // disorder.
    auto& s = perConn[c->ID()];
    if (s != "C") disorder = true;
    s += "D";
    ++disconnected;
    cv.notify_all();
  }
  void Listen(network::Network&, const Multiaddr& a) override {
    std::lock_guard lk(mu);
    // Opens and closes share one list, told apart by the prefixes "L " and "LC ", so a single
    // comparison checks their relative order as well.
    listens.push_back("L " + a.String());
  }
  void ListenClose(network::Network&, const Multiaddr& a) override {
    std::lock_guard lk(mu);
    listens.push_back("LC " + a.String());
    cv.notify_all();
  }
  // Counts disconnects over all connections, not per peer, and returns false when the deadline
  // passes first. The test is >=, so surplus notifications do not hang it; callers that need an
  // exact number must compare the counter afterwards.
  bool WaitDisconnected(int n) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, Soon(), [&] { return disconnected >= n; });
  }
};

// A swarm together with the parts it was built from, kept so that a test can subscribe on the bus
// or dial on the transport without going through the swarm. addr is filled in even when the node
// was told not to listen.
struct Node {
  peer::ID id;
  crypto::PubKeyPtr key;
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<testing::MemoryTransport> transport;
  std::shared_ptr<Swarm> swarm;
  Multiaddr addr;
};

class SwarmTest : public ::testing::Test {
 protected:
  // Also runs for swarms a test has closed itself, so it relies on a repeated Close being
  // harmless.
  void TearDown() override {
    for (auto& n : nodes_) (void)n->swarm->Close();
  }

  // Creates a node with a fresh identity. params is taken by value and its peer and key are
  // overwritten here, so callers set only things like protocols or datagrams and may reuse one
  // struct for several nodes. Failures use EXPECT because the ASSERT macros need a function
  // returning void.
  Node& NewNode(std::vector<Option> opts = {}, testing::MemoryTransportParams params = {}, bool listen = true) {
    auto n = std::make_unique<Node>();
    auto kp = crypto::GenerateEd25519Key();
    n->id = *peer::IDFromPublicKey(*kp->pub);
    n->key = kp->pub;
    n->bus = eventbus::NewBus();
    auto ps = peerstore::NewPeerstore();
    EXPECT_TRUE(ps.ok());
    auto s = Swarm::New(n->id, ps.value(), n->bus, std::move(opts));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    n->swarm = s.value();
    params.local_peer = n->id;
    params.local_key = n->key;
    n->transport = testing::MemoryTransport::New(net_, std::move(params));
    // The transport has to be registered before AddListenAddr, which finds the transport for an
    // address by its protocol and fails with ErrNoTransport otherwise.
    EXPECT_TRUE(n->swarm->AddTransport(n->transport).ok());
    // The counter is raised first, so nodes get /memory/1, /memory/2 and so on, and no two nodes
    // of one test share an address.
    n->addr = MA(fmt::format("/memory/{}", ++port_));
    if (listen) {
      auto st = n->swarm->AddListenAddr(n->addr);
      EXPECT_TRUE(st.ok()) << st.error().Message();
    }
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // What the dialler will do: dial on the transport, register the connection. The
  // listener's backlog pushes back on a test that outruns its accepts: retry then, so
  // only an accept loop that stopped fails the dial.
  static vantle::util::Result<std::shared_ptr<SwarmConn>> Connect(Node& from, Node& to,
                                                                  testing::MemoryTransport* via = nullptr) {
    // via lets a test dial through a transport that the swarm does not know, such as a relay,
    // while the connection is still registered with from's swarm.
    auto t = via ? via : from.transport.get();
    auto c = t->Dial(nullptr, to.addr, to.id);
    const auto deadline = Soon();
    // Only a full backlog is retried; another error ends the loop at once. When the deadline
    // passes, the last backlog error is what the caller gets.
    while (!c.ok() && c.error().Message().find("backlog full") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      c = t->Dial(nullptr, to.addr, to.id);
    }
    if (!c.ok()) return c.error();
    // Registers just the dialling end. The swarm of "to" adds its own end from its accept loop,
    // possibly later, so a successful return does not mean that "to" lists the connection yet.
    return from.swarm->AddConn(c.value(), network::Direction::Outbound);
  }

  std::shared_ptr<testing::MemoryNetwork> net_ = testing::MemoryNetwork::New();
  // NewNode hands out references to the nodes, and a test may call it again while holding them.
  // Storing pointers keeps those references valid when the vector reallocates.
  std::vector<std::unique_ptr<Node>> nodes_;
  int port_ = 0;
};

TEST_F(SwarmTest, ConnectedAlwaysPrecedesDisconnectedOnBothSidesOverManyRuns) {
  Node& a = NewNode();
  Node& b = NewNode();
  auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  a.swarm->Notify(ra);
  b.swarm->Notify(rb);
  constexpr int kRuns = 1000;
  for (int i = 0; i < kRuns; ++i) {
    auto c = Connect(a, b);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // Close at once, racing the listener side's registration of its end.
    ASSERT_TRUE(a.swarm->ClosePeer(b.id).ok());
  }
  // Both sides are waited for before anything is compared, since the listener may still be working
  // through its backlog when the loop ends.
  ASSERT_TRUE(ra->WaitDisconnected(kRuns));
  ASSERT_TRUE(rb->WaitDisconnected(kRuns));
  for (auto* r : {ra.get(), rb.get()}) {
    std::lock_guard lk(r->mu);
    EXPECT_FALSE(r->disorder);
    EXPECT_EQ(r->connected, kRuns);
    // Exactly "CD" rules out a missing, doubled or reversed notification for each connection,
    // which the totals alone could hide by cancelling out.
    for (auto& [c, s] : r->perConn) EXPECT_EQ(s, "CD");
  }
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::NotConnected);
}

// The peer's connectedness events up to the first NotConnected (fewer when none comes).
std::vector<Connectedness> EventsUntilNotConnected(event::Subscription& sub, const peer::ID& p) {
  std::vector<Connectedness> out;
  while (out.empty() || out.back() != Connectedness::NotConnected) {
    // Every receive gets a fresh deadline, so a slow but steady flow of events does not end the
    // wait early.
    auto v = sub.Out().Recv(Soon());
    if (!v.ok()) break;
    auto& e = std::any_cast<const event::EvtPeerConnectednessChanged&>(v.value());
    // The bus reports changes for all peers; skipped events neither enter the result nor end the
    // loop.
    if (e.Peer == p) out.push_back(e.Connectedness);
  }
  return out;
}

TEST_F(SwarmTest, ConnectednessEventsFollowTheRealState) {
  Node& a = NewNode();
  Node& b = NewNode();
  // Carries a's identity but is not added to a's swarm; it serves only as the via argument of
  // Connect. Connections made through it count as limited.
  auto relay = testing::MemoryTransport::Relay(net_, a.id, a.key);
  // Subscribed before the first dial so that the first change cannot be missed.
  auto sub = a.bus->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()}, {eventbus::BufSize(64)});
  ASSERT_TRUE(sub.ok());

  // A limited connection first, then two direct ones; closing one of them changes nothing.
  auto lim = Connect(a, b, relay.get());
  ASSERT_TRUE(lim.ok()) << lim.error().Message();
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::Limited);
  auto d1 = Connect(a, b);
  auto d2 = Connect(a, b);
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::Connected);
  // Among equally good connections the newest wins; a limited one never beats a direct one.
  EXPECT_EQ(a.swarm->BestConnToPeer(b.id), d2.value());
  EXPECT_FALSE(Swarm::IsDirectConn(lim.value().get()));
  // d2 is still open and direct, so the state must stay Connected rather than fall back to the
  // limited connection.
  ASSERT_TRUE(d1.value()->Close().ok());
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::Connected);
  ASSERT_TRUE(a.swarm->ClosePeer(b.id).ok());
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::NotConnected);
  EXPECT_TRUE(a.swarm->ConnsToPeer(b.id).empty());

  // Events may merge while the task is busy, and ClosePeer may pass through Limited
  // while it closes the direct connections first; but the sequence ends in the real
  // state and never reports NotConnected before the end.
  auto got = EventsUntilNotConnected(*sub.value(), b.id);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Connectedness::NotConnected) << ::testing::PrintToString(got);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i], Connectedness::NotConnected);
}

// A fake event emitter whose Emit can be held, to keep the emitter's task busy.
struct HeldEmitter : event::Emitter {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::vector<event::EvtPeerConnectednessChanged> events;
  vantle::util::Status Close() override { return {}; }
  vantle::util::Status Emit(std::any e) override {
    std::unique_lock lk(mu);
    // Recorded before the wait below, so a test that sees the event knows the calling task is now
    // held inside Emit.
    events.push_back(std::any_cast<event::EvtPeerConnectednessChanged>(e));
    cv.notify_all();
    // Waiting gives up the mutex, which is what lets Release take it. Once held is false it stays
    // so, and later calls pass straight through.
    cv.wait(lk, [&] { return !held; });
    return {};
  }
  void Release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
};

TEST(ConnectednessEmitter, HandoversNeverWaitAndAGoneConnectionYieldsOneNotConnected) {
  HeldEmitter em;
  std::mutex stateMu;
  // Guarded by stateMu, because the emitter's task calls query while the test is changing the map.
  std::map<peer::ID, Connectedness> state;
  auto query = [&](const peer::ID& p) {
    std::lock_guard lk(stateMu);
    auto it = state.find(p);
    // A peer without an entry counts as gone. Only peers[0] and peers[2] ever get one, so the
    // others are all reported as NotConnected.
    return it == state.end() ? Connectedness::NotConnected : it->second;
  };
  std::vector<peer::ID> peers;
  for (int i = 0; i < 40; ++i) {
    auto kp = crypto::GenerateEd25519Key();
    peers.push_back(*peer::IDFromPublicKey(*kp->pub));
  }
  // Declared after em, state and the mutex it reaches through query, so it is destroyed before
  // them.
  ConnectednessEmitter ce(query, &em);
  {
    std::lock_guard lk(stateMu);
    state[peers[0]] = Connectedness::Connected;
  }
  ce.AddConn(peers[0]);
  {
    std::unique_lock lk(em.mu);
    // Waits for the first event, which proves that the task took peers[0] and is now blocked.
    // Without this the hand-overs below might meet an idle task and prove nothing.
    ASSERT_TRUE(em.cv.wait_until(lk, Soon(), [&] { return !em.events.empty(); }));
  }
  // The task is stuck in Emit: far more than 32 hand-overs still return at once.
  for (int i = 1; i < 40; ++i) ce.AddConn(peers[i]);
  // peers[1]'s connection closes before the task sees it, twice over.
  ce.RemoveConn(peers[1]);
  ce.RemoveConn(peers[1]);
  // peers[2] gains a connection, and the task will find it still there.
  {
    std::lock_guard lk(stateMu);
    state[peers[2]] = Connectedness::Limited;
  }
  // Has to precede Close: while the first Emit is held, none of the queued changes can be
  // published.
  em.Release();
  ce.Close();
  ce.AddConn(peers[0]);  // after Close: dropped, no wait

  std::map<peer::ID, std::vector<Connectedness>> per;
  for (auto& e : em.events) per[e.Peer].push_back(e.Connectedness);
  EXPECT_EQ(per[peers[0]], std::vector<Connectedness>{Connectedness::Connected});
  EXPECT_EQ(per[peers[1]], std::vector<Connectedness>{Connectedness::NotConnected});
  EXPECT_EQ(per[peers[2]], std::vector<Connectedness>{Connectedness::Limited});
  // The 40 are one Connected for peers[0], one Limited for peers[2] and 38 NotConnected for
  // peers[1] and peers[3] to peers[39]. The two RemoveConn calls for peers[1] add no event of
  // their own.
  EXPECT_EQ(em.events.size(), 40u);  // every forced gain that is gone: one NotConnected each
}

TEST_F(SwarmTest, ASubscriberThatNeverReadsStopsNeitherDialsNorAccepts) {
  Node& a = NewNode();
  Node& b = NewNode();
  // Room for a single event and no reader: the buffer fills after the first peer, and from then on
  // publishing to this subscription cannot proceed.
  auto stuck = a.bus->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()}, {eventbus::BufSize(1)});
  auto stuckB = b.bus->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()}, {eventbus::BufSize(1)});
  ASSERT_TRUE(stuck.ok() && stuckB.ok());
  auto rb = std::make_shared<Recorder>();
  b.swarm->Notify(rb);
  constexpr int kPeers = 40;  // more than the emitter's queue ever held
  // Each round gives b one inbound and a one outbound connection, with a new peer every time so
  // that each is a real change of connectedness. If registration waited for the subscriber, a
  // round would hang or fail.
  for (int i = 0; i < kPeers; ++i) {
    Node& o = NewNode();
    auto in = Connect(o, b);  // accepted by b
    ASSERT_TRUE(in.ok()) << in.error().Message();
    auto out = Connect(a, o);  // registered by a's dialling side
    ASSERT_TRUE(out.ok()) << out.error().Message();
  }
  {
    std::unique_lock lk(rb->mu);
    // Only b needs this wait, since its accepts run on their own. a's connections were registered
    // by the time Connect returned.
    ASSERT_TRUE(rb->cv.wait_until(lk, Soon(), [&] { return rb->connected >= kPeers; }));
  }
  EXPECT_EQ(b.swarm->Peers().size(), static_cast<size_t>(kPeers));
  EXPECT_EQ(a.swarm->Peers().size(), static_cast<size_t>(kPeers));
  // Closing the stuck subscriptions lets shutdown publish the rest.
  (void)stuck.value()->Close();
  (void)stuckB.value()->Close();
}

TEST_F(SwarmTest, GaterRefusalClosesWithGatedCodeAndNotifiesNobody) {
  testing::FakeGaterRules rules;
  // Refuses each connection at the upgraded stage, the check that AddConn has to pass.
  rules.upgraded = [](const network::Conn&) { return connmgr::UpgradedDecision{false, 0}; };
  auto gater = std::make_shared<testing::FakeGater>(std::move(rules));
  Node& a = NewNode({WithConnectionGater(gater)});
  Node& b = NewNode();
  auto ra = std::make_shared<Recorder>();
  a.swarm->Notify(ra);
  auto sub = a.bus->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()});
  ASSERT_TRUE(sub.ok());

  // Dialled by hand instead of through Connect, which on refusal returns only the error. The test
  // needs the raw connection to see that AddConn closed it.
  auto tc = a.transport->Dial(nullptr, b.addr, b.id);
  ASSERT_TRUE(tc.ok());
  auto r = a.swarm->AddConn(tc.value(), network::Direction::Outbound);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(vantle::util::Is(r.error(), ErrGaterDisallowedConnection));
  EXPECT_TRUE(tc.value()->IsClosed());
  EXPECT_TRUE(a.swarm->Conns().empty());
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::NotConnected);
  (void)a.swarm->Close();
  // The swarm has been closed by now, so an event still waiting to be published would already be
  // in the subscription when TryRecv looks.
  std::lock_guard lk(ra->mu);
  EXPECT_EQ(ra->connected, 0);
  EXPECT_FALSE(sub.value()->Out().TryRecv().has_value());
}

// Collects up to n bytes over as many reads as it takes. An error ends the loop and returns what
// earlier reads delivered, so callers detect a short result by its length.
std::string ReadAll(network::MuxedStream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Asks only for what is left: with n = 5 and 2 bytes read, the next call gets 3 bytes starting
    // at offset 2.
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (r.Err) break;
    got += r.N;
  }
  // Cuts off the zero bytes that out was filled with when the stream ended early.
  out.resize(got);
  return out;
}

TEST_F(SwarmTest, StreamsReachTheHandlerAndUnhandledOrRefusedOnesAreReset) {
  // Starts out refusing nothing; the test keeps the pointer so that it can switch refusals on
  // later, while b is running.
  auto rcmgr = testing::RefusingResourceManager::New(testing::ResourceRefusals{});
  Node& a = NewNode();
  Node& b = NewNode({WithResourceManager(rcmgr)});
  auto c = Connect(a, b);
  ASSERT_TRUE(c.ok());

  // No handler yet: the stream is reset with code 0 instead of being left open.
  auto s0 = a.swarm->NewStream(nullptr, b.id);
  ASSERT_TRUE(s0.ok()) << s0.error().Message();
  uint8_t byte = 0;
  // Opening succeeds locally even though b has no handler, so the reset first shows up as the
  // error of this read.
  auto r0 = s0.value()->Read(std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(r0.Err);
  auto* se = r0.Err.As<network::StreamError>();
  ASSERT_NE(se, nullptr) << r0.Err.Message();
  EXPECT_EQ(se->ErrorCode, 0u);
  (void)s0.value()->Reset();
  // The size is tested before element 0 is touched, because b may not have registered its end yet.
  // The wait then lasts until b has dropped the reset stream.
  ASSERT_TRUE(Eventually([&] { return b.swarm->ConnsToPeer(a.id).size() == 1 &&
                                      b.swarm->ConnsToPeer(a.id)[0]->GetStreams().empty(); }));

  // With a handler: an echo.
  b.swarm->SetStreamHandler([](std::shared_ptr<network::Stream> s) {
    // Five bytes is exactly the length of "hello"; asking for more would keep the handler waiting,
    // since the writer does not close its side before reading the echo.
    std::string got = ReadAll(*s, 5);
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    (void)s->Close();
  });
  auto s1 = a.swarm->NewStream(nullptr, b.id);
  ASSERT_TRUE(s1.ok());
  ASSERT_FALSE(s1.value()->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5)).Err);
  EXPECT_EQ(ReadAll(*s1.value(), 5), "hello");
  EXPECT_EQ(s1.value()->Conn(), c.value());
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // stream ID begins with the connection ID and a dash.
  EXPECT_EQ(s1.value()->ID().rfind(c.value()->ID() + "-", 0), 0u);
  (void)s1.value()->Close();
  EXPECT_TRUE(c.value()->GetStreams().empty());

  // A refused inbound stream: reset with "resource limit exceeded", the connection stays.
  testing::ResourceRefusals refuse;
  refuse.streams = true;
  rcmgr->SetRefusals(refuse);
  auto s2 = a.swarm->NewStream(nullptr, b.id);
  // Opening still succeeds, because the refusing manager belongs to b alone; a learns of the
  // refusal from the read.
  ASSERT_TRUE(s2.ok());
  auto r2 = s2.value()->Read(std::span<uint8_t>(&byte, 1));
  auto* se2 = r2.Err.As<network::StreamError>();
  ASSERT_NE(se2, nullptr);
  EXPECT_EQ(se2->ErrorCode, network::kStreamResourceLimitExceeded);
  EXPECT_FALSE(c.value()->IsClosed());

  // With the no-dial option and no connection: no usable connection.
  Node& lone = NewNode();
  auto s3 = lone.swarm->NewStream(network::WithNoDial(nullptr, "test"), b.id);
  ASSERT_FALSE(s3.ok());
  EXPECT_TRUE(vantle::util::Is(s3.error(), network::ErrNoUsableConn));
}

TEST_F(SwarmTest, DatagramsPassThroughOnlyWhenTheTransportCarriesThem) {
  testing::MemoryTransportParams dg;
  dg.datagrams = true;
  Node& a = NewNode({}, dg);
  Node& b = NewNode({}, dg);
  Node& plain = NewNode();
  auto c = Connect(a, b);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->MaxDatagramSize(), transport::kQUICMaxDatagramSize);
  // b registers its end separately, and the next line indexes the first connection without a
  // check.
  ASSERT_TRUE(Eventually([&] { return !b.swarm->ConnsToPeer(a.id).empty(); }));
  // Connections listed by a swarm do not expose the datagram methods, so they are reached by a
  // cast. The dialling side needs none, as Connect returns a SwarmConn.
  auto bc = std::dynamic_pointer_cast<transport::DatagramCapableConn>(b.swarm->ConnsToPeer(a.id)[0]);
  ASSERT_NE(bc, nullptr);
  const uint8_t pkt[] = {0x45, 0, 0, 20};
  ASSERT_TRUE(c.value()->SendDatagram(pkt).ok());
  auto got = bc->ReceiveDatagram(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got.value(), std::vector<uint8_t>(std::begin(pkt), std::end(pkt)));

  auto pc = Connect(plain, b);
  ASSERT_TRUE(pc.ok());
  // b's transport does carry datagrams, but the dialling end comes from the plain one and reports
  // a size of 0.
  EXPECT_EQ(pc.value()->MaxDatagramSize(), 0);
  for (auto st : {pc.value()->SendDatagram(pkt), pc.value()->SetDatagramReadDeadline({})}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), transport::kNoDatagramsUnderlying);
  }
  // Must fail at once instead of waiting for a datagram that cannot arrive.
  auto rd = pc.value()->ReceiveDatagram(nullptr);
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error().Message(), transport::kNoDatagramsUnderlying);
}

TEST_F(SwarmTest, ClosePeerClosesEveryConnectionAndTheRemoteSeesIt) {
  Node& a = NewNode();
  Node& b = NewNode();
  auto rb = std::make_shared<Recorder>();
  b.swarm->Notify(rb);
  EXPECT_TRUE(a.swarm->ClosePeer(b.id).ok());  // nothing to close
  auto c1 = Connect(a, b), c2 = Connect(a, b);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ(a.swarm->ConnsToPeer(b.id).size(), 2u);
  // c1 is the first connection that a registers, and its ID is expected to end in that number.
  EXPECT_EQ(c1.value()->ID().back(), '1');
  ASSERT_TRUE(a.swarm->ClosePeer(b.id).ok());
  // The close ran once: a later close with a code returns the first result.
  EXPECT_TRUE(c1.value()->CloseWithError(7).ok());
  EXPECT_TRUE(c1.value()->IsClosed() && c2.value()->IsClosed());
  EXPECT_TRUE(a.swarm->Peers().empty());
  ASSERT_TRUE(rb->WaitDisconnected(2));
  // Checked without a further wait, so it relies on the swarm removing a connection before it
  // sends Disconnected for it.
  EXPECT_TRUE(b.swarm->Peers().empty());
}

TEST_F(SwarmTest, ShutdownClosesEverythingOnceAndRefusesNewWork) {
  testing::MemoryTransportParams two;
  two.protocols = {static_cast<int>(multiaddr::P_MEMORY), static_cast<int>(multiaddr::P_TCP)};
  Node& a = NewNode({}, two);
  Node& b = NewNode();
  auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  a.swarm->Notify(ra);
  b.swarm->Notify(rb);
  // a never writes to the stream, so this handler stays in its read and the stream is still open
  // when the shutdown starts.
  b.swarm->SetStreamHandler([](std::shared_ptr<network::Stream> s) { (void)ReadAll(*s, 1); (void)s->Close(); });
  auto c = Connect(a, b);
  ASSERT_TRUE(c.ok());
  auto s = a.swarm->NewStream(nullptr, b.id);
  ASSERT_TRUE(s.ok());

  std::vector<std::thread> closers;
  // Three closers race on purpose: each must return success, while the transport's close count
  // below must still be 1.
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { EXPECT_TRUE(a.swarm->Close().ok()); });
  for (auto& t : closers) t.join();

  EXPECT_TRUE(c.value()->IsClosed());
  EXPECT_TRUE(c.value()->GetStreams().empty());
  EXPECT_EQ(a.transport->CloseCount(), 1);  // filed under two codes, closed once
  EXPECT_TRUE(a.swarm->Conns().empty());
  EXPECT_TRUE(a.swarm->ListenAddresses().empty());
  EXPECT_EQ(a.swarm->Connectedness(b.id), Connectedness::NotConnected);
  EXPECT_TRUE(vantle::util::Is(a.swarm->AddListenAddr(MA("/memory/999")).error(), ErrSwarmClosed));
  EXPECT_TRUE(vantle::util::Is(a.swarm->AddTransport(b.transport).error(), ErrSwarmClosed));
  // b dials its own address just to obtain an open raw connection, since a's transport is already
  // closed. A closed swarm must refuse it and also close it.
  auto late = b.transport->Dial(nullptr, b.addr, b.id);
  ASSERT_TRUE(late.ok());
  auto lr = a.swarm->AddConn(late.value(), network::Direction::Outbound);
  EXPECT_TRUE(vantle::util::Is(lr.error(), ErrSwarmClosed));
  EXPECT_TRUE(late.value()->IsClosed());
  {
    std::lock_guard lk(ra->mu);
    EXPECT_EQ(ra->connected, 1);
    EXPECT_EQ(ra->disconnected, 1);
    // There is no "L" entry because the node was already listening when the recorder was attached.
    EXPECT_EQ(ra->listens, std::vector<std::string>{"LC " + a.addr.String()});
  }
  ASSERT_TRUE(rb->WaitDisconnected(1));
}

TEST_F(SwarmTest, TransportRegistryAndListen) {
  // Not listening, but its memory transport is registered, and that is what the next registration
  // collides with.
  Node& a = NewNode({}, {}, false);
  testing::MemoryTransportParams q;
  q.local_peer = a.id;
  // One code is free and one is taken. The message names only the taken one, and the registration
  // must fail as a whole.
  q.protocols = {static_cast<int>(multiaddr::P_QUIC_V1), static_cast<int>(multiaddr::P_MEMORY)};
  auto dup = a.swarm->AddTransport(testing::MemoryTransport::New(net_, q));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "transports already registered for protocol(s): memory");
  // Neither code was taken: the QUIC code is still free.
  q.protocols = {static_cast<int>(multiaddr::P_QUIC_V1)};
  // Puts this transport after those with the default order when several addresses are opened in
  // one Listen call.
  q.listen_order = 1;
  auto quic = testing::MemoryTransport::New(net_, q);
  ASSERT_TRUE(a.swarm->AddTransport(quic).ok());
  EXPECT_EQ(a.swarm->AddTransport(quic).error().Message(), "transports already registered for protocol(s): quic-v1");

  auto relay = testing::MemoryTransport::Relay(net_, a.id);
  ASSERT_TRUE(a.swarm->AddTransport(relay).ok());
  const Multiaddr quicAddr = MA("/ip4/127.0.0.1/udp/4001/quic-v1");
  EXPECT_EQ(a.swarm->TransportForListening(quicAddr), quic);
  // The address still contains quic-v1, so this shows that the circuit part takes precedence when
  // the transport is chosen.
  EXPECT_EQ(a.swarm->TransportForListening(quicAddr.Encapsulate(MA("/p2p-circuit"))), relay);
  // The trailing peer ID must not affect the choice for dialling.
  EXPECT_EQ(a.swarm->TransportForDialing(quicAddr.Encapsulate(MA("/p2p/" + a.id.String()))), quic);

  auto rec = std::make_shared<Recorder>();
  a.swarm->Notify(rec);
  // The QUIC address comes first but opens after the memory one; one failure is no failure.
  const Multiaddr mem = MA("/memory/77");
  // The TCP address has no transport here and is the one that fails; the other two are enough for
  // Listen to succeed.
  const std::vector<Multiaddr> addrs = {quicAddr, mem, MA("/ip4/1.2.3.4/tcp/1")};
  ASSERT_TRUE(a.swarm->Listen(addrs).ok());
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->listens, (std::vector<std::string>{"L " + mem.String(), "L " + quicAddr.String()}));
  }
  EXPECT_EQ(a.swarm->ListenAddresses().size(), 2u);
  EXPECT_TRUE(vantle::util::Is(a.swarm->AddListenAddr(MA("/ip4/1.2.3.4/tcp/1")).error(), ErrNoTransport));

  // All fail: every error, in listen order, in brackets.
  const std::vector<Multiaddr> bad = {MA("/ip4/1.2.3.4/tcp/1"), mem};
  auto st = a.swarm->Listen(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("failed to listen on any addresses: [no transport for protocol ", 0), 0u)
      << st.error().Message();
  // An empty list counts as success, unlike a list in which every address fails.
  EXPECT_TRUE(a.swarm->Listen(std::span<const Multiaddr>()).ok());

  // ListenClose ends the accept task without calling it unintentional.
  a.swarm->ListenClose(std::span<const Multiaddr>(&mem, 1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(rec->mu);
    // Two "L" entries from the successful Listen plus the one "LC" expected now.
    return rec->listens.size() == 3;
  }));
  EXPECT_EQ(rec->listens.back(), "LC " + mem.String());
  EXPECT_EQ(a.swarm->ListenAddresses(), std::vector<Multiaddr>{quicAddr});
}

TEST_F(SwarmTest, ALimitedConnectionWaitsForADirectOneUnlessLimitedIsAllowed) {
  Node& a = NewNode();
  Node& b = NewNode();
  b.swarm->SetStreamHandler([](std::shared_ptr<network::Stream> s) { (void)s->Close(); });
  auto relay = testing::MemoryTransport::Relay(net_, a.id, a.key);
  auto lim = Connect(a, b, relay.get());
  ASSERT_TRUE(lim.ok());

  // Allowed: the stream opens on the limited connection.
  auto s1 = a.swarm->NewStream(network::WithAllowLimitedConn(nullptr, "test"), b.id);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  EXPECT_EQ(s1.value()->Conn(), lim.value());
  EXPECT_FALSE(s1.value()->Stat().Limited);
  // Going to the connection directly does not get round the rule: without the permission in the
  // context it refuses too.
  EXPECT_TRUE(vantle::util::Is(lim.value()->NewStream(nullptr).error(), network::ErrLimitedConnection));

  // Not allowed and no direct connection comes: the wait ends with the deadline.
  auto s2 = a.swarm->NewStream(network::WithDialPeerTimeout(nullptr, 50ms), b.id);
  ASSERT_FALSE(s2.ok());
  EXPECT_TRUE(vantle::util::Is(s2.error(), vantle::util::ErrDeadlineExceeded)) << s2.error().Message();

  // A direct connection registered during the wait is the one used.
  vantle::util::Result<std::shared_ptr<network::Stream>> s3 = network::ErrNoUsableConn;
  // 60 seconds is far longer than the direct connection should take, so a success comes from that
  // connection and not from a deadline.
  std::thread waiter([&] { s3 = a.swarm->NewStream(network::WithDialPeerTimeout(nullptr, 60s), b.id); });
  // Dialling before the waiter is registered would let NewStream find the direct connection at
  // once, and the wait itself would go untested.
  ASSERT_TRUE(Eventually([&] { return a.swarm->directConnWaiters(b.id) == 1; }));
  auto direct = Connect(a, b);
  ASSERT_TRUE(direct.ok());
  // The join must come before s3 is read, since the other thread writes it.
  waiter.join();
  ASSERT_TRUE(s3.ok()) << s3.error().Message();
  EXPECT_EQ(s3.value()->Conn(), direct.value());
  // The waiter must have removed its entry, or the count for this peer would grow with every wait.
  EXPECT_EQ(a.swarm->directConnWaiters(b.id), 0u);
}

TEST_F(SwarmTest, InterfaceListenAddressesExpandTheWildcardAndCacheTheResult) {
  testing::MemoryTransportParams tcp;
  // Registers the memory transport under the TCP code, so that it accepts the /ip4/.../tcp
  // addresses below.
  tcp.protocols = {static_cast<int>(multiaddr::P_TCP)};
  Node& a = NewNode({}, tcp, false);
  EXPECT_TRUE(a.swarm->InterfaceListenAddresses().value().empty());  // no listener: empty, cached
  ASSERT_TRUE(a.swarm->AddListenAddr(MA("/ip4/0.0.0.0/tcp/4001")).ok());  // invalidates the cache
  auto got = a.swarm->InterfaceListenAddresses();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Refers into got, which therefore has to outlive the size comparison at the end.
  const auto& v = got.value();
  EXPECT_NE(std::find(v.begin(), v.end(), MA("/ip4/127.0.0.1/tcp/4001")), v.end());
  // An IPv4 wildcard may expand only to IPv4 addresses, and the wildcard itself must not remain in
  // the list.
  for (const auto& m : v) {
    EXPECT_EQ(m.First()->Code(), multiaddr::P_IP4) << m.String();
    EXPECT_NE(m.First()->Value(), "0.0.0.0");
  }
  ASSERT_TRUE(a.swarm->AddListenAddr(MA("/ip4/127.0.0.1/tcp/4002")).ok());
  auto again = a.swarm->InterfaceListenAddresses();
  ASSERT_TRUE(again.ok());
  // A concrete address is not expanded, so the list grows by exactly one: from 3 entries to 4, for
  // example. An unchanged size would mean the cached list was returned.
  EXPECT_EQ(again.value().size(), v.size() + 1);
}

}  // namespace
}  // namespace p2p::swarm
