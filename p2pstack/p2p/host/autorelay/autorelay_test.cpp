// AutoRelay on a manual clock: a private node with a fake peer source and relay nodes
// on the in-process memory network; reservations come from a scripted Reserve, which
// files the relay's public addresses in the node's peer store as the relay client does.
#include "p2pstack/p2p/host/autorelay/autorelay.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <any>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/autorelay/relay_finder.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autorelay {
namespace {

namespace util = vantle::util;
using basichost::testing::Node;
using basichost::testing::NodeOptions;
using multiaddr::Multiaddr;
using util::testutil::Soon;
using namespace std::chrono_literals;

using vantle::util::testutil::Eventually;

Multiaddr MA(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

// What the scripted Reserve does for one relay.
struct Script {
  util::Duration lifetime = 1h;  // of each reservation handed out
  bool fail = false;             // refuse with RESERVATION_REFUSED
  std::vector<Multiaddr> publicAddrs;
};

class AutoRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeOptions o;
    o.memory = medium_;
    o.relay = true;
    o.host.Timers = &timers_;
    auto n = basichost::testing::NewNode(std::move(o));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    node_ = std::move(*n);
    auto em = node_->bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful});
    ASSERT_TRUE(em.ok());
    reach_ = std::move(*em);
  }
  void TearDown() override {
    if (ar_) {
      EXPECT_TRUE(ar_->Close().ok());
    }
    ar_.reset();
  }

  // A relay node; `speaksHop`: it offers the hop protocol.
  Node& Relay(bool speaksHop = true, int publicAddrs = 1) {
    NodeOptions o;
    o.memory = medium_;
    o.start = false;
    auto n = basichost::testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok());
    Node& r = **n;
    relays_.push_back(std::move(*n));
    if (speaksHop) {
      // Identify announces it (registered before Start, so its first snapshot holds
      // it); nothing answers.
      r.host->SetStreamHandler(kProtoIDv2Hop, [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
    }
    r.host->Start();
    EXPECT_TRUE(r.Listen().ok());
    Script s;
    const int idx = static_cast<int>(relays_.size());
    for (int i = 0; i < publicAddrs; ++i) {
      s.publicAddrs.push_back(MA(fmt::format("/ip4/1.{}.{}.{}/tcp/4001", idx, i / 250, i % 250 + 1)));
    }
    std::lock_guard<std::mutex> lk(mu_);
    scripts_[r.id] = s;
    return r;
  }
  void SetScript(const peer::ID& p, const std::function<void(Script&)>& f) {
    std::lock_guard<std::mutex> lk(mu_);
    f(scripts_[p]);
  }
  int Reserves(const peer::ID& p) {
    std::lock_guard<std::mutex> lk(mu_);
    return reserveCalls_[p];
  }

  util::Result<Reservation> Reserve(host::Host& h, const peer::AddrInfo& relay) {
    Script s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++reserveCalls_[relay.ID];
      s = scripts_[relay.ID];
    }
    if (s.fail) return util::MakeError<ReservationError>(200, "refused", util::Error());
    h.Peerstore()->AddAddrs(relay.ID, s.publicAddrs, peerstore::TTLPermanent);
    Reservation r;
    r.Expiration = clock_.WallNow() + std::chrono::duration_cast<util::WallTime::duration>(s.lifetime);
    return r;
  }

  // The peer source: each call opens a queue the test feeds with Offer.
  PeerSource Source() {
    return [this](const util::ContextPtr&, int) {
      auto q = std::make_shared<util::Chan<peer::AddrInfo>>(64);
      std::lock_guard<std::mutex> lk(mu_);
      ++sourceCalls_;
      queue_ = q;
      return q;
    };
  }
  int SourceCalls() {
    std::lock_guard<std::mutex> lk(mu_);
    return sourceCalls_;
  }
  void Offer(Node& r) {
    std::shared_ptr<util::Chan<peer::AddrInfo>> q;
    {
      std::lock_guard<std::mutex> lk(mu_);
      q = queue_;
    }
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->Send(r.Info(), Soon()).ok());
  }
  void CloseQueue() {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_) queue_->Close();
  }

  void Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithPeerSource(Source()), WithClock(timers_),
                                WithMetricsTracer(NewMetricsTracer({WithRegisterer(&reg_)})),
                                WithReserve([this](const util::ContextPtr&, host::Host& h, const peer::AddrInfo& ai) {
                                  return Reserve(h, ai);
                                })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto ar = NewAutoRelay(node_->host, std::move(opts));
    ASSERT_TRUE(ar.ok()) << ar.error().Message();
    ar_ = std::move(*ar);
    auto sub = node_->bus->Subscribe({event::TypeOf<event::EvtAutoRelayAddrsUpdated>()}, {eventbus::BufSize(64)});
    ASSERT_TRUE(sub.ok());
    addrsSub_ = std::move(*sub);
    ar_->Start();
  }
  relayFinder& Finder() { return ar_->finder(); }
  void ReservesTwoRelays(bool waitForBootDelay);

  void Tell(network::Reachability r) { ASSERT_TRUE(reach_->Emit(event::EvtLocalReachabilityChanged{r}).ok()); }

  // The next published list.
  std::vector<Multiaddr> NextAddrs() {
    auto ev = addrsSub_->Out().Recv(Soon());
    EXPECT_TRUE(ev.ok()) << "no address list published";
    if (!ev.ok()) return {};
    return std::any_cast<event::EvtAutoRelayAddrsUpdated>(*ev).RelayAddrs;
  }
  // Reads published lists until one has `n` addresses.
  std::vector<Multiaddr> AddrsOfSize(size_t n) {
    for (const auto deadline = Soon(); std::chrono::steady_clock::now() < deadline;) {
      auto a = NextAddrs();
      if (a.size() == n) return a;
    }
    ADD_FAILURE() << "no list of " << n << " addresses";
    return {};
  }

  // Moves the clock in steps, so the finder's timers fire in order.
  void Advance(util::Duration d, util::Duration step = 10s) {
    for (util::Duration done{}; done < d; done += step) clock_.Advance(std::min(step, d - done));
  }

  std::set<peer::ID> RelaysIn(const std::vector<Multiaddr>& addrs) {
    std::set<peer::ID> out;
    for (const auto& a : addrs) {
      auto v = a.ValueForProtocol(multiaddr::P_P2P);
      EXPECT_TRUE(v.ok());
      if (!v.ok()) continue;
      for (auto& r : relays_) {
        if (r->id.String() == *v) out.insert(r->id);
      }
    }
    return out;
  }

  std::optional<double> Metric(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    for (const auto& f : reg_.Collect()) {
      if (f.name != "libp2p_autorelay_" + name) continue;
      for (const auto& m : f.metric) {
        std::map<std::string, std::string> have;
        for (const auto& l : m.label) have[l.name] = l.value;
        if (have == labels) return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      }
    }
    return std::nullopt;
  }

  // Installed for the whole test: the node's tasks log while they run, and the sink is
  // swapped only before and after them.
  util::ScopedLogCapture logs_;
  // Before the nodes, which hold timers of the service.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  prometheus::Registry reg_;
  std::shared_ptr<p2p::testing::MemoryNetwork> medium_ = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<Node> node_;
  std::vector<std::unique_ptr<Node>> relays_;
  std::unique_ptr<event::Emitter> reach_;
  std::unique_ptr<event::Subscription> addrsSub_;
  std::shared_ptr<AutoRelay> ar_;

  std::mutex mu_;
  std::map<peer::ID, Script> scripts_;
  std::map<peer::ID, int> reserveCalls_;
  int sourceCalls_ = 0;
  std::shared_ptr<util::Chan<peer::AddrInfo>> queue_;
};

