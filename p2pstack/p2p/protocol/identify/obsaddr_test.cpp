/*
 * Feeds fake connections to an observed-address manager and checks which external addresses it
 * reports, then runs the NAT emitter over the same manager and reads what reaches a host's event
 * bus. Observations go in one at a time through Record and WaitIdle, so an assertion sees them
 * already counted. Tests keep the connections in a vector, because the votes under test belong to
 * live connections. The emitter tests add a manual clock: they settle the manager before the
 * emitter, advance the clock by one period, settle again and then drain the published events.
 */
#include "p2pstack/p2p/protocol/identify/obsaddr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/protocol/identify/nat_emitter.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::identify {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using network::NATDeviceType;

Multiaddr MA(std::string_view s) {
  // A malformed literal fails the test here but still yields an empty address, so the helper never
  // dereferences an empty optional and the test runs on to its other checks.
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.has_value()) << s;
  return m ? *m : Multiaddr();
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

constexpr std::string_view kListen = "/ip4/10.0.0.1/udp/4001/quic-v1";
constexpr std::string_view kObserved = "/ip4/1.2.3.4/udp/4001/quic-v1";

// A manager over fixed listen and host addresses, fed fake connections.
struct Fixture {
  // The callbacks given to the manager read this vector when they are called, so a test can add a
  // listener after construction and the manager sees it.
  std::vector<Multiaddr> listen{MA(kListen), MA("/ip4/10.0.0.1/tcp/4001")};
  std::shared_ptr<ObservedAddrManager> m;
  int next = 0;

  Fixture() {
    // The callbacks capture `this`, so a Fixture has to stay where it was built; a copied or moved
    // one would leave the manager reading the old object.
    auto r = NewObservedAddrManager([this] { return listen; }, [this] { return listen; },
                                    [this]() -> util::Result<std::vector<Multiaddr>> { return listen; }, nullptr);
    m = *r;
  }
  // An inbound connection from `remote` to `local`.
  std::shared_ptr<p2p::testing::FakeConn> Conn(std::string_view remote, std::string_view local = kListen) {
    p2p::testing::FakeConnParams p;
    // The counter gives each connection of a fixture its own id ("c0", "c1", ...), even when two
    // share a remote address.
    p.id = "c" + std::to_string(next++);
    p.local_addr = MA(local);
    p.remote_addr = MA(remote);
    return p2p::testing::FakeConn::New(p);
  }
  std::shared_ptr<p2p::testing::FakeConn> Observe(std::string_view remote, std::string_view observed,
                                                  std::string_view local = kListen) {
    auto c = Conn(remote, local);
    m->Record(c, MA(observed));
    // Waiting after each Record makes the observations take effect in call order, and lets callers
    // assert without a wait of their own.
    m->WaitIdle();
    return c;
  }
};

TEST(ObservedAddrs, FourthObserverActivatesAndADisconnectionWithdraws) {
  Fixture f;
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> conns;
  for (int i = 1; i <= 3; ++i) conns.push_back(f.Observe(fmt::format("/ip4/5.0.0.{}/udp/1000", i), kObserved));
  EXPECT_TRUE(f.m->Addrs().empty());
  conns.push_back(f.Observe("/ip4/5.0.0.4/udp/1000", kObserved));
  EXPECT_EQ(Texts(f.m->Addrs()), std::vector<std::string>{std::string(kObserved)});
  EXPECT_EQ(Texts(f.m->AddrsFor(MA(kListen))), std::vector<std::string>{std::string(kObserved)});
  // Removing one connection takes the count from four back to three, and the address has to go at
  // once: there is no WaitIdle before the check.
  f.m->removeConn(conns[0]);
  EXPECT_TRUE(f.m->Addrs().empty());
}

