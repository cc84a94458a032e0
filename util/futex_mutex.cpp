#include "util/futex_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "util/cpu_relax.h"

namespace vantle::util {

namespace {

// Polls of a held lock before sleeping. The locks this serves are held for tens of
// nanoseconds, so a short spin usually sees it free and saves two system calls.
constexpr int kSpins = 40;
// The longest sleep before a waiter looks at the lock again (see the header: a wake
// can be missed, so no sleep is unbounded).
constexpr long kParkLimitNs = 200'000;

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void FutexMutex::lockContended() {
  if (ShortSpinsAllowed()) {
    for (int i = 0; i < kSpins; ++i) {
      CpuRelax();
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.exchange(kLocked, std::memory_order_acquire) == kFree) {
        return;
      }
    }
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  while (state_.exchange(kLocked, std::memory_order_acquire) != kFree) {
    const timespec limit{0, kParkLimitNs};
    ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kLocked, &limit, nullptr, 0);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void FutexMutex::wakeOne() { ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace vantle::util
