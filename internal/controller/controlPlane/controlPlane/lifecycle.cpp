// Switching the control plane on and off as a whole: SetStatus, Enable with its port
// retries, and the bounded teardown of Disable.
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/logger.h"
#include "internal/network/traffic/traffic.h"
#include "internal/network/web/http_client.h"
#include "internal/p2pguard/p2pguard.h"

namespace vantle::controlplane {
namespace {

// Guards currentSlot: readers copy the pointer under the shared side, setCurrent replaces it under
// the exclusive side.
std::shared_mutex& CurrentControlPlaneLock() {
  static auto* mu = new std::shared_mutex;  // plane tasks may read it until exit
  return *mu;
}
// Null until an Enable succeeds and again after one fails. Disable leaves the stopped plane in it,
// so status queries still reach its last entries.
ControlPlanePtr& currentSlot() {
  static auto* slot = new ControlPlanePtr;
  return *slot;
}
// Held for the whole of a SetStatus call, so two switches cannot overlap. It is taken before
// CurrentControlPlaneLock, which Disable and setCurrent lock while it is held.
std::mutex& controlPlaneStatusMu() {
  static std::mutex mu;
  return mu;
}

logger::Entry lifeLog(std::string_view fn) {
  return logger::With({{"module", "controlplane"}, {"fn", std::string(fn)}});
}

// Call it from inside a catch handler: the bare throw rethrows the exception being handled, and
// without one it would terminate the process.
std::string panicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `fn` on a thread of its own and waits for it no longer than `limit` on the
// plane's timers; a task that outlives its bound is left to finish alone.
bool bounded(const Environment& env, util::Duration limit, std::function<void()> fn) {
  // The context ends either through cancel, once fn has returned, or at the deadline, and its
  // error tells which. As fn may still run after this returns, it must own what it uses; callers
  // capture shared pointers by value, not references to locals.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), limit, *env.timers);
  std::thread([fn = std::move(fn), cancel = cancel] {
    fn();
    cancel();
  }).detach();
  ctx->Wait();
  return util::Is(ctx->Err(), util::ErrCanceled);
}

void setCurrent(ControlPlanePtr cp) {
  std::unique_lock lk(CurrentControlPlaneLock());
  currentSlot() = std::move(cp);
}

}  // namespace

// The caller gets its own shared pointer, so the plane stays alive after the lock is released even
// if the slot is replaced meanwhile.
ControlPlanePtr CurrentControlPlane() {
  std::shared_lock lk(CurrentControlPlaneLock());
  return currentSlot();
}

// Carries the current runtime values over and hands in "0" for the control plane port alone, so
// the other ports set here stay as they are.
void materializeRandomControlPlaneRuntimePort() {
  const auto cur = config::VANTLEAGENTCFG();
  config::ConfigOutput cfg;
  cfg.ProvisionKey = cur.ProvisionKey;
  cfg.HostName = cur.HostName;
  cfg.MgmtPortHttp = cur.MgmtPortHttp;
  cfg.MgmtPortHttps = cur.MgmtPortHttps;
  cfg.DataPlaneTunPort = cur.DataPlaneTunPort;
  cfg.ControlPlaneTunPort = "0";
  config::UpdateVantleAgentPortCfg(cfg);
}

void SetStatus(std::string_view status) {
  std::lock_guard whole(controlPlaneStatusMu());
  bool enable = false;
  bool disable = false;
  {
    // The lock covers the decision and ends with this block. Disable and setCurrent lock the same
    // mutex, which is not recursive, so calling them from in here would deadlock.
    std::unique_lock lk(CurrentControlPlaneLock());
    const auto& cur = currentSlot();
    if (status == "enable") {
      if (cur && cur->Status) return;
      lifeLog("set_status").Debug(cur ? "Enabling control plane" : "Enabling control plane (not initialized yet)");
      enable = true;
    } else if (status == "disable") {
      if (!cur) {
        lk.unlock();
        lifeLog("set_status").Debug("Control plane is nil, nothing to disable");
        return;
      }
      if (!cur->Status) return;
      lifeLog("set_status").Debug("Disabling control plane");
      disable = true;
    } else {
      return;
    }
  }
  if (disable) Disable();
  if (enable) {
    // With "0" configured, the runtime port is renewed before Enable makes its first attempt.
    if (config::LoadConfig().config.ControlPlaneTunPort == "0") materializeRandomControlPlaneRuntimePort();
    Enable();
  }
}

void Enable() {
  const bool random = config::LoadConfig().config.ControlPlaneTunPort == "0";
  ControlPlanePtr cp;
  for (int attempt = 1;; ++attempt) {
    auto made = NewControlPlane();
    if (made) {
      cp = std::move(*made);
      break;
    }
    const auto* busy = made.error().As<controlPlanePortUnavailableError>();
    // A retry needs a random port, a port-in-use error and an attempt left; anything else ends in
    // the failure path below. If kCreateTries were 3, attempts 1 and 2 could retry and a failure
    // of attempt 3 would be final.
    if (random && busy && attempt < kCreateTries) {
      // Read before the next call replaces it, since the log line shows both the old and the new
      // port.
      const std::string previous = config::VANTLEAGENTCFG().ControlPlaneTunPort;
      materializeRandomControlPlaneRuntimePort();
      lifeLog("enable")
          .WithFields({{"original_controlplane_port", "0"},
                       {"failed_runtime_port", busy->Port},
                       {"previous_runtime_port", previous},
                       {"new_runtime_port", config::VANTLEAGENTCFG().ControlPlaneTunPort},
                       {"protocol", busy->Protocol},
                       {"retry", attempt}})
          .WithError(busy->Err)
          .Warn("Random control plane UDP port precheck failed, retrying with a new runtime port");
      continue;
    }
    setCurrent(nullptr);
    lifeLog("enable").WithError(made.error()).Error("Control plane service creation failed");
    return;
  }
  lifeLog("enable").Debug("Control plane service created successfully");

  auto st = cp->ControlPlaneInit();
  if (!st) {
    setCurrent(nullptr);
    lifeLog("enable").WithError(st.error()).Error("Control plane service initialization failed");
    return;
  }
  // Published after initialization has succeeded, so no reader meets a half-built plane, and
  // before Run, so tasks started there can find it through CurrentControlPlane.
  setCurrent(cp);
  lifeLog("enable").Debug("Control plane service initialized and operational");
  deviceauth::BeginSession();
  cp->Run();
  lifeLog("enable").Info("Control plane service started successfully");
}

void Disable() {
  const auto env = CurrentEnvironment();
  const auto log = lifeLog("disable");
  ControlPlanePtr cp;
  {
    std::unique_lock lk(CurrentControlPlaneLock());
    cp = currentSlot();
    if (!cp || !cp->Status) {
      lk.unlock();
      log.Debug(cp ? "Control plane is already disabled" : "Control plane is nil, nothing to disable");
      return;
    }
    log.Debug("Disabling control plane");
    // Cleared under the lock before the teardown begins, so a second Disable returns at once. The
    // local cp keeps the plane alive for the steps that follow without the lock.
    cp->Status = false;
  }

  deviceauth::MarkDisconnected();
  p2pguard::UnregisterOverlay(kTunName);
  cp->SetDHTEnabled(false);
  cp->SetMDNSEnabled(false);
  // Ending the context tells the plane's tasks to leave their loops; the wait for cp->WG further
  // down relies on it.
  if (cp->Cancel) cp->Cancel();
  cp->stopSessionReporter();

  if (auto host = cp->Host) {
    if (!bounded(env, env.bounds.closeConns, [host] { host->CloseConns(); })) {
      log.Warn("Timeout closing P2P connections, proceeding with shutdown");
    }
  }
  if (auto tun = cp->UserspaceTunDev) {
    const bool done = bounded(env, env.bounds.tunTeardown, [tun, log] {
      // An exception that left this thread's function would terminate the process, so it is caught
      // and logged here.
      try {
        tun->Close();
        (void)tun->RemoveAllEndPointRoute();
      } catch (...) {
        log.Warnf("Recovered from panic during TUN teardown: {}", panicText());
      }
    });
    if (done) {
      log.Debug("TUN teardown completed");
    } else {
      log.Warn("Timeout waiting for TUN teardown, proceeding with shutdown");
    }
  }
  util::HTTPClientFactory.Clear();

  const bool streamClosed = bounded(env, env.bounds.streamClose, [cp, log] {
    try {
      cp->Stream.CloseForGood();
    } catch (...) {
      log.Warnf("Recovered from panic during stream close: {}", panicText());
    }
  });
  if (!streamClosed) log.Warn("Timeout closing control plane stream, proceeding with shutdown");

  // The exchange takes the queue out before it is closed, so later senders find null, and a sender
  // that already loaded it sees it closed. Closing it also ends the receive loop in
  // AccumulateLinkStatus.
  if (auto ch = cp->LinkStatusChan.exchange(nullptr)) ch->Close();

  if (auto host = cp->Host) {
    const bool done = bounded(env, env.bounds.hostClose, [host, log] {
      try {
        if (auto st = host->Close(); !st) log.Debugf("P2P host close returned error: {}", st.error().Message());
      } catch (...) {
        log.Warnf("Recovered from panic during Host.Close: {}", panicText());
      }
    });
    if (done) {
      log.Debug("P2P host closed successfully");
    } else {
      log.Warn("Timeout waiting for P2P host to close");
    }
  }

  log.Debug("Waiting for control plane to close all channels");
  // Waited for after the context, the status queue and the host have been dealt with, as tasks may
  // be blocked on them. The check queue is closed afterwards because CheckLinkStatus ends through
  // its context, not through that queue.
  if (bounded(env, env.bounds.tasks, [cp] { cp->WG.Wait(); })) {
    log.Debug("All control plane tasks ended gracefully");
  } else {
    log.Warn("Timeout waiting for control plane tasks to end, proceeding with shutdown");
  }
  if (auto ch = cp->CheckLinkStatusChan.exchange(nullptr)) ch->Close();
  log.Debug("All channels closed successfully");
  p2pguard::UnregisterOverlay(kTunName);

  // Replaces the provider that StartLinkStatusTasks installed, so the series reads zero while the
  // plane is off.
  network::TrafficProviders().Set(std::string(network::kControlPlaneSeriesIface),
                                  [] { return std::pair<double, double>(0, 0); });
  // Update returns false when the controller has no entry. The comparison with the last status
  // keeps "offline" from being sent twice in a row.
  if (cp->LinkStatus.Update(cp->ControllerID.String(), MarkLinkOffline)) {
    const auto hub = system::CurrentServiceStatusHub();
    if (hub && hub->LastStatus() != "offline") hub->Send("offline");
  } else {
    log.Debug("No link status found for controller");
  }
  log.Info("Control plane service shutdown completed successfully");
  log.Info("Control plane disabled successfully");
}

}  // namespace vantle::controlplane
