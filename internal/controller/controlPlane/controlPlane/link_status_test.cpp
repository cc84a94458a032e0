// The controller link's status on a ManualClock, with a stand-in node whose
// connections, pings and round trips the tests choose.
#include "internal/controller/controlPlane/controlPlane/link_status.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"
#include "internal/system/hub/testing/recording_hub.h"
#include "util/testing/test_deadline.h"

namespace vantle::controlplane {
namespace {

using namespace std::chrono_literals;
namespace net = p2p::network;
using model::controller::LinkStatus;

// Each call makes a fresh key, so two calls give different peers; the first test relies on that
// for a peer that is not the controller.
p2p::peer::ID NewPeer() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return *p2p::peer::IDFromPrivateKey(*kp->priv);
}

// The address decides what the link derivation sees, so it must parse: the result is dereferenced
// without a check.
std::shared_ptr<net::Conn> Conn(const p2p::peer::ID& to, const char* addr) {
  p2p::testing::FakeConnParams params;
  params.remote_peer = to;
  params.remote_addr = *p2p::multiaddr::Multiaddr::FromString(addr);
  return p2p::testing::FakeConn::New(params);
}
constexpr const char* kDirect = "/ip4/192.0.2.1/udp/4001/quic-v1";
constexpr const char* kRelayed =
    "/ip4/198.51.100.9/udp/4002/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit";

// The mutex is there because checks run on a second thread while the test changes the answers. A
// test may write a field directly only while no other thread uses the node.
class LinkNode final : public PlaneNode {
 public:
  // The peer asked for is ignored: the same list comes back for whichever ID is passed.
  std::vector<std::shared_ptr<net::Conn>> ConnsToPeer(const p2p::peer::ID&) override {
    std::lock_guard lk(mu);
    return conns;
  }
  util::Result<std::shared_ptr<net::Stream>> NewStream(const util::ContextPtr&, const p2p::peer::ID&, bool) override {
    return util::Error::New("no streams here");
  }
  void CloseConns() override {}
  util::Status Close() override { return {}; }
  void ClosePeer(const p2p::peer::ID&) override {}
  // Answers at once without waiting on the clock. The tests use a zero duration as a ping that
  // failed.
  util::Duration Ping(const util::ContextPtr&, const p2p::peer::ID&) override {
    std::lock_guard lk(mu);
    return ping;
  }
  util::Duration LatencyEWMA(const p2p::peer::ID&) override {
    std::lock_guard lk(mu);
    return latency;
  }
  // Keeps the bundle so that a test can fire connection events by hand. Any other kind of notifiee
  // leaves null here, which the first test asserts against.
  void Notify(std::shared_ptr<net::Notifiee> n) override {
    std::lock_guard lk(mu);
    notified = std::dynamic_pointer_cast<net::NotifyBundle>(n);
  }
  void StopNotify(const std::shared_ptr<net::Notifiee>&) override {}

  void Set(std::vector<std::shared_ptr<net::Conn>> c, util::Duration p) {
    std::lock_guard lk(mu);
    conns = std::move(c);
    ping = p;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> conns;
  util::Duration ping{};
  util::Duration latency{};
  std::shared_ptr<net::NotifyBundle> notified;
};

using system::testing::RecordingHub;

class LinkStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Environment env = DefaultEnvironment();
    env.clock = &clock_;
    env.timers = &timers_;
    // Counts attempts, not successes: a refused report raises the count too, which the retry test
    // depends on.
    env.report = [this] {
      ++reports_;
      return reportAccepted_.load();
    };
    env.exitTakesAll = [this] { return exitTakesAll_.load(); };
    // One IPv4 address and one DNS name, so a pass that protects routes has something to use and
    // something to leave out.
    env.pinnedAddrs = [] {
      return std::vector<p2p::multiaddr::Multiaddr>{*p2p::multiaddr::Multiaddr::FromString("/ip4/203.0.113.7/udp/4001/quic-v1"),
                                                    *p2p::multiaddr::Multiaddr::FromString("/dns4/relay.example/tcp/4001")};
    };
    // Called on the thread that runs the pass, hence the lock around the list.
    env.addEndPointRoute = [this](ControlPlane&, std::string_view cidr) {
      std::lock_guard lk(mu_);
      routes_.emplace_back(cidr);
      return util::Status{};
    };
    SetEnvironment(env);
    SetServiceStatusHub(hub_);

