// The run-time switches on a plane record over a fake network, with stand-in workers
// that record what they were started with and end when their context does (or, when
// told to, only once the test lets them).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>

#include "internal/billing/session_reporter.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/overlay/switch_worker_testing.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testing::NewPeerID;
using util::testutil::Eventually;

using FakeWorkers = vantle::overlay::testing::FakeWorkers<DataPlane>;

// Only DHT and mDNS are switched off here. The relay and hole-punch flags keep their defaults,
// which is why a plane started with these options still runs two workers.
md::SecureOption AllOff() {
  md::SecureOption o;
  o.DisableDHT = true;
  o.DisableMDNSDiscover = true;
  return o;
}

// Puts fake workers into the plane before each test, so a test drives the real switches and then
// asks fake_ what was started, with which arguments, and what still runs.
class Switches : public testing::PlaneTest {
 public:
  void SetDHT(bool on) { p().SetDHTEnabled(on); }
  void SetMDNS(bool on) { p().SetMDNSEnabled(on); }

 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    p().Workers = fake_.Make(p().Workers);
  }
  // The order matters: held workers are let go first, then their context is cancelled, and only
  // then does the wait begin. A worker still held would keep WG.Wait() from returning.
  void TearDown() override {
    fake_.Release();
    p().Cancel();
    p().WG.Wait();
    PlaneTest::TearDown();
  }
  // A running plane with its node, whose secure options switch everything off.
  void Running() {
    AttachHost();
    p().NodeStatus = true;
    p().SecureOption = AllOff();
  }
  // Runs a switch-off that has to wait for its timer, with the test clock moved on by step. A
  // failed ASSERT_TRUE here leaves only this helper, not the calling test.
  void OffWithClock(const std::function<void()>& off, util::Duration step) {
    ASSERT_TRUE(vantle::overlay::testing::OffWithClock(timers_, clock_, off, step));
  }
  FakeWorkers fake_;
};

using Kind = vantle::overlay::testing::SwitchKind<DataPlane>;
// Each kind pairs a setter of the plane with the names of the workers it starts and the line
// logged on a time-out, so one loop body covers every switch.
const std::vector<Kind> kKinds = vantle::overlay::testing::SwitchKinds<DataPlane>();

TEST_F(Switches, ASecondSwitchOnStartsNothingAndASwitchOffEndsTheWorkers) {
  Running();
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    (p().*k.set)(true);
    (p().*k.set)(true);
    // Workers come up on their own threads, so the count is polled. Waiting for the full number
    // first makes the check for exactly one start per worker meaningful.
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == static_cast<int>(k.workers.size()); }));
    for (const auto& w : k.workers) EXPECT_EQ(fake_.Started(w), 1) << w;
    (p().*k.set)(false);  // returns once they ended, without the clock moving
    EXPECT_EQ(fake_.Running(), 0);
    (p().*k.set)(false);
  }
  // A finished switch-off leaves both worker records empty, which is what lets the next switch-on
  // start afresh.
  EXPECT_FALSE(p().DHT.Cancel || p().DHT.Done || p().MDNS.Cancel || p().MDNS.Done);
}

TEST_F(Switches, ASwitchOffWaitsFiveSecondsAtMostThenWarns) {
  Running();
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    logger::LogLines lines;
    (p().*k.set)(true);
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == static_cast<int>(k.workers.size()); }));
    // From here the workers ignore their cancelled context, so the switch-off can end only through
    // its time-out.
    fake_.Hold();
    OffWithClock([&] { (p().*k.set)(false); }, kWorkerStopWait);
    EXPECT_TRUE(lines.Find(k.timeoutLine)) << lines.Text();
    EXPECT_EQ(fake_.Running(), static_cast<int>(k.workers.size()));
    // Let go and drained before the next kind, whose first check counts running workers from zero.
    fake_.Release();
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 0; }));
  }
  // The DHT clean-up ran despite the time-out.
  EXPECT_EQ(fake_.Started("close-bootstrap"), 1);
  EXPECT_EQ(fake_.Started("close-residual"), 1);
}

