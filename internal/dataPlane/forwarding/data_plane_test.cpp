// Building a plane from a real profile database, and the release of one peer's packets
// from the flow queues.
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {
namespace {

class DataPlaneBuildTest : public cfg::CfgTest {};

// The cases share one database, each overwriting the relays, rate and LAN text of the one before.
// Rates are held in bytes per second: 10 Mbit/s is 10,000,000 / 8 = 1,250,000, while without own
// relays a stored 10 or 1024 gives way to 125,000.
TEST_F(DataPlaneBuildTest, ConstructionFromTheStoredConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> ownRelays;
    int64_t rateMbps;
    const char* lan;
    int64_t wantRate;
    std::vector<std::string> wantMasquerade;
  };
  const std::string relay = "/ip4/192.0.2.7/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const Case cases[] = {
      {"no own relays: the default rate whatever is stored", {}, 10, "", 125000, {}},
      {"own relays at 10 Mbit/s", {relay}, 10, "192.168.1.0/24,10.9.0.0/16", 1250000,
       {"192.168.1.0/24", "10.9.0.0/16"}},
      {"a LAN text whose first piece is empty", {}, 1024, ",10.9.0.0/16", 125000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg::UpdateRelayAddrs(c.ownRelays, std::vector<std::string>{}, c.rateMbps).ok());
    // The record has to exist first, since the raw UPDATE below changes nothing in an empty table.
    ASSERT_TRUE(cfg::GetOrInitCfg(cfg::kDataPlaneIface).ok());
    RawExec(std::string("UPDATE dataplane_cfg SET lan = '") + c.lan + "'");
    auto plane = NewDataPlane();
    ASSERT_TRUE(plane.ok()) << plane.error().Message();
    DataPlane& p = **plane;
    EXPECT_EQ(p.RelayRateLimit.load(), c.wantRate);
    EXPECT_EQ(p.SelfOwnRelayAddrs, c.ownRelays);
    EXPECT_EQ(p.MasqueradeSubnet, c.wantMasquerade);
    EXPECT_EQ(p.TunMTU, cfg::kDefaultMTU);
    EXPECT_EQ(p.TunnelMode, "high_throughput");
    EXPECT_FALSE(p.Ctx->Done());
    EXPECT_EQ(p.TunDev, nullptr);
    EXPECT_EQ(p.Host, nullptr);
    EXPECT_EQ(p.pools.PacketPool.BufferSize(), 1280u);
    EXPECT_EQ(p.pools.BatchBufPool.BufferSize(), 82048u);
    EXPECT_EQ(p.pools.RawPacketPool.BufferSize(), 65560u);
  }
}

// The stored key is text that does not decode, so a record exists but cannot be used. Construction
// must fail here; writing a new identity over it would lose the node's id.
TEST_F(DataPlaneBuildTest, AnUnreadableNodeRecordFailsAndKeepsTheStoredKey) {
  ASSERT_TRUE(cfg::GetOrInitCfg(cfg::kDataPlaneIface).ok());
  RawExec("UPDATE dataplane_cfg SET private_key = 'not base64 !!'");
  auto plane = NewDataPlane();
  ASSERT_FALSE(plane.ok());
  EXPECT_EQ(QueryText("SELECT private_key FROM dataplane_cfg"), "not base64 !!");
  EXPECT_EQ(QueryText("SELECT count(*) FROM dataplane_cfg"), "1");
}

// The first plane finds no record, so an identity is made and stored; the second reads it back and
// has the same id.
TEST_F(DataPlaneBuildTest, ANewIdentityOnlyWithoutANodeRecord) {
  auto first = NewDataPlane();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::string id = (*first)->Cfg.Id;
  EXPECT_EQ((*first)->Cfg.Iface, DataPlaneTunName());
  auto second = NewDataPlane();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Cfg.Id, id);
}

