// Joining and removing peers on a plane record, and the end of links at their stored
// end dates (ManualClock, real SQLite file).
#include "internal/dataPlane/forwarding/peers.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/logger/log_lines_testing.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testing::NewPeerID;
using testing::PlaneTest;
using util::testutil::Eventually;

md::PeerCfg Peer(std::string id, std::string ip, std::string lan = "") {
  md::PeerCfg p;
  p.Id = std::move(id);
  p.IpAddr = std::move(ip);
  p.LAN = std::move(lan);
  p.Status = true;
  return p;
}

// Copies the table into an ordered map under its lock, so a test can compare the whole contents
// with one equality check.
std::map<std::string, std::string> ClassTable(DataPlane& p) {
  std::shared_lock lk(p.PktHdlPeerTableMux);
  return {p.PktHdlPeerTable.begin(), p.PktHdlPeerTable.end()};
}

// Hands out a shared pointer, so a test can still ask the queue whether it is closed after the
// peer is gone. Null when the peer has no queue.
std::shared_ptr<WakeChan> WakeOf(DataPlane& p, const std::string& peer) {
  std::shared_lock lk(p.PktHandlerChansMux);
  auto it = p.PktHandlerChans.find(peer);
  return it == p.PktHandlerChans.end() ? nullptr : it->second;
}

TEST(LANSubnets, NetworksInCIDRFormOnly) {
  struct Case {
    const char* lan;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"192.168.1.0/24,10.0.0.0/8", {"192.168.1.0/24", "10.0.0.0/8"}},
      {"192.168.1.128/25; 172.16.0.0/12 x", {"192.168.1.128/25", "172.16.0.0/12"}},
      {"192.168.1.10/24", {}},    // host bits set
      {"999.1.1.0/99", {}},       // not an address, not a prefix
      {"10.0.0.0/245", {}},       // no boundary after two digits
      {"x192.168.1.0/24", {}},    // no boundary before
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LANSubnets(c.lan), c.want) << c.lan;
}

class PeersTest : public PlaneTest {};

// Each case joins, checks the tables, then removes with the same record. The removal has to
// succeed and leave nothing behind after a failed join too.
TEST_F(PeersTest, JoinAndRemove) {
  const std::string id = NewPeerID().String();
  struct Case {
    const char* name;
    md::PeerCfg peer;
    bool shuttingDown;
    // Empty means the join succeeds and "*" that it fails with any message; other text must match
    // exactly.
    std::string wantError;
    std::map<std::string, std::string> wantTable;  // classification keys
    bool wantLink;
  };
  const Case cases[] = {
      {"address with prefix and a LAN subnet", Peer(id, "10.0.0.2/24", "192.168.1.0/24"), false, "",
       {{"10.0.0.2", id}, {"192.168.1.0/24", id}}, true},
      {"address without a prefix", Peer(id, "10.0.0.3"), false, "", {{"10.0.0.3", id}}, true},
      {"an ID that does not decode", Peer("not-a-peer-id", "10.0.0.4/24", "192.168.9.0/24"), false, "*", {}, false},
      {"a plane shutting down", Peer(id, "10.0.0.5/24", "192.168.5.0/24"), true,
       "dataplane is shutting down, cannot join peer " + id, {{"10.0.0.5", id}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plane keeps the shutdown flag and the entries of one case out of the next.
    NewPlane();
    p().PktHandlerChansClosed = c.shuttingDown;
    JoinResult r = NewJoinedPeer(p(), c.peer);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status.ok());
      if (c.wantError != "*") {
        EXPECT_EQ(r.status.error().Message(), c.wantError);
      }
    }
    EXPECT_EQ(r.subnets, LANSubnets(c.peer.LAN));
    // Holds for the undecodable ID as well, because the reverse look-up is stored before decoding.
    EXPECT_EQ(p().RevLookup.Load(c.peer.Id), TunnelIPv4(c.peer.IpAddr));
    EXPECT_EQ(ClassTable(p()), c.wantTable);
    EXPECT_EQ(p().PeerTable.Size(), c.wantTable.size());
    auto link = GetLinkStatus(p(), c.peer.Id);
    ASSERT_EQ(link.has_value(), c.wantLink);
    if (link) {
      EXPECT_EQ(link->Status, "offline");
    }
    auto wake = WakeOf(p(), c.peer.Id);
    EXPECT_EQ(wake != nullptr, c.wantError.empty());

    EXPECT_TRUE(RemoveJoinedPeer(p(), c.peer).ok());
    EXPECT_FALSE(p().RevLookup.Load(c.peer.Id));
    EXPECT_TRUE(ClassTable(p()).empty());
    EXPECT_EQ(p().PeerTable.Size(), 0u);
    EXPECT_FALSE(GetLinkStatus(p(), c.peer.Id));
    EXPECT_FALSE(WakeOf(p(), c.peer.Id));
    if (wake) {
      EXPECT_TRUE(wake->Closed());
    }
  }
}