TEST_F(Switches, AnOlderWorkerEndingLeavesTheNewerOnesFields) {
  Running();
  SetMDNS(true);
  ASSERT_TRUE(Eventually([&] { return fake_.Running() == 1; }));
  fake_.Hold();
  OffWithClock([&] { SetMDNS(false); }, kWorkerStopWait);  // the old worker still runs
  SetMDNS(true);
  ASSERT_TRUE(Eventually([&] { return fake_.Started("mdns") == 2; }));
  // Copied under the mutex once the second start has been seen; its Done identifies the newer
  // worker in the comparison at the end.
  Worker newer;
  {
    std::lock_guard lk(p().MDNSMux);
    newer = p().MDNS;
  }
  ASSERT_TRUE(newer.Cancel && newer.Done);
  fake_.Release();  // the old one ends; the new one is cancelled only by its switch-off
  // Two workers ran until now. The old one's context was already cancelled, so release ends it and
  // the count falls from 2 to 1; clean-up by the old worker must not touch the record of the new
  // one.
  ASSERT_TRUE(Eventually([&] { return fake_.Running() == 1; }));
  std::lock_guard lk(p().MDNSMux);
  EXPECT_EQ(p().MDNS.Done, newer.Done);
  EXPECT_TRUE(p().MDNS.Cancel);
}

TEST_F(Switches, DHTOffWithoutWorkersCleansUpOnlyWhenItWasWanted) {
  struct Case {
    bool disabledBefore;
    int cleanups;
  };
  // With DHT enabled before, switching it off runs each clean-up once even though no worker had
  // started; with DHT already disabled it runs none.
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.disabledBefore);
    NewPlane();
    // A new plane comes without the fakes, so they are installed again.
    p().Workers = fake_.Make(DefaultSwitchWorkers());
    Running();
    p().SecureOption.DisableDHT = c.disabledBefore;
    // fake_ outlives the planes of this loop and keeps counting, so each case compares against the
    // counts at its start.
    const int bootstrap = fake_.Started("close-bootstrap"), residual = fake_.Started("close-residual");
    SetDHT(false);  // nothing to wait for: returns at once
    EXPECT_EQ(fake_.Started("close-bootstrap") - bootstrap, c.cleanups);
    EXPECT_EQ(fake_.Started("close-residual") - residual, c.cleanups);
    EXPECT_TRUE(p().SecureOption.DisableDHT);
  }
  // mDNS off with nothing running returns at once too.
  SetMDNS(false);
  // No armed timer means that the switch-off didn't begin a timed wait.
  EXPECT_EQ(timers_.ArmedCount(), 0u);
}

TEST_F(Switches, MDNSOnBeforeTheNodeExistsIsRecordedAndStartedWithThePlane) {
  p().SecureOption = AllOff();
  SetMDNS(true);
  EXPECT_FALSE(p().SecureOption.DisableMDNSDiscover);
  EXPECT_EQ(fake_.Started("mdns"), 0);
  EXPECT_FALSE(p().MDNS.Cancel);
  AttachHost();
  p().startSwitchableWorkers();
  ASSERT_TRUE(Eventually([&] { return fake_.Running() == 3; }));  // mDNS, relay connector, hole punching
  EXPECT_EQ(fake_.Started("mdns"), 1);
  EXPECT_EQ(fake_.Started("dht"), 0);
  // No relays of the plane's own are configured, so hole punching falls back to the default list.
  EXPECT_EQ(fake_.Last("punch"), std::vector<std::string>{FakeWorkers::kDefaultRelay});
}

// ---- tunnel mode ----

