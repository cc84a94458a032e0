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
    lk.unlock();
    work_cv_.notify_one();
    return OkStatus();
  }
  if (threads_ < opts_.max_threads) {
    std::thread t;
    try {
      t = std::thread([this] { Work(); });  // it waits for mu_ before looking at the queue
    } catch (const std::system_error& e) {
      return Errorf("failed to start a {} thread: {}", opts_.name, e.what());
    }
    queue_.push_back(std::move(job));
    ++threads_;
    ++idle_;  // the new thread takes a job at once
    live_.emplace(t.get_id(), std::move(t));
    return OkStatus();
  }
  if (queue_.size() - idle_ < opts_.max_queue) {
    queue_.push_back(std::move(job));
    return OkStatus();
  }
  return ErrPoolFull;
}

void BlockingPool::Work() {
  tl_pool = this;
  // Named, so that a count of a process's threads (a test's, an operator's `top -H`)
  // shows which of them are this pool's.
  pthread_setname_np(pthread_self(), opts_.name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      bool woke = work_cv_.wait_for(lk, opts_.idle_timeout,
                                    [&] { return !queue_.empty() || closed_; });
      // Idle for too long; once the process ends nothing would join a thread that left.
      if (!woke && !processEnding.load(std::memory_order_relaxed)) break;
      continue;
    }
    Job job = queue_.take_front();
    --idle_;
    lk.unlock();
    RunRecovering(opts_.name, job);
    job.Reset();
    lk.lock();
    ++idle_;
  }
  --idle_;
  --threads_;
  auto it = live_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  live_.erase(it);
  exit_cv_.notify_all();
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
    work_cv_.notify_all();
    exit_cv_.wait(lk, [&] { return threads_ == 0; });
  }
  Reap();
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
