#include "internal/develop/memory.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "util/file.h"

namespace vantle::develop {
namespace {

std::atomic<std::uint32_t> g_trims{0};

// "Threads:" of /proc/self/status; 1 when it cannot be read (this thread runs).
std::int64_t ThreadCount() {
  auto status = util::ReadFile("/proc/self/status");
  if (!status) return 1;
  const std::size_t at = status->find("\nThreads:");
  if (at == std::string::npos) return 1;
  const long n = std::strtol(status->c_str() + at + 9, nullptr, 10);
  return n >= 1 ? n : 1;
}

std::uint64_t DefaultStackSize() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace

MemoryStats ReadMemoryStats() {
  const struct mallinfo2 mi = mallinfo2();
  MemoryStats s;
  s.HeapSysBytes = mi.arena + mi.hblkhd;
  s.HeapInuseBytes = mi.uordblks + mi.hblkhd;
  s.HeapIdleBytes = mi.fordblks;
  s.NumGoroutine = ThreadCount();
  s.StackSysBytes = static_cast<std::uint64_t>(s.NumGoroutine) * DefaultStackSize();
  s.NumGC = g_trims.load();
  s.SysBytes = s.HeapSysBytes + s.StackSysBytes;
  return s;
}

void FreeOSMemory() {
  ::malloc_trim(0);
  g_trims.fetch_add(1);
}

}  // namespace vantle::develop
