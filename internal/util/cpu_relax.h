// CpuRelax: the processor's spin-wait hint, for short busy waits that poll shared state.
#pragma once

namespace vantle::util {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace vantle::util
