// The lifecycle on a manual clock with stand-in planes: no device, node or task is
// made, so the tables below see only the lifecycle's own decisions, waits and
// teardown bounds.
#include "internal/dataPlane/dataPlane/lifecycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>

#include "internal/config/config.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/p2pguard/p2pguard.h"
#include "model/toggle_counters.h"
#include "platform/testing/temp_root.h"
#include "util/blocking_pool.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::dataplane {
namespace {

using namespace std::chrono_literals;
using util::testutil::Eventually;

class LifecycleTest : public ::testing::Test {
 protected:
  // A lifecycle whose planes are stand-ins; `initFailures` failed initialisations
  // before the first success (-1: every one fails).
  std::unique_ptr<Lifecycle> Make(int initFailures = 0, Hooks extra = {}) {
    failures_ = initFailures;
    Hooks h = std::move(extra);
    h.clock = &clock_;
    h.timers = &timers_;
    h.build = [this]() -> util::Result<DataPlanePtr> {
      forwarding::BuildOptions o;
      o.clock = &clock_;
      o.timers = &timers_;
      auto p = std::make_shared<DataPlane>(1280, o);
      std::lock_guard lk(mu_);
      built_.push_back(p);
      return p;
    };
    h.initialise = [this](DataPlane&) -> util::Status {
      std::lock_guard lk(mu_);
      attemptAt_.push_back(clock_.Now());
      ports_.push_back(config::VANTLEAGENTCFG().DataPlaneTunPort);
      attemptWall_ = clock_.WallNow();
      if (failures_ < 0 || static_cast<int>(attemptAt_.size()) <= failures_) return util::Error::New("boom");
      return {};
    };
    h.run = [this](DataPlane&) { ++runs_; };
    if (!h.secureOption) h.secureOption = [] { return model::dataplane::SecureOption{}; };
    if (!h.canStartDataPlane) h.canStartDataPlane = [] { return util::Status(); };
    h.deviceAuthState = [] { return std::string("pending"); };
    if (!realPorts_) h.refreshTunnelPort = [] {};
    return std::make_unique<Lifecycle>(std::move(h));
  }

  // Runs fn on a thread of its own and moves the manual clock by 100 ms whenever a
  // timer of the lifecycle waits, until fn returns. `each` runs between the steps.
  template <class F>
  auto Drive(F fn, const std::function<void()>& each = {}) {
    auto fut = std::async(std::launch::async, std::move(fn));
    const auto deadline = util::testutil::Soon() + 20s;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "the operation did not end";
      if (each) each();
      if (timers_.ArmedCount() > 0) {
        clock_.Advance(100ms);
        advanced_ += 100ms;
      }
    }
    return fut.get();
  }

  void WithdrawDuringWait(bool disable, const char* reason);

