// BlockingPool: the bounded pool for work that blocks (a stream handler reading its
// request, a dial waiting for its result, a DNS look-up). Threads are made on demand
// up to `max_threads`; a thread idle for `idle_timeout` exits. When every thread is
// busy, up to `max_queue` jobs wait; beyond that Submit fails with ErrPoolFull, which
// is the back-pressure the caller must handle (refuse the stream, drop the request).
// Never an unbounded number of threads or queued jobs.
//
// A queued job wakes the thread that went idle last, whose caches and CPU are the
// warmest (and a thread finishing its job first may take it instead), so the threads
// idle the longest are the ones that time out.
//
// Exceptions escaping a job are logged ("Recovered from panic during <name>: ...").
// Shutdown refuses new work (ErrClosed), lets the queued and running jobs finish and
// joins every thread; jobs should watch a Context so that they end when asked.
// Every method is safe from any thread; Shutdown must not be called from a pool job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/clock.h"
#include "util/job.h"
#include "util/result.h"
#include "util/ring_queue.h"

namespace vantle::util {

// "blocking pool full" (Temporary).
extern const Error& ErrPoolFull;

struct BlockingPoolOptions {
  std::size_t max_threads = 256;
  std::size_t max_queue = 1024;  // jobs waiting for a thread
  Duration idle_timeout = std::chrono::seconds(30);
  std::string name = "blocking pool";
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();  // Shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. ErrPoolFull when all threads are busy and the queue
  // is full, ErrClosed after Shutdown; the job is then destroyed without running.
  Status Submit(Job job);
  void Shutdown();

  std::size_t Threads() const;  // threads alive
  std::size_t Queued() const;   // jobs waiting for a thread
  // Waits until at most `n` threads are alive (idle ones exit after idle_timeout);
  // false when the steady clock passed `deadline` first.
  bool WaitForThreadsAtMost(std::size_t n, MonoTime deadline) const;
  // Joins the threads that left after their idle time (the next Submit would); they have
  // finished their jobs, so this never waits on one.
  void JoinExited() { Reap(); }
  // Lets every thread idle now leave at once, as if its idle time were over; running
  // ones stay, and later jobs start threads again. For a process asked to give back
  // what a burst of work left (a test that counts threads between bursts).
  void ReleaseIdle();

 private:
  // Where an idle thread waits to be woken.
  struct Idle {
    std::condition_variable cv;
    bool signaled = false;  // taken off waiting_ for a queued job; guarded by mu_
    bool released = false;  // told to leave by ReleaseIdle; guarded by mu_
  };
  // With mu_ held.
  Idle* TakeSlot();
  bool NextJob(std::unique_lock<std::mutex>& lk, Idle*& self, Job& job);

  void Work(Job job);
  void Reap();

  const BlockingPoolOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable exit_cv_;   // a thread exited
  detail::RingQueue<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // threads not running a job (waiting, or woken for one)
  std::vector<Idle*> waiting_;  // the idle threads nobody woke yet, the latest last
  // Every slot made lives as long as the pool, and a thread that leaves gives its slot
  // back for the next one: Submit wakes a thread after releasing mu_, so a late wake
  // may reach a slot's next owner, where it is a spurious wake-up.
  std::vector<std::unique_ptr<Idle>> slots_;
  std::vector<Idle*> free_slots_;
  bool closed_ = false;
  std::unordered_map<std::thread::id, std::thread> live_;
  std::vector<std::thread> exited_;  // joined by the next Submit or Shutdown
  std::mutex shutdown_mu_;
};

// The process-wide pool with the default options, created on first use.
BlockingPool& DefaultBlockingPool();

// Runs work that must happen (a close, a teardown step) on `pool`, or on a thread of
// its own when the pool refuses it, so that nothing is lost. False when it took a
// thread of its own.
bool RunMustRun(BlockingPool& pool, Job job);

}  // namespace vantle::util
