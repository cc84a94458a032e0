/*
 * Arms a periodic timer whose callback offers the clock's reading to a one-slot channel.
 */
#include "util/ticker.h"

namespace vantle::util {

Ticker::Ticker(Duration period, TimerService& timers)
    : timers_(timers), ch_(std::make_shared<Chan<MonoTime>>(1)) {
  // Captures the channel and clock, not this, so the callback never touches the Ticker.
  timer_ = Timer(timers_, [ch = ch_, clock = &timers_.clock()] { ch->TrySend(clock->Now()); });
  Reset(period);
}

void Ticker::Reset(Duration period) {
  timer_.ResetPeriodic(timers_.clock().Now() + period, period);
}

}  // namespace vantle::util
