// The data plane's wake handling: after a wake the node's connections are closed so
// that they are dialled afresh, and the tunnel device's address is checked once the
// network settled; an address that does not come back restarts the plane.
#include <exception>

#include "internal/dataPlane/dataPlane/wan_watcher.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "model/toggle_counters.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "util/blocking_pool.h"
#include "util/recover.h"

namespace vantle::dataplane::dataplane {

namespace {

constexpr std::string_view kOtherPlatformPowerEvent = "windows_power_event";

logger::Entry WakeLog(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

// Each connection gets a task of its own that holds c by value, so one Close that blocks or throws
// holds up neither the caller nor the loop. These tasks are not counted in tasks_, so WaitTasks
// can return before the closes have ended.
void CloseConnsInTasks(DataPlane& p) {
  for (auto& c : p.Host->Network()->Conns()) {
    util::RunMustRun(util::DefaultBlockingPool(), [c] {
      try {
        (void)c->Close();
      } catch (...) {
      }
    });
  }
}

// Fills in just the functions that are null; the null pointers for the wake monitor, the timers
// and the toggle are resolved in the constructor. The device defaults dereference TunDev, so
// hasDevice must have answered true before reapplyAddress or up is called.
WakeEnv WakeDefaults(WakeEnv e) {
  if (!e.interfaceIpv4) e.interfaceIpv4 = [](std::string_view i) { return network::GetInterfaceIpv4Addr(i); };
  if (!e.hasDevice) e.hasDevice = [](DataPlane& p) { return p.TunDev != nullptr; };
  if (!e.reapplyAddress) {
    e.reapplyAddress = [](DataPlane& p, const std::string& iface, const std::string& address) {
      return p.TunDev->UpdateTunAddr(iface, address, address);
    };
  }
  if (!e.up) e.up = [](DataPlane& p) { return p.TunDev->Up(); };
  if (!e.closeConns) e.closeConns = CloseConnsInTasks;
  return e;
}

constexpr util::WakeRestartLines kRestartLines{
    .module = "dataplane",
    .fn = "restart_after_wake",
    .inProgress = "Skipping dataplane restart after wake because restart is already in progress",
    .withinMinInterval = "Skipping dataplane restart after wake because it is within the min interval",
    .notEnabled = "Skipping dataplane restart after wake because dataplane is not enabled",
    .restarting = "Restarting dataplane after wake to rebuild Windows network runtime",
    .toggled = "Skipping dataplane wake re-enable because user toggled service",
    .done = "Dataplane wake recovery restart completed",
    .disableFailed = "Failed to disable dataplane during wake recovery",
    .enableFailed = "Failed to enable dataplane during wake recovery",
};

// The lambdas copy the plane pointer instead of referring to e, and the toggle is kept by address,
// so both targets must outlive the restart object. A missing plane counts as not enabled, just as
// one whose NodeStatus is false.
util::WakeRestartEnv RestartEnv(const WakeEnv& e, const std::atomic<uint64_t>& toggle) {
  util::WakeRestartEnv r;
  r.lines = kRestartLines;
  r.enabled = [plane = e.plane] {
    DataPlanePtr p = plane->Current();
    return p && p->NodeStatus;
  };
  r.setStatus = [plane = e.plane](std::string_view s) { return plane->SetStatus(s, false); };
  r.toggleCount = &toggle;
  r.clock = e.clock;
  r.wake = e.wake;
  return r;
}

}  // namespace

// Members are initialised in the order the class declares them: env_ first, since the others read
// it, and toggle_ before restart_, which dereferences it. Keep that order when adding members.
WakeRecovery::WakeRecovery(WakeEnv env)
    : env_(WakeDefaults(std::move(env))),
      toggle_(env_.toggleGeneration ? env_.toggleGeneration : &model::ToggleGeneration),
      wake_(env_.wake ? *env_.wake : util::DefaultWakeMonitor()),
      timers_(env_.timers ? *env_.timers : util::DefaultTimerService()),
      restart_(RestartEnv(env_, *toggle_)) {}

WakeRecovery::~WakeRecovery() {
  {
    // The timer goes before the wait because its expiry calls Spawn; a task added after the wait
    // would run on a destroyed object.
    std::lock_guard lk(timerMu_);
    recheck_ = util::Timer();
  }
  // A running task may start another, as the address re-check does with the restart. The count
  // goes 1, 2, 1, 0, so it does not touch zero between the two.
  tasks_.Wait();
}

void WakeRecovery::Spawn(std::string fn, util::Job job) {
  // Counted before the pool gets the job, so a Wait straight after Spawn already includes it.
  tasks_.Add(1);
  util::RunMustRun(util::DefaultBlockingPool(), [this, fn = std::move(fn), job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      // The exception ends here so that Done is still reached; otherwise the destructor would wait
      // forever.
      WakeLog(fn).Warnf("Recovered from panic: {}", util::ExceptionText(std::current_exception()));
    }
    // The job's captures are released before Done, because a waiter may destroy what they refer to
    // as soon as the count is zero.
    job = nullptr;
    tasks_.Done();
  });
}

void WakeRecovery::WaitTasks() { tasks_.Wait(); }

void WakeRecovery::OnWake() {
  // Returning here also leaves lastTunRecoveryWake untouched, so the wake is not taken.
  if (wake_.LastWakeSource() == kOtherPlatformPowerEvent) return;
  Spawn("reset_connections_after_wake", [this] { resetConnectionsAfterWake(); });
  recoverTunAddressAfterWake();
}

void WakeRecovery::resetConnectionsAfterWake() {
  DataPlanePtr p = env_.plane->Current();
  if (!p || !p->NodeStatus || !p->Host) return;
  const auto count = p->Host->Network()->Conns().size();
  WakeLog("reset_connections_after_wake")
      .WithFields({{"conn_count", count}, {"detected_gap", wake_.LastWakeGap()}})
      .Info("Closing libp2p connections after wake to force reconnect");
  env_.closeConns(*p);
}

void WakeRecovery::recoverTunAddressAfterWake() {
  const uint64_t n = wake_.WakeCount();
  // With wake 3 recorded and 2 stored, the first call swaps in 3, gets 2 back and goes on; a
  // second call gets 3 back and stops. A count of zero means that no wake has been recorded.
  if (n == 0 || lastTunRecoveryWake.exchange(n) >= n) return;
  // The timer's expiry only starts the task: the re-check blocks on the device.
  std::lock_guard lk(timerMu_);
  // The new timer takes the place of any earlier wake's. The lock covers both the replacement and
  // the arming, so wakes on two threads cannot interleave here.
  recheck_ = util::Timer(timers_, [this] { Spawn("recover_tun_after_wake", [this] { RecheckTunAddress(); }); });
  recheck_.ResetAfter(kTunRecheckDelay);
}

void WakeRecovery::RecheckTunAddress() {
  // The plane is fetched afresh because it may have been disabled or replaced during the delay; p
  // then keeps it alive through the device calls below.
  DataPlanePtr p = env_.plane->Current();
  if (!p || !p->NodeStatus || !env_.hasDevice(*p)) return;
  const std::string configured = p->TunnelAddress();
  if (configured.empty()) return;
  const std::string expected = configured.substr(0, configured.find('/'));
  const std::string iface = forwarding::DataPlaneTunName();
  auto current = env_.interfaceIpv4(iface);
  // A reading that fails is treated like a wrong address: both go on to the reapply.
  if (current && *current == expected) return;

  const util::Duration gap = wake_.LastWakeGap();
  // Builds a new entry per call from the first reading, so the later lines still show the address
  // or error that started the recovery.
  auto log = [&] {
    auto e = WakeLog("recover_tun_after_wake").WithFields({{"iface", iface}, {"expected_ip", expected}, {"detected_gap", gap}});
    return current ? std::move(e).WithFields({{"current_ip", *current}})
                   : std::move(e).WithFields({{"current_ip_error", current.error().Message()}});
  };
  log().Warn("TUN interface lost its IPv4 address after wake; reapplying dataplane address");
  // Every failing branch logs and falls through to the restart at the end; just a verified address
  // returns early.
  if (auto st = env_.reapplyAddress(*p, iface, configured); !st) {
    log().WithError(st.error()).Warn("Failed to reapply TUN address after wake; restarting dataplane");
  } else if (auto up = env_.up(*p); !up) {
    log().WithError(up.error()).Warn("Failed to bring TUN interface up after wake; restarting dataplane");
  } else {
    // Success from the two calls above is not enough: the interface is read again and must show
    // the expected address.
    auto verify = env_.interfaceIpv4(iface);
    if (verify && *verify == expected) {
      log().Info("TUN interface address restored after wake");
      return;
    }
    (verify ? log().WithFields({{"verify_ip", *verify}})
            : log().WithFields({{"verify_error", verify.error().Message()}}))
        .Warn("TUN address is still unhealthy after reapply; restarting dataplane");
  }
  restartDataplaneAfterWake();
}

void WakeRecovery::restartDataplaneAfterWake() {
  Spawn("restart_after_wake", [this] { restart_.Run(); });
}

void RegisterWakeRecovery(Lifecycle& l) {
  static std::once_flag once;
  std::call_once(once, [&l] {
    // Neither object is freed, because the registered hook can run until the process exits. The
    // control refers to l, which must therefore live as long.
    static auto* control = ControlOf(l).release();
    WakeEnv env;
    env.plane = control;
    static auto* recovery = new WakeRecovery(std::move(env));  // lives until exit
    util::RegisterOnWake([] { recovery->OnWake(); }, "dataplane");
  });
}

}  // namespace vantle::dataplane::dataplane
