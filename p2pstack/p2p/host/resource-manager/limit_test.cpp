/*
 * Checks the limit records and the ways they are combined: reading by direction, conversion to
 * partial form, building against defaults, merging two partial configurations, and the lookups of
 * the fixed limiter. Much of it turns on what zero means. In a partial record 0 stands for "take
 * the default", while in a concrete one it is a real limit of nothing, so conversions must keep
 * the two apart. The configuration tests mostly start from the default table scaled with zero
 * budgets, which leaves every base as it is and lets the expected numbers be read straight from
 * the table.
 */
#include "p2pstack/p2p/host/resource-manager/limit.h"

#include <gtest/gtest.h>

#include "p2pstack/p2p/host/resource-manager/test_fixtures.h"

#include "util/testing/log_capture.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"

namespace p2p::rcmgr {
namespace {

using namespace testfix;

TEST(BaseLimit, DirectionsAndConversion) {
  BaseLimit l(10, 3, 7, 20, 4, 16, 5, 1000);
  struct Case {
    Direction dir;
    int64_t streams, conns;
  } cases[] = {{Direction::Inbound, 3, 4}, {Direction::Outbound, 7, 16}, {Direction::Unknown, 7, 16},
               {static_cast<Direction>(9), 7, 16}};
  // Inbound is the one direction with its own answer; an unknown direction, and even a value
  // outside the enumeration, reads the outbound limit.
  for (auto c : cases) {
    EXPECT_EQ(l.GetStreamLimit(c.dir), c.streams) << static_cast<int>(c.dir);
    EXPECT_EQ(l.GetConnLimit(c.dir), c.conns) << static_cast<int>(c.dir);
  }
  EXPECT_EQ(ToBaseLimit(l), l);

  // 0 and "unlimited" become "blockAll" and "unlimited"; building that against any
  // default gives the record back.
  BaseLimit edge(0, kUnlimitedLimit, 5, 0, 0, 0, kUnlimitedLimit, 0);
  // A plain 0 can't be carried over as 0, since building would then replace it with the default;
  // the block-all value stands for it instead.
  auto rl = edge.ToResourceLimits();
  EXPECT_EQ(rl.Streams, LimitVal(kBlockAllLimit));
  EXPECT_EQ(rl.StreamsInbound, LimitVal(kUnlimited));
  EXPECT_EQ(rl.StreamsOutbound, LimitVal(5));
  EXPECT_EQ(rl.Memory, LimitVal64(kBlockAllLimit));
  EXPECT_EQ(rl.Build(l), edge);
  EXPECT_EQ(rl.Build(BaseLimit()), edge);

  // Apply fills the zero fields and leaves the rest: the set values 1, 2 and 3 stay, and the other
  // five come from l.
  BaseLimit partial(0, 1, 0, 2, 0, 0, 0, 3);
  partial.Apply(l);
  EXPECT_EQ(partial, BaseLimit(10, 1, 7, 2, 4, 16, 5, 3));
}

TEST(LimitVal, BuildAgainstADefault) {
  // 0 takes the default, -1 means unlimited and -2 means nothing is allowed. Other values pass
  // through unchanged, even a negative one such as -5.
  struct Case {
    int64_t v, want;
  } cases[] = {{0, 42}, {-1, kUnlimitedLimit}, {-2, 0}, {128, 128}, {-5, -5}};
  for (auto c : cases) {
    EXPECT_EQ(LimitVal(c.v).Build(42), c.want) << c.v;
    EXPECT_EQ(LimitVal64(c.v).Build(42), c.want) << c.v;
  }
  ResourceLimits rl;
  EXPECT_TRUE(rl.IsDefault());
  // A record with nothing set gives null. Once a field is set, the result points to the record
  // itself and not to a copy, so it must not outlive it.
  EXPECT_EQ(rl.ToMaybeNilPtr(), nullptr);
  rl.ConnsOutbound = 3;
  EXPECT_EQ(rl.ToMaybeNilPtr(), &rl);
  // The outbound connection limit becomes 3 in place of 6; every other field takes the default.
  EXPECT_EQ(rl.Build(BaseLimit(1, 2, 3, 4, 5, 6, 7, 8)), BaseLimit(1, 2, 3, 4, 5, 3, 7, 8));
}

TEST(PartialLimitConfig, BuildMapsAgainstTheirOwnEntryOrTheNewClassDefault) {
  auto table = defaultLimitTable();
  // With an empty increase and zero budgets, this entry reaches the defaults with exactly 11 in
  // its set fields.
  table.AddServiceLimit("known", BaseLimit(11, 11, 11, 0, 0, 0, 0, 11), {});
  const auto defaults = table.Scale(0, 0);

  PartialLimitConfig p;
  p.ServiceDefault.Streams = 500;
  p.ServiceDefault.Memory = 600;
  p.Service.emplace();
  (*p.Service)["known"].StreamsInbound = 7;
  (*p.Service)["fresh"].StreamsInbound = 8;
  auto built = NewFixedLimiter(p.Build(defaults));

  // Against the built ServiceDefault (500 streams, 600 bytes), not the table's 4096.
  EXPECT_EQ(ToBaseLimit(*built->GetServiceLimits("fresh")), BaseLimit(500, 8, 4096, 0, 0, 0, 0, 600));
  // An entry that the defaults also have is completed from that entry, so the new class default of
  // 500 streams does not reach it.
  EXPECT_EQ(ToBaseLimit(*built->GetServiceLimits("known")), BaseLimit(11, 7, 11, 0, 0, 0, 0, 11));
  // A name without an entry gets the built class default: 500 and 600 from the partial
  // configuration, the remaining fields from the table.
  EXPECT_EQ(ToBaseLimit(*built->GetServiceLimits("other")), BaseLimit(500, 1024, 4096, 0, 0, 0, 0, 600));

  // Both maps absent: the built map is absent too.
  auto cfg = PartialLimitConfig{}.Build(defaults).ToPartialLimitConfig();
  EXPECT_TRUE(cfg.Service);  // the defaults' map
  EXPECT_FALSE(cfg.Protocol || cfg.Peer);

  // A concrete configuration written as a partial one holds no "default": built
  // against any other configuration it gives itself back.
  const auto big = defaultLimitTable().Scale(16 * GiB / 8, 128);
  const auto small = defaultLimitTable().Scale(1 * GiB / 8, 0);
  EXPECT_EQ(big.ToPartialLimitConfig().Build(small), big);
  // This one holds an entry for "known" while small has no entry maps, so the round trip covers a
  // map as well.
  EXPECT_EQ(defaults.ToPartialLimitConfig().Build(small), defaults);
}

TEST(PartialLimitConfig, ApplyFillsFromTheOthersEntryElseTheClassDefault) {
  const peer::ID a = testPeer(kPeerA), b = testPeer(kPeerB);
  PartialLimitConfig mine;
  mine.PeerDefault.Conns = 3;
  mine.Peer.emplace();
  (*mine.Peer)[a].Streams = 1;  // the other has an entry for a
  (*mine.Peer)[b].Streams = 2;  // but none for b
  // The other configuration has no protocol map, so this one must come through the merge
  // unchanged.
  mine.Protocol.emplace();
  (*mine.Protocol)["/x"].FD = 9;

  PartialLimitConfig other;
  other.PeerDefault.Conns = 99;
  other.PeerDefault.Memory = 77;
  other.Peer.emplace();
  (*other.Peer)[a].Conns = 40;
  (*other.Peer)[a].Streams = 41;
  other.Service.emplace();
  (*other.Service)["extra"].Memory = 5;

  // The class defaults have to be merged before the entries, because an entry without a
  // counterpart is completed from the merged default.
  mine.Apply(other);
  EXPECT_EQ(mine.PeerDefault.Conns, LimitVal(3));
  EXPECT_EQ(mine.PeerDefault.Memory, LimitVal64(77));
  EXPECT_EQ((*mine.Peer)[a].Streams, LimitVal(1));
  // Comes from the other's entry for a, which wins over the class default of 3.
  EXPECT_EQ((*mine.Peer)[a].Conns, LimitVal(40));
  // b's zeros come from the receiver's own class default after it was filled.
  EXPECT_EQ((*mine.Peer)[b].Conns, LimitVal(3));
  EXPECT_EQ((*mine.Peer)[b].Memory, LimitVal64(77));
  ASSERT_TRUE(mine.Service);
  // A map that the receiver lacked is taken over from the other.
  EXPECT_EQ((*mine.Service)["extra"].Memory, LimitVal64(5));
  EXPECT_EQ((*mine.Protocol)["/x"].FD, LimitVal(9));
  EXPECT_FALSE(mine.ServicePeer);
}

TEST(FixedLimiter, Answers) {
  // Must exist before the limiter is made, because the message it looks for is logged during
  // construction.
  vantle::util::ScopedLogCapture logs;
  auto table = defaultLimitTable();
  table.AddServiceLimit("svc", BaseLimit(1, 1, 1, 0, 0, 0, 0, 1), {});
  table.AddServicePeerLimit("svc", BaseLimit(2, 2, 2, 0, 0, 0, 0, 2), {});
  table.AddProtocolLimit("/p", BaseLimit(3, 3, 3, 0, 0, 0, 0, 3), {});
  table.AddProtocolPeerLimit("/p", BaseLimit(4, 4, 4, 0, 0, 0, 0, 4), {});
  // The table has no method for adding a peer limit, so the map is created and filled by hand.
  table.PeerEntries.emplace();
  table.PeerEntries->emplace(testPeer(kPeerA), baseLimitConfig{BaseLimit(5, 5, 5, 5, 5, 5, 5, 5), {}});
  // Zero budgets add nothing, so the table's base fields serve as the expected values below.
  const auto cfg = table.Scale(0, 0);
  auto l = NewFixedLimiter(cfg);
  EXPECT_TRUE(logs.Find("initializing new limiter with config"));

  const peer::ID a = testPeer(kPeerA), b = testPeer(kPeerB);
  struct Case {
    const char* what;
    std::shared_ptr<const Limit> got;
    BaseLimit want;
  } cases[] = {
      {"system", l->GetSystemLimits(), table.SystemBase},
      {"transient", l->GetTransientLimits(), table.TransientBase},
      {"allowlisted system", l->GetAllowlistedSystemLimits(), table.AllowlistedSystemBase},
      {"allowlisted transient", l->GetAllowlistedTransientLimits(), table.AllowlistedTransientBase},
      {"service entry", l->GetServiceLimits("svc"), BaseLimit(1, 1, 1, 0, 0, 0, 0, 1)},
      {"unknown service", l->GetServiceLimits("nope"), table.ServiceBase},
      {"service peer entry", l->GetServicePeerLimits("svc"), BaseLimit(2, 2, 2, 0, 0, 0, 0, 2)},
      {"unknown service peer", l->GetServicePeerLimits("nope"), table.ServicePeerBase},
      {"protocol entry", l->GetProtocolLimits("/p"), BaseLimit(3, 3, 3, 0, 0, 0, 0, 3)},
      {"unknown protocol", l->GetProtocolLimits("/q"), table.ProtocolBase},
      {"protocol peer entry", l->GetProtocolPeerLimits("/p"), BaseLimit(4, 4, 4, 0, 0, 0, 0, 4)},
      {"unknown protocol peer", l->GetProtocolPeerLimits("/q"), table.ProtocolPeerBase},
      {"peer entry", l->GetPeerLimits(a), BaseLimit(5, 5, 5, 5, 5, 5, 5, 5)},
      {"unknown peer", l->GetPeerLimits(b), table.PeerBase},
      {"stream of a", l->GetStreamLimits(a), table.StreamBase},
      {"stream of b", l->GetStreamLimits(b), table.StreamBase},
      {"conn", l->GetConnLimits(), table.ConnBase},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBaseLimit(*c.got), c.want) << c.what;

  // Entries are copies: each call hands out a record of its own.
  EXPECT_NE(l->GetServiceLimits("svc"), l->GetServiceLimits("svc"));
  // The class-wide limits, unlike entries, are one shared record: repeated calls return the same
  // pointer.
  EXPECT_EQ(l->GetSystemLimits(), l->GetSystemLimits());
  EXPECT_EQ(l->ToPartialLimitConfig(), cfg.ToPartialLimitConfig());
}

}  // namespace
}  // namespace p2p::rcmgr
