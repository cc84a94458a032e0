/*
 * Exercises the peer store, the forwarding rule reader and the end-date logic against the database
 * supplied by the CfgTest fixture. The tests write through the public functions, then confirm the
 * outcome by reading back, by counting rows or by querying a column directly. Failure cases also
 * check that the stored rows stayed as they were. Expiry is tested with a manual clock, so the
 * results do not depend on the day the tests run.
 */
#include "internal/dataPlane/cfg/peer_cfg.h"

#include "internal/dataPlane/cfg/cfg_test_util.h"

namespace vantle::dataplane::cfg {
namespace {

using database::dataplane::ForwardingRuleDB;
using database::dataplane::PeerCfgDB;

class PeerCfgTest : public CfgTest {
 protected:
  // Counts rows in the table itself, so checks for "nothing was written" do not lean on
  // GetPeerCfgList, which is under test too.
  int64_t Peers() { return database::Count<PeerCfgDB>(*database::Database()).value(); }
};

// Builds a filled record whose values can be predicted from its ID. The device name is made from
// p.Id because `id` has already been moved from at that point.
PeerCfg Peer(std::string id, std::string ip, bool status = true) {
  PeerCfg p;
  p.Id = std::move(id);
  p.IpAddr = std::move(ip);
  p.DeviceName = "dev-" + p.Id;
  p.OS = "linux";
  p.LAN = "192.168.7.0/24";
  p.Status = status;
  p.ExpireTime = "2030-01-01 00:00:00 +0000 UTC";
  return p;
}

// Follows peers through their life: unknown, added, edited, listed and removed. The steps build on
// each other, so the row counts further down depend on the earlier writes.
TEST_F(PeerCfgTest, AddEditAndRemove) {
  auto unknown = GetPeerCfg("peer-a");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->Id.empty());  // how callers spot a new peer
  auto empty = GetPeerCfgList();
  ASSERT_TRUE(empty.ok());
  // The list is optional inside the result: an empty table must give a present list with no
  // elements, not an absent one.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  const std::vector<std::string> lan = {"192.168.1.0/24", "192.168.2.0/24"};
  auto a = SetupPeer2Cfg(kModeAdd, "peer-a", "10.8.0.2/16", "alpha", true, "linux", lan, "10.8.0.9",
                         "hq", "2023-12-31 23:59:59 +0000 UTC", true);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->LAN, "192.168.1.0/24,192.168.2.0/24");
  // Looks at the column itself to show that the list is stored as one comma-joined text, which a
  // read through GetPeerCfg alone would not prove.
  EXPECT_EQ(QueryText("SELECT lan FROM dataplane_peer_cfg WHERE id = 'peer-a'"),
            "192.168.1.0/24,192.168.2.0/24");
  // One text is taken unchanged.
  ASSERT_TRUE(SetupPeer2Cfg(kModeAdd, "peer-b", "10.8.0.3/16", "beta", false, "macOS",
                            "10.9.0.0/16", "", "", "", true)
                  .ok());
  EXPECT_EQ(GetPeerCfg("peer-b")->LAN, "10.9.0.0/16");

  auto read = GetPeerCfg("peer-a");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->IpAddr, "10.8.0.2/16");
  EXPECT_EQ(read->DeviceName, "alpha");
  EXPECT_TRUE(read->ExitNode);
  EXPECT_EQ(read->RouteToExit, "10.8.0.9");
  EXPECT_EQ(read->SiteName, "hq");
  EXPECT_TRUE(read->Status);
  EXPECT_EQ(read->ExpireTime, "2023-12-31 23:59:59 +0000 UTC");

  // "add" of a known peer fails and changes nothing; "edit" of an unknown one adds none.
  EXPECT_FALSE(SetupPeer2Cfg(kModeAdd, "peer-a", "10.8.0.99/16", "x", false, "", "", "", "", "", false).ok());
  EXPECT_EQ(GetPeerCfg("peer-a")->IpAddr, "10.8.0.2/16");
  EXPECT_TRUE(SetupPeer2Cfg(kModeEdit, "peer-c", "10.8.0.4/16", "", false, "", "", "", "", "", true).ok());
  // Still only peer-a and peer-b: the refused insert and the edit of peer-c both left the table at
  // two rows.
  EXPECT_EQ(Peers(), 2);

  // Stopping a link: the same fields with status false.
  ASSERT_TRUE(SetupPeer2Cfg(kModeEdit, "peer-a", read->IpAddr, read->DeviceName, read->ExitNode,
                            read->OS, read->LAN, read->RouteToExit, read->SiteName, read->ExpireTime,
                            false)
                  .ok());
  auto stopped = GetPeerCfg("peer-a");
  EXPECT_FALSE(stopped->Status);
  // An edit writes all the fields it is given, so the end date and subnets survive only because
  // the caller passed them in again.
  EXPECT_EQ(stopped->ExpireTime, read->ExpireTime);
  EXPECT_EQ(stopped->LAN, read->LAN);

  // A mode other than add and edit is refused, not silently ignored.
  EXPECT_FALSE(SetupPeer2Cfg("upsert", "peer-d", "", "", false, "", "", "", "", "", true).ok());
  // An empty ID is refused even in a valid mode, before a row is created.
  EXPECT_FALSE(SetupPeer2Cfg(kModeAdd, "", "", "", false, "", "", "", "", "", true).ok());
  EXPECT_EQ(Peers(), 2);

  auto list = GetPeerCfgList();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].Id, "peer-a");
  EXPECT_EQ((**list)[1].Id, "peer-b");

  ASSERT_TRUE(RemovePeer2Cfg("peer-a").ok());
  EXPECT_TRUE(GetPeerCfg("peer-a")->Id.empty());
  // Removing an ID that has no row succeeds, so callers may repeat a removal; the count stays at
  // one, for peer-b.
  EXPECT_TRUE(RemovePeer2Cfg("never-there").ok());
  EXPECT_EQ(Peers(), 1);
}