TEST(ObservedAddrs, ObserverGrouping) {
  struct Case {
    const char* name;
    std::vector<std::string> remotes;  // four connections
    bool active;                        // four distinct observers
  };
  // Each case has four connections, so only the grouping decides the result. For IPv6 the /56
  // takes in the upper eight bits of the fourth group: 0x0100 and 0x01ff share 0x01 and count
  // once, leaving three observers, while 0x0100 and 0x0200 differ and leave four.
  const Case cases[] = {
      {"distinct IPv4", {"/ip4/5.0.0.1/udp/1", "/ip4/5.0.0.2/udp/1", "/ip4/5.0.0.3/udp/1", "/ip4/5.0.0.4/udp/1"}, true},
      {"one IPv4 source twice", {"/ip4/5.0.0.1/udp/1", "/ip4/5.0.0.1/udp/2", "/ip4/5.0.0.3/udp/1", "/ip4/5.0.0.4/udp/1"},
       false},
      {"one IPv6 /56 twice",
       {"/ip6/2001:4860:1:100::1/udp/1", "/ip6/2001:4860:1:1ff::2/udp/1", "/ip4/5.0.0.3/udp/1", "/ip4/5.0.0.4/udp/1"},
       false},
      {"IPv6 in different /56",
       {"/ip6/2001:4860:1:100::1/udp/1", "/ip6/2001:4860:1:200::1/udp/1", "/ip4/5.0.0.3/udp/1", "/ip4/5.0.0.4/udp/1"},
       true},
      {"IPv4-mapped IPv6 is its IPv4",
       {"/ip6/::ffff:5.0.0.1/udp/1", "/ip4/5.0.0.1/udp/2", "/ip4/5.0.0.3/udp/1", "/ip4/5.0.0.4/udp/1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the votes of one case out of the next.
    Fixture f;
    std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
    for (const auto& r : c.remotes) keep.push_back(f.Observe(r, kObserved));
    EXPECT_EQ(f.m->Addrs().size(), c.active ? 1u : 0u);
  }
}

TEST(ObservedAddrs, IgnoredObservations) {
  struct Case {
    const char* name;
    std::string observed;
    std::string local;
  };
  const Case cases[] = {
      {"outbound dial (local port is not a listener)", std::string(kObserved), "/ip4/10.0.0.1/udp/55555/quic-v1"},
      {"loopback", "/ip4/127.0.0.1/udp/4001/quic-v1", std::string(kListen)},
      {"NAT64", "/ip6/64:ff9b::102:304/udp/4001/quic-v1", std::string(kListen)},
      {"circuit", "/ip4/1.2.3.4/udp/4001/quic-v1/p2p-circuit", std::string(kListen)},
      {"transport of no announced address", "/ip4/1.2.3.4/udp/4001/webrtc-direct", std::string(kListen)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
    // Five distinct sources are one more than activation needs, so an empty result comes from the
    // address being ignored and not from too few observers.
    for (int i = 1; i <= 5; ++i) keep.push_back(f.Observe(fmt::format("/ip4/5.0.0.{}/udp/1", i), c.observed, c.local));
    EXPECT_TRUE(f.m->Addrs().empty()) << ::testing::PrintToString(Texts(f.m->Addrs()));
  }
}

TEST(ObservedAddrs, TopThreeByObserversThenText) {
  Fixture f;
  // Observers per external address: .5 has 6, .4 has 5, the other three 4 each.
  const std::pair<int, int> counts[] = {{1, 4}, {2, 4}, {3, 4}, {4, 5}, {5, 6}};
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
  int src = 0;
  for (auto [host, n] : counts) {
    for (int i = 0; i < n; ++i) {
      keep.push_back(f.Observe(fmt::format("/ip4/6.0.{}.1/udp/1", ++src), fmt::format("/ip4/9.9.9.{}/udp/4001/quic-v1", host)));
    }
  }
  // With five active addresses only three are reported: .5 with 6 observers, .4 with 5, then .1,
  // which wins the tie at 4 against .2 and .3 because its text sorts first.
  EXPECT_EQ(Texts(f.m->Addrs()), (std::vector<std::string>{"/ip4/9.9.9.5/udp/4001/quic-v1",
                                                          "/ip4/9.9.9.4/udp/4001/quic-v1",
                                                          "/ip4/9.9.9.1/udp/4001/quic-v1"}));
}

TEST(ObservedAddrs, ListenerSharingTheThinWaistInheritsTheAddress) {
  Fixture f;
  // This listener has the same IP address and UDP port as the QUIC one. No connection is observed
  // on it, so whatever it reports is derived from the votes for the QUIC listener.
  f.listen.push_back(MA("/ip4/10.0.0.1/udp/4001/quic-v1/webtransport"));
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
  for (int i = 1; i <= 4; ++i) keep.push_back(f.Observe(fmt::format("/ip4/5.0.0.{}/udp/1", i), kObserved));
  auto got = Texts(f.m->Addrs());
  // Both addresses rest on the same four observers; sorting keeps the check independent of the
  // order in which they are reported.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{std::string(kObserved), "/ip4/1.2.3.4/udp/4001/quic-v1/webtransport"}));
  EXPECT_EQ(Texts(f.m->AddrsFor(MA("/ip4/10.0.0.1/udp/4001/quic-v1/webtransport"))),
            std::vector<std::string>{"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport"});
}

TEST(ObservedAddrs, AConnectionMovesItsVote) {
  Fixture f;
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
  for (int i = 1; i <= 4; ++i) keep.push_back(f.Observe(fmt::format("/ip4/5.0.0.{}/udp/1", i), kObserved));
  // The connection already voted for port 4001. Its new vote replaces the old one, leaving port
  // 4001 with three observers and port 4002 with one, so neither is reported.
  f.m->Record(keep[0], MA("/ip4/1.2.3.4/udp/4002/quic-v1"));
  f.m->WaitIdle();
  EXPECT_TRUE(f.m->Addrs().empty());
}

// Observer counts per distinct external UDP address under one local address.
void ObserveCounts(Fixture& f, std::span<const int> counts, std::vector<std::shared_ptr<p2p::testing::FakeConn>>& keep) {
  int src = 0;
  int port = 5000;
  for (int n : counts) {
    ++port;
    for (int i = 0; i < n; ++i) {
      keep.push_back(f.Observe(fmt::format("/ip4/7.0.{}.1/udp/1", ++src), fmt::format("/ip4/1.2.3.4/udp/{}/quic-v1", port)));
    }
  }
}

TEST(ObservedAddrs, NATType) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    NATDeviceType want;
  };
  // Classification needs more than eight observations in total. In the first case the top three
  // addresses hold 5+2+1 = 8 of 9, a cone; with nine single observers they hold only 3 of 9, which
  // is symmetric.
  const Case cases[] = {
      {"top 3 carry 8 of 9", {5, 2, 1, 1}, NATDeviceType::Cone},
      {"nine single observers", {1, 1, 1, 1, 1, 1, 1, 1, 1}, NATDeviceType::Symmetric},
      {"a total of 8", {1, 1, 1, 1, 1, 1, 1, 1}, NATDeviceType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
    ObserveCounts(f, c.counts, keep);
    auto [tcp, udp] = f.m->getNATType();
    // Only UDP addresses were observed, so the TCP side has nothing to be classified from.
    EXPECT_EQ(tcp, NATDeviceType::Unknown);
    EXPECT_EQ(udp, c.want);
  }
}

// The emitter on a host's bus, its period driven by a manual clock.
struct EmitterFixture {
  // The order of these members matters, as they are destroyed in reverse: the emitter goes before
  // the manager, the node and the timers it was built on, and the timers go before their clock.
  util::ManualClock clock;
  util::TimerService timers{clock};
  std::unique_ptr<basichost::testing::Node> node;
  Fixture f;
  std::unique_ptr<natEmitter> emitter;
  std::unique_ptr<event::Emitter> reach;
  std::unique_ptr<event::Subscription> types;

  EmitterFixture() {
    node = std::move(*basichost::testing::NewNode());
    auto bus = node->host->EventBus();
    reach = std::move(*bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful}));
    // Subscribing before the emitter exists means that no event it publishes can be missed.
    types = std::move(*bus->Subscribe({event::TypeOf<event::EvtNATDeviceTypeChanged>()}));
    NATEmitterOptions o;
    // With these timers the emitter's period passes only when a test advances the clock, not with
    // real time.
    o.timers = &timers;
    emitter = std::move(*newNATEmitter(*node->host, f.m, kNATEmitterPeriod, o));
  }
  ~EmitterFixture() {
    // The emitter is stopped first, while the reachability source and the node's bus are still
    // there.
    emitter->Close();
    (void)reach->Close();
  }
  void SetReachability(network::Reachability r) {
    ASSERT_TRUE(reach->Emit(event::EvtLocalReachabilityChanged{r}).ok());
    // The reachability has to be taken in before the next step, as it decides whether a
    // classification is published.
    emitter->WaitIdle();
  }
  void Settle() {
    // The manager comes first because its changes are what the emitter works on; in the other
    // order the emitter could look idle with a change still on its way.
    f.m->WaitIdle();
    emitter->WaitIdle();
  }
  std::vector<std::pair<network::NATTransportProtocol, NATDeviceType>> Drain() {
    std::vector<std::pair<network::NATTransportProtocol, NATDeviceType>> out;
    // TryRecv does not block and takes the events out, so each Drain returns just what was
    // published since the one before.
    while (auto v = types->Out().TryRecv()) {
      const auto& ev = std::any_cast<const event::EvtNATDeviceTypeChanged&>(*v);
      out.emplace_back(ev.TransportProtocol, ev.NatDeviceType);
    }
    return out;
  }
};

