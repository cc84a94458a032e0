// Ticker: periodic ticks delivered into a channel, for the loops of long-lived tasks
// ("run a pass every 5 s until the context ends"): Select on the ticker's channel, the
// loop's other channels and its Context. The channel holds one tick; ticks that fall
// due while it is full are dropped, so a pass slower than the period is followed by
// one tick, not a burst. Driven by a TimerService (no thread of its own), so tests
// tick it with ManualClock::Advance. Methods are safe from any thread.
#pragma once

#include <memory>

#include "util/chan.h"
#include "util/clock.h"
#include "util/timer_service.h"

namespace vantle::util {

class Ticker {
 public:
  // First tick one period from now. period must be > 0.
  explicit Ticker(Duration period, TimerService& timers = DefaultTimerService());
  ~Ticker() = default;  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Receives the clock's reading at each tick.
  Chan<MonoTime>& C() { return *ch_; }
  // Restarts with a new period, the next tick one period from now.
  void Reset(Duration period);
  void Stop() { timer_.Stop(); }

 private:
  TimerService& timers_;
  std::shared_ptr<Chan<MonoTime>> ch_;  // shared with the timer callback
  Timer timer_;
};

}  // namespace vantle::util
