// The control plane's wake restart: its node's one QUIC socket is bound to the network
// it came up on, so after a wake the plane is built again once the network settled.
#include <mutex>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/wan_watcher.h"
#include "model/toggle_counters.h"
#include "util/blocking_pool.h"

namespace vantle::controlplane {

namespace {

// Another platform's detector reports it; this one never does.
constexpr std::string_view kOtherPlatformPowerEvent = "windows_power_event";

constexpr util::WakeRestartLines kRestartLines{
    .module = "controlplane",
    .fn = "restart_after_wake",
    .inProgress = "Skipping: restart already in progress",
    .withinMinInterval = "Skipping: within min-interval of previous restart",
    .notEnabled = "Skipping: control plane not enabled",
    .restarting = "Restarting control plane after sleep/wake to rebuild QUIC UDP socket",
    .toggled = "Skipping wake re-enable because user toggled service",
    .done = "Control plane restarted after sleep/wake",
    .disableFailed = "Failed to disable control plane after sleep/wake",
    .enableFailed = "Failed to enable control plane after sleep/wake",
};

WakeEnv Defaults(WakeEnv e) {
  if (!e.plane) e.plane = LifecyclePlane();
  if (!e.userToggleCount) e.userToggleCount = &model::UserToggleCount;
  return e;
}

util::WakeRestartEnv RestartEnv(const WakeEnv& e) {
  util::WakeRestartEnv r;
  r.lines = kRestartLines;
  r.enabled = [plane = e.plane] { return plane->Enabled(); };
  r.setStatus = [plane = e.plane](std::string_view s) { return plane->SetStatus(s); };
  r.toggleCount = e.userToggleCount;
  r.clock = e.clock;
  r.wake = e.wake;
  return r;
}

WakeRestartTimer& ProcessWakeRestart() {
  static auto* timer = new WakeRestartTimer(WakeEnv{});  // lives until exit
  return *timer;
}

}  // namespace

WakeRestartTimer::WakeRestartTimer(WakeEnv env)
    : env_(Defaults(std::move(env))),
      wake_(env_.wake ? *env_.wake : util::DefaultWakeMonitor()),
      timers_(env_.timers ? *env_.timers : util::DefaultTimerService()),
      restart_(RestartEnv(env_)) {}

WakeRestartTimer::~WakeRestartTimer() {
  CancelScheduledWakeRestart();
  tasks_.Wait();
}

void WakeRestartTimer::OnWake() {
  if (wake_.LastWakeSource() == kOtherPlatformPowerEvent) return;
  scheduleRestartAfterWake();
}

void WakeRestartTimer::scheduleRestartAfterWake() {
  // The expiry only starts the restart: it blocks for a whole disable and enable.
  util::Timer next(timers_, [this] {
    tasks_.Add(1);
    util::RunMustRun(util::DefaultBlockingPool(), [this] {
      restart_.Run();
      tasks_.Done();
    });
  });
  next.ResetAfter(kWakeRestartDelay);
  util::Timer old;
  {
    std::lock_guard lk(timerMu_);
    old = std::exchange(wakeRestartTimer_, std::move(next));
  }
  // `old` stops as it goes, outside the lock.
}

void WakeRestartTimer::CancelScheduledWakeRestart() {
  util::Timer old;
  {
    std::lock_guard lk(timerMu_);
    old = std::move(wakeRestartTimer_);
    wakeRestartTimer_ = util::Timer();
  }
}

void WakeRestartTimer::WaitTasks() { tasks_.Wait(); }

void RegisterWakeRestart() {
  static std::once_flag once;
  std::call_once(once, [] { util::RegisterOnWake([] { ProcessWakeRestart().OnWake(); }, "controlplane"); });
}

void CancelScheduledWakeRestart() { ProcessWakeRestart().CancelScheduledWakeRestart(); }

}  // namespace vantle::controlplane
