// Executor and SerialQueue: where the work that fans out with the load runs (a job per
// packet batch, per connection event, per timer expiry), on a fixed set of threads.
//
// Executor: a fixed pool of worker threads (one per core by default) running posted
// jobs on whichever worker is free. Jobs start roughly in post order but may run in
// parallel and finish in any order; use a SerialQueue where order matters. A job must
// never block: work that waits gets a completion callback, or runs on a BlockingPool or
// its own thread. An exception escaping a job is logged ("Recovered from panic during
// <executor name>: ...") and the worker goes on. Posting costs one uncontended lock
// (the queue is sharded per worker) and allocates nothing for small captures (Job).
//
// SerialQueue: a strand on an executor. Its jobs run one at a time, in the order they
// were posted, each seeing everything the previous one did, though not always on the
// same worker. State owned by one queue (a connection, a peer) therefore needs no lock.
// Queues cost memory, not threads; a busy queue yields its worker after each batch so
// that other queues get their turn.
//
// Shutdown drains: every job posted before Shutdown returns runs, including jobs that
// running jobs post (a job that keeps re-posting itself prevents Shutdown from
// returning). After Shutdown has returned, Post returns false and destroys the job
// without running it, for the executor and all its queues.
//
// Thread safety: every method may be called from any thread, except Shutdown (and the
// destructor), which must not be called from one of the executor's own jobs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "util/job.h"
#include "util/ring_queue.h"

namespace vantle::util {

namespace detail {
class ExecutorCore;
}

class Executor final : public JobTarget {
 public:
  // threads == 0: one per core.
  explicit Executor(std::size_t threads = 0, std::string name = "executor");
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  bool Post(Job job) override;
  void Shutdown();

  std::size_t threads() const;
  const std::string& name() const;
  // True when called from one of this executor's workers.
  bool InWorker() const;

 private:
  friend class SerialQueue;
  // Post for a job's last action (a queue handing itself on): wakes no other worker
  // when the posting worker is free to take the job next.
  bool PostLast(Job job);

  std::unique_ptr<detail::ExecutorCore> core_;
};

// The process-wide executor (one worker per core), created on first use, never
// destroyed; the daemon may Shutdown() it on exit.
Executor& DefaultExecutor();

class SerialQueue final : public JobTarget, public std::enable_shared_from_this<SerialQueue> {
 public:
  // `name` appears in the "Recovered from panic during <name>" line.
  static std::shared_ptr<SerialQueue> Create(Executor& executor,
                                             std::string name = "serial queue");
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False when the executor has shut down (the job is destroyed without running).
  bool Post(Job job) override;
  // From a job of this queue's executor, on an idle queue (nothing pending, no drain
  // posted or running): runs job at once on the calling worker, as a job of this
  // queue, so that handing work to a fresh queue costs no wake-up. Otherwise Post.
  bool RunHereOrPost(Job job);
  // As RunHereOrPost, also from a thread outside the executor (a reader thread that
  // would otherwise hand the job to a worker and sleep): on an idle queue the caller
  // lends its thread to the queue for the job, which must not block, as on a worker.
  // While it runs, RunHereOrPost to this executor's queues from it runs on the lent
  // thread too. The caller must hold no lock that such jobs may take.
  bool LendHereOrPost(Job job);
  // As Post, for a hand-off raised inside another job of this executor that returns
  // soon after (a stream's readiness raised by its connection's pass): when the calling
  // worker has nothing else queued, it takes the job itself once its own job returns,
  // and no other worker is woken for it. Otherwise (or outside a worker) as Post.
  bool PostFollowing(Job job);
  // A target whose Post is this queue's PostFollowing (for readiness registrations);
  // it lives as long as the queue.
  JobTarget& Following() { return following_; }
  // True when called from a job of this queue.
  bool IsCurrent() const;
  Executor& executor() const { return executor_; }
  const std::string& name() const { return name_; }

 private:
  SerialQueue(Executor& executor, std::string name);
  bool Enqueue(Job job, bool following);
  void Drain();
  bool RunHere(Job& job, bool lend);

  struct FollowingTarget final : JobTarget {
    explicit FollowingTarget(SerialQueue& q) : queue(q) {}
    bool Post(Job job) override { return queue.PostFollowing(std::move(job)); }
    SerialQueue& queue;
  };

  Executor& executor_;
  const std::string name_;
  std::mutex mu_;
  detail::RingQueue<Job> pending_;  // guarded by mu_
  bool scheduled_ = false;          // a Drain job is posted or running; guarded by mu_
  bool dead_ = false;               // the executor refused us; guarded by mu_
  detail::RingQueue<Job> running_;  // used by Drain only, which never runs twice at once
  FollowingTarget following_{*this};
};

}  // namespace vantle::util
