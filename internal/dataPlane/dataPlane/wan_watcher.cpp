// The data plane's WAN watcher: one tick every 10 s for the life of the process.
#include "internal/dataPlane/dataPlane/wan_watcher.h"

#include "internal/dataPlane/p2p/relay.h"
#include "internal/logger/logger.h"

namespace vantle::dataplane::dataplane {

namespace {

constexpr std::string_view kWatcherFn = "check_highest_priority_wan_change";
constexpr std::string_view kDetectFn = "detect highest priority wan change";

logger::Entry WatchLog(std::string_view fn = kWatcherFn) {
  return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}});
}

// Forwards each call unchanged, so that the watcher and the wake handling depend on PlaneControl
// and tests can put their own in its place. It holds a reference and does not own the lifecycle,
// which must outlive it.
class LifecycleControl final : public PlaneControl {
 public:
  explicit LifecycleControl(Lifecycle& l) : l_(l) {}
  DataPlanePtr Current() override { return l_.Current(); }
  DataPlanePtr CurrentRunning() override { return l_.CurrentRunning(); }
  bool Wanted() override { return l_.Wanted(); }
  EnableRecovery EnableRecoveryStatus() override { return l_.EnableRecoveryStatus(); }
  void clearEnableRecovery() override { l_.clearEnableRecovery(); }
  bool enableRecoveryDue(util::WallTime now) override { return l_.enableRecoveryDue(now); }
  util::Status SetStatus(std::string_view s, bool boot) override { return l_.SetStatus(s, boot); }
  util::Status applyStatus(std::string_view s, bool boot) override { return l_.applyStatus(s, boot); }

 private:
  Lifecycle& l_;
};

}  // namespace

// The lifecycle as the watcher sees it, with the background enable retry.
class WanWatcher::Plane final : public network::WatchedPlane {
 public:
  Plane(PlaneControl& control, util::Clock& clock) : control_(control), clock_(clock) {}
  bool Enabled() override { return control_.CurrentRunning() != nullptr; }
  util::Status SetStatus(std::string_view s) override { return control_.SetStatus(s, false); }
  // Asking can change state: a pending retry for a plane that is no longer wanted is cleared here
  // and reported as not pending, so the retry does not come back later.
  bool RecoveryPending() override {
    if (!control_.EnableRecoveryStatus().Pending) return false;
    if (control_.Wanted()) return true;
    control_.clearEnableRecovery();
    return false;
  }
  void RecoveryTurn() override {
    // Wanted is asked again although RecoveryPending asks it too, since a user may switch the
    // plane off between the two calls.
    if (!control_.Wanted() || !control_.enableRecoveryDue(clock_.WallNow())) return;
    WatchLog().Info("retrying dataplane enable after earlier initialization gave up");
    // A failure is just logged; this class leaves the pending state to the lifecycle, whose next
    // due time decides when another attempt is made.
    if (auto st = control_.applyStatus("enable", false); !st) {
      WatchLog().WithError(st.error()).Warn("background dataplane enable retry failed");
    }
  }

 private:
  PlaneControl& control_;
  util::Clock& clock_;
};

std::unique_ptr<PlaneControl> ControlOf(Lifecycle& l) { return std::make_unique<LifecycleControl>(l); }

WanWatcher::WanWatcher(WatcherEnv env) {
  network::WanWatchEnv e;
  e.plane = "dataplane";
  e.detectFn = kDetectFn;
  e.control = std::make_shared<Plane>(*env.plane, env.clock ? *env.clock : util::SystemClock());
  e.wan = std::move(env.wan);
  e.toggleGeneration = env.toggleGeneration;
  e.wake = env.wake;
  e.intranetMode = std::move(env.intranetMode);
  // Taking the relay's request also withdraws it, so a request is answered once.
  e.takeRelayRestart = env.takeRelayRestart ? std::move(env.takeRelayRestart)
                                            : [] { return overlay::RelayPlane().TakeRestartRequest(); };
  core_ = std::make_unique<network::WanWatcher>(std::move(e));
}

WanWatcher::~WanWatcher() = default;

void WanWatcher::Tick() { core_->Tick(); }

void CheckHighestPriorityWANChange(Lifecycle& l, std::function<void()> afterTick) {
  static std::once_flag once;
  // Capturing by reference is sound because call_once runs the lambda before it returns. On later
  // calls l and afterTick are ignored, even if they differ.
  std::call_once(once, [&l, &afterTick] {
    static auto* control = ControlOf(l).release();  // the watcher never ends
    WatcherEnv env;
    env.plane = control;
    // The closure owns the watcher through a shared_ptr, which keeps the closure copyable;
    // WanWatcher itself holds a unique_ptr and cannot be copied.
    network::RunWanWatcher([w = std::make_shared<WanWatcher>(std::move(env))] { w->Tick(); }, std::move(afterTick));
  });
}

}  // namespace vantle::dataplane::dataplane
