/*
 * Checks the ring buffer's growth, its order across the wrap-around and its aborts on empty use.
 * The tests watch Capacity next to the popped values, because growing moves the elements to new
 * slots.
 */
#include "quic/internal/utils/ringbuffer/ringbuffer.h"

#include <gtest/gtest.h>

namespace quic::utils::ringbuffer {
namespace {

TEST(RingBuffer, GrowsFromZeroAndKeepsOrder) {
  RingBuffer<int> r;
  // A buffer without Init has no slots, so the first push grows it to 1; later full pushes double
  // it to 2 and 4.
  r.PushBack(1);
  EXPECT_EQ(r.Capacity(), 1u);
  r.PushBack(2);
  EXPECT_EQ(r.Capacity(), 2u);
  r.PushBack(3);
  EXPECT_EQ(r.Capacity(), 4u);
  EXPECT_EQ(r.PopFront(), 1);
  EXPECT_EQ(r.PopFront(), 2);
  EXPECT_EQ(r.PeekFront(), 3);
  EXPECT_EQ(r.PopFront(), 3);
  EXPECT_TRUE(r.Empty());
}

TEST(RingBuffer, FullAfterWrapThenGrowsInOrder) {
  RingBuffer<int> r;
  r.Init(4);
  for (int i = 0; i < 3; ++i) r.PushBack(-1);
  for (int i = 0; i < 3; ++i) r.PopFront();  // head now at slot 3
  // These take slots 3, 0 and 1, leaving the tail at 2. The fourth push fills slot 2 and brings
  // the tail back to the head at 3.
  r.PushBack(10);
  r.PushBack(11);
  r.PushBack(12);
  EXPECT_EQ(r.Len(), 3u);
  r.PushBack(13);
  EXPECT_EQ(r.Len(), 4u);  // full although head == tail
  EXPECT_EQ(r.Capacity(), 4u);
  r.PushBack(14);
  EXPECT_EQ(r.Capacity(), 8u);
  for (int want = 10; want <= 14; ++want) EXPECT_EQ(r.PopFront(), want);
  r.PushBack(1);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 8u);
}

TEST(RingBufferDeathTest, EmptyPopAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RingBuffer<int> r;
  EXPECT_DEATH(r.PopFront(), "quic BUG in ringbuffer: pop from an empty queue");
  EXPECT_DEATH(r.PeekFront(), "quic BUG in ringbuffer: peek from an empty queue");
}

}  // namespace
}  // namespace quic::utils::ringbuffer