    cp_->ControllerID = ctl_;
    cp_->ControllerIP = "100.64.0.1";
    cp_->Host = node_;
    cp_->LinkStatus.Store(key(), LinkStatus{});
    cp_->LinkStatusChan.store(std::make_shared<util::Chan<LinkStatusData>>(kLinkStatusQueue));
    // Room for one request is enough, since one pending check covers those asked for after it.
    cp_->CheckLinkStatusChan.store(std::make_shared<util::Chan<std::string>>(1));
    std::tie(cp_->Ctx, cp_->Cancel) = util::WithCancel(util::Background());
  }
  // The environment holds pointers to this fixture's clock and timers and lambdas that capture the
  // fixture, so the defaults must be back before the members are destroyed.
  void TearDown() override {
    cp_->Cancel();
    SetServiceStatusHub(nullptr);
    SetEnvironment(DefaultEnvironment());
  }

  std::string key() const { return ctl_.String(); }
  // Returns a copy taken at the moment of the call; a missing entry reads like an empty one.
  LinkStatus entry() const { return cp_->LinkStatus.Load(key()).value_or(LinkStatus{}); }
  void setStatus(const std::string& s) {
    cp_->LinkStatus.Update(key(), [&](LinkStatus& l) { l.Status = s; });
  }

  // Runs fn on a thread, moving the clock a second whenever it waits, until it ends.
  void OnClock(const std::function<void()>& fn) {
    // The code under test waits on the manual clock, which nothing else moves, so calling it
    // directly would block forever. An armed timer is taken as the sign that it waits, and each
    // one found buys a second. A pass therefore costs at least its settling second of clock time.
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    const auto deadline = util::testutil::Soon();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (timers_.ArmedCount() > 0) {
        clock_.Advance(1s);
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
  }
  void Pass(LinkChecker& c) {
    OnClock([&] { c.Pass(cp_->Ctx); });
  }

  // The order matters: the timer service is built on the clock, so the clock must be constructed
  // before it and destroyed after it.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  p2p::peer::ID ctl_ = NewPeer();
  std::shared_ptr<LinkNode> node_ = std::make_shared<LinkNode>();
  ControlPlanePtr cp_ = std::make_shared<ControlPlane>();
  std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
  std::atomic<int> reports_{0};
  std::atomic<bool> reportAccepted_{true};
  std::atomic<bool> exitTakesAll_{false};
  std::mutex mu_;
  std::vector<std::string> routes_;
};

TEST_F(LinkStatusTest, StatusIsEmptyUntilTheFirstPassASecondAfterStart) {
  node_->Set({Conn(ctl_, kDirect)}, 5ms);
  markPeerTraffic(*cp_, key());  // a link without traffic reads idle
  std::thread check([&] { CheckLinkStatus(*cp_, cp_->Ctx); });
  ASSERT_TRUE(util::testutil::Eventually([&] { return timers_.ArmedCount() >= 2; }));  // the ticker and the settling
  EXPECT_EQ(entry().Status, "");
  // The two steps, 999 ms and then 1 ms, pin the first pass to exactly kCheckSettle after the
  // start.
  clock_.Advance(999ms);
  EXPECT_EQ(entry().Status, "");
  clock_.Advance(1ms);
  EXPECT_TRUE(util::testutil::Eventually([&] { return entry().Status == "direct"; }));
  EXPECT_EQ(entry().EndPoint, "192.0.2.1:4001");
  EXPECT_EQ(entry().TunnelIP, "100.64.0.1");
  // The hub is told after the entry is stored.
  EXPECT_TRUE(util::testutil::Eventually([&] { return !hub_->Sent().empty(); }));
  EXPECT_EQ(hub_->Sent(), std::vector<std::string>{"direct"});

  // A connection event asks for a pass without waiting, however many arrive.
  ASSERT_TRUE(node_->notified);
  p2p::testing::FakeNetwork network;
  for (int i = 0; i < 3; ++i) node_->notified->ConnectedF(network, Conn(ctl_, kDirect));
  node_->notified->DisconnectedF(network, Conn(NewPeer(), kDirect));  // not the controller
  // Zero is also allowed, because the check thread may already have taken the request.
  EXPECT_LE(cp_->CheckLinkStatusChan.load()->Len(), 1u);
  // The check runs until its context ends, so the join would hang without this.
  cp_->Cancel();
  check.join();
}

TEST_F(LinkStatusTest, RelayedThenDirectStaysRelayUntilTheNextWrite) {
  LinkChecker checker(*cp_);
  markPeerTraffic(*cp_, key());
  const auto relayed = Conn(ctl_, kRelayed);
  node_->Set({relayed}, 5ms);
  Pass(checker);
  EXPECT_EQ(entry().Status, "relay");
  EXPECT_EQ(entry().EndPoint, "198.51.100.9:4002");  // not masked

  // With both kinds present the derivation follows the status shown, here "relay", so a pass alone
  // does not move the link to the direct connection.
  node_->Set({relayed, Conn(ctl_, kDirect)}, 5ms);
  Pass(checker);
  EXPECT_EQ(entry().Status, "relay");  // the check prefers what the link shows

  auto [stream, far] = p2p::testing::FakeStream::Pair();
  stream->SetConn(relayed);
  cp_->Stream.Set(stream);
  // The stream runs over the relay while a direct connection exists, so the refresh closes it,
  // clears it as the current stream and shows the direct link.
  updateLinkStatusForTransportStream(*cp_, stream);
  EXPECT_EQ(entry().Status, "direct");
  EXPECT_EQ(entry().EndPoint, "192.0.2.1:4001");
  EXPECT_TRUE(stream->WriteClosed());
  EXPECT_EQ(cp_->Stream.Get(), nullptr);
  // The entry now reads "direct", so the same two connections derive the other way than before.
  Pass(checker);
  EXPECT_EQ(entry().Status, "direct");
}

TEST_F(LinkStatusTest, RatesPerSecondAndOfflineCountsZeroed) {
  TrafficSampler sampler(*cp_);
  setStatus("direct");
  node_->latency = 10ms;
  // Two samples within one second add up before the tick: 1000 bytes sent become 8000 bits per
  // second, 250 received become 2000. Latency is half the round trip, so 10 ms gives 5.
  applyLinkStatusSample(*cp_, {key(), 1000, 0});
  applyLinkStatusSample(*cp_, {key(), 0, 250});
  sampler.Tick();
  EXPECT_EQ(entry().TxPerSec, 8000);
  EXPECT_EQ(entry().RxPerSec, 2000);
  EXPECT_EQ(entry().Tx, 0);
  EXPECT_EQ(entry().Latency, 5);
  for (auto ms : {12ms, 11ms}) {
    node_->latency = ms;
    sampler.Tick();
  }
  // The steps between neighbours are 2 and 1, so jitter is 3 / 2 = 1.5; the average round trip is
  // 11 ms, and half of it is 5.5.
  EXPECT_EQ(sampler.Samples(), (std::vector<double>{10, 12, 11}));
  EXPECT_EQ(entry().Jitter, 1.5);
  EXPECT_EQ(entry().Latency, 5.5);

  // Offline, with samples arriving and no connection to derive from: zeroed each second.
  cp_->LinkStatus.Update(key(), MarkLinkOffline);
  for (int second = 0; second < 3; ++second) {
    applyLinkStatusSample(*cp_, {key(), 700, 300});
    EXPECT_EQ(entry().Tx, 700);
    sampler.Tick();
    EXPECT_EQ(entry().Tx, 0);
    EXPECT_EQ(entry().Rx, 0);
    EXPECT_EQ(entry().TxPerSec, 0);
    EXPECT_EQ(entry().Status, "offline");
  }
  // Offline seconds record no round trip, so the three samples from before are still the only
  // ones.
  EXPECT_EQ(sampler.Samples().size(), 3u);

  // Traffic on an offline link with a connection brings it back at once.
  node_->Set({Conn(ctl_, kDirect)}, 0ms);
  // These 10 bytes stay in the entry until the next tick, which is why the rate checked below
  // includes them.
  applyLinkStatusSample(*cp_, {key(), 10, 0});
  EXPECT_EQ(entry().Status, "direct");
  EXPECT_EQ(entry().Protocol, "QUIC");

  // The packet paths' bytes wait for the sampler on a link that shows a kind; on an
  // idle one they wake the accumulator, which brings the link back without a tick.
  std::thread accumulator([&] { AccumulateLinkStatus(*cp_); });
  safeSendLinkStatus(*cp_, 400, 100);
  EXPECT_EQ(cp_->LinkStatusChan.load()->Len(), 0u);
  sampler.Tick();
  EXPECT_EQ(entry().TxPerSec, (10 + 400) * 8);
  EXPECT_EQ(entry().RxPerSec, 100 * 8);
  setStatus("idle");
  safeSendLinkStatus(*cp_, 0, 20);
  EXPECT_TRUE(util::testutil::Eventually([&] { return entry().Status == "direct"; }));
  // The tick before took the earlier counts, so only the 20 bytes that woke the accumulator are
  // left.
  EXPECT_EQ(entry().Rx, 20);
  // Closing the channel is what ends the accumulator; cancelling the context is not used here.
  cp_->LinkStatusChan.load()->Close();
  accumulator.join();
}

TEST_F(LinkStatusTest, IdleOfflineReportsAndRoutesFollowThePasses) {
  LinkChecker checker(*cp_);
  node_->Set({Conn(ctl_, kDirect)}, 5ms);
  markPeerTraffic(*cp_, key());
  Pass(checker);
  Pass(checker);  // two good pings: one report
  EXPECT_EQ(entry().Status, "direct");
  EXPECT_EQ(reports_.load(), 1);
  EXPECT_TRUE(routes_.empty());

  // One traffic mark serves both sides of kTrafficIdleAfter: 50 s plus the settling second stays
  // under 60 s and reads direct, and 10 s more goes past it.
  clock_.Advance(10s);
  markPeerTraffic(*cp_, key());
  clock_.Advance(50s);  // a pass moves the clock a second or two more
  Pass(checker);
  EXPECT_EQ(entry().Status, "direct");
  clock_.Advance(10s);  // over 61 s since the traffic
  Pass(checker);
  EXPECT_EQ(entry().Status, "idle");

  // While the data plane sends everything to a direct exit: host routes to the peers'
  // IPv4 addresses (names and other forms are left out).
  exitTakesAll_ = true;
  Pass(checker);
  exitTakesAll_ = false;
  EXPECT_EQ(routes_, std::vector<std::string>{"203.0.113.7/32"});

  node_->Set({Conn(ctl_, kDirect)}, 0ms);  // the ping fails
  Pass(checker);
  EXPECT_EQ(entry().Status, "offline");
  EXPECT_EQ(entry().EndPoint, "unknown");
  EXPECT_EQ(entry().Protocol, "unknown");
  // Traffic is marked again each time because the last mark is too old by now, and the link would
  // read idle instead of direct.
  auto good = [&] {
    markPeerTraffic(*cp_, key());
    node_->Set({Conn(ctl_, kDirect)}, 5ms);
    Pass(checker);
  };
  good();  // a failure, then a success: one more report
  good();
  EXPECT_EQ(reports_.load(), 2);

  // Without a connection the pass goes offline without a ping, so the checker still counts its
  // report as sent.
  node_->Set({}, 0ms);
  Pass(checker);  // no connection: offline, but no failed ping, so no new report
  good();
  EXPECT_EQ(reports_.load(), 2);

  // A report that failed is tried again on the next pass.
  node_->Set({Conn(ctl_, kDirect)}, 0ms);
  Pass(checker);
  reportAccepted_ = false;
  good();
  good();
  // The failed ping asks for a new report, and both passes after it try one and are refused: 2 + 2
  // = 4.
  EXPECT_EQ(reports_.load(), 4);
  // Only changes reach the hub: the repeated direct passes at the start and the second idle pass,
  // made for the routes, add no element.
  EXPECT_EQ(hub_->Sent(),
            (std::vector<std::string>{"direct", "idle", "offline", "direct", "offline", "direct", "offline", "direct"}));
}

TEST_F(LinkStatusTest, RacingWritersLoseNoByte) {
  setStatus("direct");
  constexpr int kWriters = 4, kSamples = 5000;
  TrafficSampler sampler(*cp_);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSamples; ++i) {
        // The packet paths' counts and whole samples race the sampler alike.
        if (w % 2 == 0) {
          safeSendLinkStatus(*cp_, 3, 1);
        } else {
          applyLinkStatusSample(*cp_, {key(), 3, 1});
        }
      }
      --running;
    });
  }
  // A third kind of writer: it rewrites the link's details while the others add bytes. Its stream
  // is direct, so the refresh has no reason to close it.
  std::thread refresher([&] {
    auto [stream, far] = p2p::testing::FakeStream::Pair();
    stream->SetConn(Conn(ctl_, kDirect));
    while (running > 0) updateLinkStatusForTransportStream(*cp_, stream);
  });
  int64_t tx = 0, rx = 0;
  while (running > 0) {
    sampler.Tick();
    // The rate is the bytes taken by that tick times 8, so dividing gives them back exactly. Only
    // this thread ticks, so no rate is overwritten before it is summed.
    tx += entry().TxPerSec / 8;
    rx += entry().RxPerSec / 8;
  }
  for (auto& t : writers) t.join();
  refresher.join();
  // Picks up what the writers added after the loop's last tick. The totals must then be exact: 3 *
  // 4 * 5000 = 60000 sent and 20000 received.
  sampler.Tick();
  tx += entry().TxPerSec / 8;
  rx += entry().RxPerSec / 8;
  EXPECT_EQ(tx, 3 * kWriters * kSamples);
  EXPECT_EQ(rx, kWriters * kSamples);
}

