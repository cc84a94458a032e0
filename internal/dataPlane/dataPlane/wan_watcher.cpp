// The data plane's WAN watcher: one tick every 10 s for the life of the process.
#include "internal/dataPlane/dataPlane/wan_watcher.h"

#include "internal/config/config.h"
#include "internal/dataPlane/p2p/relay.h"
#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "model/toggle_counters.h"
#include "util/go.h"
#include "util/ticker.h"

namespace vantle::dataplane::dataplane {

namespace {

constexpr std::string_view kWatcherFn = "check_highest_priority_wan_change";
constexpr std::string_view kDetectFn = "detect highest priority wan change";

logger::Entry WatchLog(std::string_view fn = kWatcherFn) {
  return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}});
}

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

WatcherEnv WatcherDefaults(WatcherEnv e) {
  if (!e.wan.highestPriorityWAN) e.wan.highestPriorityWAN = [] { return network::GetHighestPriorityWAN(); };
  if (!e.wan.interfaceIpv4) e.wan.interfaceIpv4 = [](std::string_view i) { return network::GetInterfaceIpv4Addr(i); };
  if (!e.intranetMode) e.intranetMode = [] { return config::VANTLEAGENTCFG().EnableIntranetMode; };
  if (!e.takeRelayRestart) e.takeRelayRestart = [] { return overlay::RelayPlane().TakeRestartRequest(); };
  return e;
}

}  // namespace

std::unique_ptr<PlaneControl> ControlOf(Lifecycle& l) { return std::make_unique<LifecycleControl>(l); }

WanWatcher::WanWatcher(WatcherEnv env)
    : env_(WatcherDefaults(std::move(env))),
      toggle_(env_.toggleGeneration ? env_.toggleGeneration : &model::ToggleGeneration),
      wake_(env_.wake ? *env_.wake : util::DefaultWakeMonitor()),
      clock_(env_.clock ? *env_.clock : util::SystemClock()) {}

void WanWatcher::Tick() {
  PlaneControl& plane = *env_.plane;
  bool recovery = plane.EnableRecoveryStatus().Pending;
  if (recovery && !plane.Wanted()) {
    plane.clearEnableRecovery();
    recovery = false;
  }
  if (!plane.CurrentRunning() && !reenablePending_ && !recovery) return;

  if (std::string source = wake_.WakeRecoverySuppressionSource(); !source.empty()) {
    if (!suppressionLogged_) {
      WatchLog().WithFields({{"wake_source", source}, {"detected_gap", wake_.WakeRecoverySuppressionGap()}})
          .Info("Skipping dataplane WAN recovery checks during wake recovery and resetting failure counter");
      suppressionLogged_ = true;
    }
    failures_ = 0;
    return;
  }
  suppressionLogged_ = false;

  if (recovery && !reenablePending_) {
    if (plane.Wanted() && plane.enableRecoveryDue(clock_.WallNow())) {
      WatchLog().Info("retrying dataplane enable after earlier initialization gave up");
      if (auto st = plane.applyStatus("enable", false); !st) {
        WatchLog().WithError(st.error()).Warn("background dataplane enable retry failed");
      }
    }
    return;
  }

  if (failures_ >= kWanFailuresBeforeDisable && !reenablePending_) {
    if (auto st = plane.SetStatus("disable", false); !st) {
      WatchLog().WithError(st.error()).Warn("failed to disable dataplane after WAN detection failures");
    } else {
      referenceGeneration_ = Generation();
      WatchLog(kDetectFn).Info("disable dataplane due to consecutive failures in detecting highest priority WAN");
      reenablePending_ = true;
    }
  }

  std::string name, addr;
  if (!ReadWAN(name, addr)) return;
  failures_ = 0;

  if (reenablePending_) {
    Reenable();
    return;
  }
  if (!lastWAN_.empty() && (name != lastWAN_ || addr != lastWANAddr_)) {
    RestartOnWANChange(name, addr);
    if (reenablePending_) return;
  }
  lastWAN_ = name;
  lastWANAddr_ = addr;
  if (!env_.intranetMode() && env_.takeRelayRestart()) RestartOnRelayRequest();
}

