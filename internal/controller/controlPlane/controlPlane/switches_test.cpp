// The control plane's switches on records made by hand (a stand-in node, stand-in
// workers, timers on a manual clock), and its WAN watcher and wake restart over a
// stand-in lifecycle.
#include <gtest/gtest.h>

#include <future>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/wan_watcher.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/network/wan/wan_watcher_testing.h"
#include "internal/overlay/switch_worker_testing.h"
#include "p2pstack/core/crypto/key.h"
#include "util/text.h"
#include "model/controller_flags.h"
#include "util/testing/test_deadline.h"

namespace vantle::controlplane {
namespace {

using namespace std::chrono_literals;
using util::testutil::Eventually;
using FakeWorkers = vantle::overlay::testing::FakeWorkers<ControlPlane>;
using vantle::overlay::kWorkerStopWait;

// Uses a real key pair, so the ID's text form is valid at the end of a relay address and can be
// parsed back. It differs on each call, so tests compare against the returned value.
p2p::peer::ID NewPeerID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return *p2p::peer::IDFromPrivateKey(*kp->priv);
}

// A node that only records whom it was told to drop.
class StubNode final : public PlaneNode {
 public:
  std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToPeer(const p2p::peer::ID&) override { return {}; }
  util::Result<std::shared_ptr<p2p::network::Stream>> NewStream(const util::ContextPtr&, const p2p::peer::ID&,
                                                                bool) override {
    return util::Error::New("no streams here");
  }
  void CloseConns() override {}
  util::Status Close() override { return {}; }
  util::Duration Ping(const util::ContextPtr&, const p2p::peer::ID&) override { return {}; }
  util::Duration LatencyEWMA(const p2p::peer::ID&) override { return {}; }
  void Notify(std::shared_ptr<p2p::network::Notifiee>) override {}
  void StopNotify(const std::shared_ptr<p2p::network::Notifiee>&) override {}
  // Locked because the switches may drop peers from another thread while the test polls Closed().
  void ClosePeer(const p2p::peer::ID& p) override {
    std::lock_guard lk(mu_);
    closed_.push_back(p);
  }
  std::vector<p2p::peer::ID> Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::vector<p2p::peer::ID> closed_;
};

// Shared base for the switch tests: one record with a node in cp_, further ones from Record(), and
// fake workers that count their starts. Time stands still unless a test advances clock_, so a wait
// that should not happen shows up as an armed timer or a hang, not as a slow test.
class CpSwitches : public ::testing::Test {
 protected:
  void SetMDNS(bool on) { cp_->SetMDNSEnabled(on); }
  void SetUp() override {
    // Starts from the defaults and swaps just the time sources. It must be set before the first
    // switch call, because the plane asks the current environment for its timers on each call.
    Environment env = DefaultEnvironment();
    env.clock = &clock_;
    env.timers = &timers_;
    SetEnvironment(env);
    cp_ = Record(true);
  }
  void TearDown() override {
    // Order matters: held workers ignore their cancel, so they are released first, then each
    // record is cancelled and its group waited for. The default environment comes back last, when
    // no worker of this test can still use the manual timers.
    fake_.Release();
    for (auto& c : made_) {
      // Empty for a record made without a node.
      if (c->Cancel) c->Cancel();
      c->WG.Wait();
    }
    SetEnvironment(DefaultEnvironment());
  }
  // A record as Enable leaves it, every switch off; `withNode` false: without its
  // context and node.
  ControlPlanePtr Record(bool withNode) {
    auto cp = std::make_shared<ControlPlane>();
    cp->Workers = fake_.Make(DefaultSwitchWorkers());
    cp->DisableDHT = cp->DisableMDNS = cp->DisableRelayTransport = cp->DisableUDPHolePunch = true;
    if (withNode) {
      auto [ctx, cancel] = util::WithCancel(util::Background());
      cp->Ctx = ctx;
      cp->Cancel = cancel;
      cp->Host = node_;
      cp->Status = true;
    }
    // Kept so that TearDown can also end records that a test has since replaced in cp_ or let go.
    made_.push_back(cp);
    return cp;
  }
  // For a switch-off that has to run into its time limit. With held workers a plain call would
  // block, since nobody would be moving the clock its timer hangs on.
  void OffWithClock(const std::function<void()>& off, util::Duration step) {
    ASSERT_TRUE(vantle::overlay::testing::OffWithClock(timers_, clock_, off, step));
  }
  // Copies the pair under the record's own mutex, because a worker's thread clears it when the
  // body ends. Pass the mutex that guards that field: RelayMux covers both Relay and UDPHolePunch.
  Worker Fields(std::mutex& mu, const Worker& w) {
    std::lock_guard lk(mu);
    return w;
  }