  size_t Attempts() {
    std::lock_guard lk(mu_);
    return attemptAt_.size();
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  logger::LogLines lines_;
  std::mutex mu_;
  int failures_ = 0;
  std::vector<util::MonoTime> attemptAt_;
  util::WallTime attemptWall_{};  // of the last attempt
  bool realPorts_ = false;        // the configuration's port refresh
  std::vector<std::string> ports_;  // the data-plane port at each attempt
  std::vector<DataPlanePtr> built_;
  std::atomic<int> runs_{0};
  util::Duration advanced_{0};
};

TEST_F(LifecycleTest, FiveFailedAttemptsWaitOneToFourSecondsThenScheduleRecovery) {
  // The clean-up's step limits run on real time here, so the manual clock moves only
  // in the waits.
  Hooks h;
  h.stepTimers = &util::DefaultTimerService();
  auto l = Make(-1, std::move(h));
  util::Status st = Drive([&] { return l->SetStatus("enable", false); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "failed to initialize dataplane: boom");
  ASSERT_EQ(attemptAt_.size(), 5u);
  for (size_t i = 1; i < attemptAt_.size(); ++i) {
    EXPECT_EQ(attemptAt_[i] - attemptAt_[i - 1], std::chrono::seconds(i)) << "wait after attempt " << i;
  }
  // The idle object, then one new object per attempt, each cleaned up after its failure.
  ASSERT_EQ(built_.size(), 6u);
  for (size_t i = 1; i < built_.size(); ++i) {
    EXPECT_TRUE(built_[i]->Ctx->Done()) << "attempt " << i;
    EXPECT_TRUE(built_[i]->LinkStatusChan->Closed()) << "attempt " << i;
  }
  for (int a = 1; a <= 5; ++a) {
    EXPECT_EQ(lines_.Matching(fmt::format("attempt={} ", a)).size(), 1u) << lines_.Text();
  }
  EXPECT_EQ(lines_.Matching("dataplane enable attempt failed").size(), 5u);
  EXPECT_TRUE(lines_.Find("dataplane enable failed, scheduled background recovery"));
  EnableRecovery r = l->EnableRecoveryStatus();
  EXPECT_TRUE(r.Pending);
  EXPECT_EQ(r.RetryAt, attemptWall_ + kRecoveryDelay);
  EXPECT_FALSE(l->enableRecoveryDue(r.RetryAt - 1s));
  EXPECT_TRUE(l->enableRecoveryDue(r.RetryAt));
  EXPECT_EQ(l->CurrentRunning(), nullptr);
  EXPECT_EQ(l->Current(), built_[0]);
  EXPECT_EQ(runs_, 0);
}

// During the wait after attempt 3 the enable is withdrawn (a "disable", or a newer
// user toggle): it ends within one poll, succeeds and clears the recovery.
void LifecycleTest::WithdrawDuringWait(bool disable, const char* reason) {
  auto l = Make(-1);
  l->scheduleEnableRecovery();
  std::future<util::Status> disabled;
  util::Duration issuedAt{-1};
  util::Status st = Drive([&] { return l->SetStatus("enable", false); },
                          [&] {
                            // In the wait: attempt 3 is logged after its clean-up.
                            if (issuedAt.count() >= 0 || timers_.ArmedCount() == 0 ||
                                lines_.Matching("dataplane enable attempt failed").size() < 3) {
                              return;
                            }
                            if (disable) {
                              disabled = std::async(std::launch::async, [&] { return l->SetStatus("disable", false); });
                              ASSERT_TRUE(Eventually([&] { return !l->Wanted(); }));
                            } else {
                              ++model::ToggleGeneration;
                            }
                            issuedAt = advanced_;
                          });
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Attempts(), 3u);
  EXPECT_LE(advanced_ - issuedAt, kWantedPoll);
  EXPECT_TRUE(lines_.Find("dataplane enable cancelled"));
  EXPECT_TRUE(lines_.Find(std::string("dataplane enable aborted: ") + reason)) << lines_.Text();
  EXPECT_FALSE(l->EnableRecoveryStatus().Pending);
  if (disabled.valid()) {
    EXPECT_TRUE(disabled.get().ok());
    EXPECT_FALSE(l->Wanted());
  }
  EXPECT_EQ(l->CurrentRunning(), nullptr);
}

TEST_F(LifecycleTest, DisableInTheWaitAfterAttemptThreeEndsTheEnable) { WithdrawDuringWait(true, "disable requested"); }

TEST_F(LifecycleTest, NewerToggleSupersedesTheEnable) { WithdrawDuringWait(false, "superseded by a newer toggle"); }

TEST_F(LifecycleTest, RequestsOnlyChangeWhatTheyName) {
  auto l = Make();
  // "disable" without an object creates the idle one.
  ASSERT_TRUE(l->SetStatus("disable", false).ok());
  ASSERT_NE(l->Current(), nullptr);
  EXPECT_EQ(l->CurrentRunning(), nullptr);
  EXPECT_EQ(Attempts(), 0u);

  l->scheduleEnableRecovery();
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  DataPlanePtr running = l->CurrentRunning();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(l->EnableRecoveryStatus().Pending);  // a success clears the recovery
  EXPECT_TRUE(lines_.Find("dataplane initialized successfully"));

  // "enable" on a running plane, and texts that are not requests, change nothing.
  for (const char* text : {"enable", "Enable", "enable ", "", "up"}) {
    ASSERT_TRUE(l->SetStatus(text, false).ok()) << text;
    EXPECT_EQ(l->CurrentRunning(), running) << text;
    EXPECT_TRUE(l->Wanted()) << text;
  }
  EXPECT_EQ(runs_, 1);

  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  EXPECT_EQ(l->CurrentRunning(), nullptr);
  EXPECT_EQ(l->Current(), running);  // the stopped object stays current
  EXPECT_TRUE(running->Ctx->Done());
  EXPECT_FALSE(l->Wanted());
  size_t before = built_.size();
  ASSERT_TRUE(l->SetStatus("disable", false).ok());
  EXPECT_EQ(built_.size(), before);
  EXPECT_EQ(lines_.Matching("Dataplane disabled successfully").size(), 1u);

  // A new enable builds a new object; the stopped one is never restarted.
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  ASSERT_NE(l->CurrentRunning(), nullptr);
  EXPECT_NE(l->CurrentRunning(), running);
}

TEST_F(LifecycleTest, BootTimeSkipPublishesAnIdlePlane) {
  Hooks h;
  h.secureOption = [] {
    model::dataplane::SecureOption o;
    o.DisableDataPlaneOnBoot = true;
    return o;
  };
  auto l = Make(0, std::move(h));
  l->scheduleEnableRecovery();
  ASSERT_TRUE(l->SetStatus("enable", true).ok());
  EXPECT_NE(l->Current(), nullptr);
  EXPECT_EQ(l->CurrentRunning(), nullptr);
  EXPECT_EQ(Attempts(), 0u);
  EXPECT_TRUE(l->Wanted());
  EXPECT_FALSE(l->EnableRecoveryStatus().Pending);
  EXPECT_TRUE(lines_.Find("dataplane is disabled on boot, skipping initialization"));
  // A later enable that is not the boot one brings the plane up.
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  EXPECT_NE(l->CurrentRunning(), nullptr);
}

TEST_F(LifecycleTest, DisableWithHangingStepsEndsWithinTheStepLimits) {
  auto release = std::make_shared<std::latch>(1);
  auto hang = [release](DataPlane&) { release->wait(); };
  Hooks h;
  h.resetDNS = hang;
  h.tunTeardown = hang;
  h.hostClose = hang;
  auto l = Make(0, std::move(h));
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  DataPlanePtr p = l->CurrentRunning();
  ASSERT_NE(p, nullptr);
  model::dataplane::LinkStatus link;
  link.Status = "direct";
  link.Protocol = "quic";
  link.EndPoint = "10.1.1.1:8002";
  link.Tx = 1000;
  link.Rx = 2000;
  link.TxPerSec = 10;
  link.RxPerSec = 20;
  link.Latency = 5;
  link.Jitter = 1;
  link.TunnelIP = "10.0.0.2";
  link.DailyTraffic.Tx = 7;
  p->LinkStatus.Store("peer-a", link);
  ASSERT_TRUE(p2pguard::RegisterOverlay(forwarding::DataPlaneTunName(), {"10.77.0.1/16"}).ok());

  advanced_ = {};
  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  const StepLimits lim;
  const util::Duration sum = lim.dnsReset + lim.p2pConns + lim.tunTeardown + lim.streams + lim.datagramConns +
                             lim.tasks + lim.hostClose;
  EXPECT_GE(advanced_, lim.dnsReset + lim.tunTeardown + lim.hostClose);
  EXPECT_LE(advanced_, sum);
  for (const char* w : {"Timeout waiting for DNS reset, proceeding with shutdown",
                        "Timeout waiting for TUN teardown, proceeding with shutdown",
                        "Timeout waiting for Host.Close, proceeding"}) {
    EXPECT_EQ(lines_.Matching(w).size(), 1u) << w << "\n" << lines_.Text();
  }
  EXPECT_FALSE(lines_.Find("Timeout closing"));
  auto after = p->LinkStatus.Load("peer-a");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, "offline");
  EXPECT_EQ(after->Protocol, "unknown");
  EXPECT_EQ(after->EndPoint, "unknown");
  EXPECT_EQ(after->TxPerSec, 0);
  EXPECT_EQ(after->RxPerSec, 0);
  EXPECT_EQ(after->Latency, 0);
  EXPECT_EQ(after->Jitter, 0);
  EXPECT_EQ(after->Tx, 1000);
  EXPECT_EQ(after->Rx, 2000);
  EXPECT_EQ(after->TunnelIP, "10.0.0.2");
  EXPECT_EQ(after->DailyTraffic.Tx, 7);
  EXPECT_FALSE(p2pguard::DefaultRegistry().OwnsInterface(forwarding::DataPlaneTunName()));
  EXPECT_TRUE(lines_.Find("Dataplane disabled successfully"));
  release->count_down();  // the abandoned steps end
}

