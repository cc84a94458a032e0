// The wake handling with a wake record of its own on a manual clock, a stand-in
// lifecycle and a plane whose node is a host over a fake network; the device's address
// and its reapplication are the test's.
#include <gtest/gtest.h>

#include <future>

#include "internal/dataPlane/dataPlane/plane_control_testing.h"
#include "internal/dataPlane/dataPlane/wan_watcher.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/logger/log_lines_testing.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using util::testutil::Eventually;

// The device is played by address_: while it is empty a reading fails, and a reapply fills it
// again if restores_ is set. Each reading adds to ifaces_, so its length tells how often the
// address was looked at. mu_ guards these fields because the recovery's tasks touch them from pool
// threads.
class WakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forwarding::BuildOptions o;
    o.clock = &clock_;
    o.timers = &timers_;
    plane_ = std::make_shared<DataPlane>(1280, o);
    plane_->Cfg.IpAddr = "10.9.0.1/24";
    plane_->Host = host_;
    plane_->NodeStatus = true;
    control_.plane = plane_;
    conn_ = host_->Connect(forwarding::testing::NewPeerID(), "/ip4/192.0.2.20/udp/4001/quic-v1");

    WakeEnv e;
    e.plane = &control_;
    e.wake = &wake_;
    e.toggleGeneration = &control_.generation;
    e.clock = &clock_;
    e.timers = &timers_;
    e.interfaceIpv4 = [this](std::string_view iface) -> util::Result<std::string> {
      std::lock_guard lk(mu_);
      ifaces_.emplace_back(iface);
      if (address_.empty()) return util::Error::New("interface dp-tun0 don't have an ipv4 address");
      return address_;
    };
    e.hasDevice = [](DataPlane&) { return true; };
    e.reapplyAddress = [this](DataPlane&, const std::string&, const std::string& address) -> util::Status {
      std::lock_guard lk(mu_);
      ++reapplied_;
      if (restores_) address_ = address.substr(0, address.find('/'));
      return {};
    };
    e.up = [](DataPlane&) { return util::Status(); };
    recovery_ = std::make_unique<WakeRecovery>(std::move(e));
    wake_.RegisterOnWake([this] { recovery_->OnWake(); });
  }
  // The recovery must go first, as its destructor waits for tasks that use mu_, address_ and
  // ifaces_. Those are declared after recovery_, so the default order would destroy them before
  // it.
  void TearDown() override { recovery_.reset(); }

  // Records a wake; moves the clock past the re-check delay and waits for the tasks.
  void WakeAndRecheck(const std::string& source = util::kWakeSourceWallClockGap) {
    ASSERT_TRUE(wake_.NotifyWakeEvent(source, 90s));
    recovery_->OnWake();  // the hook once more for the same wake
    // Expires the re-check timer without real waiting; the wait below then covers the re-check and
    // any restart it starts.
    clock_.Advance(kTunRecheckDelay);
    recovery_->WaitTasks();
  }
  // Counts readings, not wakes: a lost address is read once to find the loss and once more after
  // the reapply.
  int Rechecks() {
    std::lock_guard lk(mu_);
    return static_cast<int>(ifaces_.size());
  }
  void SetAddress(std::string a, bool restores) {
    std::lock_guard lk(mu_);
    address_ = std::move(a);
    restores_ = restores;
  }

  // Declared before the timers and the wake monitor, which are built on it.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  util::WakeMonitor wake_{clock_};
  FakeControl control_;
  std::shared_ptr<forwarding::testing::PlaneTestHost> host_ = std::make_shared<forwarding::testing::PlaneTestHost>();
  std::shared_ptr<p2p::testing::FakeConn> conn_;
  DataPlanePtr plane_;
  std::unique_ptr<WakeRecovery> recovery_;
  std::mutex mu_;
  std::string address_ = "10.9.0.1";
  bool restores_ = true;
  std::vector<std::string> ifaces_;
  int reapplied_ = 0;
};

// The helper runs the hook twice for one wake, yet a single reading shows that the wake was taken
// once. The address is still in place, so nothing is reapplied or restarted.
TEST_F(WakeTest, OneWakeHandledTwiceClosesTheConnectionsAndRechecksTheAddressOnce) {
  logger::LogLines lines;
  WakeAndRecheck();
  EXPECT_EQ(Rechecks(), 1);
  EXPECT_EQ(ifaces_, std::vector<std::string>{"dp-tun0"});
  // Polled because the closes run in pool tasks that WaitTasks does not cover.
  EXPECT_TRUE(Eventually([&] { return conn_->IsClosed(); }));
  EXPECT_TRUE(lines.Find("Closing libp2p connections after wake to force reconnect")) << lines.Text();
  EXPECT_EQ(reapplied_, 0);
  EXPECT_TRUE(control_.Calls().empty());
}

