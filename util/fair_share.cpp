/*
 * Caps how many jobs of one key occupy a BlockingPool. Submit decides under the state's mutex
 * whether a job takes a running slot, joins its key's queue or is refused, and a job with a slot
 * enters the pool wrapped in Run. Run keeps that slot while it drains the key's queue on the same
 * thread. The pool's jobs share ownership of the state, which lets them finish after the FairShare
 * is gone.
 */
#include "util/fair_share.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "util/recover.h"

namespace vantle::util {

struct FairShare::State {
  struct Key {
    std::size_t running = 0;
    std::deque<Job> queued;
  };
  State(BlockingPool& p, FairShareOptions o) : pool(p), opts(o) {}

  // Runs `job`, then the key's queued jobs on the same thread until none is left.
  static void Run(const std::shared_ptr<State>& self, const std::string& key, Job job) {
    for (;;) {
      RunRecovering("fair share job", job);
      // Destroyed before the lock is taken, so destructors of captured objects never run under mu
      // and may call back into the share.
      job.Reset();
      std::lock_guard<std::mutex> lk(self->mu);
      auto it = self->keys.find(key);
      // The entry must exist, because this thread still counts in running and entries are erased
      // only at zero. Taking a queued job leaves running unchanged: the slot passes straight on.
      if (it->second.queued.empty()) {
        if (--it->second.running == 0) self->keys.erase(it);
        return;
      }
      job = std::move(it->second.queued.front());
      it->second.queued.pop_front();
    }
  }

  BlockingPool& pool;
  const FairShareOptions opts;
  mutable std::mutex mu;
  std::unordered_map<std::string, Key> keys;
};

FairShare::FairShare(BlockingPool& pool, FairShareOptions options)
    : state_(std::make_shared<State>(pool, options)) {}

FairShare::~FairShare() = default;

Status FairShare::Submit(const std::string& key, Job job) {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    State::Key& k = state_->keys[key];
    // With the defaults, a key's 17th unfinished job is queued and its 273rd is refused (16 + 256
    // = 272).
    if (k.running >= state_->opts.per_key_running) {
      if (k.queued.size() >= state_->opts.per_key_queued) return ErrPoolFull;
      k.queued.push_back(std::move(job));
      return OkStatus();
    }
    // Reserved before unlocking, so concurrent Submits see the slot taken even if the pool has not
    // started the job.
    ++k.running;
  }
  Status st = state_->pool.Submit([self = state_, key, job = std::move(job)]() mutable {
    State::Run(self, key, std::move(job));
  });
  if (!st) {
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->keys.find(key);
    if (--it->second.running == 0 && it->second.queued.empty()) state_->keys.erase(it);
  }
  return st;
}

std::size_t FairShare::Running(const std::string& key) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.running;
}

std::size_t FairShare::Queued(const std::string& key) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto it = state_->keys.find(key);
  return it == state_->keys.end() ? 0 : it->second.queued.size();
}

FairShare& DefaultFairShare() {
  static auto* shares = new FairShare(DefaultBlockingPool());  // outlives every job of the pool
  return *shares;
}

}  // namespace vantle::util