TEST(LinkDerivationTest, Table) {
  const auto id = NewPeer();
  struct Case {
    std::vector<const char*> conns;
    const char* preferred;
    std::optional<std::string> status;
    std::string endpoint;
  };
  // The preference matters only when both kinds are present, and any value but "direct" then gives
  // the relay, as "idle" shows. A lone connection wins against the opposite preference.
  const std::vector<Case> cases = {
      {{}, "direct", std::nullopt, ""},
      {{kDirect}, "relay", "direct", "192.0.2.1:4001"},
      {{kRelayed}, "direct", "relay", "198.51.100.9:4002"},
      {{kRelayed, kDirect}, "direct", "direct", "192.0.2.1:4001"},
      {{kRelayed, kDirect}, "idle", "relay", "198.51.100.9:4002"},
      {{"/ip4/192.0.2.1/tcp/4001"}, "", "direct", ""},  // no udp value: no endpoint
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<net::Conn>> conns;
    for (const char* a : c.conns) conns.push_back(Conn(id, a));
    const auto d = linkStatusFromConnections(conns, c.preferred);
    // Fatal on a mismatch, because the lines below dereference both optionals once the derived one
    // is known to be set.
    ASSERT_EQ(d.has_value(), c.status.has_value()) << c.conns.size() << " " << c.preferred;
    if (!d) continue;
    EXPECT_EQ(d->status, *c.status);
    EXPECT_EQ(d->endpoint, c.endpoint);
  }
}

}  // namespace
}  // namespace vantle::controlplane