  // Declared ahead of the timers, which refer to it and must be destroyed first.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  FakeWorkers fake_;
  std::shared_ptr<StubNode> node_ = std::make_shared<StubNode>();
  std::vector<ControlPlanePtr> made_;
  ControlPlanePtr cp_;
};

using Kind = vantle::overlay::testing::SwitchKind<ControlPlane>;
const std::vector<Kind> kKinds = vantle::overlay::testing::SwitchKinds<ControlPlane>();

// Each switch goes through the same two rounds: on twice and off with willing workers, then on and
// off with workers that refuse to end.
TEST_F(CpSwitches, ASecondSwitchOnStartsNothingAndASwitchOffWaitsFiveSecondsAtMost) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    (cp_.get()->*k.set)(true);
    (cp_.get()->*k.set)(true);
    // The bodies start on other threads, so the running count is polled. The DHT switch, for
    // example, has two workers, bootstrap and dht. Once both run, a start count of 1 each shows
    // that the second call added nothing.
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == static_cast<int>(k.workers.size()); }));
    for (const auto& w : k.workers) EXPECT_EQ(fake_.Started(w), 1) << w;
    (cp_.get()->*k.set)(false);  // returns once they ended, without the clock moving
    EXPECT_EQ(fake_.Running(), 0);

    // Captures from here on, so a timeout line can only stem from the second switch-off and not
    // from the quick one above.
    logger::LogLines lines;
    (cp_.get()->*k.set)(true);
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == static_cast<int>(k.workers.size()); }));
    // From now on the bodies outlive their cancel. The switch-off gives up after kWorkerStopWait
    // and logs it, with the workers still running; Release then lets them end, so the next switch
    // starts counting from zero.
    fake_.Hold();
    OffWithClock([&] { (cp_.get()->*k.set)(false); }, kWorkerStopWait);
    EXPECT_TRUE(lines.Find(k.timeoutLine)) << lines.Text();
    fake_.Release();
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 0; }));
  }
  // The DHT clean-up ran after each switch-off, the timed-out one included.
  EXPECT_EQ(fake_.Started("close-bootstrap"), 2);
  EXPECT_EQ(fake_.Started("close-residual"), 2);
}