// Both cases read the address twice. In the first the reapply brings it back and the plane is left
// alone; in the second the verifying reading still fails and the plane is disabled and enabled.
TEST_F(WakeTest, ALostAddressIsReappliedWithoutARestartOrRestartsThePlane) {
  struct Case {
    bool restores;
    int rechecks;
    std::vector<std::string> calls;
    const char* line;
  };
  for (const Case& c : {Case{true, 2, {}, "TUN interface address restored after wake"},
                        Case{false, 2, {"disable", "enable"}, "TUN address is still unhealthy after reapply"}}) {
    SCOPED_TRACE(c.line);
    logger::LogLines lines;
    control_.calls.clear();
    ifaces_.clear();
    SetAddress("", c.restores);
    clock_.Advance(121s);  // past the wake record's own spacing
    WakeAndRecheck();
    recovery_->WaitTasks();
    EXPECT_EQ(Rechecks(), c.rechecks);
    EXPECT_EQ(control_.Calls(), c.calls);
    EXPECT_TRUE(lines.Find("TUN interface lost its IPv4 address after wake; reapplying dataplane address"));
    EXPECT_TRUE(lines.Find(c.line)) << lines.Text();
  }
}

TEST_F(WakeTest, RestartsAreSpacedAndNeverOverlap) {
  logger::LogLines lines;
  recovery_->restartDataplaneAfterWake();
  recovery_->WaitTasks();
  EXPECT_EQ(control_.Calls(), (std::vector<std::string>{"disable", "enable"}));

  // 29 s is just inside the 30 s interval, so the call count stays at two.
  clock_.Advance(29s);
  recovery_->restartDataplaneAfterWake();
  recovery_->WaitTasks();
  EXPECT_EQ(control_.Calls().size(), 2u);
  EXPECT_TRUE(lines.Find("Skipping dataplane restart after wake because it is within the min interval"));

  // Past 30 s: one restart, and a second while it still runs restarts nothing.
  clock_.Advance(2s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inDisable{false};
  // Holds the restart inside its disable, which keeps it in progress for as long as the test
  // needs. The enable passes straight through.
  control_.onSetStatus = [&, released](std::string_view s) {
    if (s != "disable") return;
    inDisable = true;
    released.wait();
  };
  recovery_->restartDataplaneAfterWake();
  // The second request must come once the first is known to be inside the disable, or the two
  // could run one after the other.
  ASSERT_TRUE(Eventually([&] { return inDisable.load(); }));
  recovery_->restartDataplaneAfterWake();
  // Wait for the skip line before releasing; otherwise the first restart could end before the
  // second request is looked at.
  ASSERT_TRUE(Eventually(
      [&] { return lines.Find("Skipping dataplane restart after wake because restart is already in progress"); }));
  // Must precede WaitTasks, which would otherwise wait for a task that is still blocked.
  release.set_value();
  recovery_->WaitTasks();
  EXPECT_EQ(control_.Calls(), (std::vector<std::string>{"disable", "enable", "disable", "enable"}));
}

// The address is lost as well, so the zero readings show that the re-check stops at NodeStatus
// before it looks at the device. The direct restart request is turned down for the same reason.
TEST_F(WakeTest, WhileThePlaneIsDisabledAWakeClosesAndRestartsNothing) {
  plane_->NodeStatus = false;
  SetAddress("", false);
  WakeAndRecheck();
  recovery_->restartDataplaneAfterWake();
  recovery_->WaitTasks();
  EXPECT_FALSE(conn_->IsClosed());
  EXPECT_EQ(Rechecks(), 0);
  EXPECT_TRUE(control_.Calls().empty());
}

TEST_F(WakeTest, AnotherPlatformsPowerEventTriggersNothing) {
  // With the address lost, a re-check that ran by mistake would leave a reading behind.
  SetAddress("", false);
  WakeAndRecheck("windows_power_event");
  EXPECT_FALSE(conn_->IsClosed());
  EXPECT_EQ(Rechecks(), 0);
}

}  // namespace
}  // namespace vantle::dataplane::dataplane
