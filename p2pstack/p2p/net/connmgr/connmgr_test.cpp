/*
 * Tests the connection manager's trimming, tags, protections and decaying tags on a manual clock
 * and a fake network. Make builds the manager and subscribes it, Connect adds connections,
 * clock.Advance moves time through grace periods and ticks, and TakeClosed reports which peers a
 * trim closed. The job target given to Make decides when queued work runs: inside the posting
 * call, when the test releases it, or on an executor's threads. Values and connection shapes are
 * chosen so that the peers to be closed can be worked out beforehand.
 */
#include "p2pstack/p2p/net/connmgr/connmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <deque>
#include <set>

#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"

namespace p2p::connmgr {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using vantle::util::ManualClock;
using vantle::util::TimerService;

// Runs posted jobs at once, so the check and the decayer run inside Advance.
class InlineTarget final : public vantle::util::JobTarget {
 public:
  // The job ends before Post returns, so a bump, removal or closure is already applied when the
  // test's next line reads the peer.
  bool Post(vantle::util::Job job) override {
    job();
    return true;
  }
};

// Keeps posted jobs until the test runs them.
class HeldTarget final : public vantle::util::JobTarget {
 public:
  bool Post(vantle::util::Job job) override {
    jobs.push_back(std::move(job));
    return true;
  }
  // Each job leaves the queue before it runs, and the loop then looks at the queue again, so a job
  // posted by a running job is run in the same call.
  void RunAll() {
    while (!jobs.empty()) {
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  }
  std::deque<vantle::util::Job> jobs;
};

// A SHA2-256 style ID whose digest is `n` repeated, so IDs spread over the segments.
peer::ID TestID(uint32_t n) {
  // The length byte 0x20 is 32: eight copies of n, four bytes each, high byte first. The last byte
  // is n's low byte, the one that picks the segment, so IDs 0 to 255 fall into 256 different
  // segments.
  Bytes b = {0x12, 0x20};
  for (int i = 0; i < 8; ++i) {
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(n >> (8 * k)));
  }
  return peer::IDFromBytes(b).value();
}

struct ConnSpec {
  bool inbound = false;
  intptr_t streams = 0;
};

class ConnMgrTest : public ::testing::Test {
 protected:
  void Make(intptr_t low, intptr_t high, std::shared_ptr<vantle::util::JobTarget> target = nullptr) {
    if (!target) target = std::make_shared<InlineTarget>();
    cm = NewConnManager(low, high, {WithTimerService(timers), WithJobTarget(target)}).value();
    net.Notify(cm->Notifee());
  }
  void TearDown() override {
    if (cm) {
      ASSERT_TRUE(cm->Close().ok());
    }
  }

  // The counter gives each connection its own ID and port, even when several go to one peer.
  // Direction and streams are set before AddConn, which announces the connection to the manager.
  std::shared_ptr<FakeConn> Connect(const peer::ID& p, ConnSpec spec = {}) {
    testing::FakeConnParams params;
    params.id = "c" + std::to_string(++next_);
    params.remote_peer = p;
    params.remote_addr = multiaddr::NewMultiaddr("/ip4/10.0.0.1/tcp/" + std::to_string(next_)).value();
    params.stats.Stats.Direction = spec.inbound ? network::Direction::Inbound : network::Direction::Outbound;
    params.stats.NumStreams = spec.streams;
    auto c = FakeConn::New(params);
    conns.push_back(c);
    net.AddConn(c);
    return c;
  }

