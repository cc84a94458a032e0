// The host's address task between real swarms over the memory transport, its timers on
// a manual clock: announced changes with their record and the peer store, order-blind
// comparison, merged signals, the relay swap while private, the record budget, the
// record a peer receives through identify, and kept addresses that follow every change
// of their sources.
#include <gtest/gtest.h>

#include <any>
#include <condition_variable>
#include <mutex>

#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/basic/host_addrs.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/p2p/net/nat/nat.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::basichost {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using testing::Node;
using testing::NodeOptions;
using util::testutil::Eventually;
using util::testutil::Soon;
using namespace std::chrono_literals;

// Takes only text that parses: the result is dereferenced without looking at its error.
Multiaddr Addr(std::string_view s) { return *Multiaddr::FromString(s); }

// Drops order and duplicates, so comparing two of these sets ignores how the addresses were
// ranked. Where the order matters, the tests compare the vectors themselves.
std::set<std::string> TextSet(const std::vector<Multiaddr>& v) {
  std::set<std::string> out;
  for (const auto& a : v) out.insert(a.String());
  return out;
}

// A network whose listen addresses the test sets (the swarm's own while unset). It
// counts its changes with the swarm's, so the host keeps its addresses between them.
class ScriptedListen final : public testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  // Raises the counter while holding mu_, so whoever sees the new count and then asks for the
  // addresses gets the new list. It signals nothing: a test that wants a pass right away calls
  // SignalAddressChange afterwards.
  void Set(std::vector<Multiaddr> a) {
    std::lock_guard lk(mu_);
    addrs_ = std::move(a);
    ++sets_;
  }
  // An empty list that was set is still a set list: the node then listens nowhere, instead of
  // falling back to the swarm's addresses.
  std::vector<Multiaddr> ListenAddresses() override {
    std::lock_guard lk(mu_);
    return addrs_ ? *addrs_ : inner_->ListenAddresses();
  }
  // The sum moves when either part does: with the swarm at 3 and two calls of Set it is 5, and one
  // more listener change or Set makes it differ again. If the swarm keeps no count, neither does
  // this network, since sets_ alone would hide the swarm's changes.
  std::optional<uint64_t> ListenGeneration() override {
    auto inner = inner_->ListenGeneration();
    if (!inner) return std::nullopt;
    return *inner + sets_.load();
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<Multiaddr>> addrs_;
  // Atomic because ListenGeneration reads it without taking mu_.
  std::atomic<uint64_t> sets_{0};
};

// Records the address task's passes; can hold the task inside one.
struct Passes {
  // Guards woke and hold, which the address task and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> woke;
  // Must be set before the node is made if the "start" pass is to be held.
  bool hold = false;

  // Runs on the address task. The reason is recorded before the wait, so WaitCount can return
  // while the task still sits in here. WaitCount and this wait share one condition variable with
  // different conditions, hence notify_all.
  void operator()(std::string_view why) {
    std::unique_lock lk(mu);
    woke.emplace_back(why);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
  }
  // Counts all passes since the node started, not those since the last call, so successive waits
  // in a test ask for 1, 2, 3 and so on. Returns false if the deadline passes first.
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, Soon(), [&] { return woke.size() >= n; });
  }
  // Lets the held pass go on, and later passes run through without stopping until a test sets hold
  // again.
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> Woke() {
    std::lock_guard lk(mu);
    return woke;
  }
};

