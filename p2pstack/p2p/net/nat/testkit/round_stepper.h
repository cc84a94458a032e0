// Test support: moves the ManualClock behind a NAT's timers one background round at a
// time.
//
// One Advance across two of the NAT's deadlines races with its background thread:
// woken at the first deadline, the thread may read the clock before Advance moves on
// to the second, so it does only the first round's work; the timer it then arms for
// the second deadline is already due, but on a ManualClock a due timer fires only
// inside a later Advance. So each step here ends at one deadline and waits until that
// round has armed the timer again (the fired timer has left the service, so the armed
// count is 0 until then) before the next step.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "p2pstack/p2p/net/nat/nat.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace p2p::nat::testkit {

class RoundStepper {
 public:
  // `timers` runs on `clock` and drives only the NAT's timer; the NAT is made with
  // `opts` while the clock reads what it reads now.
  RoundStepper(util::ManualClock& clock, util::TimerService& timers, const Options& opts = {})
      : clock_(clock), timers_(timers), opts_(opts), start_(clock.Now()) {}

  // Moves the clock to `start + t`, stopping at every renewal and address refresh on
  // the way. False when a round did not end before the shared deadline.
  [[nodiscard]] bool AdvanceTo(util::Duration t) {
    const util::MonoTime target = start_ + t;
    while (clock_.Now() < target) {
      const util::MonoTime step = std::min(NextRound(), target);
      clock_.Advance(step - clock_.Now());
      if (!WaitArmed()) return false;
    }
    return true;
  }

 private:
  // Rounds take no time on this clock, so both periods count from the start.
  util::MonoTime NextRound() const {
    const util::Duration elapsed = clock_.Now() - start_;
    auto next = [&](util::Duration period) { return start_ + (elapsed / period + 1) * period; };
    return std::min(next(opts_.renewal_period), next(opts_.address_refresh_period));
  }

  bool WaitArmed() const {
    const auto deadline = util::testutil::Soon();
    while (timers_.ArmedCount() != 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  util::ManualClock& clock_;
  util::TimerService& timers_;
  Options opts_;
  util::MonoTime start_;
};

}  // namespace p2p::nat::testkit