  // The peers whose connections were closed by a trim; their connections leave the
  // network as the swarm's would.
  std::set<peer::ID> TakeClosed() {
    std::set<peer::ID> out;
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->CloseCode() == network::kConnTrimmed) {
        out.insert((*it)->RemotePeer());
        net.RemoveConn(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  ManualClock clock;
  TimerService timers{clock};
  testing::FakeNetwork net;
  std::shared_ptr<BasicConnMgr> cm;
  std::vector<std::shared_ptr<FakeConn>> conns;
  int next_ = 0;
};

TEST_F(ConnMgrTest, AtTheHighWatermarkTheNextTickClosesWholePeersLowestValueFirst) {
  Make(160, 192);
  // 64 peers with three connections each; peer i is worth i.
  for (uint32_t i = 0; i < 64; ++i) {
    cm->TagPeer(TestID(i), "v", i);
    for (int k = 0; k < 3; ++k) Connect(TestID(i));
  }
  ASSERT_EQ(cm->GetInfo().ConnCount, 192);
  clock.Advance(50s);
  EXPECT_TRUE(TakeClosed().empty()) << "all still in their grace period";

  // The connections are now as old as the one-minute grace period, and 192 reaches the high
  // watermark. The trim aims for the low one, 192 - 160 = 32 to close; ten peers would give only
  // 30, so an eleventh goes too.
  clock.Advance(10s);  // the tick at 60 s
  std::set<peer::ID> want;
  for (uint32_t i = 0; i < 11; ++i) want.insert(TestID(i));
  EXPECT_EQ(TakeClosed(), want) << "target 32: eleven whole peers, 33 connections";
  EXPECT_EQ(cm->GetInfo().ConnCount, 159);
  EXPECT_EQ(cm->GetTagInfo(TestID(0)), std::nullopt) << "the record goes with its last connection";

  clock.Advance(10min);
  EXPECT_TRUE(TakeClosed().empty());
}

TEST_F(ConnMgrTest, BelowTheHighWatermarkNothingIsTrimmed) {
  Make(160, 192);
  // One fewer than the high watermark, though 31 above the low one: the low mark says where a trim
  // stops, not when one starts.
  for (uint32_t i = 0; i < 191; ++i) Connect(TestID(i));
  clock.Advance(10min);
  EXPECT_TRUE(TakeClosed().empty());
  EXPECT_EQ(cm->GetInfo().ConnCount, 191);
}

TEST_F(ConnMgrTest, ProtectedPeersAndPeersInGraceAreNeverTrimmed) {
  Make(160, 192);
  for (uint32_t i = 0; i < 64; ++i) {
    cm->TagPeer(TestID(i), "v", i);
    for (int k = 0; k < 3; ++k) Connect(TestID(i));
  }
  for (uint32_t i = 0; i < 4; ++i) cm->Protect(TestID(i), "relay");
  clock.Advance(60s);
  auto closed = TakeClosed();
  // 180 candidate connections, target 20: seven peers after the protected four.
  std::set<peer::ID> want;
  for (uint32_t i = 4; i < 11; ++i) want.insert(TestID(i));
  EXPECT_EQ(closed, want);

  // With fewer than 160 connections outside grace and protections, nothing closes.
  for (uint32_t i = 100; i < 130; ++i) Connect(TestID(i));
  // The network now holds 57 old peers with 171 connections and 30 new ones, 201 in all and above
  // the high watermark. The old peers are all protected and the new ones in grace, so no
  // candidates are left.
  for (uint32_t i = 11; i < 64; ++i) cm->Protect(TestID(i), "keep");
  clock.Advance(10s);
  EXPECT_TRUE(TakeClosed().empty());
}

TEST_F(ConnMgrTest, GraceIsMeasuredFromTheFirstConnection) {
  Make(1, 2);
  clock.Advance(1s);
  Connect(TestID(1));
  Connect(TestID(2));
  // The connections are 59 s less 1 ns old here and 61 s less 1 ns after the next advance, on
  // either side of the one-minute grace.
  clock.Advance(59s - 1ns);
  cm->TrimOpenConns(nullptr);
  EXPECT_TRUE(TakeClosed().empty()) << "59 s old";
  clock.Advance(2s);
  cm->TrimOpenConns(nullptr);
  EXPECT_EQ(TakeClosed().size(), 1u);
  EXPECT_GT(cm->GetInfo().LastTrim, vantle::util::MonoTime{});
}

struct OrderCase {
  const char* name;
  intptr_t value_a, value_b;
  ConnSpec a, b;
};

// The first three cases also set a weaker rule against the one named: value 10 goes first though
// the other peer is inbound, a connection without streams goes before an inbound one, and an
// inbound one with three streams goes before an outbound one with one. The stream count decides
// only in the last case, where value and direction are equal.
TEST_F(ConnMgrTest, TrimOrder) {
  // In each case peer A goes before peer B.
  const OrderCase cases[] = {
      {"lower value", 10, 100, {false, 0}, {true, 0}},
      {"no streams", 0, 0, {false, 0}, {true, 2}},
      {"inbound", 0, 0, {true, 3}, {false, 1}},
      {"fewer streams", 0, 0, {false, 1}, {false, 3}},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two connections stay below the high watermark of 10, so only the explicit trim closes
    // something. With the low mark at 1, its target is one connection.
    Make(1, 10);
    const peer::ID a = TestID(++n), b = TestID(++n);
    cm->TagPeer(a, "v", c.value_a);
    cm->TagPeer(b, "v", c.value_b);
    Connect(b, c.b);
    Connect(a, c.a);
    clock.Advance(1min);
    cm->TrimOpenConns(nullptr);
    EXPECT_EQ(TakeClosed(), std::set<peer::ID>{a});
    ASSERT_TRUE(cm->Close().ok());
    for (auto& conn : conns) net.RemoveConn(conn);
    conns.clear();
  }
}

TEST_F(ConnMgrTest, TemporaryEntriesGoFirstAndAreDroppedWithoutCounting) {
  Make(1, 10);
  const peer::ID tagged = TestID(1), early = TestID(2), a = TestID(3), b = TestID(4);
  cm->TagPeer(tagged, "x", 1000);
  cm->TagPeer(early, "x", 1000);
  EXPECT_EQ(cm->GetTagInfo(tagged)->Value, 1000);
  clock.Advance(30s);
  // A connection turns the early entry into a normal one with a fresh first-seen.
  Connect(early);
  EXPECT_EQ(cm->GetTagInfo(early)->FirstSeen, clock.Now());
  Connect(a);
  Connect(b, {false, 5});
  clock.Advance(1min);
  // Three connections over a low mark of 1 make a target of 2. The temporary record goes first
  // despite its value of 1000 and uses up none of that target; a and b, both worth 0, then fill
  // it, and early is kept by its 1000. Had the record counted, b with its five streams would have
  // stayed.
  cm->TrimOpenConns(nullptr);
  EXPECT_EQ(cm->GetTagInfo(tagged), std::nullopt);
  EXPECT_EQ(TakeClosed(), (std::set<peer::ID>{a, b})) << "target 2 counts only real connections";
}

TEST_F(ConnMgrTest, TagsProtectionsAndLimits) {
  Make(160, 192);
  const peer::ID p = TestID(1);
  cm->Protect(p, "a");
  cm->Protect(p, "b");
  // An empty tag asks about any protection at all. Unprotect returns whether one remains: true
  // while b is left, false once b is gone.
  EXPECT_TRUE(cm->IsProtected(p, ""));
  EXPECT_TRUE(cm->Unprotect(p, "a"));
  EXPECT_FALSE(cm->IsProtected(p, "a"));
  EXPECT_FALSE(cm->Unprotect(p, "b"));
  EXPECT_FALSE(cm->IsProtected(p, ""));

  cm->TagPeer(p, "t", 5);
  // Tag t goes from 5 to 15. Tag u does not exist yet, so its function starts from 0 and gives 2,
  // for a sum of 17.
  cm->UpsertTag(p, "t", [](intptr_t v) { return v * 3; });
  cm->UpsertTag(p, "u", [](intptr_t v) { return v + 2; });
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 17);
  cm->UntagPeer(p, "t");
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 2);

