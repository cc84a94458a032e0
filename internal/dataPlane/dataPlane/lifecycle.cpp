// Enabling the data plane: the current object, the wanted state, the bounded attempt
// loop with its interruptible waits, the background recovery record, the device-
// authorisation block and the agent-to-agent hooks.
#include "internal/dataPlane/dataPlane/lifecycle.h"

#include <thread>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_plane.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/logger.h"
#include "model/toggle_counters.h"
#include "util/time_text.h"

namespace vantle::dataplane::dataplane {

// enableWithRetry wraps this sentinel with a reason; Enable recognises it through util::Is and
// turns the abort into success.
const util::Error& errEnableAborted = util::Error::Sentinel("dataplane enable aborted");

namespace {

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

Hooks WithDefaults(Hooks h);

}  // namespace

namespace detail {
void FillTeardownDefaults(Hooks& h);  // disable.cpp
}

// The forwarding package's signal: its link-status writers offer it too.
util::Chan<bool>& StatusUpdateSignal() { return forwarding::StatusUpdateSignal(); }

void OfferStatusUpdate() { forwarding::OfferStatusUpdate(); }

// Members initialise in declaration order: hooks_ comes first because the three references read
// it, and timers_ must precede stepTimers_, which falls back to it.
Lifecycle::Lifecycle(Hooks hooks)
    : hooks_(WithDefaults(std::move(hooks))),
      clock_(hooks_.clock ? *hooks_.clock : util::SystemClock()),
      timers_(hooks_.timers ? *hooks_.timers : util::DefaultTimerService()),
      stepTimers_(hooks_.stepTimers ? *hooks_.stepTimers : timers_) {}

// The detached authorisation threads use this object, so its members must outlive them.
Lifecycle::~Lifecycle() { authTasks_.Wait(); }

DataPlanePtr Lifecycle::Current() const {
  std::shared_lock lk(currentDataPlaneMux);
  return CurrentDataPlane;
}

// Pointer and flag are read under one lock, so they belong together. The plane may stop right
// after the return; the shared pointer only keeps the object alive.
DataPlanePtr Lifecycle::CurrentRunning() const {
  std::shared_lock lk(currentDataPlaneMux);
  return CurrentDataPlane && CurrentDataPlane->NodeStatus ? CurrentDataPlane : nullptr;
}

// Swaps the pointer and sets the flag under one exclusive lock, so no reader of Current or
// CurrentRunning gets between the two. The plane must not be null.
void Lifecycle::publish(const DataPlanePtr& plane, bool running) {
  std::unique_lock lk(currentDataPlaneMux);
  CurrentDataPlane = plane;
  plane->NodeStatus = running;
}

// ---- requests ----

util::Status Lifecycle::SetStatus(std::string_view status, bool boot) {
  if (status == "enable") {
    DataPlaneWanted = true;
  } else if (status == "disable") {
    DataPlaneWanted = false;
    // After five failed attempts no plane runs, so applyStatus finds nothing to disable; the
    // pending recovery has to be dropped here.
    if (EnableRecoveryStatus().Pending) {
      clearEnableRecovery();
      OfferStatusUpdate();  // status clients stop showing a pending recovery
    }
  }
  // Must follow the write of DataPlaneWanted: the woken retry wait checks that value next.
  WakeWaiters();
  return applyStatus(status, boot);
}

util::Status Lifecycle::applyStatus(std::string_view status, bool boot) {
  // A second "enable" waits here for the first, then finds NodeStatus true and returns success
  // without building.
  std::lock_guard op(applyStatusMux);
  bool enable = false, disable = false;
  {
    std::unique_lock lk(currentDataPlaneMux);
    if (!CurrentDataPlane) {
      auto built = hooks_.build();
      if (!built) {
        // The lock is released before logging. This failure is returned for a "disable" too, and
        // schedules no recovery.
        lk.unlock();
        Log("set_status").WithError(built.error()).Errorf("failed to create new dataplane: {}", built.error());
        return built.error();
      }
      CurrentDataPlane = *built;  // idle: NodeStatus false
    }
    // Both decisions are taken under the plane lock but carried out after its release, because
    // Enable locks the same non-recursive mutex when it publishes.
    enable = status == "enable" && !CurrentDataPlane->NodeStatus;
    disable = status == "disable" && CurrentDataPlane->NodeStatus;
  }
  if (disable) Disable();
  if (!enable) return {};
  // Runs once per enable, ahead of the first build, so the retries do not draw another port.
  hooks_.refreshTunnelPort();
  return Enable(boot);
}

// ---- enable ----

util::Status Lifecycle::Enable(bool boot) {
  auto log = Log("enable");
  log.Info("Enabling dataplane");
  // Taken after the operation lock is held: a toggle counted while this call was still queued is
  // already included and does not cancel it; a later one does.
  const uint64_t generation = model::ToggleGeneration.load();
  const model::dataplane::SecureOption secure = hooks_.secureOption();
  OfferStatusUpdate();

  if (boot && secure.DisableDataPlaneOnBoot) {
    auto built = hooks_.build();
    if (!built) {
      Log("enable").WithError(built.error()).Errorf("failed to create new dataplane: {}", built.error());
      return built.error();
    }
    log.Info("dataplane is disabled on boot, skipping initialization");
    // NodeStatus stays false and DataPlaneWanted stays true, so a later non-boot enable, including
    // one from EnforceDeviceAuth, still starts the plane.
    publish(*built, false);
    clearEnableRecovery();
    return {};
  }

  auto plane = enableWithRetry(generation);
  if (!plane) {
    if (util::Is(plane.error(), errEnableAborted)) {
      Log("enable").WithError(plane.error()).Info("dataplane enable cancelled");
      clearEnableRecovery();
      return {};
    }
    // Failed attempts were never published, so the current object is still the one from before
    // this enable.
    util::WallTime retryAt = scheduleEnableRecovery();
    Log("enable").WithFields({{"attempts", kEnableAttempts}, {"retry_at", util::FormatLocalTime(retryAt, 'T', true)}})
        .WithError(plane.error())
        .Error("dataplane enable failed, scheduled background recovery");
    OfferStatusUpdate();
    return plane.error();
  }

  DataPlanePtr p = *plane;
  auto allowed = hooks_.canStartDataPlane();
  // Set before the plane is published, so other threads never find it current without its block
  // decided.
  p->DeviceAuthBlock = !allowed.ok();
  if (!allowed.ok()) {
    Log("enable").WithFields({{"device_auth_state", hooks_.deviceAuthState()}})
        .Info("dataplane started with forwarding blocked: device magic link verification required");
  }
  const bool wasPending = EnableRecoveryStatus().Pending;
  // Published idle, then the recovery is cleared, then marked running: whoever sees this plane
  // running no longer finds the old recovery pending. The run hook comes last and starts with
  // NodeStatus already true.
  publish(p, false);
  clearEnableRecovery();
  {
    std::unique_lock lk(currentDataPlaneMux);
    p->NodeStatus = true;
  }
  hooks_.run(*p);
  if (wasPending) OfferStatusUpdate();
  log.Info("dataplane initialized successfully");
  return {};
}

// The wanted state is tested first, so a disable that also advanced the generation is reported as
// a disable.
std::string Lifecycle::abortReason(uint64_t generation) const {
  if (!DataPlaneWanted.load()) return "disable requested";
  if (model::ToggleGeneration.load() != generation) return "superseded by a newer toggle";
  return {};
}

util::Result<DataPlanePtr> Lifecycle::enableWithRetry(uint64_t generation) {
  auto log = Log("enable");
  util::Error last;
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    if (std::string reason = abortReason(generation); !reason.empty()) {
      return util::Errorf("{}: {}", errEnableAborted, reason);
    }
    auto built = hooks_.build();
    if (!built) {
      last = util::Errorf("failed to create dataplane: {}", built.error());
    } else if (auto st = hooks_.initialise(**built); st) {
      return *built;
    } else {
      last = util::Errorf("failed to initialize dataplane: {}", st.error());
      // Only a plane whose initialisation failed needs this; a failed build produced no object. It
      // precedes the wait, so the next attempt starts after the clean-up.
      cleanupPartialInit(*built);
    }
    Log("enable").WithFields({{"attempt", attempt}}).WithError(last).Error("dataplane enable attempt failed");
    // No wait follows the last attempt, so five failures spend 1 + 2 + 3 + 4 = 10 s waiting, plus
    // the attempts themselves.
    if (attempt == kEnableAttempts) break;
    if (std::string reason = waitBeforeRetry(generation, attempt * kEnableRetryStep); !reason.empty()) {
      return util::Errorf("{}: {}", errEnableAborted, reason);
    }
  }
  // Reached only after a failed final attempt, so last is set; earlier errors appear only in the
  // log.
  return last;
}

