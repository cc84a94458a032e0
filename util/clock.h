// Clock: the source of time for all time-based logic (timers, deadlines,
// expiry, rate and RTT measurement), injectable so that tests run without sleeping.
//
// Now() is monotonic (steady_clock); WallNow() is the calendar time. SystemClock() is
// the real clock. ManualClock moves only when a test tells it to; a TimerService built
// on a ManualClock has no thread and fires from Advance() instead. All methods of both
// clocks are safe from any thread.
//
// Deadline arguments of blocking calls (Chan, WaitGroup, Context::Wait) are read on the
// real steady clock; logic that must follow a ManualClock waits on a Context made by
// WithDeadline on that clock's TimerService instead.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace vantle::util {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class ManualClock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // The ManualClock behind this clock, if it is one.
  virtual ManualClock* AsManual() { return nullptr; }
};

// The process-wide real clock.
Clock& SystemClock();

class ManualClock final : public Clock {
 public:
  // What a TimerService registers so that Advance() fires its due timers.
  class Listener {
   public:
    virtual std::optional<MonoTime> NextDeadline() = 0;
    // Fires everything due at or before `now`.
    virtual void FireDue(MonoTime now) = 0;

   protected:
    ~Listener() = default;
  };

  // Starts at the real clocks' current readings.
  ManualClock();
  ManualClock(MonoTime mono, WallTime wall);

  MonoTime Now() const override;
  WallTime WallNow() const override;
  ManualClock* AsManual() override { return this; }

  // Moves both clocks forward by d (negative d is ignored). Timers of the services on
  // this clock fire in deadline order, each with Now() reading its deadline, so a
  // periodic timer fires once per period passed. Inline timer callbacks run on the
  // calling thread before Advance returns; posted ones are queued to their targets.
  // Callbacks must not call Advance, nor make or destroy a TimerService on this clock.
  void Advance(Duration d);
  // Sets the wall clock alone (a clock jump, a sleep of the machine); Now() is unchanged.
  void SetWallNow(WallTime t);

  void AddListener(Listener* l);
  void RemoveListener(Listener* l);

 private:
  void MoveTo(MonoTime t);

  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
  std::mutex mu_;  // serialises Advance and guards listeners_
  std::vector<Listener*> listeners_;
};

}  // namespace vantle::util
