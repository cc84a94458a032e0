/*
 * Runs a job periodically on a thread pool and writes the agent's description to a discovery
 * stream. Each timer tick hands one round to the pool, and a busy flag under the mutex keeps
 * rounds from overlapping. The timer and the pool job share the state, so a late tick still finds
 * it valid.
 */
#include "internal/controller/provision/routine_parts.h"

#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/controller/provision/tlv.h"
#include "model/controller_flags.h"

namespace vantle::provision {

PeriodicJob::PeriodicJob(util::TimerService& timers, util::BlockingPool& pool, util::Duration period,
                         std::function<void()> round)
    : state_(std::make_shared<State>()) {
  state_->pool = &pool;
  state_->round = std::move(round);
  timer_ = util::Timer(timers, [s = state_] { s->Tick(s); });
  timer_.ResetPeriodic(timers.clock().Now() + period, period);
}

PeriodicJob::~PeriodicJob() {
  {
    // The order matters: stopped blocks new rounds, then the timer ends, then the wait lets a
    // running round finish. Destroying the object from inside its own round would wait forever.
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
  }
  timer_.Stop();
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [this] { return !state_->busy; });
}

void PeriodicJob::State::Tick(const std::shared_ptr<State>& self) {
  {
    std::lock_guard lk(mu);
    if (stopped || busy) return;
    busy = true;
  }
  const auto done = [self] {
    std::lock_guard lk(self->mu);
    self->busy = false;
    self->idle.notify_all();
  };
  if (auto st = pool->Submit([self, done] {
        self->round();
        done();
      });
      !st) {
    // The pool refused the job, so busy is cleared here; otherwise later ticks would be skipped
    // and the destructor would hang.
    done();
  }
}

bool WriteDescription(p2p::network::Stream& s, const std::string& nodeID, std::string_view fn) {
  auto log = ProvisionLog(fn);
  auto bytes = EncodeDiscoverResponse(getDiscoverResponse(nodeID));
  if (!bytes) {
    log.Debug("tlv encode discover response failed");
    return false;
  }
  if (auto w = s.Write(*bytes); w.Err) {
    log.Debugf("write discover response to control plane error: {}", w.Err.Message());
    return false;
  }
  auto conn = s.Conn();
  log.Debugf("discovered control plane {} and sent response", conn ? conn->RemoteMultiaddr().String() : "");
  // A failed half-close is only logged, as the bytes were already written.
  if (auto st = s.CloseWrite(); !st) log.Debugf("close write error: {}", st.error().Message());
  return true;
}

bool ControllerConnected() { return model::controller::IsConnectedController.load() != 0; }

}  // namespace vantle::provision