class HostAddrsTest : public ::testing::Test {
 protected:
  // A started node on the manual clock, seen through a ScriptedListen network.
  Node& Make(std::vector<Multiaddr> listen = {}, bool script = false) {
    NodeOptions o;
    o.memory = net_;
    // The task's period runs on clock_, so a "tick" pass comes when a test advances the clock and
    // not from real time passing.
    o.host.Timers = &timers_;
    o.host.AddrPassHook = [this](std::string_view why) { passes_(why); };
    // The list is set before the host is handed the network, so even its first pass sees the
    // scripted addresses. With script false, listen is ignored and the swarm's own addresses show
    // through.
    o.wrap = [this, listen, script](std::shared_ptr<swarm::Swarm> s) {
      auto w = std::make_shared<ScriptedListen>(std::move(s));
      if (script) w->Set(listen);
      // Points at the network of the node made last; a test with several nodes would lose the
      // earlier ones here.
      scripted_ = w;
      return std::shared_ptr<network::Network>(w);
    };
    auto n = testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().Message();
    // Nodes are held by pointer, so the returned reference stays valid when nodes_ grows.
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }
  std::unique_ptr<event::Subscription> Subscribe(Node& n) {
    auto sub = n.bus->Subscribe({event::TypeOf<event::EvtLocalAddressesUpdated>()}, {eventbus::BufSize(16)});
    EXPECT_TRUE(sub.ok());
    return std::move(*sub);
  }
  // Waits for the next event, and gives nullopt if none arrives before the deadline, so callers
  // assert on the result before reading it.
  static std::optional<event::EvtLocalAddressesUpdated> Next(event::Subscription& sub) {
    auto v = sub.Out().Recv(Soon());
    if (!v.ok()) return std::nullopt;
    return std::any_cast<event::EvtLocalAddressesUpdated>(*v);
  }
  // The addresses of the event's record, after verifying its signature from the wire form.
  static std::vector<Multiaddr> RecordAddrs(const event::EvtLocalAddressesUpdated& e) {
    if (!e.SignedPeerRecord) return {};
    // Goes through the bytes instead of reading the envelope in memory, so the signature is
    // checked as a receiver would check it. A missing record or a failed marshal gives an empty
    // list, which the callers' comparisons then report.
    auto bytes = e.SignedPeerRecord->Marshal();
    if (!bytes) return {};
    auto c = record::ConsumeEnvelope(*bytes, peer::kPeerRecordEnvelopeDomain);
    EXPECT_TRUE(c.ok());
    if (!c) return {};
    return std::dynamic_pointer_cast<const peer::PeerRecord>(c->record)->Addrs;
  }
  // Keyed by text, so the order of the event's list doesn't matter. If an address were listed
  // twice, the later action would win.
  static std::map<std::string, event::AddrAction> Actions(const std::vector<event::UpdatedAddress>& v) {
    std::map<std::string, event::AddrAction> out;
    for (const auto& u : v) out[u.Address.String()] = u.Action;
    return out;
  }

  // Members are destroyed in reverse order, so nodes_ goes first. The hosts use timers_ and call
  // passes_ through their hook, so both must be declared before nodes_ to outlive them.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Passes passes_;
  std::shared_ptr<ScriptedListen> scripted_;
  std::shared_ptr<p2p::testing::MemoryNetwork> net_ = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(HostAddrsTest, ListenerChangesAreAnnouncedWithTheRecordAndThePeerStore) {
  Node& n = Make();
  // The "start" pass has to be recorded before the checks below, or an empty result could just
  // mean that the task had not run yet.
  ASSERT_TRUE(passes_.WaitCount(1));
  // Listening nowhere: no addresses, and the first pass emitted nothing (a stateful
  // emitter would hand it to this late subscriber).
  EXPECT_TRUE(n.host->Addrs().empty());
  auto sub = Subscribe(n);
  EXPECT_FALSE(sub->Out().TryRecv().has_value());

  ASSERT_TRUE(n.Listen().ok());
  auto first = Next(*sub);
  ASSERT_TRUE(first);
  const Multiaddr a = n.swarm->ListenAddresses()[0];
  EXPECT_TRUE(first->Diffs);
  EXPECT_EQ(Actions(first->Current), (std::map<std::string, event::AddrAction>{{a.String(), event::AddrAction::Added}}));
  EXPECT_TRUE(first->Removed.empty());
  EXPECT_EQ(RecordAddrs(*first), std::vector<Multiaddr>{a});
  EXPECT_EQ(n.ps->Addrs(n.id), std::vector<Multiaddr>{a});

  ASSERT_TRUE(n.Listen().ok());
  auto second = Next(*sub);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Current.size(), 2u);
  const auto listening = n.swarm->ListenAddresses();
  // Picks the address that is not a, because the order of the swarm's list is not relied on.
  const Multiaddr b = listening[0] == a ? listening[1] : listening[0];
  EXPECT_EQ(Actions(second->Current), (std::map<std::string, event::AddrAction>{
                                          {a.String(), event::AddrAction::Maintained},
                                          {b.String(), event::AddrAction::Added}}));

