// The control plane's restarts when the network under it changes: the WAN watcher
// (internal/network/wan's, with this plane's lines and relay loop) and the wake
// restart, 8 s after the last of a burst of wakes, at most once per 30 s, dropped by a
// user toggle. Both change the plane through SetStatus only.
//
// Thread safety: WakeRestartTimer may be called from any thread; its restart runs as a
// task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/network/wan/wan_watcher.h"
#include "internal/system/wake/wake_restart.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::controlplane {

inline constexpr std::chrono::seconds kWakeRestartDelay{8};

// The lifecycle as the watcher and the wake restart see it: CurrentControlPlane's
// Status, and SetStatus (which reports nothing).
std::shared_ptr<network::WatchedPlane> LifecyclePlane();

// The watcher over `env`, which the plane's defaults complete: the lines' names, the
// lifecycle (when `control` is empty) and the control-plane relay loop's request.
std::shared_ptr<network::WanWatcher> NewWanWatcher(network::WanWatchEnv env);

struct WakeEnv {
  std::shared_ptr<network::WatchedPlane> plane;             // empty: LifecyclePlane()
  util::WakeMonitor* wake = nullptr;                        // null: the process-wide one
  const std::atomic<uint64_t>* userToggleCount = nullptr;   // null: the process-wide one
  util::Clock* clock = nullptr;                             // null: the system clock
  util::TimerService* timers = nullptr;                     // null: the process-wide one
};

// The wake hook, the pending restart's timer (under its own lock) and the restart.
class WakeRestartTimer {
 public:
  explicit WakeRestartTimer(WakeEnv env);
  ~WakeRestartTimer();  // drops the timer, waits for a restart under way
  WakeRestartTimer(const WakeRestartTimer&) = delete;
  WakeRestartTimer& operator=(const WakeRestartTimer&) = delete;

  // The hook: schedules the restart unless the wake came from another platform's
  // power event.
  void OnWake();
  // Replaces a pending timer by one kWakeRestartDelay from now.
  void scheduleRestartAfterWake();
  // Drops a pending timer; nothing when none is pending.
  void CancelScheduledWakeRestart();
  // Tests: waits until every restart started so far has ended.
  void WaitTasks();

 private:
  WakeEnv env_;
  util::WakeMonitor& wake_;
  util::TimerService& timers_;
  util::WakeRestart restart_;
  std::mutex timerMu_;
  util::Timer wakeRestartTimer_;  // guarded by timerMu_
  util::WaitGroup tasks_;
};

}  // namespace vantle::controlplane
