// The data plane's lifecycle: which plane object is current, whether the plane is
// wanted on, and how it is enabled and disabled.
//
// - Enable builds a new plane, initialises it (five attempts, each on a new object,
//   waits of 1, 2, 3 and 4 s between them, the partial-initialisation clean-up after
//   each failure), publishes it, marks it running and starts its tasks. A request that
//   makes the enable unwanted (a "disable", a newer user toggle) ends it before its
//   next attempt, or within 100 ms of a wait, with success. After the fifth failure a
//   background recovery is due 300 s later (the WAN watcher runs it).
// - Disable marks the plane stopped and tears it down in fixed steps; every step that
//   may block runs as a blocking-pool job with a time limit and panic containment, so
//   a teardown never fails and never takes longer than the sum of its limits.
// - EnforceDeviceAuth applies the controller's device-authorisation decision to the
//   forwarding block without stopping the plane.
//
// Every enable and disable is serialised by one lock held for the whole operation;
// the wanted state and the toggle generation are atomics written outside it, so a
// running enable sees a newer request at once. Lock order: the operation lock before
// the lock of the current plane; the plane's own locks are taken after that one is
// released.
//
// Thread safety: every method may be called from any thread that may block, never an
// executor job (SetStatus blocks for a whole enable).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/chan.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "model/dataplane.h"

namespace vantle::dataplane::dataplane {

using forwarding::DataPlane;
using forwarding::DataPlanePtr;

// "dataplane enable aborted": an enable stopped because it was no longer wanted.
extern const util::Error& errEnableAborted;

// Offered (never waiting) whenever the plane's status changes; the status hub's task
// recomputes and pushes the status. Capacity 1: signals coalesce.
util::Chan<bool>& StatusUpdateSignal();
void OfferStatusUpdate();

// The time limits of the teardown steps.
struct StepLimits {
  util::Duration dnsReset = std::chrono::seconds(3);
  util::Duration p2pConns = std::chrono::seconds(2);
  util::Duration tunTeardown = std::chrono::seconds(5);
  util::Duration streams = std::chrono::seconds(2);
  util::Duration datagramConns = std::chrono::seconds(2);
  util::Duration tasks = std::chrono::seconds(5);
  util::Duration hostClose = std::chrono::seconds(3);
};

// What the lifecycle calls outside itself. Empty members take the real operations.
struct Hooks {
  std::function<util::Result<DataPlanePtr>()> build;   // NewDataPlane
  std::function<util::Status(DataPlane&)> initialise;  // DataPlaneInit
  std::function<void(DataPlane&)> run;                 // Run
  // Teardown operations on a plane's device and node.
  std::function<void(DataPlane&)> resetDNS;     // clears the tunnel's DNS servers
  std::function<void(DataPlane&)> closeConns;   // closes the node's connections
  std::function<void(DataPlane&)> tunTeardown;  // addresses flushed, link down, closed
  std::function<void(DataPlane&)> hostClose;    // closes the node
  // The secure options as stored (read errors give the defaults).
  std::function<model::dataplane::SecureOption()> secureOption;
  // Device authorisation: whether the plane may forward, and the state's text.
  std::function<util::Status()> canStartDataPlane;
  std::function<std::string()> deviceAuthState;
  // Before each enable: a stored tunnel port "0" draws a new free port.
  std::function<void()> refreshTunnelPort;
  util::Clock* clock = nullptr;          // null: the system clock
  util::TimerService* timers = nullptr;  // null: the process-wide service
  // Timers of the teardown steps' limits; null: `timers`.
  util::TimerService* stepTimers = nullptr;
  StepLimits limits;
};

struct EnableRecovery {
  bool Pending = false;
  util::WallTime RetryAt{};  // zero when none
};

inline constexpr int kEnableAttempts = 5;
inline constexpr std::chrono::seconds kEnableRetryStep{1};  // wait after attempt n: n s
inline constexpr std::chrono::milliseconds kWantedPoll{100};
inline constexpr std::chrono::seconds kRecoveryDelay{300};

class Lifecycle {
 public:
  explicit Lifecycle(Hooks hooks = {});
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // The current plane, or null; CurrentRunning: null unless it runs.
  DataPlanePtr Current() const;
  DataPlanePtr CurrentRunning() const;

  // "enable" or "disable" (exactly); records the wanted state, then applyStatus. Any
  // other text changes nothing but creates the idle object when none exists. `boot`:
  // the stored state applied at daemon start (a stored "disable on boot" then only
  // publishes an idle plane).
  util::Status SetStatus(std::string_view status, bool boot);
  util::Status applyStatus(std::string_view status, bool boot);

  // Applies a device-authorisation decision in a task of its own and returns at once:
  // while the plane is wanted it is enabled if it does not run; the current plane's
  // forwarding block becomes !allowed. The plane is never stopped for it.
  void EnforceDeviceAuth(bool allowed);
  // Tests: waits until the EnforceDeviceAuth tasks started so far have ended.
  void WaitDeviceAuthTasks();

  EnableRecovery EnableRecoveryStatus() const;
  util::WallTime scheduleEnableRecovery();
  void clearEnableRecovery();
  bool enableRecoveryDue(util::WallTime now) const;

  bool Wanted() const { return DataPlaneWanted.load(); }

  std::atomic<bool> DataPlaneWanted{false};

 private:
  util::Status Enable(bool boot);
  void Disable();
  util::Result<DataPlanePtr> enableWithRetry(uint64_t generation);
  // Empty when the enable may go on; else the reason it stops.
  std::string abortReason(uint64_t generation) const;
  std::string waitBeforeRetry(uint64_t generation, util::Duration d);
  void cleanupPartialInit(const DataPlanePtr& plane);
  // Runs op as a blocking job; waits for it or the limit. False at the limit.
  bool runDisableStep(const std::string& name, util::Duration limit, std::function<void()> op,
                      std::string_view fn, bool logPanic = true);
  void SleepFor(util::Duration d);
  void WakeWaiters();
  void publish(const DataPlanePtr& plane, bool running);

  Hooks hooks_;
  util::Clock& clock_;
  util::TimerService& timers_;
  util::TimerService& stepTimers_;

  std::mutex applyStatusMux;  // held for the whole of applyStatus
  mutable std::shared_mutex currentDataPlaneMux;
  DataPlanePtr CurrentDataPlane;  // guarded by currentDataPlaneMux

  mutable std::mutex enableRecoveryMux;
  EnableRecovery enableRecovery;  // guarded by enableRecoveryMux

  // The retry wait in progress, woken at once when a request arrives.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  std::mutex wakeMu_;
  std::shared_ptr<Waiter> waiter_;  // guarded by wakeMu_

  util::WaitGroup authTasks_;
};

// The daemon's lifecycle.
Lifecycle& Default();
DataPlanePtr Current();
DataPlanePtr CurrentRunning();
util::Status SetStatus(std::string_view status, bool boot);
void EnforceDeviceAuth(bool allowed);
EnableRecovery EnableRecoveryStatus();

// The daemon's device-authorisation change hook: every change applies the new
// data-plane-allowed flag through EnforceDeviceAuth of `l`.
void InstallDeviceAuthHook(Lifecycle& l = Default());

// Fills the agent-to-agent package's two hook slots: a peer that the protocol let
// through changes this node's tunnel mode or DHT switch; the value is stored, then
// applied to the current plane, running or not.
void InstallAgentToAgentHooks();

}  // namespace vantle::dataplane::dataplane
