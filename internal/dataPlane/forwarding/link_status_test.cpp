// Link status on a plane record whose node is a host over a fake network: derivation
// from connections, the link check, the transport refresh, idle links, rates, latency
// and jitter, the day's traffic in a real SQLite file on a ManualClock, and writers
// racing on one entry.
#include "internal/dataPlane/forwarding/link_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/dataPlane/cfg/daily_traffic.h"
#include "internal/dataPlane/forwarding/peers.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/system/hub/testing/fake_conn.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testing::NewPeerID;
using testing::PlaneTest;
using util::testutil::Eventually;

constexpr const char* kDirectAddr = "/ip4/192.0.2.10/udp/4001/quic-v1";

std::string RelayedAddr() {
  return "/ip4/203.0.113.5/udp/4005/quic-v1/p2p/" + NewPeerID().String() + "/p2p-circuit";
}

md::PeerCfg Peer(const p2p::peer::ID& id, std::string ip) {
  md::PeerCfg p;
  p.Id = id.String();
  p.IpAddr = std::move(ip);
  p.Status = true;
  return p;
}

// A ping that answers with a fixed round trip (zero: failed).
PingFunc FixedPing(util::Duration rtt) {
  return [rtt](const util::ContextPtr&, const p2p::peer::ID&) { return rtt; };
}

class LinkStatusTest : public PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    AttachHost();
    id_ = NewPeerID();
    peer_ = id_.String();
    ASSERT_TRUE(NewJoinedPeer(p(), Peer(id_, "10.0.0.2/24")).status.ok());
  }
  md::LinkStatus Link() { return GetLinkStatus(p(), peer_).value_or(md::LinkStatus{}); }
  void SetStatus(std::string_view s) {
    p().LinkStatus.Update(peer_, [&](md::LinkStatus& l) { l.Status = std::string(s); });
  }
  void Traffic(int64_t tx, int64_t rx) { applyPendingLinkStatus(p(), {{peer_, LinkStatusData{peer_, tx, rx}}}); }

  p2p::peer::ID id_;
  std::string peer_;
};

TEST(LinkStatusFromConnections, DirectWinsAndRelaysAreMasked) {
  auto conn = [](std::string addr) {
    p2p::testing::FakeConnParams cp;
    cp.remote_addr = *p2p::multiaddr::Multiaddr::FromString(addr);
    return std::shared_ptr<p2p::network::Conn>(p2p::testing::FakeConn::New(cp));
  };
  const std::string relay = RelayedAddr();
  struct Case {
    std::vector<std::string> addrs;
    std::optional<DerivedLink> want;
  };
  const Case cases[] = {
      {{relay}, DerivedLink{"relay", "*.*.*.*:4005"}},
      {{relay, kDirectAddr}, DerivedLink{"direct", "192.0.2.10:4001"}},
      {{kDirectAddr, relay}, DerivedLink{"direct", "192.0.2.10:4001"}},
      {{kDirectAddr, "/ip4/192.0.2.12/udp/4009/quic-v1"}, DerivedLink{"direct", "192.0.2.12:4009"}},
      {{"/ip4/192.0.2.10/tcp/4001"}, DerivedLink{"direct", ""}},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<DataPlane::ConnPtr> conns;
    for (const auto& a : c.addrs) conns.push_back(conn(a));
    auto got = linkStatusFromConnections(conns);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.addrs);
    if (!got) continue;
    EXPECT_EQ(got->status, c.want->status);
    EXPECT_EQ(got->endpoint, c.want->endpoint);
  }
  EXPECT_EQ(maskedRelayEndPoint("fe80::1", "4001"), "fe80::1:4001");
}

