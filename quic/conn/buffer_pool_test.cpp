/*
 * Checks that coalesced packets share one pooled buffer until the last handle goes, and that a
 * large burst does not stay in the pool.
 */
#include "quic/conn/buffer_pool.h"

#include <gtest/gtest.h>

#include "quic/conn/received_packet.h"

namespace quic {
namespace {

TEST(PacketBufferTest, SharedByCoalescedPacketsUntilTheLast) {
  auto& pool = standardPacketBufferPool();
  packetBuffer b = getPacketBuffer();
  EXPECT_EQ(b.Cap(), 1452u);
  EXPECT_EQ(b.Len(), 0u);
  ASSERT_TRUE(b.SetLen(1200));

  receivedPacket first;
  first.buffer = std::move(b);
  first.data = first.buffer.Bytes().first(600);
  receivedPacket second = first.Clone();
  second.data = first.buffer.Bytes().subspan(600);
  receivedPacket kept = second.Clone();  // e.g. waiting for its keys
  // The move from b added no handle, so the three packets account for all of the uses.
  EXPECT_EQ(first.buffer.UseCount(), 3u);

  // The pool is shared by the whole process, so the test compares with a baseline instead of an
  // absolute count.
  const size_t idle = pool.Idle(0);
  first = receivedPacket();
  second = receivedPacket();
  EXPECT_EQ(pool.Idle(0), idle) << "still held by the kept packet";
  EXPECT_EQ(kept.Size(), 600u);
  kept = receivedPacket();
  EXPECT_EQ(pool.Idle(0), idle + 1) << "back in the pool with the last packet";
}

TEST(PacketBufferTest, BurstIsGivenBack) {
  auto& pool = standardPacketBufferPool();
  std::vector<packetBuffer> burst;
  for (int i = 0; i < 10000; ++i) burst.push_back(getPacketBuffer());
  burst.clear();
  EXPECT_LE(pool.Idle(0), vantle::util::kDefaultBufferClasses[0].max_idle) << "the excess was freed";
}

}  // namespace
}  // namespace quic