// Several peers are checked first and written in one transaction: all or nothing.
TEST_F(PeerCfgTest, BatchIsValidatedFirstAndWrittenWhole) {
  // Each case starts with a valid p1, so a write that began before the checks were finished would
  // leave a row behind.
  struct Refused {
    const char* what;
    std::string mode;
    std::vector<PeerCfg> peers;
  } refused[] = {
      {"repeated ID", "add", {Peer("p1", "10.8.0.2/16"), Peer("p2", "10.8.0.3/16"), Peer("p1", "x")}},
      {"empty ID", "add", {Peer("p1", "10.8.0.2/16"), Peer("", "10.8.0.3/16")}},
      {"unknown mode", "replace", {Peer("p1", "10.8.0.2/16")}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(SetupPeer2CfgList(r.mode, r.peers).ok());
    // Checked after each case, so a stray row is reported under the case that caused it.
    EXPECT_EQ(Peers(), 0);
  }

  ASSERT_TRUE(SetupPeer2CfgList(kModeAdd, {Peer("p1", "10.8.0.2/16")}).ok());
  // p1 exists: the whole batch fails, p2 is not left behind.
  EXPECT_FALSE(SetupPeer2CfgList(kModeAdd, {Peer("p2", "10.8.0.3/16"), Peer("p1", "10.8.0.9/16")}).ok());
  EXPECT_EQ(Peers(), 1);
  EXPECT_EQ(GetPeerCfg("p1")->IpAddr, "10.8.0.2/16");

  // Stopping every link in one write.
  ASSERT_TRUE(SetupPeer2CfgList(kModeAdd, {Peer("p2", "10.8.0.3/16")}).ok());
  auto out = SetupPeer2CfgList(kModeEdit, {Peer("p1", "10.8.0.2/16", false), Peer("p2", "10.8.0.3/16", false),
                                           Peer("p3", "10.8.0.4/16", false)});
  ASSERT_TRUE(out.ok());
  // The result repeats the three records passed in, while the table still holds two because p3 was
  // never added.
  EXPECT_EQ((*out)->size(), 3u);
  auto list = GetPeerCfgList().value();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& p : *list) {
    EXPECT_FALSE(p.Status) << p.Id;
    // The edit changes the status and must leave the other values equal to what Peer() produces.
    EXPECT_EQ(p.DeviceName, "dev-" + p.Id);
    EXPECT_EQ(p.LAN, "192.168.7.0/24");
  }
}

TEST_F(PeerCfgTest, ForwardingRulesReadBackInStoredOrder) {
  auto empty = GetForwardingRuleList();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->empty());

  auto db = database::Database();
  ForwardingRuleDB r1, r2;
  r1.SrcIpAddr = "10.8.0.2";
  r1.DstIpAddr = "192.168.1.0/24";
  r1.SrcPort = "*";
  r1.DstPort = "443";
  r1.Protocol = "tcp";
  r1.Priority = "10";
  r1.NextHop = "peer-a";
  // Takes over the addresses and the source port; the four fields set below are what tells the
  // rules apart.
  r2 = r1;
  r2.DstPort = "53";
  r2.Protocol = "udp";
  r2.Priority = "2";
  r2.NextHop = "peer-b";
  ASSERT_TRUE(database::Create(*db, r1).ok());
  ASSERT_TRUE(database::Create(*db, r2).ok());

  auto rules = GetForwardingRuleList();
  ASSERT_TRUE(rules.ok());
  // The rule with priority "10" was stored first and must come first, although ascending numeric
  // order would put "2" ahead of it.
  ASSERT_EQ((*rules)->size(), 2u);
  const auto& a = (**rules)[0];
  EXPECT_EQ(a.SrcIpAddr, "10.8.0.2");
  EXPECT_EQ(a.DstIpAddr, "192.168.1.0/24");
  EXPECT_EQ(a.SrcPort, "*");
  EXPECT_EQ(a.DstPort, "443");
  EXPECT_EQ(a.Protocol, "tcp");
  EXPECT_EQ(a.Priority, "10");
  EXPECT_EQ(a.NextHop, "peer-a");
  EXPECT_EQ((**rules)[1].NextHop, "peer-b");
}

