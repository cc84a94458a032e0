/*
 * Turns an unusually large wall-clock step between two ticks into one recorded wake and one run of
 * the hooks. The detector task calls Tick, which measures the step and hands a large one to
 * NotifyWakeEvent; that decides under a lock whether it counts, writes the record and then calls
 * RunHooks. The suppression readers work out the guard window from the recorded time on each call,
 * so no timer has to close it. The free functions at the end forward to the same shared monitor
 * that the detector task reports to.
 */
#include "internal/system/wake/wake.h"

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "util/context.h"
#include "util/go.h"
#include "util/log_sink.h"
#include "util/ticker.h"
#include "util/wait_group.h"

namespace vantle::util {
namespace {

constexpr Duration kWakeGapThreshold = wakeTickInterval + wakeJumpThreshold;  // 47 s

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

WakeMonitor::WakeMonitor(Clock& clock) : clock_(clock) {}

void WakeMonitor::RegisterOnWake(std::function<void()> hook, std::string name) {
  if (!hook) return;
  std::lock_guard<std::mutex> lk(hooks_mu_);
  // The size before the append becomes the index, so an ignored empty hook leaves no gap in the
  // numbering.
  hooks_.push_back(Hook{std::move(hook), std::move(name), hooks_.size()});
}

bool WakeMonitor::NotifyWakeEvent(const std::string& source, Duration gap) {
  {
    // Held from the check to the store, so two callers at once cannot both pass on the same old
    // time. It is released before the hooks run, so a hook may call back in here without deadlock.
    std::lock_guard<std::mutex> lk(notify_mu_);
    const int64_t now = UnixNanos(clock_.WallNow());
    const int64_t last = last_wake_unix_ns_.load();
    // 0 stands for no wake yet. After a wake accepted at 1000 s, a call at 1119 s is refused and
    // one at 1120 s passes.
    if (last != 0 && now - last < std::chrono::nanoseconds(wakeBurstStableDuration).count()) {
      return false;
    }
    last_wake_unix_ns_.store(now);
    {
      std::lock_guard<std::mutex> slk(source_mu_);
      last_source_ = source;
    }
    last_gap_ns_.store(gap.count());
    count_.fetch_add(1);
  }
  RunHooks();
  return true;
}

void WakeMonitor::RunHooks() {
  std::vector<Hook> hooks;
  {
    // The hooks run from a copy, without the lock, so one may register another; the new one is
    // first called at the next wake.
    std::lock_guard<std::mutex> lk(hooks_mu_);
    hooks = hooks_;
  }
  for (const Hook& h : hooks) {
    try {
      h.fn();
    } catch (...) {
      // A broken hook must not keep the later ones (and the detector) from running.
      std::vector<LogField> fields{{"module", "util"},
                                   {"fn", "wake_hooks"},
                                   {"hook_index", std::to_string(h.index)}};
      if (!h.name.empty()) fields.push_back({"hook", h.name});
      fields.push_back({"error", ExceptionText(std::current_exception())});
      Log(LogLevel::Warn, "util", fmt::format("Wake hook {} failed", h.index), fields);
    }
  }
}

bool WakeMonitor::RecentlyWoken() const {
  const int64_t last = last_wake_unix_ns_.load();
  if (last == 0) return false;
  const int64_t now = UnixNanos(clock_.WallNow());
  // The end is exclusive: true 44 s after the wake, false at 45 s.
  return now - last < std::chrono::nanoseconds(wakeSuppressWindow).count();
}

std::string WakeMonitor::WakeRecoverySuppressionSource() const {
  return RecentlyWoken() ? LastWakeSource() : std::string();
}

Duration WakeMonitor::WakeRecoverySuppressionGap() const {
  return RecentlyWoken() ? LastWakeGap() : Duration::zero();
}

std::string WakeMonitor::LastWakeSource() const {
  std::lock_guard<std::mutex> lk(source_mu_);
  return last_source_;
}

Duration WakeMonitor::LastWakeGap() const { return Duration(last_gap_ns_.load()); }

uint64_t WakeMonitor::WakeCount() const { return count_.load(); }

WakeDetector::WakeDetector(WakeMonitor& monitor)
    : monitor_(monitor), prev_wall_(monitor.clock().WallNow()) {}

void WakeDetector::Tick() {
  Clock& clock = monitor_.clock();
  const WallTime wall = clock.WallNow();
  const MonoTime mono = clock.Now();
  const Duration gap = std::chrono::duration_cast<Duration>(wall - prev_wall_);
  // Updated before any return, so a sleep shows up in one tick only and is not measured again by
  // the next.
  prev_wall_ = wall;

  if (gap > kWakeGapThreshold) {
    quiet_started_ = false;
    // Counts monotonic time, so hours asleep do not use up the 120 s. A gap 32 s of awake time
    // after the reported wake is dropped here, without asking the monitor.
    if (emitted_ && mono - last_emitted_ < wakeBurstStableDuration) return;
    // A refused gap leaves the detector's state alone, so it does not start a new 120 s of
    // silence.
    if (monitor_.NotifyWakeEvent(kWakeSourceWallClockGap, gap)) {
      emitted_ = true;
      last_emitted_ = mono;
    }
    return;
  }
  if (!emitted_) return;
  // The first regular tick only starts the quiet period. If that is at 1002 s, the tick at 1122 s
  // ends it, provided no gap came between.
  if (!quiet_started_) {
    quiet_started_ = true;
    quiet_start_ = mono;
  } else if (mono - quiet_start_ >= wakeBurstStableDuration) {
    emitted_ = false;
    quiet_started_ = false;
  }
}

WakeMonitor& DefaultWakeMonitor() {
  // Never deleted, so the detector thread cannot meet a destroyed monitor during exit.
  static WakeMonitor* m = new WakeMonitor(SystemClock());  // lives until exit
  return *m;
}

void RegisterOnWake(std::function<void()> hook, std::string name) {
  DefaultWakeMonitor().RegisterOnWake(std::move(hook), std::move(name));
}

void StartWakeDetector() {
  static std::atomic<bool> started{false};
  // exchange returns the old value, so just one of several simultaneous first callers goes on.
  if (started.exchange(true)) return;
  static WaitGroup* wg = new WaitGroup();  // the task runs for the life of the process
  Go(Background(), *wg, TaskExit("Exiting wake detector"), [] {
    // Built inside the task, so the first gap is measured from the task's start.
    WakeDetector detector(DefaultWakeMonitor());
    Ticker ticker(wakeTickInterval);
    while (ticker.C().Recv()) detector.Tick();
  });
}

bool NotifyWakeEvent(const std::string& source, Duration gap) {
  return DefaultWakeMonitor().NotifyWakeEvent(source, gap);
}
bool RecentlyWoken() { return DefaultWakeMonitor().RecentlyWoken(); }
std::string WakeRecoverySuppressionSource() {
  return DefaultWakeMonitor().WakeRecoverySuppressionSource();
}
Duration WakeRecoverySuppressionGap() { return DefaultWakeMonitor().WakeRecoverySuppressionGap(); }
std::string LastWakeSource() { return DefaultWakeMonitor().LastWakeSource(); }
Duration LastWakeGap() { return DefaultWakeMonitor().LastWakeGap(); }
uint64_t WakeCount() { return DefaultWakeMonitor().WakeCount(); }

}  // namespace vantle::util
