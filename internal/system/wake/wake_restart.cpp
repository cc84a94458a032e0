/*
 * Restarts a service through its disable and enable callbacks, with several points where a run can
 * end early. Run catches what Guarded throws; Guarded passes the in-progress flag, the minimum
 * interval and the enabled check before it changes anything. The time of the last success is kept
 * between runs.
 */
#include "internal/system/wake/wake_restart.h"

#include <exception>

#include "internal/logger/logger.h"
#include "util/recover.h"

namespace vantle::util {

namespace {

int64_t UnixNanos(WallTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

WakeRestart::WakeRestart(WakeRestartEnv env)
    : env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : SystemClock()),
      wake_(env_.wake ? *env_.wake : DefaultWakeMonitor()) {}

void WakeRestart::Run() {
  try {
    Guarded();
  } catch (...) {
    logger::With({{"module", std::string(env_.lines.module)}, {"fn", std::string(env_.lines.fn)}})
        .Warnf("Recovered from panic: {}", ExceptionText(std::current_exception()));
  }
}

void WakeRestart::Guarded() {
  const WakeRestartLines& l = env_.lines;
  auto log = [&l] { return logger::With({{"module", std::string(l.module)}, {"fn", std::string(l.fn)}}); };
  int32_t idle = 0;
  // A second caller returns at once instead of waiting for the first.
  if (!wakeRestartInProgress.compare_exchange_strong(idle, 1)) {
    log().Debug(l.inProgress);
    return;
  }
  // Created only after the flag is won, so a refused caller cannot clear it; it also resets the
  // flag when a callback throws.
  struct Clear {
    std::atomic<int32_t>& flag;
    ~Clear() { flag = 0; }
  } clear{wakeRestartInProgress};

  // Read before anything else, so that a toggle at any point after the wake wins.
  const uint64_t toggles = env_.toggleCount->load();
  const int64_t now = UnixNanos(clock_.WallNow());
  // After a success at 100 s, a run at 129 s stops here and one at 130 s goes on.
  if (const int64_t last = lastWakeRestart.load();
      last != 0 && std::chrono::nanoseconds(now - last) < kWakeRestartMinInterval) {
    log().WithFields({{"since_last", std::chrono::nanoseconds(now - last)}}).Debug(l.withinMinInterval);
    return;
  }
  if (!env_.enabled()) {
    log().Debug(l.notEnabled);
    return;
  }
  log().WithFields({{"detected_gap", wake_.LastWakeGap()}}).Info(l.restarting);
  if (auto st = env_.setStatus("disable"); !st) {
    log().WithError(st.error()).Error(l.disableFailed);
    return;
  }
  // setStatus must not move this counter itself, or each restart would end here with the service
  // disabled.
  if (env_.toggleCount->load() != toggles) {
    log().Debug(l.toggled);
    return;
  }
  if (auto st = env_.setStatus("enable"); !st) {
    log().WithError(st.error()).Error(l.enableFailed);
    return;
  }
  // Read again so that the interval counts from the end of the restart; failed runs do not get
  // here and so do not delay the next try.
  lastWakeRestart = UnixNanos(clock_.WallNow());
  log().Info(l.done);
}

}  // namespace vantle::util
