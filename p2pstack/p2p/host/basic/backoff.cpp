/*
 * Derives the current wait from the run of consecutive failures and makes Run skip its operation
 * until that wait is over.
 */
#include "p2pstack/p2p/host/basic/backoff.h"

namespace p2p::basichost {

namespace util = vantle::util;

util::Duration ExpBackoff::Wait() const {
  if (failures_ <= 0) return util::Duration::zero();
  const util::Duration base = Delay > util::Duration::zero() ? Delay : kDefaultBackoffDelay;
  const util::Duration cap = MaxDelay > util::Duration::zero() ? MaxDelay : kDefaultBackoffMaxDelay;
  // With the defaults, 3 failures double twice to 400 ms; 11 failures reach 102.4 s and are cut to
  // 60 s below.
  util::Duration wait = base;
  // Doubling stops at the cap, so any number of failures stays in range.
  for (int i = 1; i < failures_ && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

ExpBackoff::Outcome ExpBackoff::Run(const std::function<util::Status()>& op, const util::Clock& clock) {
  if (Delay <= util::Duration::zero()) Delay = kDefaultBackoffDelay;
  if (MaxDelay <= util::Duration::zero()) MaxDelay = kDefaultBackoffMaxDelay;
  const auto now = clock.Now();
  if (failures_ > 0 && now - lastRun_ < Wait()) return {};
  // Taken before op runs, so the time op itself takes counts towards the next wait.
  lastRun_ = now;
  Outcome out{op(), true};
  failures_ = out.Err.ok() ? 0 : failures_ + 1;
  return out;
}

}  // namespace p2p::basichost
