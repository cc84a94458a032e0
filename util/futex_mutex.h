// A mutex for short critical sections on hot paths (the resource manager's scope
// locks): taking and giving back a free lock is one atomic instruction each, inline,
// with no call into the C library (std::mutex spends most of an uncontended lock in
// the library's type dispatch). A contended lock spins briefly (when the process has
// the CPUs for it) and then sleeps on a futex; an unlock wakes a sleeper only when one
// may be there, so a waiter never burns a CPU for long and no wake-up is lost.
//
// Not recursive; meets BasicLockable and Lockable, so std::lock_guard and
// std::unique_lock take it. Under ThreadSanitizer it is annotated as a mutex, so lock
// order inversions and races on what it guards are reported as for std::mutex.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vantle::util {

class FutexMutex {
 public:
  FutexMutex() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_create(this, 0);
#endif
  }
  ~FutexMutex() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_destroy(this, 0);
#endif
  }
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  void lock() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(this, 0);
#endif
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      lockContended();
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  bool try_lock() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
    uint32_t free = kFree;
    const bool got =
        state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(this, got ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return got;
  }

  void unlock() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) wakeOne();
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

 private:
  // kSleepers: locked, and a thread may be asleep on the futex (so unlock wakes one).
  static constexpr uint32_t kFree = 0, kLocked = 1, kSleepers = 2;

  void lockContended();
  void wakeOne();

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace vantle::util
