// The host's address task between real swarms over the memory transport, its timers on
// a manual clock: announced changes with their record and the peer store, order-blind
// comparison, merged signals, the relay swap while private, the record budget, and the
// record a peer receives through identify.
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

Multiaddr Addr(std::string_view s) { return *Multiaddr::FromString(s); }

std::set<std::string> TextSet(const std::vector<Multiaddr>& v) {
  std::set<std::string> out;
  for (const auto& a : v) out.insert(a.String());
  return out;
}

// A network whose listen addresses the test sets (the swarm's own while unset).
class ScriptedListen final : public testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  void Set(std::vector<Multiaddr> a) {
    std::lock_guard lk(mu_);
    addrs_ = std::move(a);
  }
  std::vector<Multiaddr> ListenAddresses() override {
    std::lock_guard lk(mu_);
    return addrs_ ? *addrs_ : inner_->ListenAddresses();
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<Multiaddr>> addrs_;
};

// Records the address task's passes; can hold the task inside one.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> woke;
  bool hold = false;

  void operator()(std::string_view why) {
    std::unique_lock lk(mu);
    woke.emplace_back(why);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, Soon(), [&] { return woke.size() >= n; });
  }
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
    o.host.Timers = &timers_;
    o.host.AddrPassHook = [this](std::string_view why) { passes_(why); };
    o.wrap = [this, listen, script](std::shared_ptr<swarm::Swarm> s) {
      auto w = std::make_shared<ScriptedListen>(std::move(s));
      if (script) w->Set(listen);
      scripted_ = w;
      return std::shared_ptr<network::Network>(w);
    };
    auto n = testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().Message();
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }
  std::unique_ptr<event::Subscription> Subscribe(Node& n) {
    auto sub = n.bus->Subscribe({event::TypeOf<event::EvtLocalAddressesUpdated>()}, {eventbus::BufSize(16)});
    EXPECT_TRUE(sub.ok());
    return std::move(*sub);
  }
  static std::optional<event::EvtLocalAddressesUpdated> Next(event::Subscription& sub) {
    auto v = sub.Out().Recv(Soon());
    if (!v.ok()) return std::nullopt;
    return std::any_cast<event::EvtLocalAddressesUpdated>(*v);
  }
  // The addresses of the event's record, after verifying its signature from the wire form.
  static std::vector<Multiaddr> RecordAddrs(const event::EvtLocalAddressesUpdated& e) {
    if (!e.SignedPeerRecord) return {};
    auto bytes = e.SignedPeerRecord->Marshal();
    if (!bytes) return {};
    auto c = record::ConsumeEnvelope(*bytes, peer::kPeerRecordEnvelopeDomain);
    EXPECT_TRUE(c.ok());
    if (!c) return {};
    return std::dynamic_pointer_cast<const peer::PeerRecord>(c->record)->Addrs;
  }
  static std::map<std::string, event::AddrAction> Actions(const std::vector<event::UpdatedAddress>& v) {
    std::map<std::string, event::AddrAction> out;
    for (const auto& u : v) out[u.Address.String()] = u.Action;
    return out;
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Passes passes_;
  std::shared_ptr<ScriptedListen> scripted_;
  std::shared_ptr<p2p::testing::MemoryNetwork> net_ = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(HostAddrsTest, ListenerChangesAreAnnouncedWithTheRecordAndThePeerStore) {
  Node& n = Make();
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
  const Multiaddr b = listening[0] == a ? listening[1] : listening[0];
  EXPECT_EQ(Actions(second->Current), (std::map<std::string, event::AddrAction>{
                                          {a.String(), event::AddrAction::Maintained},
                                          {b.String(), event::AddrAction::Added}}));

  n.swarm->ListenClose(std::vector<Multiaddr>{a});
  auto third = Next(*sub);
  ASSERT_TRUE(third);
  EXPECT_EQ(Actions(third->Removed), (std::map<std::string, event::AddrAction>{{a.String(), event::AddrAction::Removed}}));
  EXPECT_EQ(RecordAddrs(*third), std::vector<Multiaddr>{b});
  EXPECT_EQ(n.ps->Addrs(n.id), std::vector<Multiaddr>{b});
  auto stored = peerstore::GetCertifiedAddrBook(n.ps)->GetPeerRecord(n.id);
  EXPECT_TRUE(record::Equal(stored.get(), third->SignedPeerRecord.get()));
}

TEST_F(HostAddrsTest, ReorderedSetsEmitNothingAndPendingSignalsMerge) {
  const auto a = Addr("/ip4/192.168.1.5/udp/4001/quic-v1"), b = Addr("/ip4/192.168.1.5/tcp/4001"),
             c = Addr("/ip4/10.1.1.1/tcp/4002");
  passes_.hold = true;
  Node& n = Make({a, b, Addr("/p2p-circuit")}, true);
  ASSERT_TRUE(passes_.WaitCount(1));
  // Three signals while the task is busy: one more pass.
  for (int i = 0; i < 3; ++i) n.host->SignalAddressChange();
  auto sub = Subscribe(n);
  passes_.Release();
  ASSERT_TRUE(passes_.WaitCount(2));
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
  ASSERT_TRUE(Eventually([&] {
    auto w = passes_.Woke();
    return !w.empty() && w.back() == "relay";
  }));
  EXPECT_EQ(n.host->Addrs(), (std::vector<Multiaddr>{priv, relay}));
  EXPECT_EQ(TextSet(n.ps->Addrs(n.id)), TextSet({priv, relay}));
  (void)(*em)->Close();
}

TEST_F(HostAddrsTest, TheRecordKeepsTheBestAddressesThatFitItsBudget) {
  std::vector<Multiaddr> many;
  for (int i = 0; i < 1000; ++i) many.push_back(Addr(fmt::format("/ip4/10.0.{}.{}/tcp/4001", i / 200, i % 200)));
  many.push_back(Addr("/ip4/8.8.8.8/udp/4001/quic-v1"));
  Node& n = Make(many, true);
  auto sub = Subscribe(n);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Current.size(), many.size());
  auto kept = RecordAddrs(*e);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), many.size());
  EXPECT_EQ(kept.front(), many.back());  // public before private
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
  auto done = (*b)->bus->Subscribe({event::TypeOf<event::EvtPeerIdentificationCompleted>()});
  ASSERT_TRUE(sub.ok() && done.ok());
  ASSERT_TRUE((*a)->Listen().ok());
  ASSERT_TRUE((*sub)->Out().Recv(Soon()).ok());
  ASSERT_TRUE((*b)->host->Connect(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, (*a)->Info()).ok());
  auto v = (*done)->Out().Recv(Soon());
  ASSERT_TRUE(v.ok());
  const auto& e = std::any_cast<const event::EvtPeerIdentificationCompleted&>(*v);
  ASSERT_TRUE(e.SignedPeerRecord);
  peer::PeerRecord rec;
  ASSERT_TRUE(e.SignedPeerRecord->TypedRecord(rec).ok());
  EXPECT_EQ(rec.PeerID, (*a)->id);
  EXPECT_EQ(rec.Addrs, (*a)->host->Addrs());
  EXPECT_EQ((*b)->ps->Addrs((*a)->id), (*a)->host->Addrs());
}

}  // namespace
}  // namespace p2p::basichost