std::string Lifecycle::waitBeforeRetry(uint64_t generation, util::Duration d) {
  // Waits in slices because a new toggle generation alone wakes nobody. For 1 s there are ten
  // slices of 100 ms, each preceded by a check; the check after the loop catches a request made
  // during the last slice.
  for (util::Duration left = d; left > util::Duration::zero(); left -= kWantedPoll) {
    if (std::string reason = abortReason(generation); !reason.empty()) return reason;
    // A slice cut short by WakeWaiters still counts as a full 100 ms, so a repeated "enable"
    // during the wait shortens it slightly.
    SleepFor(std::min<util::Duration>(left, kWantedPoll));
  }
  return abortReason(generation);
}

// Sleeps on the lifecycle's clock; a new request ends the sleep at once.
void Lifecycle::SleepFor(util::Duration d) {
  // Shared ownership: the timer callback or WakeWaiters may still hold the waiter after this
  // function has returned.
  auto w = std::make_shared<Waiter>();
  util::Timer t(timers_, [w] {
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  {
    std::lock_guard lk(wakeMu_);
    // One slot is enough because applyStatusMux allows one enable at a time. A wake that comes
    // just before this line is missed, which costs at most one slice, since waitBeforeRetry checks
    // again.
    waiter_ = w;
  }
  t.ResetAfter(d);
  {
    std::unique_lock lk(w->mu);
    // The predicate covers a wake or timer that fired before the wait began, and spurious
    // wake-ups.
    w->cv.wait(lk, [&] { return w->fired; });
  }
  t.Stop();
  std::lock_guard lk(wakeMu_);
  waiter_.reset();
}

// Copies the pointer and releases wakeMu_ before taking the waiter's own mutex, so the two are
// never held together. Without a wait in progress it does nothing.
void Lifecycle::WakeWaiters() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(wakeMu_);
    w = waiter_;
  }
  if (!w) return;
  std::lock_guard lk(w->mu);
  w->fired = true;
  w->cv.notify_all();
}

