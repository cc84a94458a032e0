#include "util/futex_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/cpu_relax.h"

namespace vantle::util {

namespace {

// Polls of a held lock before sleeping. The locks this serves are held for tens of
// nanoseconds, so a short spin usually sees it free and saves two system calls (with
// eight threads on two shared scopes, spinning halved the time per reservation).
constexpr int kSpins = 40;

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void FutexMutex::lockContended() {
  if (ShortSpinsAllowed()) {
    for (int i = 0; i < kSpins; ++i) {
      CpuRelax();
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == kSleepers) break;  // others already sleep: queue behind them
      if (s == kFree &&
          state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
  }
  // Taken from here on as kSleepers, since this thread cannot know whether others
  // still sleep; at worst one unlock makes a needless wake call.
  while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
    ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
  }
}

void FutexMutex::wakeOne() { ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace vantle::util
