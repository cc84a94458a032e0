#include "internal/develop/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vantle::develop {
namespace {

TEST(MemoryTest, FiguresAndReclamation) {
  const MemoryStats before = ReadMemoryStats();
  EXPECT_GE(before.NumGoroutine, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizer allocators leave these at 0
  EXPECT_GT(before.HeapSysBytes, 0u);
#endif
  EXPECT_GE(before.HeapSysBytes, before.HeapInuseBytes);
  EXPECT_GT(before.StackSysBytes, 0u);
  EXPECT_EQ(before.SysBytes, before.HeapSysBytes + before.StackSysBytes);
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64; ++i) blocks.emplace_back(new char[64 * 1024]);
  }
  FreeOSMemory();
  const MemoryStats after = ReadMemoryStats();
  EXPECT_EQ(after.NumGC, before.NumGC + 1);
}

}  // namespace
}  // namespace vantle::develop
