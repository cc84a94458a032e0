// ExitLoop: the exit node's one I/O thread. It waits with epoll on every socket of
// the exit (one per UDP flow, the raw ICMP socket) and runs each socket's handler on
// its thread when the socket is ready; handlers read until EAGAIN. It is also a
// JobTarget, so the exit's timers post their expiries here and the flow tables change
// on one thread. Thousands of flows cost registrations, not threads.
//
// Thread safety: Add, Modify, Remove and Post may be called from any thread. After
// Remove returns no new call of the handler starts, but one may still be running on
// the loop thread: handlers keep alive what they touch (a captured shared_ptr) and
// descriptors stay open until no handler can use them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/fd.h"
#include "util/job.h"
#include "util/result.h"

namespace vantle::dataplane::forwarding {

class ExitLoop final : public util::JobTarget {
 public:
  using Handler = std::function<void(uint32_t events)>;

  ExitLoop();
  ~ExitLoop();
  ExitLoop(const ExitLoop&) = delete;
  ExitLoop& operator=(const ExitLoop&) = delete;

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT; level-triggered). The id names the
  // registration for Modify and Remove.
  util::Result<uint64_t> Add(int fd, uint32_t events, Handler handler);
  util::Status Modify(uint64_t id, uint32_t events);
  void Remove(uint64_t id);
  // Runs `job` on the loop thread; false once the loop has stopped.
  bool Post(util::Job job) override;
  // Waits until every handler and job running or queued now has finished (a no-op on
  // the loop thread): after it, a handler removed before the call is not running.
  void Sync();
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  std::size_t WatchCount() const;

 private:
  struct Watch {
    int fd;
    std::shared_ptr<Handler> handler;
  };
  void Run();
  void RunJobs();

  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // eventfd: jobs queued, or stop
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;                          // guarded by mu_
  std::unordered_map<uint64_t, Watch> watches_;   // guarded by mu_
  std::deque<util::Job> jobs_;                    // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace vantle::dataplane::forwarding
