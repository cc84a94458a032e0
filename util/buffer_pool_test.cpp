/*
 * Checks the pool through its public calls: storage reuse after the last reference, the idle limit
 * per class, release after the pool is gone, use from several threads, and the default classes.
 * Idle counts and data addresses show whether a buffer was kept, freed or handed out again.
 */
#include "util/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace vantle::util {
namespace {

// Sorted by size, index 0 is the 100-byte class keeping two idle buffers and index 1 the 1000-byte
// class keeping one.
constexpr BufferClass kClasses[] = {{1000, 1}, {100, 2}};  // unsorted on purpose

TEST(BufferPool, LastReferenceReturnsTheBufferForReuse) {
  BufferPool pool(kClasses);
  Buffer a = pool.Get(50);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Cap(), 100u);  // smallest class that fits
  EXPECT_EQ(a.Len(), 0u);
  ASSERT_TRUE(a.SetLen(5));
  std::memcpy(a.Data(), "hello", 5);
  EXPECT_FALSE(a.SetLen(101));
  EXPECT_EQ(a.Len(), 5u);
  const uint8_t* bytes = a.Data();

  Buffer b = a;  // a second reference, as for coalesced packets
  EXPECT_EQ(a.UseCount(), 2u);
  a.Reset();
  EXPECT_EQ(pool.Idle(0), 0u);  // still referenced
  EXPECT_EQ(std::memcmp(b.Data(), "hello", 5), 0);
  Buffer moved = std::move(b);
  moved.Reset();
  EXPECT_EQ(pool.Idle(0), 1u);

  // 100 equals the class size and still fits; one byte more, below, moves to the 1000-byte class.
  Buffer again = pool.Get(100);
  EXPECT_EQ(again.Data(), bytes);  // the same storage, recycled
  EXPECT_EQ(again.Len(), 0u);
  EXPECT_EQ(pool.Get(101).Cap(), 1000u);
}

TEST(BufferPool, ClassesAreBoundedAndLargeRequestsAreNotPooled) {
  BufferPool pool(kClasses);
  {
    std::vector<Buffer> out;
    for (int i = 0; i < 5; ++i) out.push_back(pool.Get(10));
  }
  EXPECT_EQ(pool.Idle(0), 2u);  // max_idle 2: the other three were freed
  {
    Buffer big = pool.Get(5000);
    EXPECT_EQ(big.Cap(), 5000u);
  }
  EXPECT_EQ(pool.Idle(0), 2u);
  EXPECT_EQ(pool.Idle(1), 0u);
}

TEST(BufferPool, BuffersOutliveTheirPool) {
  Buffer kept;
  {
    BufferPool pool(kClasses);
    kept = pool.Get(10);
    // Destroyed before pool, so the pool retires with one buffer idle and one still out.
    Buffer idle = pool.Get(10);
  }
  ASSERT_TRUE(kept.SetLen(3));
  kept.Data()[2] = 7;
  kept.Reset();  // freed now; AddressSanitizer checks nothing leaks or dangles
}

TEST(BufferPool, ConcurrentTakeShareAndRelease) {
  BufferPool pool(kClasses);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Buffer b = pool.Get((i + t) % 2 ? 10 : 500);
        ASSERT_TRUE(b.SetLen(1));
        b.Data()[0] = static_cast<uint8_t>(t);
        Buffer shared = b;
        // Another thread's number here would mean the same storage was handed out twice.
        EXPECT_EQ(shared.Data()[0], static_cast<uint8_t>(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Upper bounds only: how many buffers were out at once depends on thread timing.
  EXPECT_LE(pool.Idle(0), 2u);
  EXPECT_LE(pool.Idle(1), 1u);
}

TEST(BufferPool, DefaultClassesPoolWholeSecurityFrames) {
  BufferPool pool(kDefaultBufferClasses);
  const std::size_t last = pool.ClassCount() - 1;
  const uint8_t* first = nullptr;
  // 65537 is one byte too big for the 65536 class, so both sizes share the largest one.
  for (std::size_t frame : {std::size_t{65537}, std::size_t{65539}}) {  // Noise, plaintext
    {
      Buffer b = pool.Get(frame);
      EXPECT_EQ(b.Cap(), kSecureFrameBufferSize);
      if (first) {
        EXPECT_EQ(b.Data(), first) << "the idle frame buffer is reused";
      }
      first = b.Data();
    }
    EXPECT_EQ(pool.Idle(last), 1u) << frame;
  }
  EXPECT_EQ(pool.Get(65536).Cap(), 65536u);  // stream frames keep their class
  EXPECT_EQ(pool.Get(kSecureFrameBufferSize + 1).Cap(), kSecureFrameBufferSize + 1);  // not pooled
}

}  // namespace
}  // namespace vantle::util