TEST_F(LifecycleTest, PanickingStepIsContained) {
  Hooks h;
  h.resetDNS = [](DataPlane&) { throw std::runtime_error("resolver gone"); };
  h.hostClose = [](DataPlane&) { throw std::runtime_error("node broke"); };
  // The steps' limits in real time: the manual clock runs a hundred times faster than
  // a busy machine starts the steps' threads.
  h.stepTimers = &util::DefaultTimerService();
  auto l = Make(0, std::move(h));
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  EXPECT_TRUE(lines_.Find("Recovered from panic during DNS reset: resolver gone")) << lines_.Text();
  EXPECT_TRUE(lines_.Find("Recovered from panic during Host.Close: node broke"));
  EXPECT_FALSE(lines_.Find("Timeout"));
  EXPECT_TRUE(lines_.Find("Dataplane disabled successfully"));
}

// With every pool thread busy and the queue full, each step still runs, on a thread of
// its own.
TEST_F(LifecycleTest, StepsRunWhenTheBlockingPoolIsFull) {
  std::atomic<int> ran{0};
  Hooks h;
  h.resetDNS = [&](DataPlane&) { ++ran; };
  h.hostClose = [&](DataPlane&) { ++ran; };
  h.stepTimers = &util::DefaultTimerService();  // as above: limits in real time
  auto l = Make(0, std::move(h));
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());

  auto release = std::make_shared<std::latch>(1);
  int held = 0;
  while (util::DefaultBlockingPool().Submit([release] { release->wait(); }).ok()) {
    ASSERT_LT(++held, 100000);
  }
  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  release->count_down();
  // Steps that hand work to the pool themselves may run out of their time; the hooks
  // under test do not, and each ran.
  EXPECT_EQ(ran.load(), 2) << lines_.Text();
  EXPECT_FALSE(lines_.Find("Timeout waiting for DNS reset")) << lines_.Text();
  EXPECT_FALSE(lines_.Find("Timeout waiting for Host.Close")) << lines_.Text();
  EXPECT_TRUE(lines_.Find("Dataplane disabled successfully"));
}

