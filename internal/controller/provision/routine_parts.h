// What the discovery routines share: the running flag that keeps each routine to one
// run at a time, a periodic round on the blocking pool, and the description a
// discovery node writes on its streams. Internal to this module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "p2pstack/core/network/conn.h"
#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/timer_service.h"

namespace vantle::provision {

// Sets a routine's flag for as long as it lives, unless the flag was set already (the
// routine runs elsewhere: mine() is false and the flag is left alone).
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag), mine_(!flag.exchange(true)) {}
  ~RunningFlag() {
    if (mine_) flag_.store(false);
  }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  bool mine() const { return mine_; }

 private:
  std::atomic<bool>& flag_;
  const bool mine_;
};

// Runs `round` every `period` on `timers`' clock, each time as a job of `pool`; a tick
// that finds the last round still running is skipped. The destructor stops the ticks
// and waits for a round in flight, so `round` may use what outlives the object.
class PeriodicJob {
 public:
  PeriodicJob(util::TimerService& timers, util::BlockingPool& pool, util::Duration period, std::function<void()> round);
  ~PeriodicJob();
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;
  // No round runs now (a tick now would start one).
  bool Idle() const {
    std::lock_guard lk(state_->mu);
    return !state_->busy;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    bool busy = false;     // guarded by mu
    bool stopped = false;  // guarded by mu
    util::BlockingPool* pool = nullptr;
    std::function<void()> round;
    void Tick(const std::shared_ptr<State>& self);
  };
  std::shared_ptr<State> state_;
  util::Timer timer_;
};

// Writes the agent's description (its node identity `nodeID`) on a discovery stream
// and half-closes it; `fn` names the routine in the log lines. False when it was not
// delivered.
bool WriteDescription(p2p::network::Stream& s, const std::string& nodeID, std::string_view fn);

bool ControllerConnected();

}  // namespace vantle::provision