TEST_F(PeersTest, ASecondJoinReplacesTheFirst) {
  const std::string id = NewPeerID().String();
  ASSERT_TRUE(NewJoinedPeer(p(), Peer(id, "10.0.0.2/24", "192.168.1.0/24")).status.ok());
  // Holding the first queue keeps its address from being reused, so the pointer comparison below
  // really tells two queues apart.
  auto first = WakeOf(p(), id);
  ASSERT_TRUE(NewJoinedPeer(p(), Peer(id, "10.0.0.7/24")).status.ok());
  EXPECT_TRUE(first->Closed());
  EXPECT_NE(WakeOf(p(), id), first);
  EXPECT_EQ(ClassTable(p()), (std::map<std::string, std::string>{{"10.0.0.7", id}}));
}

TEST_F(PeersTest, RemovalClosesPooledStreamsAndThenTheConnections) {
  // A peer's connections are closed through the host's network; without a node that step is
  // skipped.
  AttachHost();
  const auto a = NewPeerID(), b = NewPeerID();
  auto connA = host_->Connect(a, "/ip4/192.0.2.10/udp/4001/quic-v1", "a");
  auto connB = host_->Connect(b, "/ip4/192.0.2.11/udp/4001/quic-v1", "b");
  auto datagramConn = host_->Connect(a, "/ip4/192.0.2.10/udp/4003/quic-v1", "a-datagrams");
  for (const auto& id : {a, b}) ASSERT_TRUE(NewJoinedPeer(p(), Peer(id.String(), "10.0.0.2/24")).status.ok());
  auto [stream, far] = p2p::testing::FakeStream::Pair();
  stream->SetConn(connA);
  {
    // The pool is filled by hand: one stream with an entry in each of the three tables, which the
    // removal has to clear together.
    std::unique_lock lk(p().ActiveStreamsMux);
    p().ActiveStreams[a.String()] = {stream};
    p().ActiveStreamNext[a.String()] = 0;
    p().ActiveStreamLastUsed[stream.get()] = clock_.Now();
  }
  {
    std::unique_lock lk(p().ActiveConnsMux);
    // The second connection to `a` is the one recorded in ActiveConns, which has its own closing
    // step in the removal.
    p().ActiveConns[a.String()] = datagramConn;
    p().ActiveConnsCheckedAt[a.String()] = clock_.Now();
  }

  ASSERT_TRUE(RemoveJoinedPeer(p(), Peer(a.String(), "10.0.0.2/24")).ok());
  EXPECT_TRUE(stream->WriteClosed());
  EXPECT_TRUE(connA->IsClosed());
  EXPECT_TRUE(datagramConn->IsClosed());
  EXPECT_TRUE(host_->net().ConnsToPeer(a).empty());
  {
    std::shared_lock lk(p().ActiveStreamsMux);
    EXPECT_TRUE(p().ActiveStreams.empty());
    EXPECT_TRUE(p().ActiveStreamNext.empty());
    EXPECT_TRUE(p().ActiveStreamLastUsed.empty());
  }
  {
    std::shared_lock lk(p().ActiveConnsMux);
    EXPECT_TRUE(p().ActiveConns.empty());
    EXPECT_TRUE(p().ActiveConnsCheckedAt.empty());
  }

  // Without pooled streams the connections stay.
  ASSERT_TRUE(RemoveJoinedPeer(p(), Peer(b.String(), "10.0.0.3/24")).ok());
  // `b` has neither a pooled stream nor an ActiveConns entry, so both closing steps pass it by.
  EXPECT_FALSE(connB->IsClosed());
  EXPECT_EQ(host_->net().ConnsToPeer(b).size(), 1u);
}

// ---- link expiry ----