// False ends the tick: a failed reading counts, an empty one does not.
bool WanWatcher::ReadWAN(std::string& name, std::string& addr) {
  auto wan = env_.wan.highestPriorityWAN();
  if (!wan) {
    WatchLog(kDetectFn).Debugf("failed to get highest priority WAN: {}", wan.error());
    ++failures_;
    return false;
  }
  if (wan->empty()) return false;
  auto ip = env_.wan.interfaceIpv4(*wan);
  if (!ip) {
    WatchLog().Debugf("get interface IPv4 address error: {}", ip.error());
    ++failures_;
    return false;
  }
  if (ip->empty()) return false;
  name = *wan;
  addr = *ip;
  return true;
}

// The last WAN is not recorded on this tick.
void WanWatcher::Reenable() {
  if (referenceGeneration_ == Generation()) {
    if (auto st = env_.plane->SetStatus("enable", false); !st) {
      WatchLog().WithError(st.error()).Warn("failed to enable dataplane after WAN recovery");
      return;
    }
    WatchLog().Info("enable dataplane after recovery");
  } else {
    WatchLog().Debug("Skipping dataplane WAN recovery re-enable because user toggled service");
  }
  reenablePending_ = false;
}

// Leaves the re-enable pending when a step failed; the caller then ends the tick.
void WanWatcher::RestartOnWANChange(const std::string& name, const std::string& addr) {
  WatchLog().Infof("Highest priority WAN changed from {} to {}", lastWAN_, name);
  const uint64_t g = Generation();
  auto disabled = env_.plane->SetStatus("disable", false);
  lastWAN_ = name;
  lastWANAddr_ = addr;
  if (!disabled) {
    WatchLog().WithError(disabled.error()).Warn("failed to disable dataplane after highest priority WAN changed");
    reenablePending_ = true;
    referenceGeneration_ = g;
    return;
  }
  if (Generation() != g) {
    WatchLog().Debug("Skipping dataplane WAN-change re-enable because user toggled service");
    reenablePending_ = false;
    return;
  }
  if (auto st = env_.plane->SetStatus("enable", false); !st) {
    WatchLog().WithError(st.error()).Warn("failed to enable dataplane after highest priority WAN changed");
    reenablePending_ = true;
    referenceGeneration_ = g;
    return;
  }
  WatchLog().Info("dataplane restarted after highest priority WAN changed");
}

void WanWatcher::RestartOnRelayRequest() {
  WatchLog().Info("restarting dataplane due to consecutive relay reconnect failures");
  const uint64_t g = Generation();
  auto disabled = env_.plane->SetStatus("disable", false);
  reenablePending_ = false;
  if (!disabled) {
    WatchLog().WithError(disabled.error()).Warn("failed to disable dataplane during relay recovery restart");
    reenablePending_ = true;
    referenceGeneration_ = g;
    return;
  }
  if (Generation() != g) {
    WatchLog().Debug("Skipping dataplane relay recovery re-enable because user toggled service");
    return;
  }
  if (auto st = env_.plane->SetStatus("enable", false); !st) {
    WatchLog().WithError(st.error()).Warn("failed to enable dataplane during relay recovery restart");
    reenablePending_ = true;
    referenceGeneration_ = g;
    return;
  }
  WatchLog().Info("dataplane relay recovery restart completed");
}

void CheckHighestPriorityWANChange(Lifecycle& l, std::function<void()> afterTick) {
  static std::once_flag once;
  std::call_once(once, [&l, &afterTick] {
    static auto* wg = new util::WaitGroup;  // the task never ends
    util::Go(util::Background(), *wg, util::TaskExit(""), [&l, afterTick](const util::ContextPtr& ctx) {
      auto control = ControlOf(l);
      WatcherEnv env;
      env.plane = control.get();
      WanWatcher watcher(std::move(env));
      util::Ticker ticker(kWanWatchInterval);
      while (ticker.C().Recv(ctx).ok()) {
        watcher.Tick();
        if (afterTick) afterTick();
      }
    });
  });
}

}  // namespace vantle::dataplane::dataplane