TEST_F(LinkStatusTest, CheckAndRefreshOfARelayedLinkThenADirectOne) {
  auto relayed = host_->Connect(id_, RelayedAddr(), "relayed");
  markPeerTraffic(p(), peer_);
  LinkChecker(p(), FixedPing(3ms)).Pass(util::Background());
  md::LinkStatus l = Link();
  EXPECT_EQ(l.Status, "relay");
  EXPECT_EQ(l.Protocol, "QUIC");
  EXPECT_EQ(l.EndPoint, "*.*.*.*:4005");
  EXPECT_EQ(l.TunnelIP, "10.0.0.2");

  updateLinkStatusForTransportConn(p(), peer_, relayed);
  EXPECT_EQ(Link().Status, "relay");
  EXPECT_EQ(Link().EndPoint, "203.0.113.5:4005");

  host_->Connect(id_, kDirectAddr, "direct");
  LinkChecker(p(), FixedPing(3ms)).Pass(util::Background());
  EXPECT_EQ(Link().Status, "direct");
  EXPECT_EQ(Link().EndPoint, "192.0.2.10:4001");

  // A relayed connection used while a direct one exists: the direct one is shown and
  // what used the relayed one is dropped.
  SetStatus("relay");
  clock_.Advance(2s);
  bool superseded = false;
  updateLinkStatusForTransportConn(p(), peer_, relayed, [&] { superseded = true; });
  EXPECT_TRUE(superseded);
  EXPECT_EQ(Link().Status, "direct");

  // A failed ping with connections open: offline, and nothing measured stays.
  p().LinkStatus.Update(peer_, [](md::LinkStatus& e) {
    e.TxPerSec = e.RxPerSec = 5;
    e.Latency = e.Jitter = 1;
  });
  LinkChecker(p(), FixedPing(0ms)).Pass(util::Background());
  l = Link();
  EXPECT_EQ(l.Status, "offline");
  EXPECT_EQ(l.Protocol, "unknown");
  EXPECT_EQ(l.EndPoint, "unknown");
  EXPECT_EQ(l.TxPerSec + l.RxPerSec, 0);
  EXPECT_EQ(l.Latency + l.Jitter, 0);
}

