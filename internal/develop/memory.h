// The daemon's memory figures and the reclamation of free memory, from the C library's
// allocator.
//
// - heap_sys_bytes: bytes the allocator holds from the system (arenas and mapped blocks)
// - heap_inuse_bytes: bytes in live allocations; heap_idle_bytes: free bytes it holds
// - heap_released_bytes: 0; the allocator keeps no count of pages it gave back
// - stack_sys_bytes: the threads' stack reservations (threads x default stack size)
// - num_goroutine: the daemon's threads (at least 1); num_gc: reclamations run
// - sys_bytes: heap_sys_bytes + stack_sys_bytes
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantle::develop {

struct MemoryStats {
  std::uint64_t HeapSysBytes = 0;
  std::uint64_t HeapInuseBytes = 0;
  std::uint64_t HeapIdleBytes = 0;
  std::uint64_t HeapReleasedBytes = 0;
  std::uint64_t StackSysBytes = 0;
  std::int64_t NumGoroutine = 1;
  std::uint32_t NumGC = 0;
  std::uint64_t SysBytes = 0;
};

MemoryStats ReadMemoryStats();
// Gives the allocator's free memory back to the system (malloc_trim) and counts it.
void FreeOSMemory();

}  // namespace vantle::develop
