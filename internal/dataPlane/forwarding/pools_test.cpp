// The pools: the packet pool's cap, and records and buffers coming back for reuse.
#include "internal/dataPlane/forwarding/pools.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/constants.h"

namespace vantle::dataplane::forwarding {
namespace {

TEST(Pools, PacketPoolCapRefusesPastItsBytesAndRecoversOnRelease) {
  Pools pools(1000, 3 * 1000);  // room for three packets
  std::vector<PktPtr> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pools.NewPacket());
    ASSERT_TRUE(held.back()) << i;
    EXPECT_EQ(held.back()->BufPtr.Size(), 1000u);
  }
  EXPECT_FALSE(pools.NewPacket()) << "past the cap the caller drops";
  EXPECT_EQ(pools.PacketPool.BytesOut(), 3000u);
  cleanupPktData(held[1]);
  EXPECT_EQ(pools.PacketPool.BytesOut(), 2000u);
  EXPECT_TRUE(pools.NewPacket());
  // Raw buffers are not counted against the packet cap.
  PktPtr raw = pools.NewPacket(true);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->RawVNet);
  EXPECT_EQ(raw->BufPtr.Size(), kRawPacketBufferSize);
  EXPECT_EQ(pools.PacketPool.BytesOut(), 2000u);
}

TEST(Pools, ARecordComesBackClearedWithItsBuffer) {
  Pools pools(1280, 0);
  EXPECT_EQ(pools.PacketPool.CapBytes(), kDefaultPacketPoolBytes);
  PktPtr p = pools.NewPacket();
  pktData* record = p.get();
  p->PeerId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  p->Plen = 40;
  p.reset();
  EXPECT_EQ(pools.PktDataPool.Idle(), 1u);
  EXPECT_EQ(pools.PacketPool.BytesOut(), 0u);
  PktPtr again = pools.PktDataPool.Take();
  EXPECT_EQ(again.get(), record);
  EXPECT_TRUE(again->PeerId.empty());
  EXPECT_GE(again->PeerId.capacity(), 52u);  // its room stays for the next peer ID
  EXPECT_EQ(again->Plen, 0u);
  EXPECT_FALSE(again->BufPtr);
  EXPECT_TRUE(again->Packet().empty());

  auto slice = pools.PktSlicePool.Take();
  EXPECT_GE(slice->capacity(), kPktSliceCapacity);
  slice->push_back(pools.NewPacket());
  slice.reset();  // the packet inside goes back too
  EXPECT_EQ(pools.PacketPool.BytesOut(), 0u);
  EXPECT_TRUE(pools.PktSlicePool.Take()->empty());
}

// A queue may hold a packet after its plane's pools are gone: the buffer and its share
// of the cap are given back safely, apart or together.
TEST(Pools, BuffersAndChargesOutliveTheirPool) {
  auto pool = std::make_unique<CappedBufferPool>(1280, 4, 2 * 1280);
  PoolBuffer whole = pool->Get();
  PoolBuffer parted = pool->Get();
  ASSERT_TRUE(whole && parted);
  EXPECT_FALSE(pool->Get()) << "past the cap";
  util::Buffer buf = parted.TakeBuffer();
  PoolCharge charge = parted.TakeCharge();
  EXPECT_FALSE(parted);
  EXPECT_EQ(pool->BytesOut(), 2 * 1280u) << "a parted buffer still counts";
  charge.Reset();
  EXPECT_EQ(pool->BytesOut(), 1280u);
  charge = pool->Get().TakeCharge();
  pool.reset();
  buf.Reset();
  whole.Reset();
  charge.Reset();
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