using Emitted = std::vector<std::pair<network::NATTransportProtocol, NATDeviceType>>;

TEST(NATEmitter, SilentUnlessPrivateAndNeverRepeats) {
  EmitterFixture e;
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
  e.SetReachability(network::Reachability::Public);
  const int cone[] = {5, 2, 1, 1};
  ObserveCounts(e.f, cone, keep);
  e.Settle();
  e.clock.Advance(kNATEmitterPeriod);
  e.Settle();
  // The counts already make a cone, so the silence is due to the Public reachability alone.
  EXPECT_TRUE(e.Drain().empty());

  e.SetReachability(network::Reachability::Private);
  e.clock.Advance(kNATEmitterPeriod);  // a quiet period: the next change is classified at once
  e.Settle();
  // A sixth observer for port 5001 makes the counts 6, 2, 1, 1: the top three hold 9 of 10.
  keep.push_back(e.f.Observe("/ip4/8.0.0.1/udp/1", "/ip4/1.2.3.4/udp/5001/quic-v1"));  // still Cone
  e.Settle();
  EXPECT_EQ(e.Drain(), (Emitted{{network::NATTransportProtocol::UDP, NATDeviceType::Cone}}));

  // The same type again, after a quiet period: nothing new.
  e.clock.Advance(kNATEmitterPeriod);
  keep.push_back(e.f.Observe("/ip4/8.0.0.2/udp/1", "/ip4/1.2.3.4/udp/5001/quic-v1"));
  e.Settle();
  EXPECT_TRUE(e.Drain().empty());
}

