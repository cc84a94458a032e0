#include "util/executor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/recover.h"

namespace vantle::util {
namespace detail {

namespace {

thread_local const ExecutorCore* tl_executor = nullptr;
thread_local std::size_t tl_home = 0;  // a worker's own shard
thread_local const SerialQueue* tl_queue = nullptr;
thread_local const Executor* tl_lent = nullptr;  // a thread lent to this executor's queue
thread_local std::size_t tl_batch_left = 0;  // jobs of the worker's batch after the running one
std::atomic<std::size_t> g_next_shard{0};
thread_local const std::size_t tl_shard_seed = g_next_shard.fetch_add(1);
}  // namespace

// The queue is sharded (a shard per worker) so that eight producers do not all meet on
// one lock: a producer thread always posts to the same shard, and a worker serves its
// own shard first, then takes from the others. Jobs are taken in batches, so a lock
// round trip is paid per batch, not per job. Parked workers are woken one at a time:
// while one is on its way up (waking_), further posts wake nobody; the woken worker
// wakes the next when it finds more work than it takes. A job that hands work on as its
// very last action (a serial queue re-posting itself) wakes nobody when its worker is
// free to take that work next. A worker with nothing to do parks at once: a spin
// before parking pays off only when a core is free, and on a busy machine it takes the
// core the work needs.
class ExecutorCore {
 public:
  ExecutorCore(std::size_t threads, std::string name)
      : name_(std::move(name)),
        nthreads_(ThreadCount(threads)),
        shards_(std::make_unique<Shard[]>(nthreads_)) {
    workers_.reserve(nthreads_);
    for (std::size_t i = 0; i < nthreads_; ++i) workers_.emplace_back([this, i] { Work(i); });
  }

  bool Post(Job job) {
    Shard* s = Push(std::move(job));
    if (!s) return false;
    WakeOne();
    s->posting.fetch_sub(1, std::memory_order_release);
    return true;
  }

  // For a job's very last action: when the worker has nothing else left in its batch it
  // takes the job itself right after, so nobody needs to be woken for it.
  bool PostLast(Job job) {
    const bool self = tl_executor == this && tl_batch_left == 0;
    Shard* s = Push(std::move(job));
    if (!s) return false;
    if (!self) WakeOne();
    s->posting.fetch_sub(1, std::memory_order_release);
    return true;
  }

  void Shutdown() {
    if (tl_executor == this) {
      std::fprintf(stderr, "BUG: util.Executor %s: Shutdown called from its own job\n",
                   name_.c_str());
      std::abort();
    }
    std::lock_guard<std::mutex> once(shutdown_mu_);
    stopping_.store(true);
    TryClose();  // an idle executor closes at once; else its last running batch does
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    // A post's job may have run (and its owner gone on to destroy us) before that post
    // has finished waking a worker: wait until no post is still inside.
    for (std::size_t i = 0; i < nthreads_; ++i) {
      while (shards_[i].posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  }

  std::size_t threads() const { return nthreads_; }
  const std::string& name() const { return name_; }
  bool InWorker() const { return tl_executor == this; }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    RingQueue<Job> q;
    bool closed = false;
    std::atomic<std::uint32_t> posting{0};  // posts past their push, not yet out of Post
  };
  static constexpr std::size_t kMaxBatch = 32;

  // The shard that took the job, its post counted in; null when closed.
  Shard* Push(Job job) {
    Shard& s = shards_[tl_executor == this ? tl_home : tl_shard_seed % nthreads_];
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.closed) return nullptr;
    s.q.push_back(std::move(job));
    s.posting.fetch_add(1, std::memory_order_relaxed);
    return &s;
  }

  static std::size_t ThreadCount(std::size_t asked) {
    if (asked == 0) asked = std::thread::hardware_concurrency();
    return asked == 0 ? 1 : asked;
  }

