// The reusable deadline timer of a connection's run loop and of stream deadlines, on
// a TimerService of internal/util. An expiry runs (or posts to the owner's queue) the
// callback given at construction; the owner calls SetRead once it has handled it.
//
// Reset with the deadline already set and the last expiry not yet handled does
// nothing, so re-arming the same deadline on every loop turn costs nothing. A Timer
// is used from its owner's task only.
#pragma once

#include "util/clock.h"
#include "util/job.h"
#include "util/timer_service.h"

namespace quic::utils {

class Timer {
 public:
  using MonoTime = vantle::util::MonoTime;

  // Expiries post onExpiry to target (the owner's serial queue).
  Timer(vantle::util::TimerService& svc, vantle::util::JobTarget& target, vantle::util::Job onExpiry)
      : t_(svc, target, std::move(onExpiry)) {}
  // As above, keeping target alive: an expiry delivered while the owner goes away
  // still finds its queue.
  Timer(vantle::util::TimerService& svc, std::shared_ptr<vantle::util::JobTarget> target, vantle::util::Job onExpiry)
      : t_(svc, std::move(target), std::move(onExpiry)) {}
  // Expiries run onExpiry inline on the timer thread (short, non-blocking callbacks).
  Timer(vantle::util::TimerService& svc, vantle::util::Job onExpiry) : t_(svc, std::move(onExpiry)) {}

  // Arms for deadline (the zero time disarms); a deadline in the past fires at once.
  // A pending expiry of an earlier arming is dropped.
  void Reset(MonoTime deadline) {
    if (deadline == deadline_ && !read_) return;
    t_.Stop();
    if (deadline != MonoTime{}) t_.Reset(deadline);
    read_ = false;
    deadline_ = deadline;
  }
  // The owner handled the last expiry.
  void SetRead() { read_ = true; }
  MonoTime Deadline() const { return deadline_; }
  void Stop() { t_.Stop(); }

 private:
  vantle::util::Timer t_;
  bool read_ = false;
  MonoTime deadline_{};
};

}  // namespace quic::utils