std::size_t IdleBuffers(const util::BufferPool& pool) {
  // Sums over all size classes, so the caller needn't know which class a buffer came from. A
  // released buffer counts as idle; one still held in a batch doesn't.
  std::size_t n = 0;
  for (std::size_t i = 0; i < pool.ClassCount(); ++i) n += pool.Idle(i);
  return n;
}

TEST_F(Switches, LeavingHighThroughputHandsThePendingFastPathBatchOn) {
  struct Case {
    const char* from;
    const char* to;
    bool handedOn;
  };
  // Only the first case both changes the mode and leaves high_throughput, so only there is the
  // batch flushed and 1 buffer idle. Entering the mode, or setting it again, leaves the packet
  // pending and 0 idle.
  for (const Case& c : {Case{"high_throughput", "low_latency", true}, Case{"low_latency", "high_throughput", false},
                        Case{"high_throughput", "high_throughput", false}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    NewPlane();
    p().Workers = fake_.Make(DefaultSwitchWorkers());
    AttachHost();
    const std::string peer = NewPeerID().String();
    md::LinkStatus link;
    link.Status = "direct";
    link.Protocol = "QUIC";
    p().LinkStatus.Store(peer, link);
    // A packet the fast path keeps for its batch; the peer has no send queue, so a
    // batch handed on is released at once.
    util::BufferPool buffers;
    PktData pkt(buffers.Get(64), 64, MakePeerRef(peer));
    ASSERT_TRUE(p().Out->fast.TryTake(pkt));
    {
      // The starting mode is written directly, not through SetTunnelMode, so that the call under
      // test is the only one that could flush.
      std::unique_lock lk(p().TunnelModeMux);
      p().TunnelMode = c.from;
    }
    p().SetTunnelMode(c.to);
    EXPECT_EQ(IdleBuffers(buffers), c.handedOn ? 1u : 0u);
    EXPECT_EQ(p().Out->mode.load(), ParseTunnelMode(c.to));
    {
      std::shared_lock lk(p().TunnelModeMux);
      EXPECT_EQ(p().TunnelMode, c.to);
    }
    p().Out->fast.RemovePeer(peer);  // before the buffers' pool goes
  }
}

// ---- relay settings ----

class RelayConfig : public Switches {
 protected:
  void SetUp() override {
    Switches::SetUp();
    Running();
    relayA_ = NewPeerID();
    relayB_ = NewPeerID();
    // The address ends in the relay's peer ID, which ties a configured relay to the connections
    // held to that peer.
    a_ = "/ip4/192.0.2.10/udp/4001/quic-v1/p2p/" + relayA_.String();
    b_ = "/ip4/192.0.2.11/udp/4001/quic-v1/p2p/" + relayB_.String();
  }
  // The plane as it came up with `relays`, `ident` and `rate`: workers running.
  void Start(std::vector<std::string> relays, std::vector<std::string> ident, int64_t rateMbps) {
    // The settings are written straight into the plane, so the workers' first start isn't counted
    // as a restart by SetRelayConfig. The rate follows the same rule as there: 10 Mbit gives
    // 1250000 bytes, and an empty list gives the default.
    p().SelfOwnRelayAddrs = std::move(relays);
    p().IdentificationRelayAddrs = std::move(ident);
    p().RelayRateLimit = p().SelfOwnRelayAddrs.empty() ? kDefaultRelayRateLimit : rateMbps * kBytesPerMbit;
    p().startSwitchableWorkers();
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 2; }));
  }
  // times is the total number of starts, the first one included, so 2 means one restart. The
  // second wait makes sure the replaced workers have ended and just the new pair runs.
  void ExpectRestarted(int times) {
    ASSERT_TRUE(Eventually([&] { return fake_.Started("relay") == times && fake_.Started("punch") == times; }));
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 2; }));
  }

  p2p::peer::ID relayA_, relayB_;
  std::string a_, b_;
};

