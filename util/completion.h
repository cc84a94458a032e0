// Completion<T>: the pending end of one completion-form call (an accept, a receive)
// that waits without a thread. Whoever ends the call (the owner handing it a value or
// an error, or the caller's Context) first Claims it; exactly one Claim succeeds over
// the life of the completion, and Finish then posts `done(result)` as a job to the
// caller's JobTarget. An owner claims under its own lock before it gives up the value,
// so a value is never lost to a completion that its Context ended meanwhile.
//
// CompletionQueue<T> is the owner's list of pending completions in arrival order. The
// Context's callback never touches the owner (it only claims the completion and posts
// the error), so an owner may claim and finish under its lock; completions that ended
// by their Context are dropped lazily, at the next Push or ClaimNext.
//
// CompleteFromPool is the fallback of a completion form whose owner can only block:
// it parks one BlockingPool thread in the blocking call for as long as it waits.
//
// Thread safety: every method may be called from any thread. The JobTarget must
// outlive the completion's delivery; when it refuses the job (shut down), `done` is
// destroyed without running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "util/ring_queue.h"

namespace vantle::util {

template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
 public:
  using Done = std::function<void(Result<T>)>;

  static std::shared_ptr<Completion> New(JobTarget& target, Done done) {
    return std::shared_ptr<Completion>(new Completion(target, std::move(done)));
  }

  // Ends the call with ctx's Err() when ctx is done before anyone else claims it (at
  // once, on this thread, when it is done now). A null or never-ending ctx: never.
  void EndWith(const ContextPtr& ctx) {
    if (!ctx) return;
    std::weak_ptr<Completion> weak = this->weak_from_this();
    const Context* raw = ctx.get();  // alive while it runs its callbacks
    AfterDoneHandle h = ctx->AfterDone([weak, raw] {
      if (auto c = weak.lock(); c && c->Claim()) c->Post(raw->Err());
    });
    std::unique_lock<std::mutex> lk(mu_);
    if (claimed_.load()) {
      lk.unlock();
      return;  // h unregisters as it goes
    }
    handle_ = std::move(h);
  }

  // True for exactly one caller.
  bool Claim() { return !claimed_.exchange(true); }
  bool Claimed() const { return claimed_.load(); }

  // After a successful Claim: delivers `r` and lets go of the Context.
  void Finish(Result<T> r) {
    Post(std::move(r));
    AfterDoneHandle h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      h = std::move(handle_);
    }
    // h unregisters here, outside mu_, waiting out a callback that lost the claim.
  }

  // Claim and Finish; false when someone else claimed first.
  bool Complete(Result<T> r) {
    if (!Claim()) return false;
    Finish(std::move(r));
    return true;
  }

 private:
  Completion(JobTarget& target, Done done) : target_(target), done_(std::move(done)) {}

  void Post(Result<T> r) {
    (void)target_.Post([done = std::move(done_), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  JobTarget& target_;
  Done done_;  // moved out by the one Post
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  AfterDoneHandle handle_;  // guarded by mu_
};

template <class T>
class CompletionQueue {
 public:
  using Ptr = std::shared_ptr<Completion<T>>;

  void Push(Ptr c) {
    Prune();
    q_.push_back(std::move(c));
  }
  // The oldest completion that this call claimed, or null when none is left.
  Ptr ClaimNext() {
    while (!q_.empty()) {
      Ptr c = q_.take_front();
      if (c->Claim()) return c;
    }
    return nullptr;
  }
  // Claims every pending completion (the owner closes): finish each with its error.
  std::vector<Ptr> ClaimAll() {
    std::vector<Ptr> out;
    while (Ptr c = ClaimNext()) out.push_back(std::move(c));
    return out;
  }
  // Whether a completion may still be waiting (one ended by its Context may count
  // until it is dropped).
  bool MaybeWaiting() {
    Prune();
    return !q_.empty();
  }

 private:
  void Prune() {
    detail::RingQueue<Ptr> keep;
    while (!q_.empty()) {
      Ptr c = q_.take_front();
      if (!c->Claimed()) keep.push_back(std::move(c));
    }
    q_ = std::move(keep);
  }
  detail::RingQueue<Ptr> q_;
};

// Runs `wait` on `pool` and completes `done` on `target` with its result, or with
// ctx's Err() when ctx ends first; a value `wait` returns after that goes to
// `discard` (close it, reset it). A pool that refuses the job completes `done` with
// its error.
template <class T>
void CompleteFromPool(BlockingPool& pool, const ContextPtr& ctx, JobTarget& target,
                      std::function<Result<T>()> wait, std::function<void(Result<T>)> done,
                      std::function<void(T&)> discard) {
  auto c = Completion<T>::New(target, std::move(done));
  if (ctx && ctx->Done()) {
    c->Complete(ctx->Err());
    return;
  }
  Status st = pool.Submit([c, wait = std::move(wait), discard = std::move(discard)] {
    Result<T> r = wait();
    if (c->Claim()) {
      c->Finish(std::move(r));
    } else if (r.ok() && discard) {
      discard(*r);
    }
  });
  if (!st.ok()) {
    c->Complete(st.error());
    return;
  }
  c->EndWith(ctx);
}

}  // namespace vantle::util