TEST(NATEmitter, ABurstGivesAtMostTwoClassifications) {
  EmitterFixture e;
  std::vector<std::shared_ptr<p2p::testing::FakeConn>> keep;
  e.SetReachability(network::Reachability::Private);
  // Nine single observers arriving one by one: Unknown until the ninth, then Symmetric;
  // the first observation is classified at once (Unknown: nothing to publish), the rest
  // wait for the tick.
  const int symmetric[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  ObserveCounts(e.f, symmetric, keep);
  e.Settle();
  EXPECT_TRUE(e.Drain().empty());
  e.clock.Advance(kNATEmitterPeriod);
  e.Settle();
  EXPECT_EQ(e.Drain(), (Emitted{{network::NATTransportProtocol::UDP, NATDeviceType::Symmetric}}));
  // Another burst turning the picture into a cone: one classification at once, the rest
  // at the next tick (which finds nothing new to publish).
  for (int i = 0; i < 20; ++i) keep.push_back(e.f.Observe(fmt::format("/ip4/8.1.0.{}/udp/1", i + 1), "/ip4/1.2.3.4/udp/5001/quic-v1"));
  e.Settle();
  auto first = e.Drain();
  e.clock.Advance(kNATEmitterPeriod);
  e.Settle();
  auto second = e.Drain();
  // The sum over both drains is what counts, so the test does not depend on whether the event
  // comes before or after the tick.
  EXPECT_LE(first.size() + second.size(), 2u);
  // Port 5001 now has 1+20 = 21 observers and the other eight ports one each, so the top three
  // hold 23 of 29.
  EXPECT_EQ(e.f.m->getNATType().second, NATDeviceType::Cone);
  EXPECT_EQ(first.size() + second.size(), 1u);
  e.clock.Advance(kNATEmitterPeriod);
  e.Settle();
  EXPECT_TRUE(e.Drain().empty());
}

}  // namespace
}  // namespace p2p::identify