  vantle::util::ScopedLogCapture logs;
  cm->UntagPeer(TestID(2), "t");
  EXPECT_TRUE(logs.Find("tried to remove tag from untracked peer: " + TestID(2).String()));

  // A repeated or unknown notification is logged and changes no count.
  auto c = Connect(p);
  cm->Notifee()->Connected(net, c);
  EXPECT_TRUE(logs.Find("received connected notification for conn we are already tracking: " + p.String()));
  EXPECT_EQ(cm->GetInfo().ConnCount, 1);
  testing::FakeConnParams stranger_params;
  stranger_params.remote_peer = TestID(3);
  auto stranger = FakeConn::New(stranger_params);
  cm->Notifee()->Disconnected(net, stranger);
  EXPECT_TRUE(logs.Find("received disconnected notification for peer we are not tracking: "));
  // Here the peer is tracked but the connection is not, which is told apart from the stranger,
  // whose peer has no record.
  testing::FakeConnParams other_params;
  other_params.remote_peer = p;
  cm->Notifee()->Disconnected(net, FakeConn::New(other_params));
  EXPECT_TRUE(logs.Find("received disconnected notification for conn we are not tracking: "));
  EXPECT_EQ(cm->GetInfo().ConnCount, 1);
  EXPECT_EQ(cm->GetTagInfo(p)->Conns.size(), 1u);