// The clean-up is skipped when the switch was already off and no worker pair is set. Either one
// alone, a cleared flag or a leftover pair, is enough to make it run.
TEST_F(CpSwitches, DHTOffCleansUpUnlessItWasOffAndIdle) {
  struct Case {
    const char* name;
    bool disabledBefore;
    bool ran;
    int cleanups;
  };
  // The second case has the flag on without any start, as if the workers never came up. The third
  // starts them and ends them through the plane's context.
  for (const Case& c : {Case{"off and idle", true, false, 0}, Case{"on but never run", false, false, 1},
                        Case{"ended with the plane", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    auto cp = Record(true);
    cp->DisableDHT = c.disabledBefore;
    if (c.ran) {
      cp->SetDHTEnabled(true);
      ASSERT_TRUE(Eventually([&] { return fake_.Running() == 2; }));
      // Cancels the whole plane, not the switch, so the workers end without SetDHTEnabled(false)
      // having cleared their pair.
      cp->Cancel();
      ASSERT_TRUE(Eventually([&] { return fake_.Running() == 0; }));
      // The pair stays set once the workers ended with the plane.
      EXPECT_TRUE(Fields(cp->DHTMux, cp->DHT).Cancel);
    }
    // fake_ counts over the whole test, so each case looks at the difference to these values.
    const int bootstrap = fake_.Started("close-bootstrap"), residual = fake_.Started("close-residual");
    cp->SetDHTEnabled(false);
    EXPECT_EQ(fake_.Started("close-bootstrap") - bootstrap, c.cleanups);
    EXPECT_EQ(fake_.Started("close-residual") - residual, c.cleanups);
    EXPECT_TRUE(cp->DisableDHT);
    EXPECT_FALSE(Fields(cp->DHTMux, cp->DHT).Cancel);
  }
  EXPECT_EQ(timers_.ArmedCount(), 0u);  // none of them waited
}

// Unlike the DHT pair, these three are emptied by the worker side as soon as the body ends, even
// if the plane was cancelled and no switch was touched.
TEST_F(CpSwitches, MDNSRelayAndHolePunchPairsClearThemselvesWhenTheirBodiesEnd) {
  cp_->DisableRelayTransport = cp_->DisableUDPHolePunch = false;
  cp_->startSwitchableWorkers();  // DHT off, mDNS off by the record's switches
  EXPECT_EQ(fake_.Started("mdns"), 0);
  SetMDNS(true);
  // Three bodies: mDNS from the call above, relay and hole punch from startSwitchableWorkers. The
  // record has no relays of its own, so the punch worker must have been given the default list.
  ASSERT_TRUE(Eventually([&] { return fake_.Running() == 3; }));
  EXPECT_EQ(fake_.Last("punch"), std::vector<std::string>{FakeWorkers::kDefaultRelay});
  cp_->startRelayConnector();  // already running
  EXPECT_EQ(fake_.Started("relay"), 1);
  cp_->Cancel();
  // Polled, because the pairs are cleared on the workers' threads some time after the cancel.
  EXPECT_TRUE(Eventually([&] {
    return !Fields(cp_->MDNSMux, cp_->MDNS).Cancel && !Fields(cp_->RelayMux, cp_->Relay).Cancel &&
           !Fields(cp_->RelayMux, cp_->UDPHolePunch).Cancel;
  }));
}

// Settings on a record that has not come up change its fields and start nothing, so a later start
// finds them in place.
TEST_F(CpSwitches, ARecordWithoutContextOrNodeOnlyRemembers) {
  auto cp = Record(false);
  cp->DisableRelayTransport = cp->DisableUDPHolePunch = false;
  cp->SetDHTEnabled(true);
  cp->SetMDNSEnabled(true);
  cp->startSwitchableWorkers();
  cp->SetRelayConfig({"/ip4/192.0.2.30/udp/4001/quic-v1"}, std::nullopt, 5);
  EXPECT_FALSE(cp->DisableDHT);
  EXPECT_FALSE(cp->DisableMDNS);
  EXPECT_EQ(cp->SelfOwnRelayAddrs, std::vector<std::string>{"/ip4/192.0.2.30/udp/4001/quic-v1"});
  for (const char* w : {"bootstrap", "dht", "mdns", "relay", "punch"}) EXPECT_EQ(fake_.Started(w), 0) << w;
  // Read without the mutexes: no worker was started, so no other thread touches these pairs.
  EXPECT_FALSE(cp->DHT.Cancel || cp->MDNS.Cancel || cp->Relay.Cancel || cp->UDPHolePunch.Cancel);
}

// ---- relay settings ----

class CpRelayConfig : public CpSwitches {
 protected:
  // The base has to run first, since it creates cp_. The addresses come from a range reserved for
  // documentation, and their tails carry the peer IDs that a disconnect has to find.
  void SetUp() override {
    CpSwitches::SetUp();
    cp_->DisableRelayTransport = cp_->DisableUDPHolePunch = false;
    a_ = "/ip4/192.0.2.10/udp/4001/quic-v1/p2p/" + relayA_.String();
    b_ = "/ip4/192.0.2.11/udp/4001/quic-v1/p2p/" + relayB_.String();
  }
  // The plane as it came up with `relays`, `ident` and `rate`: both workers running.
  void Start(std::vector<std::string> relays, std::vector<std::string> ident, int64_t rate) {
    // Written straight to the fields and not through SetRelayConfig, so the start counts contain
    // no restart yet. `rate` is in bytes per second, as the record keeps it.
    cp_->SelfOwnRelayAddrs = std::move(relays);
    cp_->IdentificationRelayAddrs = std::move(ident);
    cp_->RelayRateLimit = rate;
    cp_->startSwitchableWorkers();
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 2; }));
  }
  // `times` is the total number of starts since the fixture was made, the first start included:
  // one change after Start() means 2. Both workers must restart together.
  void ExpectRestarted(int times) {
    ASSERT_TRUE(Eventually([&] { return fake_.Started("relay") == times && fake_.Started("punch") == times; }));
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 2; }));
  }

  p2p::peer::ID relayA_ = NewPeerID(), relayB_ = NewPeerID();
  std::string a_, b_;
};