// ---- recovery ----

EnableRecovery Lifecycle::EnableRecoveryStatus() const {
  std::lock_guard lk(enableRecoveryMux);
  return enableRecovery;
}

// Each call replaces the earlier time: a failure at 12:00:00 is due at 12:05:00, whatever was
// scheduled before.
util::WallTime Lifecycle::scheduleEnableRecovery() {
  std::lock_guard lk(enableRecoveryMux);
  enableRecovery.Pending = true;
  enableRecovery.RetryAt = clock_.WallNow() + kRecoveryDelay;
  return enableRecovery.RetryAt;
}

void Lifecycle::clearEnableRecovery() {
  std::lock_guard lk(enableRecoveryMux);
  enableRecovery = {};
}

// Only reads the record: from RetryAt itself onwards it stays due until it is cleared or scheduled
// again.
bool Lifecycle::enableRecoveryDue(util::WallTime now) const {
  std::lock_guard lk(enableRecoveryMux);
  return enableRecovery.Pending && enableRecovery.RetryAt != util::WallTime{} && now >= enableRecovery.RetryAt;
}

// ---- device authorisation ----

void Lifecycle::EnforceDeviceAuth(bool allowed) {
  // Counted before the thread exists, so a wait started right after the call cannot miss the task.
  authTasks_.Add(1);
  std::thread([this, allowed] {
    auto log = Log("enforce_device_auth");
    if (allowed) {
      log.Info("device verified: unblocking data plane forwarding");
    } else {
      log.Info("device auth not satisfied: blocking data plane forwarding (data plane kept running for management)");
    }
    // applyStatus, not SetStatus, leaves DataPlaneWanted alone, so a disable arriving meanwhile
    // still ends this enable. The result is dropped because the block below applies either way.
    if (DataPlaneWanted.load()) (void)applyStatus("enable", false);
    // Comes after the enable, which may have made a new plane current and set its block from
    // canStartDataPlane; this decision has the last word.
    if (DataPlanePtr p = Current()) p->DeviceAuthBlock = !allowed;
    authTasks_.Done();
  }).detach();
}

void Lifecycle::WaitDeviceAuthTasks() { authTasks_.Wait(); }

// ---- defaults ----

