/*
 * Supplies real time from the standard clocks, and manual time held as two atomic nanosecond
 * counts. Advance steps the manual time from one listener deadline to the next, firing between
 * steps, while SetWallNow shifts the calendar count alone. Readers use the atomics without the
 * mutex, so callbacks can read the time during an Advance.
 */
#include "util/clock.h"

#include <algorithm>

namespace vantle::util {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

int64_t MonoNs(MonoTime t) { return t.time_since_epoch().count(); }
int64_t WallNs(WallTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: used until exit
  return *clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(MonoTime mono, WallTime wall)
    : mono_ns_(MonoNs(mono)), wall_ns_(WallNs(wall)) {}

MonoTime ManualClock::Now() const {
  return MonoTime(Duration(mono_ns_.load(std::memory_order_acquire)));
}

WallTime ManualClock::WallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      Duration(wall_ns_.load(std::memory_order_acquire))));
}

void ManualClock::MoveTo(MonoTime t) {
  int64_t delta = MonoNs(t) - mono_ns_.load(std::memory_order_relaxed);
  // A deadline already behind the clock leaves it unchanged, so monotonic time never runs
  // backwards.
  if (delta <= 0) return;
  // Adding the delta preserves an offset made by SetWallNow. Wall time moves first, so a reader
  // that sees the new monotonic value also sees this step.
  wall_ns_.fetch_add(delta, std::memory_order_acq_rel);
  mono_ns_.store(MonoNs(t), std::memory_order_release);
}

void ManualClock::Advance(Duration d) {
  if (d.count() < 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  const MonoTime target = Now() + d;
  // Deadlines are asked for again each round because firing can re-arm a timer: advancing 10 ms
  // over a 4 ms periodic timer stops at 4 and 8, then ends at 10.
  for (;;) {
    std::optional<MonoTime> next;
    for (Listener* l : listeners_) {
      auto n = l->NextDeadline();
      if (n && (!next || *n < *next)) next = n;
    }
    if (!next || *next > target) break;
    MoveTo(*next);
    const MonoTime now = Now();
    for (Listener* l : listeners_) l->FireDue(now);
  }
  MoveTo(target);
}

void ManualClock::SetWallNow(WallTime t) {
  wall_ns_.store(WallNs(t), std::memory_order_release);
}

void ManualClock::AddListener(Listener* l) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.push_back(l);
}

void ManualClock::RemoveListener(Listener* l) {
  // Waits out a running Advance, so the clock makes no calls to `l` after this returns.
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

}  // namespace vantle::util