  void WakeOne() {
    // Post's push (under a shard lock) comes before this read of idle_; a parking
    // worker raises idle_ before it scans the shards: one of the two sees the other.
    // The read is a read-modify-write so that it takes part in idle_'s modification
    // order (a plain load may see a stale value, and then nobody scans again).
    if (idle_.fetch_add(0) > 0 && !waking_.exchange(true)) {
      // Taking the lock orders the wake after a parking worker's last scan; notifying
      // once it is released spares the woken worker a wait for the lock.
      { std::lock_guard<std::mutex> lk(park_mu_); }
      park_cv_.notify_one();
    }
  }

  // Takes up to half of the first non-empty shard (own shard first), at most
  // kMaxBatch; `more` tells whether that shard still holds jobs.
  bool TakeBatch(std::size_t home, std::vector<Job>& batch, bool& more) {
    for (std::size_t k = 0; k < nthreads_; ++k) {
      Shard& s = shards_[(home + k) % nthreads_];
      std::lock_guard<std::mutex> lk(s.mu);
      if (s.q.empty()) continue;
      std::size_t n = s.q.size() / 2;
      n = n < 1 ? 1 : n > kMaxBatch ? kMaxBatch : n;
      for (std::size_t i = 0; i < n; ++i) batch.push_back(s.q.take_front());
      more = !s.q.empty();
      running_.fetch_add(1);  // under the shard lock: TryClose sees it
      return true;
    }
    return false;
  }

  bool HasWork() {
    for (std::size_t i = 0; i < nthreads_; ++i) {
      std::lock_guard<std::mutex> lk(shards_[i].mu);
      if (!shards_[i].q.empty()) return true;
    }
    return false;
  }

  // Closes when shutting down and quiescent: nothing queued, nothing running that could
  // post more. All shard locks are held, so no job is queued or taken meanwhile.
  bool TryClose() {
    for (std::size_t i = 0; i < nthreads_; ++i) shards_[i].mu.lock();
    bool quiet = running_.load() == 0;
    for (std::size_t i = 0; i < nthreads_ && quiet; ++i) quiet = shards_[i].q.empty();
    if (quiet) {
      for (std::size_t i = 0; i < nthreads_; ++i) shards_[i].closed = true;
    }
    for (std::size_t i = nthreads_; i-- > 0;) shards_[i].mu.unlock();
    if (quiet) {
      std::lock_guard<std::mutex> lk(park_mu_);
      closed_.store(true);
      park_cv_.notify_all();
    }
    return quiet;
  }

  void Work(std::size_t home) {
    tl_executor = this;
    tl_home = home;
    std::vector<Job> batch;
    batch.reserve(kMaxBatch);
    for (;;) {
      bool more = false;
      if (TakeBatch(home, batch, more)) {
        if (more) WakeOne();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          tl_batch_left = batch.size() - i - 1;
          RunRecovering(name_, batch[i]);
          batch[i].Reset();  // captures are destroyed before the next job runs
        }
        tl_batch_left = 0;
        batch.clear();
        running_.fetch_sub(1);
        continue;
      }
      if (closed_.load() || (stopping_.load() && TryClose())) return;
      std::unique_lock<std::mutex> lk(park_mu_);
      idle_.fetch_add(1);
      // After every wake-up, wanted or not, the wake in flight is over: clear waking_
      // before looking again, or a worker that finds nothing and sleeps on would keep
      // every later post from waking anyone.
      waking_.store(false);
      while (!closed_.load() && !HasWork()) {
        park_cv_.wait(lk);
        waking_.store(false);
      }
      idle_.fetch_sub(1);
    }
  }

  const std::string name_;
  const std::size_t nthreads_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> running_{0};  // workers running a batch
  std::atomic<int> idle_{0};             // workers parked
  std::atomic<bool> waking_{false};      // a parked worker has been signalled
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  std::mutex shutdown_mu_;
  std::vector<std::thread> workers_;
};

}  // namespace detail