  // Closing takes a out of Current and reports it in Removed; the record and the peer store must
  // shrink to b in the same step.
  n.swarm->ListenClose(std::vector<Multiaddr>{a});
  auto third = Next(*sub);
  ASSERT_TRUE(third);
  EXPECT_EQ(Actions(third->Removed), (std::map<std::string, event::AddrAction>{{a.String(), event::AddrAction::Removed}}));
  EXPECT_EQ(RecordAddrs(*third), std::vector<Multiaddr>{b});
  EXPECT_EQ(n.ps->Addrs(n.id), std::vector<Multiaddr>{b});
  // The store must hold the very envelope that the event carried, not another one with the same
  // addresses.
  auto stored = peerstore::GetCertifiedAddrBook(n.ps)->GetPeerRecord(n.id);
  EXPECT_TRUE(record::Equal(stored.get(), third->SignedPeerRecord.get()));
}

TEST_F(HostAddrsTest, ReorderedSetsEmitNothingAndPendingSignalsMerge) {
  const auto a = Addr("/ip4/192.168.1.5/udp/4001/quic-v1"), b = Addr("/ip4/192.168.1.5/tcp/4001"),
             c = Addr("/ip4/10.1.1.1/tcp/4002");
  // Set before Make, so the task stops inside its "start" pass and can't take up the signals below
  // one at a time.
  passes_.hold = true;
  // The bare circuit address is there to be filtered out: the first event and Addrs are expected
  // to hold a and b alone.
  Node& n = Make({a, b, Addr("/p2p-circuit")}, true);
  ASSERT_TRUE(passes_.WaitCount(1));
  // Three signals while the task is busy: one more pass.
  for (int i = 0; i < 3; ++i) n.host->SignalAddressChange();
  auto sub = Subscribe(n);
  passes_.Release();
  ASSERT_TRUE(passes_.WaitCount(2));
  // Each step of the clock is followed by a wait for its pass. Two steps in a row could fall into
  // one pass, and the list of reasons below would come up one short.
  clock_.Advance(kAddrUpdatePeriod);
  ASSERT_TRUE(passes_.WaitCount(3));
  clock_.Advance(kAddrUpdatePeriod);
  ASSERT_TRUE(passes_.WaitCount(4));
  EXPECT_EQ(passes_.Woke(), (std::vector<std::string>{"start", "signal", "tick", "tick"}));

  auto first = Next(*sub);  // the first pass's, kept by the stateful emitter
  ASSERT_TRUE(first);
  EXPECT_EQ(Actions(first->Current), (std::map<std::string, event::AddrAction>{
                                         {a.String(), event::AddrAction::Added},
                                         {b.String(), event::AddrAction::Added}}));
  EXPECT_EQ(TextSet(n.host->Addrs()), TextSet({a, b}));

  scripted_->Set({b, a});
  n.host->SignalAddressChange();
  // Four passes are done, so the fifth is the reordered one. Without this wait c could be added
  // before that pass runs, and the set {b, a} would never be compared on its own.
  ASSERT_TRUE(passes_.WaitCount(5));
  scripted_->Set({b, a, c});
  n.host->SignalAddressChange();
  auto next = Next(*sub);  // the reordered pass announced nothing, so this is the addition
  ASSERT_TRUE(next);
  EXPECT_EQ(Actions(next->Current), (std::map<std::string, event::AddrAction>{
                                        {a.String(), event::AddrAction::Maintained},
                                        {b.String(), event::AddrAction::Maintained},
                                        {c.String(), event::AddrAction::Added}}));
}