TEST(AutoRelayCreate, WithoutPeerSourceIsRefused) {
  auto n = basichost::testing::NewNode();
  ASSERT_TRUE(n.ok());
  auto ar = NewAutoRelay((*n)->host, {WithMinCandidates(1)});
  ASSERT_FALSE(ar.ok());
  EXPECT_EQ(ar.error().Message(),
            "Can not create a new relayFinder. Need a Peer Source fn or a list of static relays. Refer to the "
            "documentation of the node setting `EnableAutoRelay`");
  // An option's error is returned unchanged.
  auto bad = NewAutoRelay((*n)->host, {WithStaticRelays({}), WithPeerSource(nullptr)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "can't set peer source, already have one");
}

// Private: the source is asked at once; the first selection waits for minCandidates
// candidates, or for the boot delay; then reservations until two relays are held.
void AutoRelayTest::ReservesTwoRelays(bool waitForBootDelay) {
  Make();
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Metric("status") == 1.0; }));  // reported once started
  EXPECT_EQ(Metric("desired_reservations"), 2);

  std::vector<Node*> rs;
  for (int i = 0; i < 4; ++i) rs.push_back(&Relay());
  for (int i = 0; i < 3; ++i) Offer(*rs[i]);
  ASSERT_TRUE(Eventually([&] { return Finder().numCandidates() == 3; }));
  if (waitForBootDelay) {
    EXPECT_EQ(Finder().numRelays(), 0u);
    Advance(3min);
  } else {
    Offer(*rs[3]);
  }
  ASSERT_TRUE(Eventually([&] { return Finder().numRelays() == 2; }));
  const auto addrs = AddrsOfSize(2);
  const auto held = RelaysIn(addrs);
  EXPECT_EQ(held.size(), 2u);
  for (const auto& a : addrs) EXPECT_TRUE(a.HasProtocol(multiaddr::P_CIRCUIT)) << a.String();
  for (const auto& p : held) EXPECT_TRUE(Finder().reservationOf(p).has_value());
  // Counted once the reservation is stored.
  ASSERT_TRUE(Eventually([&] { return Metric("reservations_opened_total") == 2.0; }));
  EXPECT_EQ(Metric("relay_addresses_count"), 2);

  // A later subscriber gets the last list first.
  auto late = node_->bus->Subscribe({event::TypeOf<event::EvtAutoRelayAddrsUpdated>()});
  ASSERT_TRUE(late.ok());
  auto first = (*late)->Out().Recv(Soon());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::any_cast<event::EvtAutoRelayAddrsUpdated>(*first).RelayAddrs, addrs);
}

