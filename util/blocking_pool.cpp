#include "util/blocking_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "util/recover.h"

namespace vantle::util {

const Error& ErrPoolFull = Error::Sentinel("blocking pool full", /*temporary=*/true);

namespace {
thread_local const BlockingPool* tl_pool = nullptr;
// Set when the process ends (read and written with a pool's lock held around it, or
// before its JoinExited takes that lock).
std::atomic<bool> processEnding{false};
}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options) : opts_(std::move(options)) {}

BlockingPool::~BlockingPool() { Shutdown(); }

Status BlockingPool::Submit(Job job) {
  Reap();
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return ErrClosed;
  if (queue_.size() < idle_) {
    queue_.push_back(std::move(job));
    Idle* w = nullptr;
    if (!waiting_.empty()) {  // else every idle thread was woken and takes one
      w = waiting_.back();
      waiting_.pop_back();
      w->signaled = true;
    }
    lk.unlock();
    if (w) w->cv.notify_one();
    return OkStatus();
  }
  if (threads_ < opts_.max_threads) {
    // Its first job goes with it; it takes mu_ only once that job is done, so it cannot
    // look itself up in live_ before it is there.
    std::thread t;
    try {
      t = std::thread([this, first = std::move(job)]() mutable { Work(std::move(first)); });
    } catch (const std::system_error& e) {
      return Errorf("failed to start a {} thread: {}", opts_.name, e.what());
    }
    ++threads_;
    live_.emplace(t.get_id(), std::move(t));
    return OkStatus();
  }
  if (queue_.size() - idle_ < opts_.max_queue) {
    queue_.push_back(std::move(job));
    return OkStatus();
  }
  return ErrPoolFull;
}

void BlockingPool::Work(Job job) {
  tl_pool = this;
  // Named, so that a count of a process's threads (a test's, an operator's `top -H`)
  // shows which of them are this pool's.
  pthread_setname_np(pthread_self(), opts_.name.substr(0, 15).c_str());
  Idle* self = nullptr;
  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
  for (;;) {
    RunRecovering(opts_.name, job);
    job.Reset();
    lk.lock();
    ++idle_;
    if (!NextJob(lk, self, job)) break;
    --idle_;
    lk.unlock();
  }
  --idle_;
  if (self) free_slots_.push_back(self);
  --threads_;
  auto it = live_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  live_.erase(it);
  exit_cv_.notify_all();
}

// Waits, as the latest idle thread, until a job is queued; false when the thread is to
// leave (idle for too long, or the pool shut down with nothing queued).
bool BlockingPool::NextJob(std::unique_lock<std::mutex>& lk, Idle*& self, Job& job) {
  for (;;) {
    if (!queue_.empty()) {
      job = queue_.take_front();
      return true;
    }
    if (closed_) return false;
    if (!self) self = TakeSlot();
    self->signaled = false;
    self->released = false;
    waiting_.push_back(self);
    bool woke;
    do {
      woke = self->cv.wait_for(lk, opts_.idle_timeout,
                               [&] { return self->signaled || self->released || closed_; });
      // Idle for too long; once the process ends nothing would join a thread that left.
    } while (!woke && processEnding.load(std::memory_order_relaxed));
    if (!self->signaled) {
      std::erase(waiting_, self);
      if (!closed_) return false;
    }
    // Woken: the job may have gone to a thread that finished first; then it waits again.
  }
}

BlockingPool::Idle* BlockingPool::TakeSlot() {
  if (free_slots_.empty()) return slots_.emplace_back(std::make_unique<Idle>()).get();
  Idle* slot = free_slots_.back();
  free_slots_.pop_back();
  return slot;
}

void BlockingPool::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exited_.empty()) return;
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void BlockingPool::Shutdown() {
  if (tl_pool == this) {
    std::fprintf(stderr, "BUG: util.BlockingPool %s: Shutdown called from its own job\n",
                 opts_.name.c_str());
    std::abort();
  }
  std::lock_guard<std::mutex> once(shutdown_mu_);
  {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    for (Idle* w : waiting_) w->cv.notify_one();
    exit_cv_.wait(lk, [&] { return threads_ == 0; });
  }
  Reap();
}

void BlockingPool::ReleaseIdle() {
  std::lock_guard<std::mutex> lk(mu_);
  // Once the process ends, nothing would join a thread that left.
  if (processEnding.load(std::memory_order_relaxed)) return;
  for (Idle* w : waiting_) {
    w->released = true;
    w->cv.notify_one();
  }
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_;
}

std::size_t BlockingPool::Queued() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size() > idle_ ? queue_.size() - idle_ : 0;
}

bool BlockingPool::WaitForThreadsAtMost(std::size_t n, MonoTime deadline) const {
  std::unique_lock<std::mutex> lk(mu_);
  return exit_cv_.wait_until(lk, deadline, [&] { return threads_ <= n; });
}

BlockingPool& DefaultBlockingPool() {
  static BlockingPool* pool = [] {
    auto* p = new BlockingPool();  // lives until exit
    // Nothing submits after the program's last job, so the threads that left idle since
    // would stay unjoined at exit; from then on idle threads stay.
    std::atexit([] {
      processEnding.store(true, std::memory_order_relaxed);
      DefaultBlockingPool().JoinExited();
    });
    return p;
  }();
  return *pool;
}

bool RunMustRun(BlockingPool& pool, Job job) {
  // Submit destroys a refused job, so both ways run one shared copy.
  auto shared = std::make_shared<Job>(std::move(job));
  if (pool.Submit([shared] { (*shared)(); }).ok()) return true;
  std::thread([shared] { (*shared)(); }).detach();
  return false;
}

}  // namespace vantle::util