TEST_F(DataPlaneBuildTest, RulesAreSortedByPriorityHighestFirst) {
  ASSERT_TRUE(cfg::GetForwardingRuleList().ok());  // makes the table
  for (const char* prio : {"5", "abc", "20", "-1"}) {
    // The priority is also the last part of the destination, so the four rows differ. "10.0.0.abc"
    // is no address, yet its row is still loaded.
    RawExec(std::string("INSERT INTO dataplane_forwarding_table (src_ip_addr, dst_ip_addr, src_port, dst_port, "
                        "protocol, priority, next_hop) VALUES ('', '10.0.0.") +
            prio + "', '', '', '', '" + prio + "', 'p')");
  }
  auto plane = NewDataPlane();
  ASSERT_TRUE(plane.ok()) << plane.error().Message();
  std::vector<std::string> order;
  for (const auto& r : (*plane)->RuleTable) order.push_back(r.Priority);
  // The order is numeric: as text, descending, "5" would come before "20" and "abc" before both.
  EXPECT_EQ(order, (std::vector<std::string>{"20", "5", "abc", "-1"}));  // "abc" counts as 0
}

// Three outcomes are told apart: a network with the host bits cleared, success without a value for
// an empty address, and an error. An address without a prefix length is an error, not a /32.
TEST(OverlayRouteSubnet, NetworkOfTheTunnelAddress) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
    bool error;
  };
  const Case cases[] = {
      {"10.1.2.3/16", "10.1.0.0/16", false},
      {"10.0.0.5/24", "10.0.0.0/24", false},
      {"", std::nullopt, false},
      {"10.0.0.5", std::nullopt, true},
      {"banana/8", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto r = overlayRouteSubnet(c.in);
    ASSERT_EQ(r.ok(), !c.error) << c.in;
    if (c.error) {
      EXPECT_TRUE(r.error().Message().starts_with(std::string("invalid tunnel address \"") + c.in + "\": "))
          << r.error().Message();
    } else {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Packets of two peers interleaved in one flow, one peer alone in another flow of the
// same shard, and a third flow: only the first peer's packets go, the other's keep
// their order, and the queue left empty goes.
TEST(CleanupPeerFlowShards, KeepsAnotherPeersPacketsInOrder) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  BuildOptions o;
  o.clock = &clock;
  o.timers = &timers;
  DataPlane p(1280, o);
  util::BufferPool pool;
  const PeerRef a = MakePeerRef("peer-a"), b = MakePeerRef("peer-b");
  auto packet = [&](const PeerRef& peer, uint8_t tag) {
    util::Buffer buf = pool.Get(1);
    buf.Capacity()[0] = tag;
    return PktData(std::move(buf), 1, peer);
  };
  // Even tags go to peer a (0, 2, 4), odd ones to peer b (1, 3, 5).
  for (uint8_t i = 0; i < 6; ++i) p.FlowShards.File(3, packet(i % 2 ? b : a, i), clock.Now());
  p.FlowShards.File(11, packet(a, 100), clock.Now());  // the same shard as flow 3
  p.FlowShards.File(4, packet(b, 200), clock.Now());
  ASSERT_EQ(p.FlowShards.FlowCount(), 3u);

  // With the clock moved off the filing time, the last_active check below holds only if the
  // cleanup stamps the queue it keeps.
  clock.Advance(std::chrono::seconds(5));
  p.cleanupPeerFlowShards("peer-a");

  EXPECT_EQ(p.FlowShards.FlowCount(), 2u);
  std::vector<int> tags;
  p.FlowShards.ForEachQueueExclusive([&](FlowQueue& q) {
    // Three packets mark flow 3, six filed less a's three; flow 4 holds one and is passed over.
    if (q.ring.Count() != 3) return;
    EXPECT_EQ(q.last_active, clock.Now());
    PktData pkt;
    while (q.ring.Pop(pkt)) {
      EXPECT_EQ(pkt.PeerId(), "peer-b");
      tags.push_back(pkt.Packet()[0]);
    }
  });
  // This also catches a wrong count: had flow 3 not kept exactly three packets, the callback would
  // have returned early and left tags empty.
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 5}));
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
