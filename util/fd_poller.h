// FdPoller: one thread that waits for many descriptors to become readable and posts
// each owner's callback to the owner's JobTarget (normally its SerialQueue), so that
// an idle reader (a multiplexed session, a socket waiting for its peer) holds no
// thread: ten thousand idle descriptors cost ten thousand registrations, not threads.
//
// A watch is one-shot: after Arm, the first readiness (readable, hung up or in error)
// posts the callback once and disarms the watch; the owner reads until the descriptor
// has nothing more (EAGAIN) and then calls Arm again. Spurious callbacks are possible
// (readiness another reader consumed first); callbacks must tolerate them.
//
// Cancel (and the FdWatch destructor) unregisters the descriptor: once it returns, no
// new callback is posted and a posted one that has not started yet does nothing. A
// callback already running on another thread may still be running, so callbacks touch
// only state they keep alive themselves (a captured shared_ptr). The descriptor must
// stay open until Cancel returns; close it only afterwards.
//
// Thread safety: every method may be called from any thread, the callback included
// (a callback may Arm or Cancel its own watch).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/fd.h"
#include "util/job.h"
#include "util/result.h"

namespace vantle::util {

class FdPoller;

namespace detail {
struct FdWatchState;
}

// The handle of one registration; destroying it cancels the registration.
class FdWatch {
 public:
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch();
  // Asks for one callback at the next readiness (at once when the descriptor is
  // readable now). Fails after Cancel, or when the kernel refuses the descriptor.
  Status Arm();
  // As Arm, for readiness to read, to write, or either (a non-blocking connect or a
  // full send buffer); the callback learns which by trying.
  Status ArmFor(bool readable, bool writable);
  // Unregisters; idempotent.
  void Cancel();
  int fd() const;

 private:
  friend class FdPoller;
  FdWatch(FdPoller& poller, std::shared_ptr<detail::FdWatchState> state);
  FdPoller& poller_;
  std::shared_ptr<detail::FdWatchState> state_;
};

class FdPoller {
 public:
  // Starts the polling thread.
  FdPoller();
  // Stops the thread; registrations still alive never fire again.
  ~FdPoller();
  FdPoller(const FdPoller&) = delete;
  FdPoller& operator=(const FdPoller&) = delete;

  // Registers `fd` (not yet armed). `on_ready` is posted to `target`, which the
  // registration keeps alive, each time an armed readiness fires.
  Result<std::unique_ptr<FdWatch>> Watch(int fd, std::shared_ptr<JobTarget> target,
                                         std::function<void()> on_ready);
  // Registrations alive now.
  std::size_t WatchCount() const;

 private:
  friend class FdWatch;
  Status Arm(detail::FdWatchState& s, bool readable, bool writable);
  void Cancel(detail::FdWatchState& s);
  void Run();

  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd that ends Run
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;                                                      // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<detail::FdWatchState>> watches_;  // guarded by mu_
  std::thread thread_;
};

// The process-wide poller, created on first use and never destroyed.
FdPoller& DefaultFdPoller();

}  // namespace vantle::util
