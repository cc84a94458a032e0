/*
 * Tests the null resource manager and the arithmetic of MemoryReservationAllowed. The manager
 * tests walk a connection and a stream through attaching, reserving and ending, then check that
 * statistics stay zero and that view results come back unchanged. The last test is a table of
 * limits, usage, sizes and priorities placed at the edges of the permitted share.
 */
#include "p2pstack/core/network/rcmgr.h"

#include <gtest/gtest.h>

#include <limits>

namespace p2p::network {
namespace {

using vantle::util::Error;
using vantle::util::Status;

TEST(NullResourceManager, AdmitsEverythingAndCountsNothing) {
  auto mgr = NullResourceManager::Get();
  auto conn = mgr->OpenConnection(Direction::Inbound, true, multiaddr::Multiaddr());
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->SetPeer(peer::ID()).ok());
  auto ps = (*conn)->PeerScope();
  ASSERT_NE(ps, nullptr);
  // A yamux session reserves each new stream's 256 KiB window at priority 255.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ps->ReserveMemory(256 << 10, 255).ok());
  // A counting scope would overflow here, as the loop has already reserved 1000 * 262144 =
  // 262144000 bytes. The null scope accepts the largest size even at priority 0.
  EXPECT_TRUE(ps->ReserveMemory(std::numeric_limits<int64_t>::max(), 0).ok());
  EXPECT_EQ(ps->Stat(), ScopeStat{});
  EXPECT_EQ(ps->Peer(), peer::ID());

  auto stream = mgr->OpenStream(peer::ID(), Direction::Outbound);
  ASSERT_TRUE(stream);
  EXPECT_TRUE((*stream)->SetProtocol("/ipfs/ping/1.0.0").ok());
  EXPECT_TRUE((*stream)->SetService("libp2p.ping").ok());
  (*stream)->Done();
  (*stream)->Done();
  EXPECT_EQ((*stream)->ProtocolScope()->Protocol(), "");
  EXPECT_EQ((*stream)->ServiceScope()->Name(), "");
  EXPECT_EQ((*stream)->Stat(), ScopeStat{});

  auto span = (*stream)->BeginSpan();
  ASSERT_TRUE(span);
  EXPECT_TRUE((*span)->ReserveMemory(1 << 30, 0).ok());
  (*span)->Done();
  EXPECT_TRUE(mgr->Close().ok());
  // Close leaves the shared manager usable, which matters because other holders of the same
  // instance may still open connections.
  EXPECT_TRUE(mgr->OpenConnection(Direction::Outbound, false, multiaddr::Multiaddr()).ok());
}

TEST(NullResourceManager, ViewsRunTheFunctionOnceAndReturnItsResult) {
  auto mgr = NullResourceManager::Get();
  Error boom = Error::New("boom");
  int calls = 0;
  // Generic lambdas, because each View passes a different scope type. Both count their runs, so
  // the total of 6 shows that a failing function is neither retried nor skipped.
  auto fail = [&](auto&) -> Status { ++calls; return boom; };
  auto ok = [&](auto&) -> Status { ++calls; return {}; };
  EXPECT_EQ(mgr->ViewPeer(peer::ID(), fail).error(), boom);
  EXPECT_TRUE(mgr->ViewPeer(peer::ID(), ok).ok());
  EXPECT_EQ(mgr->ViewProtocol("/p", fail).error(), boom);
  EXPECT_EQ(mgr->ViewService("libp2p.relay/v2", fail).error(), boom);
  EXPECT_EQ(mgr->ViewSystem(fail).error(), boom);
  EXPECT_TRUE(mgr->ViewTransient(ok).ok());
  EXPECT_EQ(calls, 6);
}

// At limit 256 and priority 151 the share is 152, so 100 used leaves room for 52 but not 53. At
// limit 1000 it is 3 * 152 + 232 * 152 / 256 = 456 + 137 = 593. The int64 maximum rows check that
// neither the share nor the comparison overflows.
TEST(ReservationPriority, ShareOfTheLimit) {
  struct Case {
    int64_t limit, used, size;
    uint8_t prio;
    bool allowed;
  } cases[] = {
      {256, 0, 256, 255, true},   {256, 0, 257, 255, false}, {256, 0, 1, 0, true},
      {256, 1, 1, 0, false},      {256, 100, 52, 151, true}, {256, 100, 53, 151, false},
      {1000, 0, 595, 151, false}, {1000, 0, 593, 151, true}, {0, 0, 0, 255, true},
      {0, 0, 1, 255, false},      {256, 0, -1, 255, false},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1, 1, 255, true},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 1, 255, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryReservationAllowed(c.limit, c.used, c.size, c.prio), c.allowed)
        << c.limit << " " << c.used << " " << c.size << " " << int(c.prio);
  }
}

}  // namespace
}  // namespace p2p::network