// A database that cannot be read is an error, never an empty peer or rule list.
TEST_F(PeerCfgTest, ReadFailuresAreReported) {
  // Stores a peer while the database still works, so the failing read below concerns a row that
  // really exists.
  ASSERT_TRUE(SetupPeer2Cfg(kModeAdd, "peer-a", "10.8.0.2/16", "", false, "", "", "", "", "", true).ok());
  BreakDatabase();
  EXPECT_FALSE(GetPeerCfgList().ok());
  EXPECT_FALSE(GetForwardingRuleList().ok());
  EXPECT_FALSE(GetPeerCfg("peer-a").ok());  // a known peer must not look new
  EXPECT_FALSE(SetupPeer2Cfg(kModeEdit, "peer-a", "", "", false, "", "", "", "", "", false).ok());
  RestoreDatabase();
  // The edit attempted during the failure carried an empty address; the old one shows that nothing
  // of it was stored.
  EXPECT_EQ(GetPeerCfg("peer-a")->IpAddr, "10.8.0.2/16");
}

// Turns seconds since the Unix epoch into a wall time, so expected values are plain numbers that
// do not come from the parser under test.
util::WallTime At(int64_t unix_seconds) {
  return util::WallTime(std::chrono::seconds(unix_seconds));
}

// The offset is subtracted from the clock reading to get the instant: +0800 gives 1704067199 -
// 28800 = 1704038399 and -0530 gives 1704067199 + 19800 = 1704086999. "XYZ" passes because the
// name only has to be present.
TEST_F(PeerCfgTest, ExpireTimeText) {
  constexpr int64_t k2023End = 1704067199;  // 2023-12-31 23:59:59 UTC
  struct Case {
    const char* text;
    std::optional<util::WallTime> want;
  } cases[] = {
      {"2023-12-31 23:59:59 +0000 UTC", At(k2023End)},
      // +0800 CST: eight hours before the same clock reading in UTC.
      {"2023-12-31 23:59:59 +0800 CST", At(k2023End - 8 * 3600)},
      {"2023-12-31 23:59:59 -0530 XYZ", At(k2023End + 5 * 3600 + 1800)},
      {"2023-12-31 23:59:59.25 +0000 UTC", At(k2023End) + std::chrono::milliseconds(250)},
      {"2024-02-29 00:00:00 +0000 UTC", At(1709164800)},
      {"", std::nullopt},
      {"2023-12-31 23:59:59 +0000", std::nullopt},
      {"2023-12-31T23:59:59Z", std::nullopt},
      {"2023-13-01 00:00:00 +0000 UTC", std::nullopt},
      {"2023-02-29 00:00:00 +0000 UTC", std::nullopt},
      {"2023-12-31 24:00:00 +0000 UTC", std::nullopt},
      {"2023-12-31 23:59:59 +0000 UTC trailing", std::nullopt},
      {"never", std::nullopt},
  };
  // The refused texts cover a missing zone name, another layout, month 13, 29 February in a year
  // without one, hour 24 and trailing words; 29 February 2024 is accepted because that is a leap
  // year.
  for (const auto& c : cases) EXPECT_EQ(ParseExpireTime(c.text), c.want) << c.text;
}

TEST_F(PeerCfgTest, LinkExpiry) {
  const util::WallTime end = At(1717243200);  // 2024-06-01 12:00:00 UTC
  // The clock stands at 12:00:01, between the end dates of "past" (12:00:00) and "future"
  // (12:00:02).
  util::ManualClock clock(std::chrono::steady_clock::now(), end + std::chrono::seconds(1));
  // ASSERT_TRUE returns from the enclosing function, here only the lambda, which therefore has to
  // return void; the test itself goes on after a failed add.
  auto add = [](const std::string& id, const std::string& expire) {
    ASSERT_TRUE(SetupPeer2Cfg(kModeAdd, id, "", "", false, "", "", "", "", expire, true).ok());
  };
  add("past", "2024-06-01 12:00:00 +0000 UTC");
  add("future", "2024-06-01 12:00:02 +0000 UTC");
  add("none", "");
  add("garbled", "tomorrow");

  LinkExpiry past = CheckLinkExpireTime("past", clock);
  EXPECT_TRUE(past.expired);
  EXPECT_EQ(past.end, end);
  LinkExpiry future = CheckLinkExpireTime("future", clock);
  EXPECT_FALSE(future.expired);
  EXPECT_EQ(future.end, end + std::chrono::seconds(2));
  // No date, an unreadable date and no row at all must look the same to the caller: not expired,
  // with the zero time as end.
  for (const char* id : {"none", "garbled", "unknown"}) {
    LinkExpiry e = CheckLinkExpireTime(id, clock);
    EXPECT_FALSE(e.expired) << id;
    EXPECT_EQ(e.end, util::WallTime{}) << id;
  }
  // Exactly at the end date the link has not yet expired.
  clock.SetWallNow(end);
  // Guards the strict comparison; with "less or equal" the link would end one instant too early.
  EXPECT_FALSE(CheckLinkExpireTime("past", clock).expired);
}

}  // namespace
}  // namespace vantle::dataplane::cfg