  struct Limit final : GetConnLimiter {
    intptr_t n;
    explicit Limit(intptr_t v) : n(v) {}
    intptr_t GetConnLimit() const override { return n; }
  };
  EXPECT_TRUE(cm->CheckLimit(Limit(192)).ok());
  EXPECT_EQ(cm->CheckLimit(Limit(128)).error().Message(),
            "conn manager high watermark limit: 192, exceeds the system connection limit of: 128");

  // The empty ID is ignored.
  cm->TagPeer(peer::ID(), "t", 1);
  EXPECT_EQ(cm->GetTagInfo(peer::ID()), std::nullopt);
}

// ---- decaying tags ----

DecayFn MinusOne() {
  return [](const DecayingValue& v) { return DecayResult{v.Value - 1, false}; };
}
BumpFn Add() {
  return [](const DecayingValue& v, intptr_t delta) { return v.Value + delta; };
}

TEST_F(ConnMgrTest, TagWithNinetySecondIntervalDecaysOnTheDueTicks) {
  vantle::util::ScopedLogCapture logs;
  Make(160, 192);
  auto tag = cm->RegisterDecayingTag("dht", 90s, MinusOne(), Add()).value();
  EXPECT_TRUE(logs.Find("decay interval for tag dht (1m30s) is not a multiple of tracker's resolution (1m0s)"));
  EXPECT_EQ(tag->Interval(), 90s);
  const peer::ID p = TestID(1);
  ASSERT_TRUE(tag->Bump(p, 100).ok());
  auto info = cm->GetTagInfo(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Value, 100) << "a temporary record carrying the bumped value";
  EXPECT_EQ(info->Tags.at("dht"), 100);

  std::vector<int> decayed_at;
  intptr_t last = 100;
  for (int t = 60; t <= 480; t += 60) {
    clock.Advance(60s);
    intptr_t v = cm->GetTagInfo(p)->Value;
    if (v != last) decayed_at.push_back(t);
    last = v;
  }
  // The due times are 90, 180, 270, 360 and 450 s, but ticks come only every 60 s, so a decay
  // waits for the first tick at or after its due time: 90 becomes 120, 270 becomes 300 and 450
  // becomes 480. The ticks at 60, 240 and 420 s change nothing.
  EXPECT_EQ(decayed_at, (std::vector<int>{120, 180, 300, 360, 480}));
}

TEST_F(ConnMgrTest, DecayingTagLifecycle) {
  vantle::util::ScopedLogCapture logs;
  Make(160, 192);
  auto tag = cm->RegisterDecayingTag("t", 10s, MinusOne(), Add()).value();
  EXPECT_TRUE(logs.Find("decay interval for t (10s) was lower than tracker's resolution (1m0s); overridden to resolution"));
  EXPECT_EQ(tag->Interval(), 60s);
  EXPECT_EQ(cm->RegisterDecayingTag("t", 60s, MinusOne(), Add()).error().Message(),
            "decaying tag with name t already exists");

  const peer::ID p = TestID(1);
  Connect(p);
  cm->TagPeer(p, "plain", 7);
  ASSERT_TRUE(tag->Bump(p, 5).ok());
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 12);
  ASSERT_TRUE(tag->Remove(p).ok());
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 7);
  ASSERT_TRUE(tag->Bump(p, 5).ok());

  ASSERT_TRUE(tag->Close().ok());
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 7) << "closing takes the tag off every peer";
  EXPECT_TRUE(tag->Close().ok());
  EXPECT_TRUE(logs.Find("duplicate decaying tag closure: t; skipping"));
  EXPECT_EQ(tag->Bump(p, 1).error().Message(), "decaying tag t had been closed; no further bumps are accepted");
  EXPECT_EQ(tag->Remove(p).error().Message(), "decaying tag t had been closed; no further removals are accepted");
  // This works at once because the inline target has already run the closure command, which is
  // what frees the name.
  EXPECT_TRUE(cm->RegisterDecayingTag("t", 60s, MinusOne(), Add()).ok()) << "the name is free again";
}