TEST_F(HostAddrsTest, APrivateNodeAdvertisesRelayAddressesInPlaceOfPublicOnes) {
  const auto pub = Addr("/ip4/1.2.3.4/udp/4001/quic-v1"), priv = Addr("/ip4/192.168.1.5/udp/4001/quic-v1"),
             relay = Addr("/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit");
  Node& n = Make({pub, priv}, true);
  auto an = autonat::New(*n.host, {autonat::WithReachability(network::Reachability::Private)});
  ASSERT_TRUE(an.ok()) << an.error().Message();
  n.host->SetAutoNat(std::shared_ptr<host::AutoNAT>(std::move(*an)));
  // No relay addresses yet: the public address stays.
  EXPECT_EQ(TextSet(n.host->Addrs()), TextSet({pub, priv}));

  auto em = n.bus->Emitter(event::TypeOf<event::EvtAutoRelayAddrsUpdated>(), {eventbus::Stateful});
  ASSERT_TRUE(em.ok());
  ASSERT_TRUE((*em)->Emit(event::EvtAutoRelayAddrsUpdated{{relay}}).ok());
  // The peer store is written by the address task, so the checks wait for a pass whose reason is
  // "relay" and not merely for the event to be sent.
  ASSERT_TRUE(Eventually([&] {
    auto w = passes_.Woke();
    return !w.empty() && w.back() == "relay";
  }));
  // Compares vectors, so the order counts here: the private address first, then the relay address
  // that took the public one's place.
  EXPECT_EQ(n.host->Addrs(), (std::vector<Multiaddr>{priv, relay}));
  EXPECT_EQ(TextSet(n.ps->Addrs(n.id)), TextSet({priv, relay}));
  (void)(*em)->Close();
}

TEST_F(HostAddrsTest, TheRecordKeepsTheBestAddressesThatFitItsBudget) {
  std::vector<Multiaddr> many;
  for (int i = 0; i < 1000; ++i) many.push_back(Addr(fmt::format("/ip4/10.0.{}.{}/tcp/4001", i / 200, i % 200)));
  // Added last, so finding it at the front of the record shows that the addresses were ranked and
  // not just cut off in their given order.
  many.push_back(Addr("/ip4/8.8.8.8/udp/4001/quic-v1"));
  Node& n = Make(many, true);
  auto sub = Subscribe(n);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  // The budget limits the record, not the event: Current lists all 1001 addresses while the record
  // holds fewer.
  EXPECT_EQ(e->Current.size(), many.size());
  auto kept = RecordAddrs(*e);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), many.size());
  EXPECT_EQ(kept.front(), many.back());  // public before private
  // Adds up the binary form of the kept addresses, which is shorter than their text and is what
  // the budget is measured against here.
  size_t used = 0;
  for (const auto& k : kept) used += k.bytes().size();
  EXPECT_LE(used, signedRecordBudget(*n.keys.priv));
}

TEST(HostAddrsIdentify, APeerReceivesTheRecordOfTheAdvertisedAddresses) {
  auto net = p2p::testing::MemoryNetwork::New();
  NodeOptions o;
  o.memory = net;
  auto a = testing::NewNode(o);
  auto b = testing::NewNode(o);
  ASSERT_TRUE(a.ok() && b.ok());
  auto sub = (*a)->bus->Subscribe({event::TypeOf<event::EvtLocalAddressesUpdated>()});
  // Subscribed before the nodes connect, so the completion can't slip by unseen.
  auto done = (*b)->bus->Subscribe({event::TypeOf<event::EvtPeerIdentificationCompleted>()});
  ASSERT_TRUE(sub.ok() && done.ok());
  ASSERT_TRUE((*a)->Listen().ok());
  // Waits until the listener has been announced before connecting. Otherwise identify could hand
  // over a record from before the node had an address.
  ASSERT_TRUE((*sub)->Out().Recv(Soon()).ok());
  ASSERT_TRUE((*b)->host->Connect(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, (*a)->Info()).ok());
  auto v = (*done)->Out().Recv(Soon());
  ASSERT_TRUE(v.ok());
  // Refers into v, which has to live as long as e is used.
  const auto& e = std::any_cast<const event::EvtPeerIdentificationCompleted&>(*v);
  ASSERT_TRUE(e.SignedPeerRecord);
  peer::PeerRecord rec;
  ASSERT_TRUE(e.SignedPeerRecord->TypedRecord(rec).ok());
  EXPECT_EQ(rec.PeerID, (*a)->id);
  EXPECT_EQ(rec.Addrs, (*a)->host->Addrs());
  EXPECT_EQ((*b)->ps->Addrs((*a)->id), (*a)->host->Addrs());
}

