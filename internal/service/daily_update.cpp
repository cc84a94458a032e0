#include "internal/service/daily_update.h"

#include "util/midnight.h"

namespace vantle::service {

DailyUpdateCheck::DailyUpdateCheck(util::TimerService& timers, std::function<void()> check)
    : timers_(timers), check_(std::move(check)) {}

namespace {
// After a check the next one is the midnight after this margin, so a timer that fires
// a little before 00:00 (the steady and the calendar clock drift apart) does not check
// twice.
constexpr auto kAfterCheckMargin = std::chrono::minutes(1);
}  // namespace

void DailyUpdateCheck::Start() {
  timer_ = util::Timer(timers_, [this] {
    check_();
    Arm(kAfterCheckMargin);
  });
  Arm(util::Duration::zero());
}

void DailyUpdateCheck::Arm(util::Duration margin) {
  util::Clock& clock = timers_.clock();
  const auto wait = margin + util::TimeUntilNextMidnight(clock.WallNow() + margin);
  timer_.Reset(clock.Now() + std::chrono::duration_cast<util::Duration>(wait));
}

}  // namespace vantle::service