TEST_F(AutoRelayTest, PrivateNodeReservesTwoRelaysOnceFourCandidatesAreChecked) { ReservesTwoRelays(false); }
TEST_F(AutoRelayTest, PrivateNodeReservesTwoRelaysAfterTheBootDelay) { ReservesTwoRelays(true); }

TEST_F(AutoRelayTest, PublicStopsTheFinderAndStopStartKeepsTheReservations) {
  Make({WithMinCandidates(2)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  Node& a = Relay();
  Node& b = Relay();
  Offer(a);
  Offer(b);
  ASSERT_TRUE(Eventually([&] { return Finder().numRelays() == 2; }));
  ASSERT_EQ(AddrsOfSize(2).size(), 2u);

  Tell(network::Reachability::Public);
  ASSERT_TRUE(Eventually([&] { return !Finder().running(); }));
  ASSERT_TRUE(Eventually([&] { return Metric("status") == 0.0; }));
  EXPECT_EQ(Metric("reservations_closed_total"), 2);  // reported ended at the stop
  EXPECT_EQ(Metric("candidate_loop_state"), 3);
  EXPECT_EQ(Metric("scheduled_work_time", {{"work_type", "reservation refresh"}}), -62135596800.0);
  EXPECT_EQ(Finder().numRelays(), 2u);

  // Started again: the same relays and addresses, so nothing new is published.
  Tell(network::Reachability::Unknown);
  ASSERT_TRUE(Eventually([&] { return Finder().running(); }));
  ASSERT_TRUE(Eventually([&] { return Metric("reservations_opened_total") == 4.0; }));  // opened again
  EXPECT_EQ(Finder().numRelays(), 2u);
  // The main task runs again once it has scheduled its work (after subscribing to
  // disconnections). The restart computed the same list and published nothing: the
  // next list is the one without the relay that goes away now.
  ASSERT_TRUE(Eventually([&] {
    auto t = Metric("scheduled_work_time", {{"work_type", "reservation refresh"}});
    return t && *t > 0;
  }));
  ASSERT_TRUE(node_->swarm->ClosePeer(a.id).ok());
  const auto after = NextAddrs();
  EXPECT_EQ(RelaysIn(after), std::set<peer::ID>{b.id});
  // A second start while running is only logged.
  util::ScopedLogCapture& logs = logs_;
  Tell(network::Reachability::Private);
  EXPECT_TRUE(logs.WaitFor("tried to start already running relay finder", Soon()));
}

// A relay that refused is in back-off: offered again, it is skipped until the entry
// has been cleared an hour later.
TEST_F(AutoRelayTest, BackoffSkipsANodeUntilItIsCleared) {
  Make({WithMinCandidates(1), WithNumRelays(1)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  Node& r = Relay();
  SetScript(r.id, [](Script& s) { s.fail = true; });
  Offer(r);
  ASSERT_TRUE(Eventually([&] { return Reserves(r.id) == 1 && Finder().inBackoff(r.id); }));
  ASSERT_TRUE(Eventually([&] {
    return Metric("reservation_requests_outcome_total", {{"request_type", "new"}, {"outcome", "reservation refused"}}) ==
           1.0;
  }));
  EXPECT_EQ(Finder().numCandidates(), 0u);

  util::ScopedLogCapture& logs = logs_;
  Offer(r);
  util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.WaitFor("skipping node that we recently failed to obtain a reservation with", Soon(), &e));
  EXPECT_NE(e.message.find("last attempt"), std::string::npos);

  SetScript(r.id, [](Script& s) { s.fail = false; });
  Advance(1h + 1min, 1min);
  // The finder may re-arm its schedule for a moment the last step has already passed;
  // on a manual clock such a timer fires only at a later step, so the wait nudges it.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!Finder().inBackoff(r.id)) return true;
        clock_.Advance(1ms);
        return false;
      },
      10ms));
  EXPECT_TRUE(logs.Find("removing backoff for node"));
  CloseQueue();  // the source is asked again once this call's peers are done
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 2; }));
  Offer(r);
  ASSERT_TRUE(Eventually([&] { return Finder().numRelays() == 1; }));
  EXPECT_EQ(Reserves(r.id), 2);
}