class ExpiryTest : public PlaneTest {
 protected:
  // Stores the peer (status true) with an end date `from_now` away on the plane's clock.
  md::PeerCfg Store(const std::string& id, util::Duration from_now) {
    // A negative `from_now` gives an end date that has already passed.
    const std::string end = ExpireText(clock_.WallNow() + from_now);
    auto st = cfg::SetupPeer2Cfg(cfg::kModeAdd, id, "10.0.0.2/24", "dev", false, "linux", "192.168.1.0/24", "", "",
                                 end, true);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return *st;
  }
  // The text carries whole seconds, so the stored date can differ from the requested one by a
  // fraction of a second. The timer tests therefore advance one second past the nominal end.
  static std::string ExpireText(util::WallTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Broken down in UTC, so the fixed "+0000 UTC" suffix is true whatever the machine's time
    // zone.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    return buf;
  }
  bool StoredStatus(const std::string& id) { return cfg::GetPeerCfg(id)->Status; }
  // Returns a copy taken under the lock, since EndLink may replace the list from a blocking-pool
  // thread.
  std::vector<md::PeerCfg> Peers() {
    std::shared_lock lk(p().CfgMux);
    return p().Peers;
  }
  // The link-status entry is added by a join and dropped by a removal, so its presence stands for
  // being joined.
  bool Joined(const std::string& id) { return GetLinkStatus(p(), id).has_value(); }
};

// The expiry check at the end of NewJoinedPeer ends the link on the calling thread, so the results
// can be checked without waiting. The join itself still reports success.
TEST_F(ExpiryTest, AnEndDateInThePastEndsTheLinkAtJoin) {
  const std::string id = NewPeerID().String();
  md::PeerCfg rec = Store(id, -1h);
  JoinResult r = NewJoinedPeer(p(), rec);
  EXPECT_TRUE(r.status.ok());
  EXPECT_FALSE(Joined(id));
  EXPECT_TRUE(ClassTable(p()).empty());
  EXPECT_FALSE(StoredStatus(id));
  // Nothing else in this test fills Peers, so the single entry shows that EndLink read the list
  // again.
  ASSERT_EQ(Peers().size(), 1u);
  EXPECT_FALSE(Peers()[0].Status);
}

TEST_F(ExpiryTest, AnEndDateAheadArmsATimerThatEndsTheLink) {
  const std::string id = NewPeerID().String();
  md::PeerCfg rec = Store(id, 1h);
  ASSERT_TRUE(NewJoinedPeer(p(), rec).status.ok());
  EXPECT_TRUE(Joined(id));
  EXPECT_EQ(timers_.ArmedCount(), 1u);
  clock_.Advance(59min);
  EXPECT_TRUE(Joined(id));
  // 59 min plus 1 min 1 s makes 1 h 1 s, just past the end date.
  clock_.Advance(1min + 1s);
  // The timer only submits a job, so the end has to be awaited. Replacing Peers is the last step
  // of EndLink; waiting for it also makes the index below valid.
  ASSERT_TRUE(Eventually([&] { return !Joined(id) && Peers().size() == 1; }));
  EXPECT_FALSE(StoredStatus(id));
  EXPECT_FALSE(Peers()[0].Status);
  EXPECT_TRUE(ClassTable(p()).empty());
}

TEST_F(ExpiryTest, ADateMovedLaterMakesTheOldTimerDoNothing) {
  // Created before the join so that the message logged by the timer's job is captured.
  logger::LogLines lines;
  const std::string id = NewPeerID().String();
  md::PeerCfg rec = Store(id, 1h);
  ASSERT_TRUE(NewJoinedPeer(p(), rec).status.ok());
  // Only the stored record changes here; the timer armed for the first date stays as it was.
  ASSERT_TRUE(cfg::SetupPeer2Cfg(cfg::kModeEdit, id, rec.IpAddr, rec.DeviceName, false, rec.OS, rec.LAN, "", "",
                                 ExpireText(clock_.WallNow() + 3h), true)
                  .ok());
  // The old timer fires at 1 h while the stored date is 3 h after the start, so the job finds
  // about two hours left.
  clock_.Advance(1h + 1s);
  // A job that leaves the link alone changes no state to wait for, so its log line is the sign
  // that it ran.
  ASSERT_TRUE(Eventually([&] { return lines.Find("not expired"); })) << lines.Text();
  EXPECT_TRUE(Joined(id));
  EXPECT_TRUE(StoredStatus(id));
  EXPECT_EQ(timers_.ArmedCount(), 0u);  // the next join arms one again
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