TEST_F(CpRelayConfig, ChangesAsATable) {
  // `mbps` is what the caller asks for and `rate` what the record must hold, in bytes per second:
  // 10 becomes 10 * 125000 = 1250000, and 0, -3 or an empty relay list become the default 125000.
  // The two worker lists stay empty in rows without a restart, where they are not looked at.
  struct Case {
    const char* name;
    std::vector<std::string> relays;
    std::optional<std::vector<std::string>> ident;
    int64_t mbps;
    bool restarts;
    int64_t rate;
    std::vector<std::string> relayList, punchList, identAfter;
  };
  const std::string kDefault = FakeWorkers::kDefaultRelay;
  // Each starts from relays {a, b}, identification {b}, 10 Mbit/s.
  const std::vector<Case> cases = {
      {"the same settings", {a_, b_}, std::vector<std::string>{b_}, 10, false, 1250000, {}, {}, {b_}},
      {"the same, identification absent", {a_, b_}, std::nullopt, 10, false, 1250000, {}, {}, {b_}},
      {"an empty list", {}, std::nullopt, 50, true, 125000, {}, {kDefault}, {b_}},
      {"identification absent keeps it", {a_}, std::nullopt, 10, true, 1250000, {a_}, {a_}, {b_}},
      {"identification empty clears it", {a_, b_}, std::vector<std::string>{}, 10, true, 1250000, {a_, b_}, {a_, b_}, {}},
      {"rate 0", {a_, b_}, std::nullopt, 0, true, 125000, {a_, b_}, {a_, b_}, {b_}},
      {"a negative rate", {a_, b_}, std::nullopt, -3, true, 125000, {a_, b_}, {a_, b_}, {b_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous row's workers before the new record starts its own, so that Running() == 2
    // in Start() speaks of the new record alone.
    cp_->Cancel();
    ASSERT_TRUE(Eventually([&] { return fake_.Running() == 0; }));
    cp_ = Record(true);
    cp_->DisableRelayTransport = cp_->DisableUDPHolePunch = false;
    // Start() adds one to this count and a restart a second one, hence before + 1 for unchanged
    // settings and before + 2 otherwise.
    const int before = fake_.Started("relay");
    Start({a_, b_}, {b_}, 1250000);
    logger::LogLines lines;
    cp_->SetRelayConfig(c.relays, c.ident, c.mbps);
    EXPECT_EQ(lines.Find("applying relay config update"), c.restarts) << lines.Text();
    EXPECT_EQ(cp_->RelayRateLimit, c.rate);
    // Without a restart the lists must still be those from Start().
    EXPECT_EQ(cp_->SelfOwnRelayAddrs, (c.restarts ? c.relays : std::vector<std::string>{a_, b_}));
    EXPECT_EQ(cp_->IdentificationRelayAddrs, c.identAfter);
    if (!c.restarts) {
      EXPECT_EQ(fake_.Started("relay"), before + 1);
      continue;
    }
    ExpectRestarted(before + 2);
    EXPECT_EQ(fake_.Last("relay"), c.relayList);
    EXPECT_EQ(fake_.Last("punch"), c.punchList);
    EXPECT_EQ(fake_.Last("punch-ident"), c.identAfter);
  }
}

// With no relays configured the plane falls back to the defaults. Neither a nor b is among them,
// so both peers must be dropped, and a session reporter has no list to work on.
TEST_F(CpRelayConfig, AnEmptyListDropsRelaysOutsideTheDefaultsAndTheReporter) {
  Start({a_, b_}, {}, 1250000);
  // Taken before the change, so the later comparison shows that the change itself created no
  // reporter.
  const int reporters = fake_.Started("reporter");
  logger::LogLines lines;
  cp_->SetRelayConfig({}, std::nullopt, 10);
  ExpectRestarted(2);
  EXPECT_TRUE(Eventually([&] { return node_->Closed().size() == 2; }));
  EXPECT_TRUE(lines.Find("disconnecting stale relay peer " + util::ShortString(relayA_.String()))) << lines.Text();
  // The line shows the rate as requested, 10, although an empty list puts the effective limit at
  // the default.
  EXPECT_TRUE(lines.Find("applying relay config update at runtime: relay_addrs=[] identification_relay_addrs=[] "
                         "rate_limit_mbps=10"))
      << lines.Text();
  // The default list gets no reporter.
  EXPECT_EQ(fake_.Started("reporter"), reporters);
  // The reporter pointer is guarded by this mutex and may be replaced from a worker's callback.
  std::lock_guard lk(cp_->SessionReporterMux);
  EXPECT_FALSE(cp_->SessionReporter);
}

// ---- the report after a relayed connect ----

TEST_F(CpSwitches, SaveAfterARelayedConnectOnTheClock) {
  // Atomic because the report runs on the std::async threads while the test reads the count and
  // flips the outcome.
  std::atomic<int> reports{0};
  std::atomic<bool> fail{true};
  // The second member is left empty, so no relay hook is installed and the test touches the report
  // alone.
  InitReportLink({[&]() -> util::Status {
                    ++reports;
                    if (fail) return util::Error::New("controller unreachable");
                    return {};
                  },
                  {}});
  // The link refers to locals of this test and is global, so it must go before they do. The
  // futures below are declared later and are therefore destroyed first, which waits for their
  // threads; after that nobody calls the report any more.
  struct Restore {
    ~Restore() {
      InitReportLink({});
      model::controller::IsConnectedController = 0;
    }
  } restore;

  // A controller that is already connected counts as success, without a report being sent.
  model::controller::IsConnectedController = 1;
  EXPECT_TRUE(cp_->saveToControllerWhenReachable());
  EXPECT_EQ(reports, 0);
  model::controller::IsConnectedController = 0;

  // Three failures 2 s apart.
  auto three = std::async(std::launch::async, [&] { return cp_->saveToControllerWhenReachable(); });
  // Two rounds for the two waits between three attempts. Each wait is crossed in steps of 1 s:
  // after the first the count must not have moved, and the second completes the 2 s and lets the
  // next attempt run.
  for (int wait = 1; wait <= 2; ++wait) {
    // Both conditions are needed. If the clock moved after the report but before its timer was
    // armed, the wait would begin at the later time and the next step would fall short of its end.
    ASSERT_TRUE(Eventually([&] { return reports == wait && timers_.ArmedCount() > 0; }));
    clock_.Advance(1s);
    EXPECT_EQ(reports, wait);  // still waiting
    clock_.Advance(1s);
  }
  // Ready without another step of the clock, since the third failure is not followed by a wait.
  ASSERT_EQ(three.wait_until(util::testutil::Soon()), std::future_status::ready);
  EXPECT_FALSE(three.get());
  EXPECT_EQ(reports, 3);

  // A success on the second try.
  auto second = std::async(std::launch::async, [&] { return cp_->saveToControllerWhenReachable(); });
  ASSERT_TRUE(Eventually([&] { return reports == 4 && timers_.ArmedCount() > 0; }));
  // Changed while the call is waiting: the fourth report has failed, so the fifth, 2 s later, is
  // the one that succeeds.
  fail = false;
  clock_.Advance(2s);
  ASSERT_EQ(second.wait_until(util::testutil::Soon()), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(reports, 5);

  // The plane ends during a wait.
  fail = true;
  auto cancelled = std::async(std::launch::async, [&] { return cp_->saveToControllerWhenReachable(); });
  ASSERT_TRUE(Eventually([&] { return reports == 6 && timers_.ArmedCount() > 0; }));
  // The clock is not moved here, so the call can return only because the cancel ended its wait.
  // The count staying at 6 shows that no attempt followed.
  cp_->Cancel();
  ASSERT_EQ(cancelled.wait_until(util::testutil::Soon()), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(reports, 6);
  EXPECT_FALSE(cp_->saveToControllerWhenReachable());  // an ended plane reports nothing
  EXPECT_EQ(reports, 6);
}

// ---- the WAN watcher ----

// The lifecycle as a recorder: "disable" and "enable" calls, and an enabled state that
// follows them.
class FakePlane final : public network::WatchedPlane {
 public:
  bool Enabled() override { return enabled; }
  // Records the call, then runs onSetStatus, then changes the state. The callback therefore sits
  // in the middle of a restart, and it runs without mu_, so it may call TakeCalls() itself.
  util::Status SetStatus(std::string_view s) override {
    {
      std::lock_guard lk(mu_);
      calls_.emplace_back(s);
    }
    if (onSetStatus) onSetStatus(s);
    enabled = s == "enable";
    return {};
  }
  // Hands over the calls and empties the list, so each use sees just what came since the previous
  // one.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

  std::atomic<bool> enabled{true};
  std::function<void(std::string_view)> onSetStatus;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using namespace network::testing;

// Drives the watcher by hand: a test sets the reading, calls Tick() and looks at the calls the
// plane received. No watcher thread is involved, so results depend on the order of readings alone.
class CpWanWatcher : public ::testing::Test {
 protected:
  std::shared_ptr<network::WanWatcher> Make() {
    network::WanWatchEnv e;
    e.control = plane_;
    // Passed as a pointer, so a change to reading_ between two ticks is what the watcher sees
    // next. The generation and the intranet flag are likewise read live.
    e.wan = ScriptedWAN(&reading_);
    e.toggleGeneration = &generation_;
    e.wake = &wake_;
    e.intranetMode = [this] { return intranet_; };
    // Taking a request also clears it, so one request leads to one restart at most.
    e.takeRelayRestart = [this] { return relayRestart_.exchange(false); };
    return NewWanWatcher(std::move(e));
  }
  // One tick per reading; the calls as "<tick> <call>", ticks from 1.
  std::vector<std::string> Run(network::WanWatcher& w, const std::vector<Reading>& ticks) {
    std::vector<std::string> out;
    for (const Reading& r : ticks) {
      // Not reset here: several runs on the same watcher keep counting, so a second run after one
      // tick reports its first call as "2 ...".
      ++tick_;
      reading_ = r;
      w.Tick();
      for (const auto& c : plane_->TakeCalls()) out.push_back(std::to_string(tick_) + " " + c);
      clock_.Advance(network::kWanWatchInterval);
    }
    return out;
  }
  // A new watcher without any recorded WAN, and ticks counted from 1 again.
  std::vector<std::string> Run(const std::vector<Reading>& ticks) {
    tick_ = 0;
    return Run(*Make(), ticks);
  }

  util::ManualClock clock_;
  util::WakeMonitor wake_{clock_};
  std::shared_ptr<FakePlane> plane_ = std::make_shared<FakePlane>();
  std::atomic<uint64_t> generation_{0};
  Reading reading_;
  int tick_ = 0;
  bool intranet_ = false;
  std::atomic<bool> relayRestart_{false};
};

TEST_F(CpWanWatcher, ReadingsDecideTheRestarts) {
  // Both kinds of failure are mixed on purpose: they add to the same count.
  const std::vector<Reading> five{kNoRoute, kNoAddr, kNoRoute, kNoRoute, kNoAddr};
  struct Case {
    const char* name;
    std::vector<Reading> ticks;
    std::vector<std::string> calls;
  };
  auto then = [&](std::vector<Reading> tail) {
    auto t = five;
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
  };
  // The fifth failure alone brings no call; the plane is disabled on the sixth tick. If that tick
  // is readable, the enable follows at once; if not, the plane stays off until a readable one,
  // here the seventh.
  const Case cases[] = {
      {"the first readable tick only records", {kEth0, kEth0}, {}},
      {"a new interface restarts once", {kEth0, kEth1, kEth1}, {"2 disable", "2 enable"}},
      {"a new address restarts once", {kEth0, kEth0New, kEth0New}, {"2 disable", "2 enable"}},
      {"five failures, then a readable sixth tick", then({kEth0}), {"6 disable", "6 enable"}},
      {"the sixth tick fails too", then({kNoRoute, kEth1}), {"6 disable", "7 enable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane_->enabled = true;
    EXPECT_EQ(Run(c.ticks), c.calls);
  }
  // A disabled plane is not watched.
  plane_->enabled = false;
  // An interface change and six failures in a row, each enough for a call on an enabled plane,
  // must pass without one.
  EXPECT_EQ(Run({kEth0, kEth1, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute}),
            std::vector<std::string>{});
}

TEST_F(CpWanWatcher, AToggleBetweenTheDisableAndTheEnableWins) {
  // Raises the generation while the watcher is inside its disable, the narrowest point at which
  // somebody else can change the switch. The watcher must then leave the plane as it is and not
  // enable it.
  plane_->onSetStatus = [this](std::string_view s) {
    if (s == "disable") ++generation_;
  };
  // The third reading is another interface change, but the plane is off by then and no longer
  // watched, so nothing follows.
  EXPECT_EQ(Run({kEth0, kEth1, kEth0}), std::vector<std::string>{"2 disable"});
  // After failures: the toggle comes before the WAN is back.
  plane_->enabled = true;
  EXPECT_EQ(Run({kNoRoute, kNoRoute, kNoRoute, kNoRoute, kNoRoute, kEth0, kEth0}), std::vector<std::string>{"6 disable"});
  // A relay restart request.
  plane_->enabled = true;
  auto w = Make();
  tick_ = 0;
  // The first tick records the interface, so the call on tick 2 can only come from the request and
  // not from a changed reading.
  EXPECT_EQ(Run(*w, {kEth0}), std::vector<std::string>{});
  relayRestart_ = true;
  EXPECT_EQ(Run(*w, {kEth0}), std::vector<std::string>{"2 disable"});
}

TEST_F(CpWanWatcher, WakeSuppressionResetsTheCountAndLogsOncePerPeriod) {
  auto w = Make();
  logger::LogLines lines;
  // Four failures, one short of the limit, so the count stands at 4 when the wake arrives.
  EXPECT_EQ(Run(*w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{});
  ASSERT_TRUE(wake_.NotifyWakeEvent(util::kWakeSourceWallClockGap, 90s));
  // Ticks 5 to 8 lie inside the 45 s after the wake.
  EXPECT_EQ(Run(*w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute}), std::vector<std::string>{});
  // Four ticks were skipped, but one line is logged for the whole period.
  EXPECT_EQ(
      lines.Matching("Skipping controlplane WAN recovery checks during wake recovery and resetting failure counter")
          .size(),
      1u)
      << lines.Text();
  // The count starts again from 0: four more failures are not five.
  clock_.Advance(10min);
  // Had the count survived the wake, these four would have made eight and brought a restart. The
  // 10 minutes before them put the ticks well past the suppressed period.
  EXPECT_EQ(Run(*w, {kNoRoute, kNoRoute, kNoRoute, kNoRoute, kEth0}), std::vector<std::string>{});
}

TEST_F(CpWanWatcher, ARelayRestartRequestRestartsUnlessInIntranetMode) {
  auto w = Make();
  EXPECT_EQ(Run(*w, {kEth0}), std::vector<std::string>{});
  intranet_ = true;
  relayRestart_ = true;
  // Ticks 2 and 3 run in intranet mode. The request is not even taken there, so it is still
  // waiting when the mode ends and is served on tick 4.
  EXPECT_EQ(Run(*w, {kEth0, kEth0}), std::vector<std::string>{});
  EXPECT_TRUE(relayRestart_);  // left set
  intranet_ = false;
  EXPECT_EQ(Run(*w, {kEth0}), (std::vector<std::string>{"4 disable", "4 enable"}));
  EXPECT_FALSE(relayRestart_);
}

// ---- the wake restart ----

class CpWake : public ::testing::Test {
 protected:
  void SetUp() override {
    // All time sources and the toggle count belong to the fixture, so the delay before a restart
    // passes only when a test moves clock_.
    WakeEnv e;
    e.plane = plane_;
    e.wake = &wake_;
    e.userToggleCount = &toggles_;
    e.clock = &clock_;
    e.timers = &timers_;
    restart_ = std::make_unique<WakeRestartTimer>(std::move(e));
    wake_.RegisterOnWake([this] { restart_->OnWake(); });
  }
  void TearDown() override { restart_.reset(); }
  // Moves the clock by `d` and waits for the restart it started, if any.
  std::vector<std::string> After(util::Duration d) {
    // Moving the clock fires the timer, but the restart runs as a task of its own. Waiting for it
    // before taking the calls keeps a late "enable" from slipping into the next check.
    clock_.Advance(d);
    restart_->WaitTasks();
    return plane_->TakeCalls();
  }
  // Records a wake (another wake within 120 s is not accepted, so the hook is called
  // again by hand, as the detector does for each accepted wake).
  void Wake() {
    if (!wake_.NotifyWakeEvent(util::kWakeSourceWallClockGap, 90s)) restart_->OnWake();
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  util::WakeMonitor wake_{clock_};
  std::shared_ptr<FakePlane> plane_ = std::make_shared<FakePlane>();
  std::atomic<uint64_t> toggles_{0};
  std::unique_ptr<WakeRestartTimer> restart_;
};

const std::vector<std::string> kRestarted{"disable", "enable"};

// Each wake starts the 8 s anew. The second comes at 5 s, so the restart is due at 13 s: still
// nothing at 12 s, and both calls at 13 s. The last minute shows that the first wake's delay left
// nothing behind.
TEST_F(CpWake, ABurstOfWakesRestartsOnceEightSecondsAfterTheLast) {
  Wake();
  EXPECT_EQ(After(5s), std::vector<std::string>{});
  Wake();
  EXPECT_EQ(After(7s), std::vector<std::string>{});  // 12 s after the first
  EXPECT_EQ(After(1s), kRestarted);
  EXPECT_EQ(After(60s), std::vector<std::string>{});
}

TEST_F(CpWake, AToggleWins) {
  // Within the 8 s: nothing at all.
  Wake();
  EXPECT_EQ(After(3s), std::vector<std::string>{});
  // The two lines together play a user toggle: the count changes and the pending restart is called
  // off, so not even the disable is sent.
  ++toggles_;
  restart_->CancelScheduledWakeRestart();
  EXPECT_EQ(After(10s), std::vector<std::string>{});

  // Between the restart's disable and its enable: the plane stays off.
  plane_->onSetStatus = [this](std::string_view s) {
    // Here the count changes after the restart has begun. The disable can no longer be taken back,
    // but the enable must be left out.
    if (s == "disable") ++toggles_;
  };
  Wake();
  EXPECT_EQ(After(kWakeRestartDelay), std::vector<std::string>{"disable"});
  EXPECT_FALSE(plane_->enabled);
}

TEST_F(CpWake, SkipsWithinThirtySecondsOfARestartAndForADisabledPlane) {
  logger::LogLines lines;
  Wake();
  EXPECT_EQ(After(kWakeRestartDelay), kRestarted);
  // This wake comes 12 s after the restart and its own delay ends at 20 s. Both moments lie inside
  // the 30 s, so it is dropped and logged.
  clock_.Advance(12s);
  Wake();  // 20 s after the restart
  EXPECT_EQ(After(kWakeRestartDelay), std::vector<std::string>{});
  EXPECT_TRUE(lines.Find("Skipping: within min-interval of previous restart")) << lines.Text();

  // Moves past the 30 s, so that the disabled plane is the one remaining reason to skip.
  clock_.Advance(1min);
  plane_->enabled = false;
  Wake();
  EXPECT_EQ(After(kWakeRestartDelay), std::vector<std::string>{});
  EXPECT_TRUE(lines.Find("Skipping: control plane not enabled")) << lines.Text();
}

}  // namespace
}  // namespace vantle::controlplane