// Checks: a node reached only through a relay is not public (and not counted as
// checked); one without the hop protocol is counted as unsupported.
TEST_F(AutoRelayTest, CheckRejectsRelayedAndNonHopNodes) {
  Make({WithMinCandidates(3)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  util::ScopedLogCapture& logs = logs_;

  NodeOptions o;
  o.memory = medium_;
  o.relay = true;
  auto behind = basichost::testing::NewNode(std::move(o));
  ASSERT_TRUE(behind.ok());
  ASSERT_TRUE((*behind)->Listen("/memory/424242/p2p-circuit").ok());
  (*behind)->host->SetStreamHandler(kProtoIDv2Hop, [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
  Offer(**behind);
  ASSERT_TRUE(logs.WaitFor("not a public node", Soon()));

  Node& mute = Relay(/*speaksHop=*/false);
  Offer(mute);
  ASSERT_TRUE(logs.WaitFor("doesn't speak circuit v2", Soon()));
  // Reported after the line is logged.
  ASSERT_TRUE(Eventually([&] { return Metric("candidates_circuit_v2_support_total", {{"support", "no"}}) == 1.0; }));
  EXPECT_EQ(Metric("candidates_circuit_v2_support_total", {{"support", "yes"}}), 0);
  EXPECT_EQ(Finder().numCandidates(), 0u);

  Node& good = Relay();
  Offer(good);
  ASSERT_TRUE(Eventually([&] { return Finder().numCandidates() == 1; }));
  EXPECT_EQ(Metric("candidates_circuit_v2_support_total", {{"support", "yes"}}), 1);
  EXPECT_EQ(Metric("candidates_total", {{"type", "added"}}), 1);
  (*behind).reset();
}

// The candidate table never holds more than maxCandidates entries.
TEST_F(AutoRelayTest, CandidatesNeverExceedMaxCandidates) {
  Make({WithMinCandidates(5), WithMaxCandidates(2), WithNumRelays(1)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  util::ScopedLogCapture& logs = logs_;
  for (int i = 0; i < 4; ++i) Offer(Relay());
  ASSERT_TRUE(Eventually([&] {
    return Metric("candidates_circuit_v2_support_total", {{"support", "yes"}}).value_or(0) +
               (logs.Find("Already have enough candidates") ? 1 : 0) >=
           2;
  }));
  ASSERT_TRUE(Eventually([&] { return Finder().numCandidates() == 2; }));
  CloseQueue();
  EXPECT_EQ(SourceCalls(), 1);
  Advance(31s, 1s);  // the rate limiter's next token
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 2; }));  // below minCandidates: asked again
  EXPECT_LE(Finder().numCandidates(), 2u);
  EXPECT_LE(Metric("candidates_total", {{"type", "added"}}), 2);
}

// Refresh passes run once a minute and renew what expires within 2 min; a refresh that
// fails, or a relay that disconnects, drops the relay and its addresses.
TEST_F(AutoRelayTest, RefreshAndLosingRelays) {
  Make({WithMinCandidates(3), WithNumRelays(3)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  Node& soon = Relay();
  Node& later = Relay();
  Node& third = Relay();
  SetScript(soon.id, [](Script& s) { s.lifetime = 90s; });
  SetScript(later.id, [](Script& s) { s.lifetime = 3min + 30s; });
  Offer(soon);
  Offer(later);
  Offer(third);
  ASSERT_TRUE(Eventually([&] { return Finder().numRelays() == 3; }));
  ASSERT_EQ(AddrsOfSize(3).size(), 3u);
  ASSERT_TRUE(Eventually([&] { return Metric("reservations_opened_total") == 3.0; }));

  // The first pass after a minute: only the 90 s reservation is within 2 min.
  Advance(61s, 1s);
  ASSERT_TRUE(Eventually([&] { return Reserves(soon.id) == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return Metric("reservation_requests_outcome_total", {{"request_type", "refresh"}, {"outcome", "success"}}) == 1.0;
  }));
  EXPECT_EQ(Reserves(later.id), 1);
  EXPECT_EQ(Reserves(third.id), 1);
  EXPECT_EQ(Metric("reservations_opened_total"), 3);  // a refresh opens nothing

  // The next pass refreshes "soon" again (its new reservation runs 90 s) and finds
  // "later" within 2 min of its end; this time "soon" is refused.
  SetScript(soon.id, [](Script& s) { s.fail = true; });
  Advance(61s, 1s);
  ASSERT_TRUE(Eventually([&] { return Reserves(soon.id) == 3 && Reserves(later.id) == 2; }));
  EXPECT_EQ(Reserves(third.id), 1);
  auto addrs = AddrsOfSize(2);
  EXPECT_EQ(RelaysIn(addrs), (std::set<peer::ID>{later.id, third.id}));
  EXPECT_EQ(Finder().numRelays(), 2u);
  ASSERT_TRUE(Eventually([&] { return Metric("reservations_closed_total") == 1.0; }));

  // A disconnected relay is dropped as well.
  ASSERT_TRUE(node_->swarm->ClosePeer(third.id).ok());
  addrs = AddrsOfSize(1);
  EXPECT_EQ(RelaysIn(addrs), std::set<peer::ID>{later.id});
  ASSERT_TRUE(Eventually([&] { return Metric("reservations_closed_total") == 2.0; }));
}

// More than 100 relayed addresses: the first 100 in byte order are published.
TEST_F(AutoRelayTest, AtMostAHundredAddressesInByteOrder) {
  Make({WithMinCandidates(2)});
  Tell(network::Reachability::Private);
  ASSERT_TRUE(Eventually([&] { return SourceCalls() == 1; }));
  Node& a = Relay(true, 60);
  Node& b = Relay(true, 60);
  Offer(a);
  Offer(b);
  ASSERT_TRUE(Eventually([&] { return Finder().numRelays() == 2; }));
  auto addrs = AddrsOfSize(100);
  ASSERT_EQ(addrs.size(), 100u);
  EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
  // What was cut off sorts after everything published.
  std::vector<Multiaddr> all;
  for (Node* r : {&a, &b}) {
    for (const auto& p : node_->ps->Addrs(r->id)) {
      if (p.HasProtocol(multiaddr::P_MEMORY)) continue;
      all.push_back(p.Encapsulate(MA("/p2p/" + r->id.String() + "/p2p-circuit")));
    }
  }
  ASSERT_EQ(all.size(), 120u);
  std::sort(all.begin(), all.end());
  all.resize(100);
  EXPECT_EQ(addrs, all);
}

}  // namespace
}  // namespace p2p::autorelay