// Runs the process-wide hole-punch hub with one recording client while in scope.
struct HubClient {
  HubClient() {
    std::tie(ctx, cancel) = util::WithCancel(util::Background());
    wg.Add(1);
    thread = std::thread([this] { overlay::HolePunchWebSocket().Run(ctx, wg); });
    const auto end = util::testutil::Soon();
    while (std::chrono::steady_clock::now() < end && !overlay::HolePunchWebSocket().broadcast().OfferRegister(conn)) {
    }
  }
  ~HubClient() {
    cancel();
    thread.join();
  }
  bool Saw(std::string_view text) const {
    for (const auto& w : conn->writes()) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<system::testing::FakeConn> conn = std::make_shared<system::testing::FakeConn>();
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  util::WaitGroup wg;
  std::thread thread;
};

TEST_F(LinkStatusTest, IdleWithoutTrafficAndDirectAgainAtTheNextSample) {
  host_->Connect(id_, kDirectAddr);
  Traffic(100, 0);
  LinkChecker checker(p(), FixedPing(3ms));
  checker.Pass(util::Background());
  EXPECT_EQ(Link().Status, "direct");
  clock_.Advance(61s);
  checker.Pass(util::Background());
  EXPECT_EQ(Link().Status, "idle");

  HubClient hub;
  Traffic(0, 1500);
  EXPECT_EQ(Link().Status, "direct");
  EXPECT_EQ(Link().Rx, 1500);
  EXPECT_TRUE(Eventually([&] { return hub.Saw("\"event_type\":\"EndHolePunch\""); }));
}

TEST_F(LinkStatusTest, ASampleForARemovedPeerCreatesNothing) {
  ASSERT_TRUE(RemoveJoinedPeer(p(), Peer(id_, "10.0.0.2/24")).ok());
  Traffic(100, 100);
  updateLinkStatusForTransportConn(p(), peer_, host_->Connect(id_, kDirectAddr));
  LinkChecker(p(), FixedPing(3ms)).Pass(util::Background());
  EXPECT_EQ(p().LinkStatus.Size(), 0u);
}

TEST_F(LinkStatusTest, RatesLatencyAndJitterPerSecond) {
  SetStatus("direct");
  std::vector<int> rtts = {10, 12, 11};
  std::size_t next = 0;
  TrafficSampler sampler(p(), [&](const std::string&) { return std::chrono::milliseconds(rtts[next]); });
  Traffic(3000, 4000);
  for (next = 0; next < 3; ++next) sampler.Tick();
  md::LinkStatus l = Link();
  EXPECT_DOUBLE_EQ(l.Jitter, 1.5);
  EXPECT_DOUBLE_EQ(l.Latency, 5.5);
  EXPECT_EQ(l.TxPerSec, 0);  // the bytes counted in the first second only
  EXPECT_EQ(l.DailyTraffic.Tx, 3000);
  EXPECT_EQ(l.DailyTraffic.Rx, 4000);

  rtts = {20, 21, 22, 23, 24, 25, 26, 27};
  Traffic(700, 0);
  for (next = 0; next < rtts.size(); ++next) sampler.Tick();
  auto samples = sampler.Samples(peer_);
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_DOUBLE_EQ(samples.front(), 12);  // the 11th sample dropped the 1st
  EXPECT_DOUBLE_EQ(samples.back(), 27);

  // Offline entries keep their counts for later.
  SetStatus("offline");
  Traffic(50, 0);
  sampler.Tick();
  EXPECT_EQ(Link().Tx, 50);
  EXPECT_EQ(Link().DailyTraffic.Tx, 3700);
}

// ---- the day's traffic ----

TEST_F(LinkStatusTest, DailyTrafficAcrossARejoinSaveSlotsAndMidnight) {
  const md::PeerCfg rec = Peer(id_, "10.0.0.2/24");
  SetWall(Today(10, 0, 30));
  auto sampler = std::make_unique<TrafficSampler>(p(), [](const std::string&) { return 1ms; });
  SetStatus("direct");
  Traffic(1000, 2000);
  sampler->Tick();

  // Leaves at 10:03, back at 10:07: the saved counts go on.
  SetWall(Today(10, 3, 0));
  ASSERT_TRUE(RemoveJoinedPeer(p(), rec).ok());
  SetWall(Today(10, 7, 0));
  ASSERT_TRUE(NewJoinedPeer(p(), rec).status.ok());
  EXPECT_EQ(Link().DailyTraffic.Tx, 1000);
  EXPECT_EQ(Link().DailyTraffic.Rx, 2000);

  // Ticks that miss 10:10:00 still save in that slot.
  sampler = std::make_unique<TrafficSampler>(p(), [](const std::string&) { return 1ms; });
  SetStatus("direct");
  SetWall(Today(10, 9, 59));
  Traffic(500, 0);
  sampler->Tick();
  EXPECT_EQ(cfg::GetDailyTraffic(peer_, clock_.WallNow()).Tx, 1000);
  SetWall(Today(10, 10, 2));
  Traffic(1, 0);
  sampler->Tick();
  EXPECT_EQ(cfg::GetDailyTraffic(peer_, clock_.WallNow()).Tx, 1501);
  SetWall(Today(10, 10, 3));
  Traffic(1, 0);
  sampler->Tick();
  EXPECT_EQ(cfg::GetDailyTraffic(peer_, clock_.WallNow()).Tx, 1501);  // one save per slot

  // At midnight the history holds the whole day, the new day starts at zero.
  SetWall(Today(23, 59, 59));
  Traffic(10, 0);
  sampler->Tick();
  SetWall(Today(23, 59, 59) + 1s);
  sampler->Midnight();
  auto yesterday = cfg::GetYesterdayTraffic(peer_);
  ASSERT_TRUE(yesterday.ok());
  EXPECT_EQ(yesterday->Tx, 1512);
  EXPECT_EQ(yesterday->Rx, 2000);
  EXPECT_EQ(Link().DailyTraffic.Tx, 0);
  EXPECT_EQ(cfg::GetDailyTraffic(peer_, clock_.WallNow()).Tx, 0);
  Traffic(7, 0);
  sampler->Tick();
  EXPECT_EQ(Link().DailyTraffic.Tx, 7);
}

// Every writer of one entry changes it under its lock: racing producers, the sampler,
// transport refreshes and link checks lose no byte.
TEST_F(LinkStatusTest, RacingWritersLoseNoByte) {
  auto direct = host_->Connect(id_, kDirectAddr);
  SetStatus("direct");
  constexpr int kProducers = 4, kSamples = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&] {
      for (int n = 0; n < kSamples; ++n) Traffic(1, 2);
    });
  }
  std::thread sampler([&] {
    TrafficSampler s(p(), [](const std::string&) { return 1ms; });
    for (int n = 0; n < 100000 && !done; ++n) s.Tick();
  });
  std::thread others([&] {
    LinkChecker checker(p(), FixedPing(1ms));
    for (int n = 0; n < 100000 && !done; ++n) {
      checker.Pass(util::Background());
      updateLinkStatusForTransportConn(p(), peer_, direct);
    }
  });
  for (auto& t : producers) t.join();
  done = true;
  sampler.join();
  others.join();
  SetStatus("direct");
  TrafficSampler(p(), [](const std::string&) { return 1ms; }).Tick();
  EXPECT_EQ(Link().DailyTraffic.Tx, int64_t{kProducers} * kSamples);
  EXPECT_EQ(Link().DailyTraffic.Rx, int64_t{kProducers} * kSamples * 2);
}

// Connection notifications only offer a check request, so the network's registration
// path never waits for a pass.
TEST_F(LinkStatusTest, NotificationsNeverWait) {
  for (int i = 0; i < 5; ++i) safeSendCheckLinkStatus(p(), peer_, "connected");
  EXPECT_EQ(p().CheckLinkStatusChan->Len(), 1u);
  p().CheckLinkStatusChan->Close();
  safeSendCheckLinkStatus(p(), peer_, "disconnected");
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