Executor::Executor(std::size_t threads, std::string name)
    : core_(std::make_unique<detail::ExecutorCore>(threads, std::move(name))) {}
Executor::~Executor() { core_->Shutdown(); }
bool Executor::Post(Job job) { return core_->Post(std::move(job)); }
bool Executor::PostLast(Job job) { return core_->PostLast(std::move(job)); }
void Executor::Shutdown() { core_->Shutdown(); }
std::size_t Executor::threads() const { return core_->threads(); }
const std::string& Executor::name() const { return core_->name(); }
bool Executor::InWorker() const { return core_->InWorker(); }

Executor& DefaultExecutor() {
  static Executor* ex = new Executor(0, "executor");  // lives until exit
  return *ex;
}

std::shared_ptr<SerialQueue> SerialQueue::Create(Executor& executor, std::string name) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(executor, std::move(name)));
}

SerialQueue::SerialQueue(Executor& executor, std::string name)
    : executor_(executor), name_(std::move(name)) {}

bool SerialQueue::Post(Job job) { return Enqueue(std::move(job), false); }

bool SerialQueue::PostFollowing(Job job) { return Enqueue(std::move(job), true); }

bool SerialQueue::Enqueue(Job job, bool following) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return false;
    pending_.push_back(std::move(job));
    if (scheduled_) return true;  // the running Drain will pick it up
    scheduled_ = true;
  }
  Job drain([self = shared_from_this()] { self->Drain(); });
  if (following ? executor_.PostLast(std::move(drain)) : executor_.Post(std::move(drain))) return true;
  // The executor has shut down: nothing will ever run these.
  detail::RingQueue<Job> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropped.swap(pending_);
    scheduled_ = false;
    dead_ = true;
  }
  return false;
}

bool SerialQueue::RunHereOrPost(Job job) {
  if (!executor_.InWorker() && detail::tl_lent != &executor_) return Post(std::move(job));
  return RunHere(job, false);
}

bool SerialQueue::LendHereOrPost(Job job) {
  if (executor_.InWorker() || detail::tl_lent == &executor_) return RunHere(job, false);
  // A stopping executor's jobs run on its workers only, so that Shutdown's drain and
  // its refusals afterwards hold for lent threads too.
  if (executor_.core_->Stopping()) return Post(std::move(job));
  return RunHere(job, true);
}

bool SerialQueue::RunHere(Job& job, bool lend) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return false;
    if (scheduled_) {  // busy (anything pending has a drain posted): join the queue
      pending_.push_back(std::move(job));
      return true;
    }
    scheduled_ = true;  // keeps every Drain out while the job runs here
  }
  auto self = shared_from_this();  // the job may drop the queue's last owner
  const SerialQueue* outer = detail::tl_queue;
  detail::tl_queue = this;
  if (lend) detail::tl_lent = &executor_;
  RunRecovering(name_, job);
  job.Reset();  // its captures go while the queue is still ours
  if (lend) detail::tl_lent = nullptr;
  detail::tl_queue = outer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_.empty()) {
      scheduled_ = false;
      return true;
    }
  }
  // Jobs posted while it ran: a regular drain.
  if (executor_.Post([self = shared_from_this()] { self->Drain(); })) return true;
  detail::RingQueue<Job> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropped.swap(pending_);
    scheduled_ = false;
    dead_ = true;
  }
  return true;
}

bool SerialQueue::IsCurrent() const { return detail::tl_queue == this; }

void SerialQueue::Drain() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    running_.swap(pending_);
  }
  const SerialQueue* outer = detail::tl_queue;
  detail::tl_queue = this;
  while (!running_.empty()) {
    Job job = running_.take_front();
    RunRecovering(name_, job);
  }
  detail::tl_queue = outer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  // More arrived meanwhile: go to the back of the executor's queue rather than keep
  // this worker, so that other queues are served in between.
  executor_.PostLast([self = shared_from_this()] { self->Drain(); });
}

}  // namespace vantle::util
