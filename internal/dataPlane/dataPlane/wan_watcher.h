// Keeping the data plane usable when the network under it changes.
//
// - The WAN watcher looks every 10 s at the highest-priority WAN interface and its IPv4
//   address: a change of either restarts the plane; five failed readings in a row
//   disable it and the first tick that reads a WAN enables it again; a relay loop's
//   restart request restarts it (not in intranet mode); and it runs the background
//   retry of an enable that gave up. It runs for the life of the process.
// - The wake hook, after every recorded wake, closes the running plane's connections
//   and re-checks the tunnel device's address 8 s later; an address that cannot be
//   restored restarts the plane, at most once per 30 s and never twice at once.
//
// Every restart reads the toggle generation before its disable and enables again only
// while it is unchanged, so a user's toggle always wins. All plane changes go through
// SetStatus with the boot flag false.
//
// Thread safety: WanWatcher is one task's (not thread safe); WakeRecovery may be called
// from any thread and starts its work as tasks of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/network/wan/wan_watcher.h"
#include "internal/system/wake/wake.h"
#include "internal/system/wake/wake_restart.h"
#include "util/clock.h"
#include "util/job.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::dataplane::dataplane {

using network::kWanFailuresBeforeDisable;
using network::kWanWatchInterval;
using network::WanSource;
inline constexpr std::chrono::seconds kTunRecheckDelay{8};
using util::kWakeRestartMinInterval;

// What the watcher and the wake handling ask of the lifecycle; ControlOf gives a
// Lifecycle's, tests give their own.
class PlaneControl {
 public:
  virtual ~PlaneControl() = default;
  virtual DataPlanePtr Current() = 0;
  virtual DataPlanePtr CurrentRunning() = 0;
  virtual bool Wanted() = 0;
  virtual EnableRecovery EnableRecoveryStatus() = 0;
  virtual void clearEnableRecovery() = 0;
  virtual bool enableRecoveryDue(util::WallTime now) = 0;
  virtual util::Status SetStatus(std::string_view status, bool boot) = 0;
  virtual util::Status applyStatus(std::string_view status, bool boot) = 0;
};
std::unique_ptr<PlaneControl> ControlOf(Lifecycle& l);

struct WatcherEnv {
  PlaneControl* plane = nullptr;  // required
  WanSource wan;
  const std::atomic<uint64_t>* toggleGeneration = nullptr;  // null: the process-wide one
  util::WakeMonitor* wake = nullptr;                        // null: the process-wide one
  util::Clock* clock = nullptr;                             // null: the system clock
  std::function<bool()> intranetMode;       // null: the configuration's enable_intranet_mode
  std::function<bool()> takeRelayRestart;   // null: the data-plane relay loop's request, taken back
};

// The data plane's watcher (internal/network/wan's, with the background enable retry
// of this plane); CheckHighestPriorityWANChange drives it.
class WanWatcher {
 public:
  explicit WanWatcher(WatcherEnv env);
  ~WanWatcher();
  void Tick();

 private:
  class Plane;
  std::unique_ptr<network::WanWatcher> core_;
};

// Starts the watcher task over `l` on the first call; later calls do nothing.
// `afterTick` (tests) is told when each tick has ended.
void CheckHighestPriorityWANChange(Lifecycle& l = Default(), std::function<void()> afterTick = {});

struct WakeEnv {
  PlaneControl* plane = nullptr;  // required
  util::WakeMonitor* wake = nullptr;                        // null: the process-wide one
  const std::atomic<uint64_t>* toggleGeneration = nullptr;  // null: the process-wide one
  util::Clock* clock = nullptr;                             // null: the system clock
  util::TimerService* timers = nullptr;                     // null: the process-wide one
  // The device's IPv4 address; null: internal/network/wan.
  std::function<util::Result<std::string>(std::string_view iface)> interfaceIpv4;
  // Whether the plane has its device, putting its address back, bringing it up; null:
  // the plane's TUN device.
  std::function<bool(DataPlane&)> hasDevice;
  std::function<util::Status(DataPlane&, const std::string& iface, const std::string& address)> reapplyAddress;
  std::function<util::Status(DataPlane&)> up;
  // Closes every connection of the plane's node, each in a task of its own; null: so.
  std::function<void(DataPlane&)> closeConns;
};

// The wake hook and the tasks it starts.
class WakeRecovery {
 public:
  explicit WakeRecovery(WakeEnv env);
  ~WakeRecovery();  // waits for the tasks it started
  WakeRecovery(const WakeRecovery&) = delete;
  WakeRecovery& operator=(const WakeRecovery&) = delete;

  // The hook: unless the wake came from another platform's power event, starts the
  // connection reset and the address re-check and returns.
  void OnWake();
  void resetConnectionsAfterWake();
  // Takes the wake once (a second call for the same wake does nothing) and re-checks
  // the address kTunRecheckDelay later.
  void recoverTunAddressAfterWake();
  // Starts the guarded restart as a task and returns.
  void restartDataplaneAfterWake();
  // Tests: waits until every task started so far has ended.
  void WaitTasks();

 private:
  void Spawn(std::string fn, util::Job job);
  void RecheckTunAddress();

  WakeEnv env_;
  const std::atomic<uint64_t>* toggle_;
  util::WakeMonitor& wake_;
  util::TimerService& timers_;
  util::WakeRestart restart_;
  std::atomic<uint64_t> lastTunRecoveryWake{0};
  std::mutex timerMu_;
  util::Timer recheck_;  // guarded by timerMu_
  util::WaitGroup tasks_;
};

// Registers the daemon's wake hook over `l` on the process-wide wake monitor on the
// first call; later calls do nothing.
void RegisterWakeRecovery(Lifecycle& l = Default());

}  // namespace vantle::dataplane::dataplane
