// Helpers for short busy waits that poll shared state: the processor's spin-wait hint,
// and whether this process has the CPUs for such waits at all.
#pragma once

#include <sched.h>

#include <chrono>
#include <thread>

namespace vantle::util {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Busy-waits until done() holds or max has passed, with `pauses` spin-wait hints
// between two calls of done(); returns done()'s last answer.
template <class Done>
bool SpinFor(std::chrono::nanoseconds max, Done done, int pauses = 32) {
  const auto until = std::chrono::steady_clock::now() + max;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    for (int i = 0; i < pauses; ++i) CpuRelax();
  }
}

// True when the process may run on at least 4 CPUs (its affinity mask, so taskset and
// cpusets count). With fewer, a thread that spins takes a CPU the work needs. Decided
// once, on first use.
inline bool ShortSpinsAllowed() {
  static const bool allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 4;
    return std::thread::hardware_concurrency() >= 4;
  }();
  return allowed;
}

}  // namespace vantle::util
