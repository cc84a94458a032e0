// The daily update check: the check with notification at every local midnight. The
// wait is computed again after each check, so the checks stay at 00:00 on days of 23
// and 25 hours and whatever time the daemon started at.
//
// Thread safety: Start once; the check runs on the timer service's thread and must
// not block (the daemon's hands the fetch to a thread of its own).
#pragma once

#include <functional>

#include "util/clock.h"
#include "util/timer_service.h"

namespace vantle::service {

class DailyUpdateCheck {
 public:
  DailyUpdateCheck(util::TimerService& timers, std::function<void()> check);
  DailyUpdateCheck(const DailyUpdateCheck&) = delete;
  DailyUpdateCheck& operator=(const DailyUpdateCheck&) = delete;

  // Arms the first check for the next local midnight.
  void Start();

 private:
  void Arm(util::Duration margin);

  util::TimerService& timers_;
  std::function<void()> check_;
  util::Timer timer_;
};

}  // namespace vantle::service