namespace {

void RefreshTunnelPort() {
  // Tests the stored port, not the one in use, which holds the last drawn number. Stored "0" with
  // 40123 in use draws again; stored "19002" returns here.
  config::ConfigOutput stored = config::LoadConfig().config;
  if (stored.DataPlaneTunPort != "0") return;
  config::ConfigOutput current = config::VANTLEAGENTCFG();
  current.DataPlaneTunPort = "0";
  config::UpdateVantleAgentPortCfg(current);
}

// If the options cannot be read, the DHT is switched off and the other fields keep their type's
// defaults.
model::dataplane::SecureOption StoredSecureOption() {
  auto s = cfg::GetSecureOptionCfg();
  if (s) return *s;
  model::dataplane::SecureOption d;
  d.DisableDHT = true;
  return d;
}

// The exit node outlives every plane: at each enable it takes the settings as stored
// now, and its replies always go through the daemon's running plane (none: dropped).
void BindExitNode() {
  const config::DataPlaneSettings s = config::VANTLEAGENTCFG().DataPlane;
  forwarding::ExitNode& exit = forwarding::DefaultExitNode();
  exit.SetSettings(forwarding::MakeExitSettings(s.ExitAllowSubnets, s.ExitUDPFlowsPerPeer, s.ExitTCPDialsPerPeer));
  // Looks the plane up at each call instead of capturing one, so a restart needs no rebinding. It
  // asks the daemon's lifecycle, not another Lifecycle object.
  exit.SetCurrentRunning([] { return forwarding::ExitPlaneOf(CurrentRunning()); });
}

// Fills empty members one by one, so a caller can replace a single operation. Null clock and timer
// pointers are left for the constructor to resolve.
Hooks WithDefaults(Hooks h) {
  if (!h.build) h.build = [] { return forwarding::NewDataPlane(); };
  if (!h.initialise) h.initialise = [](DataPlane& p) { return forwarding::DataPlaneInit(p); };
  if (!h.run) {
    h.run = [](DataPlane& p) {
      // Bound before Run, so the exit node has the current settings when the plane's tasks start.
      BindExitNode();
      forwarding::Run(p);
    };
  }
  if (!h.secureOption) h.secureOption = StoredSecureOption;
  if (!h.canStartDataPlane) h.canStartDataPlane = [] { return deviceauth::CanStartDataPlane(); };
  if (!h.deviceAuthState) h.deviceAuthState = [] { return deviceauth::GetSnapshot().State; };
  if (!h.refreshTunnelPort) h.refreshTunnelPort = RefreshTunnelPort;
  detail::FillTeardownDefaults(h);
  return h;
}

}  // namespace

// ---- the daemon's lifecycle ----

Lifecycle& Default() {
  // Created on first use and never deleted, so its destructor does not run at exit.
  static auto* l = new Lifecycle();  // used by tasks until the process ends
  return *l;
}
DataPlanePtr Current() { return Default().Current(); }
DataPlanePtr CurrentRunning() { return Default().CurrentRunning(); }
util::Status SetStatus(std::string_view status, bool boot) { return Default().SetStatus(status, boot); }
void EnforceDeviceAuth(bool allowed) { Default().EnforceDeviceAuth(allowed); }
EnableRecovery EnableRecoveryStatus() { return Default().EnableRecoveryStatus(); }

// The hook keeps a reference to the lifecycle, so it must be replaced before that object is
// destroyed, as the tests do with SetOnChange(nullptr).
void InstallDeviceAuthHook(Lifecycle& l) {
  deviceauth::SetOnChange([&l](const deviceauth::Snapshot& s) { l.EnforceDeviceAuth(s.DataPlaneAllowed); });
}

void InstallAgentToAgentHooks() {
  agenttoagent::SetApplyTunnelModeHook([](const std::string& mode) -> util::Status {
    // Stored first: if that fails, VTRY returns the error and the live plane keeps its old mode.
    VTRY(cfg::UpdateTunnelMode(mode));
    if (DataPlanePtr p = Current()) p->SetTunnelMode(mode);
    return {};
  });
  agenttoagent::SetApplyDHTConfigHook([](bool enable) -> util::Status {
    VTRY(cfg::UpdateDHTConfig(enable));
    // With no current plane the stored value is the only effect, and the call still succeeds.
    if (DataPlanePtr p = Current()) p->SetDHTEnabled(enable);
    return {};
  });
}

}  // namespace vantle::dataplane::dataplane