TEST_F(ConnMgrTest, FullBumpQueueRefusesTheNext) {
  auto held = std::make_shared<HeldTarget>();
  Make(160, 192, held);
  auto tag = cm->RegisterDecayingTag("t", 60s, MinusOne(), Add()).value();
  const peer::ID p = TestID(1);
  // Nothing runs on the held target, so the bumps pile up. Only the first posts a drain; the
  // others find one pending.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(tag->Bump(p, 1).ok());
  EXPECT_EQ(tag->Bump(p, 1).error().Message(),
            fmt::format("unable to bump decaying tag for peer {}, tag t, delta 1; queue full (len=128)", p));
  ASSERT_TRUE(tag->Remove(p).ok()) << "each kind has its own 128";
  held->RunAll();
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 0) << "128 bumps, then the removal, in order";
  ASSERT_TRUE(tag->Bump(p, 3).ok());
  // A new bump needs a new drain, so this also shows that the last one cleared its pending mark
  // when the queue ran empty.
  held->RunAll();
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 3);

  // After Close commands still queue, but nothing applies them.
  ASSERT_TRUE(cm->Close().ok());
  ASSERT_TRUE(tag->Bump(p, 3).ok());
  held->RunAll();
  EXPECT_EQ(cm->GetTagInfo(p)->Value, 3);
}

TEST(NewConnManager, OptionErrorsStopConstruction) {
  auto r = NewConnManager(160, 192, {WithGracePeriod(-1s)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "grace period must be non-negative");
  auto cm = NewConnManager(160, 192).value();
  auto info = cm->GetInfo();
  EXPECT_EQ(info.LowWater, 160);
  EXPECT_EQ(info.HighWater, 192);
  EXPECT_EQ(info.GracePeriod, 1min);
  EXPECT_TRUE(cm->Close().ok());
  EXPECT_TRUE(cm->Close().ok());
}

// Notifications, tags, bumps and protections from several threads while trims run
// on an executor: the count ends where the connections do.
TEST_F(ConnMgrTest, ConcurrentUseKeepsTheCount) {
  vantle::util::Executor exec(2, "connmgr test");
  Make(4, 8, vantle::util::SerialQueue::Create(exec));
  auto tag = cm->RegisterDecayingTag("d", 60s, MinusOne(), Add()).value();
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Each worker has 20 peers of its own, such as 1000 to 1019 for w = 1, so one thread opens
        // and closes a given peer's connections. The contention comes from trims, decays and
        // queued bumps, which reach the peers of all workers.
        const peer::ID p = TestID(static_cast<uint32_t>(w * 1000 + i % 20));
        testing::FakeConnParams params;
        params.remote_peer = p;
        // Built by hand because Connect changes conns and next_ without a lock.
        auto c = FakeConn::New(params);
        net.AddConn(c);
        cm->TagPeer(p, "t", i);
        (void)tag->Bump(p, 1);
        if (i % 5 == 0) cm->Protect(p, "x");
        if (i % 7 == 0) cm->Unprotect(p, "x");
        (void)cm->GetTagInfo(p);
        net.RemoveConn(c);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      cm->TrimOpenConns(nullptr);
      clock.Advance(10s);
    }
  });
  for (int i = 0; i < 3; ++i) threads[i].join();
  // Set only after the workers are joined, so trims and clock advances can overlap all of their
  // work.
  stop = true;
  threads[3].join();
  ASSERT_TRUE(cm->Close().ok());
  // The workers removed all 600 connections they added, trimmed or not, so any other count means a
  // notification was missed or counted twice.
  EXPECT_EQ(cm->GetInfo().ConnCount, 0);
  cm.reset();  // before the executor its queue runs on
}

}  // namespace
}  // namespace p2p::connmgr
