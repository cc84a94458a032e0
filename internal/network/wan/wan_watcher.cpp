/*
 * Decides on each tick whether a plane must be disabled, enabled again or restarted because the
 * host's WAN failed, came back or changed. Tick runs its checks in a fixed order: idle plane,
 * recent wake, the plane's own recovery, too many failures, then the WAN reading and what follows
 * from it. A failed restart and a disable after failures both leave reenablePending_ set with the
 * toggle generation read before the disable, and a later tick finishes the job through Reenable.
 * RunWanWatcher supplies the periodic calls.
 */
#include "internal/network/wan/wan_watcher.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "model/toggle_counters.h"
#include "util/go.h"
#include "util/ticker.h"

namespace vantle::network {

// The lines of one kind of restart; "{}" stands for the plane's name.
struct WanWatcher::RestartLines {
  const char* disableFailed;
  const char* skipped;
  const char* enableFailed;
  const char* done;
};

namespace {

constexpr WanWatcher::RestartLines kWanChangeLines{
    "failed to disable {} after highest priority WAN changed",
    "Skipping {} WAN-change re-enable because user toggled service",
    "failed to enable {} after highest priority WAN changed", "{} restarted after highest priority WAN changed"};
constexpr WanWatcher::RestartLines kRelayLines{
    "failed to disable {} during relay recovery restart",
    "Skipping {} relay recovery re-enable because user toggled service",
    "failed to enable {} during relay recovery restart", "{} relay recovery restart completed"};

logger::Entry WatchLog(const WanWatchEnv& e, std::string_view fn) {
  return logger::With({{"module", std::string(e.plane)}, {"fn", std::string(fn)}});
}

// Fills the optional readers so that later code can call them unchecked. control and
// takeRelayRestart get no default, so the caller must set them.
WanWatchEnv Defaults(WanWatchEnv e) {
  if (!e.wan.highestPriorityWAN) e.wan.highestPriorityWAN = [] { return GetHighestPriorityWAN(); };
  if (!e.wan.interfaceIpv4) e.wan.interfaceIpv4 = [](std::string_view i) { return GetInterfaceIpv4Addr(i); };
  if (!e.intranetMode) e.intranetMode = [] { return config::VANTLEAGENTCFG().EnableIntranetMode; };
  return e;
}

}  // namespace

// env_ is declared before toggle_ and wake_ and so is initialised first; they must read env_,
// since env has been moved from. Neither is owned, so both must outlive the watcher.
WanWatcher::WanWatcher(WanWatchEnv env)
    : env_(Defaults(std::move(env))),
      toggle_(env_.toggleGeneration ? env_.toggleGeneration : &model::ToggleGeneration),
      wake_(env_.wake ? *env_.wake : util::DefaultWakeMonitor()) {}

std::string WanWatcher::Text(std::string_view pattern) const { return fmt::format(fmt::runtime(pattern), env_.plane); }

void WanWatcher::Tick() {
  WatchedPlane& plane = *env_.control;
  const bool recovery = plane.RecoveryPending();
  // A disabled plane is normally left alone, but one this watcher disabled itself still needs
  // ticks to be enabled again.
  if (!plane.Enabled() && !reenablePending_ && !recovery) return;

  if (std::string source = wake_.WakeRecoverySuppressionSource(); !source.empty()) {
    // Logged once per stretch of suppression; the first tick outside it clears the flag.
    if (!suppressionLogged_) {
      WatchLog(env_, env_.fn)
          .WithFields({{"wake_source", source}, {"detected_gap", wake_.WakeRecoverySuppressionGap()}})
          .Info(Text("Skipping {} WAN recovery checks during wake recovery and resetting failure counter"));
      suppressionLogged_ = true;
    }
    failures_ = 0;
    return;
  }
  suppressionLogged_ = false;

  // The plane retries its own failed enable, and the tick ends without a WAN reading. A re-enable
  // owed by the watcher goes first.
  if (recovery && !reenablePending_) {
    plane.RecoveryTurn();
    return;
  }

  // Tests the count left by earlier ticks: five failures bring it to 5, and the disable comes at
  // the start of the sixth tick. If that tick reads a WAN, it enables the plane again at once.
  // When the disable fails, nothing is pending and the count stays, so the next tick tries again
  // unless a reading succeeds first.
  if (failures_ >= kWanFailuresBeforeDisable && !reenablePending_) {
    // Read before the disable: a toggle during it wins too.
    const uint64_t g = Generation();
    if (auto st = plane.SetStatus("disable"); !st) {
      WatchLog(env_, env_.fn).WithError(st.error()).Warn(Text("failed to disable {} after WAN detection failures"));
    } else {
      referenceGeneration_ = g;
      WatchLog(env_, env_.detectFn)
          .Info(Text("disable {} due to consecutive failures in detecting highest priority WAN"));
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
  // The first reading has nothing to compare with and only becomes the baseline. A new address on
  // the same interface counts as a change.
  if (!lastWAN_.empty() && (name != lastWAN_ || addr != lastWANAddr_)) {
    WatchLog(env_, env_.fn).Infof("Highest priority WAN changed from {} to {}", lastWAN_, name);
    // Stored before the restart because a failed one returns below; otherwise the same change
    // would be seen again after the re-enable.
    lastWAN_ = name;
    lastWANAddr_ = addr;
    Restart(kWanChangeLines);
    if (reenablePending_) return;
  }
  lastWAN_ = name;
  lastWANAddr_ = addr;
  // The mode is tested first, so in intranet mode the relay request is not taken. It is also left
  // alone when the restart above failed.
  if (!env_.intranetMode() && env_.takeRelayRestart()) {
    WatchLog(env_, env_.fn).Info(Text("restarting {} due to consecutive relay reconnect failures"));
    Restart(kRelayLines);
  }
}

// False ends the tick: a failed reading counts, an empty one does not.
bool WanWatcher::ReadWAN(std::string& name, std::string& addr) {
  auto wan = env_.wan.highestPriorityWAN();
  if (!wan) {
    WatchLog(env_, env_.detectFn).Debugf("failed to get highest priority WAN: {}", wan.error());
    ++failures_;
    return false;
  }
  if (wan->empty()) return false;
  auto ip = env_.wan.interfaceIpv4(*wan);
  if (!ip) {
    WatchLog(env_, env_.fn).Debugf("get interface IPv4 address error: {}", ip.error());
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
  // An equal generation means no toggle since the disable. A failed enable returns with the flag
  // still set, so the next good reading retries; after a toggle the flag is dropped and the plane
  // left as the user set it.
  if (referenceGeneration_ == Generation()) {
    if (auto st = env_.control->SetStatus("enable"); !st) {
      WatchLog(env_, env_.fn).WithError(st.error()).Warn(Text("failed to enable {} after WAN recovery"));
      return;
    }
    WatchLog(env_, env_.fn).Info(Text("enable {} after recovery"));
  } else {
    WatchLog(env_, env_.fn).Debug(Text("Skipping {} WAN recovery re-enable because user toggled service"));
  }
  reenablePending_ = false;
}

void WanWatcher::Restart(const RestartLines& lines) {
  const uint64_t g = Generation();
  // Keeps g from before the disable, so a toggle made during either step is still noticed by
  // Reenable.
  auto fail = [&](const char* line, const util::Error& err) {
    WatchLog(env_, env_.fn).WithError(err).Warn(Text(line));
    reenablePending_ = true;
    referenceGeneration_ = g;
  };
  if (auto st = env_.control->SetStatus("disable"); !st) return fail(lines.disableFailed, st.error());
  if (Generation() != g) {
    WatchLog(env_, env_.fn).Debug(Text(lines.skipped));
    return;
  }
  if (auto st = env_.control->SetStatus("enable"); !st) return fail(lines.enableFailed, st.error());
  WatchLog(env_, env_.fn).Info(Text(lines.done));
}

void RunWanWatcher(std::function<void()> tick, std::function<void()> afterTick) {
  // Allocated and never freed, so no destructor runs on it at process exit while a task may still
  // be using it.
  static auto* wg = new util::WaitGroup;  // the tasks never end
  util::Go(util::Background(), *wg, util::TaskExit(""),
           [tick = std::move(tick), afterTick = std::move(afterTick)](const util::ContextPtr& ctx) {
             util::Ticker ticker(kWanWatchInterval);
             while (ticker.C().Recv(ctx).ok()) {
               tick();
               if (afterTick) afterTick();
             }
           });
}

}  // namespace vantle::network