// A gateway whose external address the test sets; it maps each port to the port plus
// an offset the test sets.
class SettableGateway final : public nat::internal::NAT {
 public:
  // Shared between the test and the gateway, because the NAT takes ownership of the gateway itself
  // and the test still needs to change these values afterwards.
  struct State {
    std::mutex mu;
    nat::internal::IPBytes external;
    uint16_t offset = 0;
  };
  explicit SettableGateway(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // With offset 1000 port 4001 is mapped to 5001. A changed offset takes effect at the next call,
  // so the test sees it once the mapping is renewed.
  util::Result<uint16_t> AddPortMapping(const util::ContextPtr&, std::string_view, uint16_t port, std::string_view,
                                        util::Duration) override {
    std::lock_guard lk(s_->mu);
    return static_cast<uint16_t>(port + s_->offset);
  }
  util::Status DeletePortMapping(const util::ContextPtr&, std::string_view, uint16_t) override { return {}; }
  util::Result<vantle::platform::IPAddr> GetDeviceAddress() override { return vantle::platform::IPAddr::V4(10, 9, 9, 1); }
  util::Result<nat::internal::IPBytes> GetExternalAddress() override {
    std::lock_guard lk(s_->mu);
    return s_->external;
  }
  // The same IP as the test's listeners, so the mapped ports belong to addresses the node really
  // listens on.
  util::Result<vantle::platform::IPAddr> GetInternalAddress() override {
    return vantle::platform::IPAddr::V4(192, 168, 7, 2);
  }
  std::string Type() override { return "settable"; }

 private:
  std::shared_ptr<State> s_;
};

// A change of reach sends no event, so the host can learn of it only by asking Status. The field
// is atomic because the host may ask from its own threads.
struct SettableAutoNAT final : host::AutoNAT {
  std::atomic<network::Reachability> reach{network::Reachability::Public};
  util::Status Close() override { return {}; }
  network::Reachability Status() const override { return reach.load(); }
};

// Addrs keeps its result between changes of its sources: after each change, as soon as
// the source itself shows it, Addrs does too. One node with every source, the rows in
// order (each starts from the state the previous one left). The interface lists are
// the network namespace test's rows.
TEST(HostAddrsKept, EveryChangeOfASourceShowsAtOnce) {
  const std::string inside = "/ip4/192.168.7.2/udp/4001/quic-v1", second = "/ip4/192.168.7.2/udp/4002/quic-v1",
                    outside = "/ip4/1.2.3.4/udp/4001/quic-v1", mappedPrivate = "/ip4/10.9.9.9/udp/5001/quic-v1",
                    joined = "/ip4/1.2.3.4/udp/5001/quic-v1", mappedPublic = "/ip4/11.0.0.1/udp/5001/quic-v1",
                    renewed = "/ip4/11.0.0.1/udp/6001/quic-v1", secondMapped = "/ip4/11.0.0.1/udp/6002/quic-v1",
                    relay1 = "/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit",
                    relay2 = "/ip4/5.6.7.9/udp/4001/quic-v1/p2p-circuit";
  util::ManualClock clock;
  util::TimerService timers{clock};
  auto memory = p2p::testing::MemoryNetwork::New();
  // A dial to the outside address arrives at the inside listener, as through a router with a
  // forwarded port.
  memory->Forward(Addr(outside), Addr(inside));

  // The gateway, found once the test lets discovery end.
  auto gw = std::make_shared<SettableGateway::State>();
  // A private external address: the gateway itself sits behind another NAT, so its mapping alone
  // is not reachable from the internet.
  gw->external = {10, 9, 9, 9};
  gw->offset = 1000;
  // Room for one value, so the row that lets discovery end can send without a receiver waiting at
  // that moment.
  auto found = std::make_shared<util::Chan<std::monostate>>(1);
  NATManagerOptions no;
  no.discoveryTimeout = std::chrono::hours(1);
  no.timers = &timers;
  // Blocks until the test sends on found, or returns the error if the context ends first. Until
  // then the node has no mapping, which the early rows rely on.
  no.discover = [gw, found, &timers](const util::ContextPtr& ctx) -> util::Result<std::unique_ptr<PortMapper>> {
    VTRY(found->Recv(ctx));
    nat::Options o;
    o.timers = &timers;
    VTRY_ASSIGN(auto n, nat::NewNAT(std::make_unique<SettableGateway>(gw), o));
    return NATPortMapper(std::move(n));
  };
  // Borrowed from the host, which owns the manager: filled in while the node is made, and usable
  // as long as the node lives.
  NATManager* mgr = nullptr;
  std::atomic<int> relayPasses{0};
  NodeOptions o;
  o.memory = memory;
  o.memoryParams.protocols = {static_cast<int>(multiaddr::P_QUIC_V1)};
  o.host.Timers = &timers;
  o.host.NATManager = [&](network::Network& n) {
    auto m = NewNATManager(n, no);
    mgr = m.get();
    return m;
  };
  o.host.AddrPassHook = [&](std::string_view why) {
    if (why == "relay") ++relayPasses;
  };
  auto made = testing::NewNode(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Node& a = **made;
  ASSERT_TRUE(a.Listen(inside).ok());
  auto relayEmitter = a.bus->Emitter(event::TypeOf<event::EvtAutoRelayAddrsUpdated>(), {eventbus::Stateful});
  ASSERT_TRUE(relayEmitter.ok());
  auto autonat = std::make_shared<SettableAutoNAT>();
  a.host->SetAutoNat(autonat);

  // Peers that dial the forwarded address, each from an IP of its own.
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 1; i <= 5; ++i) {
    NodeOptions po;
    po.memory = memory;
    po.memoryParams.protocols = o.memoryParams.protocols;
    po.memoryParams.dial_from = Addr(fmt::format("/ip4/198.51.100.{}/udp/6000/quic-v1", i));
    auto p = testing::NewNode(po);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers.push_back(std::move(*p));
  }
  auto connect = [&](Node& p) {
    auto [ctx, cancel] = util::WithTimeout(nullptr, util::testutil::kSoonAfter);
    EXPECT_TRUE(p.host->Connect(ctx, peer::AddrInfo{a.id, {Addr(outside)}}).ok());
    cancel();
  };
  auto observed = [&] {
    const auto own = TextSet(a.host->IDService()->OwnObservedAddrs());
    return own.count(outside) > 0;
  };
  // Without an argument it asks for the first listener. No mapping gives an empty string, which
  // equals none of the expected addresses, so the waits go on.
  auto mapping = [&](const std::string& listen = "") -> std::string {
    auto m = mgr->GetMapping(Addr(listen.empty() ? inside : listen));
    return m ? m->String() : "";
  };
  // The count is read before the event is sent. Read afterwards, it could already include the pass
  // it waits for, and the returned check would never become true.
  auto relayed = [&](const std::string& r) {
    const int before = relayPasses;
    EXPECT_TRUE((*relayEmitter)->Emit(event::EvtAutoRelayAddrsUpdated{{Addr(r)}}).ok());
    return [&relayPasses, before] { return relayPasses > before; };
  };
  // Filled by a row's change and called by the same row's sourceShows. The rows reach it by
  // reference because they are all built before any change runs.
  std::function<bool()> relayDone;

  struct Row {
    std::string what;
    std::function<void()> change;
    std::function<bool()> sourceShows;  // empty: the change is complete when it returns
    // Not the full list: an address in neither set is not checked in that row.
    std::set<std::string> has, lacks;
  };
  const Row rows[] = {
      {"a listener opens", [&] { ASSERT_TRUE(a.Listen(second).ok()); }, {}, {inside, second}, {}},
      {"a listener closes", [&] { a.swarm->ListenClose(std::vector<Multiaddr>{Addr(second)}); }, {}, {inside},
       {second}},
      {"four peers see the node at its forwarded address",
       [&] {
         for (int i = 0; i < 4; ++i) connect(*peers[i]);
       },
       observed, {inside, outside}, {}},
      {"one of them leaves", [&] { (void)peers[3]->swarm->ClosePeer(a.id); }, [&] { return !observed(); }, {inside},
       {outside}},
      {"another one sees it", [&] { connect(*peers[4]); }, observed, {inside, outside}, {}},
      {"a gateway behind a second NAT is found: its port with the observed IP",
       [&] { ASSERT_TRUE(found->TrySend({})); }, [&] { return mapping() == mappedPrivate; },
       {inside, mappedPrivate, joined}, {outside}},
      {"the gateway's external address changes",
       [&] {
         std::lock_guard lk(gw->mu);
         gw->external = {11, 0, 0, 1};
       },
       [&] {
         // Each poll moves the clock on by another 15 seconds, so the refresh comes due however
         // many steps it takes. With a public external address the mapping stands by itself, and
         // the joined one must go as well.
         clock.Advance(std::chrono::seconds(15));
         return mapping() == mappedPublic;
       },
       {inside, mappedPublic}, {mappedPrivate, joined}},
      {"a renewal gets another port",
       [&] {
         std::lock_guard lk(gw->mu);
         gw->offset = 2000;
       },
       [&] {
         // Polls in the same way until the mapping is renewed: the new offset turns 5001 into 6001
         // while the external IP stays.
         clock.Advance(std::chrono::seconds(20));
         return mapping() == renewed;
       },
       {inside, renewed}, {mappedPublic}},
      // Addrs follows the new listener at once, before its mapping exists, and again
      // once the mapping is made.
      {"a listener opens while the gateway is known", [&] { ASSERT_TRUE(a.Listen(second).ok()); },
       [&] { return mapping(second) == secondMapped; }, {inside, renewed, second, secondMapped}, {}},
      {"that listener closes", [&] { a.swarm->ListenClose(std::vector<Multiaddr>{Addr(second)}); }, {},
       {inside, renewed}, {second, secondMapped}},
      {"relay addresses arrive while AutoNAT finds the node public", [&] { relayDone = relayed(relay1); },
       [&] { return relayDone(); }, {inside, renewed}, {relay1}},
      {"AutoNAT finds the node private: the relay addresses replace the public ones",
       [&] { autonat->reach = network::Reachability::Private; }, {}, {inside, relay1}, {renewed}},
      {"the relay addresses change", [&] { relayDone = relayed(relay2); }, [&] { return relayDone(); },
       {inside, relay2}, {relay1, renewed}},
      {"AutoNAT finds the node public again", [&] { autonat->reach = network::Reachability::Public; }, {},
       {inside, renewed}, {relay2}},
  };
  auto isRelay = [](const std::string& m) { return m.find("/p2p-circuit") != std::string::npos; };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Reads both lists before the change so that a kept result exists. Without it the reads after
    // the change might compute afresh and a stale result would go unnoticed.
    for (int i = 0; i < 2; ++i) {  // kept
      (void)a.host->AllAddrs();
      (void)a.host->Addrs();
    }
    row.change();
    if (row.sourceShows) {
      // Stops the whole test on a time-out, since each later row starts from the state this one
      // should have reached.
      ASSERT_TRUE(Eventually(row.sourceShows, std::chrono::milliseconds(5)));
    }
    // The host hears of a source's change on its own queue: wait until its addresses
    // show the row, then check them (the checks below say what is wrong if never).
    (void)Eventually(
        [&] {
          const auto all = TextSet(a.host->AllAddrs());
          const auto got = TextSet(a.host->Addrs());
          for (const auto& want : row.has) {
            if ((!isRelay(want) && all.count(want) == 0) || got.count(want) == 0) return false;
          }
          for (const auto& gone : row.lacks) {
            // While the node is private, a public address such as the renewed one leaves Addrs but
            // may stay in AllAddrs, which is taken before the swap. So its absence from AllAddrs
            // is required only while the node is public; relay addresses must be absent from it
            // either way.
            const bool checkAll = isRelay(gone) || autonat->reach == network::Reachability::Public;
            if ((checkAll && all.count(gone) > 0) || got.count(gone) > 0) return false;
          }
          return true;
        },
        std::chrono::milliseconds(5));
    // AllAddrs, before the relay swap: the same changes but the relay addresses.
    const auto all = TextSet(a.host->AllAddrs());
    // Repeats the conditions of the wait one address at a time, so that a failure names the
    // address and the list it concerns.
    for (const auto& want : row.has) {
      if (!isRelay(want)) {
        EXPECT_EQ(all.count(want), 1u) << want << " missing from AllAddrs";
      }
    }
    for (const auto& gone : row.lacks) {
      if (isRelay(gone) || autonat->reach == network::Reachability::Public) {
        EXPECT_EQ(all.count(gone), 0u) << gone << " still in AllAddrs";
      }
    }
    const auto got = TextSet(a.host->Addrs());
    for (const auto& want : row.has) EXPECT_EQ(got.count(want), 1u) << want << " missing";
    for (const auto& gone : row.lacks) EXPECT_EQ(got.count(gone), 0u) << gone << " still there";
  }
  (void)(*relayEmitter)->Close();
}

}  // namespace
}  // namespace p2p::basichost
