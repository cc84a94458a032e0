// TimerService and Timer: every timer of the process in one heap driven by one thread.
//
// A Timer is a re-armable callback owned by its creator (a connection, a peer, a
// context). Its expiry runs the callback either
//   - posted to a JobTarget (an Executor or a SerialQueue): the normal case; or
//   - inline on the service's thread (or inside ManualClock::Advance): only for short,
//     non-blocking callbacks such as ending a context or posting elsewhere.
// Arming, re-arming and stopping cost one lock and O(log n) in the number of armed
// timers. The thread sleeps on a kernel alarm set to the earliest deadline: a timer
// armed earlier than that moves the alarm (one system call by the arming thread, no
// wake-up), a later or stopped one is found when the alarm goes off. So re-arming on
// every packet never wakes the thread. Timers with equal deadlines fire in the order
// they were armed. On a ManualClock the service has no thread: Advance() fires what is
// due.
//
// Thread safety: every method of TimerService and Timer may be called from any thread,
// but a Timer object must not be moved or destroyed while another thread calls it.
// The service must outlive its timers (DefaultTimerService() lives until exit).
//
// Stale expiries: Reset and Stop cancel an expiry that has fired but whose posted
// callback has not started yet. So a Timer posting to a SerialQueue and reset, stopped
// and destroyed only on that queue never runs a stale or stopped expiry. An inline
// callback may be running on the timer thread while Stop or ~Timer return on another
// thread: it must touch only state that outlives the Timer (e.g. captured shared_ptr).
// With an Executor (not a SerialQueue) target, a periodic or quickly re-armed timer's
// callback may run on two workers at once.
#pragma once

#include <cstddef>
#include <memory>

#include "util/clock.h"
#include "util/job.h"

namespace vantle::util {

namespace detail {
struct TimerNode;
class TimerCore;
}  // namespace detail

class TimerService {
 public:
  // Starts the timer thread, unless `clock` is a ManualClock (which must outlive it).
  explicit TimerService(Clock& clock = SystemClock());
  // Stops the thread; timers still armed never fire.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Clock& clock() const;
  // Number of armed timers.
  std::size_t ArmedCount() const;

 private:
  friend class Timer;
  std::unique_ptr<detail::TimerCore> core_;
};

// The process-wide service on the system clock.
TimerService& DefaultTimerService();

class Timer {
 public:
  Timer() = default;  // unbound: only assignment and destruction are allowed
  // Expiries run `fn` inline on the timer thread.
  Timer(TimerService& svc, Job fn);
  // Expiries post `fn` to `target`, which must outlive the Timer.
  Timer(TimerService& svc, JobTarget& target, Job fn);
  // Expiries post `fn` to `target`, which the Timer keeps alive (a SerialQueue).
  Timer(TimerService& svc, std::shared_ptr<JobTarget> target, Job fn);
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // Stop()

  // Arms (or re-arms) the timer for `deadline` on the service's clock; a deadline in
  // the past fires at once, but on a ManualClock only at its next Advance. Cancels a
  // pending expiry of an earlier arming.
  void Reset(MonoTime deadline);
  void ResetAfter(Duration d);
  // Fires at `first`, then every `period` after it; periods that passed while the
  // service could not fire (or while a posted expiry waited) collapse into one. A
  // period of zero or less fires once, as Reset(first) does.
  void ResetPeriodic(MonoTime first, Duration period);
  // Disarms. True when this cancelled an expiry (armed, or fired with its posted
  // callback not yet started); false when there was none or its callback has started.
  bool Stop();
  // Armed, or fired with its posted callback not yet started.
  bool Armed() const;
  explicit operator bool() const { return node_ != nullptr; }

 private:
  void Release() noexcept;
  detail::TimerCore* core_ = nullptr;
  detail::TimerNode* node_ = nullptr;
};

}  // namespace vantle::util