TEST_F(RelayConfig, TheSameSettingsLogAndRestartNothing) {
  Start({a_}, {b_}, 10);
  logger::LogLines lines;
  p().SetRelayConfig({a_}, std::vector<std::string>{b_}, 10);
  // An absent identification list means "keep the current one", so this call too equals the
  // settings in force.
  p().SetRelayConfig({a_}, std::nullopt, 10);
  EXPECT_FALSE(lines.Find("applying relay config update")) << lines.Text();
  EXPECT_EQ(fake_.Started("relay"), 1);
  EXPECT_EQ(fake_.Started("reporter"), 1);
}

TEST_F(RelayConfig, AnEmptyListTakesOneMegabitAndTheDefaultRelaysWithoutAReporter) {
  Start({a_}, {}, 10);
  {
    std::lock_guard lk(p().SessionReporterMux);
    ASSERT_TRUE(p().SessionReporter);
  }
  logger::LogLines lines;
  p().SetRelayConfig({}, std::nullopt, 50);
  // The 50 passed in is ignored because the list is empty: the default of 125000 bytes, one
  // megabit, applies. The log line still shows the requested 50.
  EXPECT_EQ(p().RelayRateLimit.load(), 125000);
  ExpectRestarted(2);
  EXPECT_EQ(fake_.Last("relay"), std::vector<std::string>{});
  EXPECT_EQ(fake_.Last("punch"), std::vector<std::string>{FakeWorkers::kDefaultRelay});
  EXPECT_EQ(fake_.Started("reporter"), 1);
  std::lock_guard lk(p().SessionReporterMux);
  EXPECT_FALSE(p().SessionReporter);
  EXPECT_TRUE(lines.Find("applying relay config update at runtime: relay_addrs=[] identification_relay_addrs=[] "
                         "rate_limit_mbps=50"))
      << lines.Text();
}

TEST_F(RelayConfig, ADroppedRelayLosesItsConnectionsInTheBackground) {
  auto toA = host_->Connect(relayA_, "/ip4/192.0.2.10/udp/4001/quic-v1", "a");
  auto toB = host_->Connect(relayB_, "/ip4/192.0.2.11/udp/4001/quic-v1", "b");
  Start({a_, b_}, {}, 10);
  logger::LogLines lines;
  p().SetRelayConfig({a_}, std::nullopt, 10);
  EXPECT_EQ(p().RelayRateLimit.load(), 1250000);
  ExpectRestarted(2);
  EXPECT_EQ(fake_.Last("relay"), std::vector<std::string>{a_});
  EXPECT_EQ(fake_.Last("punch"), std::vector<std::string>{a_});
  // The connection is closed in the background, after SetRelayConfig may have returned, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return toB->IsClosed(); }));
  EXPECT_FALSE(toA->IsClosed());
  EXPECT_TRUE(lines.Find("disconnecting stale relay peer " + util::ShortString(relayB_.String()))) << lines.Text();
  EXPECT_FALSE(lines.Find("disconnecting stale relay peer " + util::ShortString(relayA_.String())));
  EXPECT_EQ(fake_.Last("reporter"), std::vector<std::string>{a_});
}

TEST_F(RelayConfig, AnAbsentIdentificationListKeepsTheOldOneAndAnEmptyOneClearsIt) {
  Start({a_}, {b_}, 10);
  // The added relay is what forces this restart; the identification list stays [b_].
  p().SetRelayConfig({a_, b_}, std::nullopt, 10);
  ExpectRestarted(2);
  EXPECT_EQ(fake_.Last("punch-ident"), std::vector<std::string>{b_});
  // Here the relays are unchanged and only the identification list differs, which is enough for a
  // third start.
  p().SetRelayConfig({a_, b_}, std::vector<std::string>{}, 10);
  ExpectRestarted(3);
  EXPECT_EQ(fake_.Last("punch-ident"), std::vector<std::string>{});
  std::lock_guard lk(p().RelayMux);
  EXPECT_TRUE(p().IdentificationRelayAddrs.empty());
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