TEST_F(LifecycleTest, DeviceAuthorisationBlocksForwardingAndKeepsThePlaneRunning) {
  std::atomic<bool> allowed{false};
  Hooks h;
  h.canStartDataPlane = [&]() -> util::Status {
    return allowed ? util::Status() : util::Status(util::Error::New("device magic link verification is required"));
  };
  auto l = Make(0, std::move(h));
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  DataPlanePtr p = l->CurrentRunning();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->DeviceAuthBlock);
  EXPECT_TRUE(lines_.Find("dataplane started with forwarding blocked: device magic link verification required"));
  EXPECT_TRUE(lines_.Find("device_auth_state=pending"));

  l->EnforceDeviceAuth(true);
  l->WaitDeviceAuthTasks();
  EXPECT_FALSE(p->DeviceAuthBlock);
  l->EnforceDeviceAuth(false);
  l->WaitDeviceAuthTasks();
  EXPECT_TRUE(p->DeviceAuthBlock);
  EXPECT_EQ(l->CurrentRunning(), p);  // never stopped for it
  EXPECT_EQ(runs_, 1);

  // Through the daemon's hook: a decision that forbids the plane reaches it.
  l->EnforceDeviceAuth(true);
  l->WaitDeviceAuthTasks();
  deviceauth::Reset();
  InstallDeviceAuthHook(*l);
  model::controller::DeviceAuthDecision d;
  d.ProtocolVersion = 1;
  d.Required = true;
  d.State = "pending";
  d.DataPlaneAllowed = false;
  (void)deviceauth::BeginSession();
  deviceauth::ApplyDecision(d);
  EXPECT_TRUE(Eventually([&] { return p->DeviceAuthBlock.load(); }));
  deviceauth::SetOnChange(nullptr);
  l->WaitDeviceAuthTasks();
  deviceauth::Reset();
}

TEST_F(LifecycleTest, DeviceAuthorisationEnablesAWantedPlaneThatDoesNotRun) {
  Hooks h;
  h.secureOption = [] {
    model::dataplane::SecureOption o;
    o.DisableDataPlaneOnBoot = true;
    return o;
  };
  auto l = Make(0, std::move(h));
  ASSERT_TRUE(l->SetStatus("enable", true).ok());  // wanted, skipped at boot
  ASSERT_EQ(l->CurrentRunning(), nullptr);
  Drive([&] {
    l->EnforceDeviceAuth(true);
    l->WaitDeviceAuthTasks();
    return 0;
  });
  EXPECT_NE(l->CurrentRunning(), nullptr);
}

// A stored tunnel port "0": every enable draws a free port anew, and a port in use is
// never drawn.
TEST_F(LifecycleTest, StoredTunnelPortZeroGivesEachEnableANewFreePort) {
  platform::testing::TempRoot root("vantle-lifecycle");
  ASSERT_TRUE(config::EnsureDirectories().ok());
  ASSERT_TRUE(config::SaveConfig("", "box", false, false, "18080", "18443", "19001", "0").ok());
  realPorts_ = true;
  auto l = Make();
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  ASSERT_EQ(ports_.size(), 1u);
  // Held while the next enable draws.
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(ports_[0])));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ports_[0];
  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  ::close(held);
  ASSERT_EQ(ports_.size(), 2u);
  for (const auto& p : ports_) {
    EXPECT_NE(p, "0");
    EXPECT_GT(std::stoi(p), 0);
  }
  EXPECT_NE(ports_[0], ports_[1]);
  // A stored port is kept.
  ASSERT_TRUE(config::SaveConfig("", "box", false, false, "18080", "18443", "19001", "19002").ok());
  ASSERT_TRUE(Drive([&] { return l->SetStatus("disable", false); }).ok());
  ASSERT_TRUE(Drive([&] { return l->SetStatus("enable", false); }).ok());
  EXPECT_EQ(ports_.back(), "19002");
}

}  // namespace
}  // namespace vantle::dataplane::dataplane
