// A mutex for short critical sections on hot paths (the resource manager's scope
// locks). Taking a free lock is one atomic exchange and giving it back a plain store,
// both inline: half the atomic read-modify-writes of std::mutex, which is what a lock
// costs when it is not contended. A contended lock spins briefly (when the process has
// the CPUs for it) and then sleeps on a futex.
//
// Because the release is a plain store, an unlock can miss a waiter that registers at
// the same instant (the store may still be in flight when the unlock reads the waiter
// count). Sleeps are therefore bounded (kParkLimit): such a waiter looks again after at
// most that long, so the lock is always handed on; it is only late in that rare race.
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
    if (state_.exchange(kLocked, std::memory_order_acquire) != kFree) lockContended();
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  bool try_lock() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
    const bool got = state_.load(std::memory_order_relaxed) == kFree &&
                     state_.exchange(kLocked, std::memory_order_acquire) == kFree;
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(this, got ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return got;
  }

  void unlock() {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(this, 0);
#endif
    state_.store(kFree, std::memory_order_release);
    if (sleepers_.load(std::memory_order_relaxed) != 0) wakeOne();
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1;

  void lockContended();
  void wakeOne();

  std::atomic<uint32_t> state_{kFree};
  std::atomic<uint32_t> sleepers_{0};  // threads in (or about to enter) a futex wait
};

}  // namespace vantle::util
