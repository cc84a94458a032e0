/*
 * Exercises the dial limiter with dials that run on pool threads but end only when a test says so.
 * The fixture's dial function records each address it is given and then blocks, so a test can fill
 * the per-peer or descriptor limit exactly, release one address and see which queued job starts
 * next. Results travel from the limiter through a serial worker queue into a channel that the test
 * reads. Timeouts run on a manual clock, while waits for threads are bounded by Soon(). The first
 * tests stand apart from the fixture and cover the limit's environment variable and the
 * classification of addresses.
 */
#include "p2pstack/p2p/net/swarm/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/blocking_pool.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/p2p/net/swarm/policy_test_util.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using testutil::MA;
using testutil::TestPeer;
using transport::DialUpdate;
using transport::DialUpdateKind;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::testutil::Soon;

TEST(DialLimiterEnv, ParseFDLimitTable) {
  struct Case {
    const char* value;
    int limit;
    bool warns;
  };
  // Text that is not wholly a number, or that does not fit an int, gives 160 silently: "300x" and
  // " 300" fail on one extra character, 2147483648 by being one above the int range. A number that
  // parses but is below 1 also gives 160, this time with a warning, which separates "-5" from
  // "-2147483649".
  const Case cases[] = {
      {nullptr, 160, false},      {"", 160, false},          {"abc", 160, false},    {"300", 300, false},
      {"+300", 300, false},       {"300x", 160, false},      {" 300", 160, false},   {"1", 1, false},
      {"2147483647", 2147483647, false},                     {"2147483648", 160, false},
      {"-2147483649", 160, false}, {"99999999999999999999", 160, false},            {"+-5", 160, false},
      {"0", 160, true},           {"-5", 160, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const FDLimitSetting s = ParseFDLimit(c.value);
    EXPECT_EQ(s.limit, c.limit);
    EXPECT_EQ(!s.warning.empty(), c.warns) << s.warning;
  }
}

// Run alone with LIBP2P_SWARM_FD_LIMIT=-5 by its own CTest entry, and with the
// variable unset in the module's run.
TEST(FDLimitEnv, ReadOnceAtFirstUse) {
  // The capture has to exist before the limit is first used, or a warning logged during that use
  // would be missed.
  vantle::util::ScopedLogCapture logs;
  const char* env = std::getenv("LIBP2P_SWARM_FD_LIMIT");
  const FDLimitSetting expected = ParseFDLimit(env);
  EXPECT_EQ(ConfiguredFDLimit(), expected.limit);
  EXPECT_EQ(newDialLimiter(nullptr)->fdLimit(), expected.limit);
  if (env && std::string(env) == "-5") {
    EXPECT_EQ(expected.limit, 160);
    EXPECT_TRUE(logs.Find("LIBP2P_SWARM_FD_LIMIT=-5 would let no TCP dial start; using 160"));
  }
  ::setenv("LIBP2P_SWARM_FD_LIMIT", "7", 1);  // later changes are not seen
  // A second read of the environment would return 7 here.
  EXPECT_EQ(ConfiguredFDLimit(), expected.limit);
  if (env) {
    ::setenv("LIBP2P_SWARM_FD_LIMIT", env, 1);
  } else {
    ::unsetenv("LIBP2P_SWARM_FD_LIMIT");
  }
}

TEST(DialLimiterAddrs, FdConsumingAddresses) {
  struct Case {
    const char* addr;
    bool consuming;
  };
  // For a relayed address the transport in front of p2p-circuit decides: over TCP it consumes a
  // descriptor, over QUIC it does not. A circuit address with nothing in front of it counts as
  // consuming.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit", true},
      {"/p2p-circuit", true},
      {"/unix/tmp/peer.sock", true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFdConsumingAddr(MA(c.addr)), c.consuming) << c.addr;
}

// A dial function whose dials block until the test ends them (or their context ends),
// and a dial worker's queue that collects the final updates.
class DialLimiterTest : public ::testing::Test {
 protected:
  // The order matters: blocked dials must be told to end before Shutdown joins their threads, and
  // the queue is drained last because those ending dials still post updates.
  void TearDown() override {
    {
      // The flag changes under the mutex so that a dial between testing its condition and going to
      // sleep cannot miss the notification.
      std::lock_guard<std::mutex> lk(mu_);
      releaseAll_ = true;
    }
    cv_.notify_all();
    pool_.Shutdown();
    (void)Drain();  // the deliveries of the dials just ended run before the fixture goes
  }

  // Builds a limiter whose dials all go to this fixture's Dial. The transport's update queue is
  // ignored, so no progress updates come from the dials and the channel sees only final results.
  std::shared_ptr<dialLimiter> NewLimiter(int fdLimit = DefaultFDLimit, int perPeer = DefaultPerPeerRateLimit,
                                          vantle::util::BlockingPool* pool = nullptr) {
    dialLimiterOptions o;
    o.fdLimit = fdLimit;
    o.perPeerLimit = perPeer;
    o.pool = pool ? pool : &pool_;
    o.timers = &timers_;
    return newDialLimiter([this](const ContextPtr& ctx, const peer::ID&, const Multiaddr& a,
                                 transport::DialUpdateQueue*) { return Dial(ctx, a); },
                          o);
  }

  // A job for the numbered test peer whose answer is delivered through worker_ into responses_.
  // The context stays null unless a test wants to cancel the job.
  dialJob Job(int peer, const Multiaddr& a, ContextPtr ctx = nullptr) {
    dialJob j;
    j.addr = a;
    j.peer = TestPeer(peer);
    j.ctx = std::move(ctx);
    j.resp.queue = worker_;
    // The channel is shared: a sender may still be leaving TrySend when the test ends.
    j.resp.deliver = [ch = responses_](DialUpdate u) { (void)ch->TrySend(std::move(u)); };
    // Measured on timers_, whose manual clock stands still unless a test advances it, so slow test
    // runs do not trip this limit.
    j.timeout = 15s;
    return j;
  }

  static Multiaddr TCP(int port) { return MA(fmt::format("/ip4/1.2.3.4/tcp/{}", port)); }
  static Multiaddr QUIC(int port) { return MA(fmt::format("/ip4/1.2.3.4/udp/{}/quic-v1", port)); }
  static Multiaddr RelayQUIC(int port) { return MA(fmt::format("/ip4/1.2.3.4/udp/{}/quic-v1/p2p-circuit", port)); }

  // n counts every dial started since the fixture was built, not since the last call. Returns
  // false if the deadline passes first.
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, Soon(), [&] { return started_.size() >= n; });
  }
  std::vector<Multiaddr> Started() {
    std::lock_guard<std::mutex> lk(mu_);
    return started_;
  }
  // Lets the dial of this address finish, with a connection when ok is true and with "dial failed"
  // otherwise. The outcome is stored, so it also works if the dial has not started yet.
  void Release(const Multiaddr& a, bool ok = true) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_[a] = ok;
    }
    cv_.notify_all();
  }
  // Gives null for an address whose dial has made no connection.
  std::shared_ptr<testing::FakeCapableConn> ConnOf(const Multiaddr& a) {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_[a];
  }
  // The limiter logs each queued job while AddDialJob runs.
  bool LoggedBlocked(std::string_view which, const Multiaddr& a) {
    // The "; " after the address ends the match, so port 500 is not mistaken for port 5001.
    return logs_.Find(fmt::format("[limiter] blocked dial waiting on {}; peer: ", which)) &&
           logs_.Find(fmt::format("addr: {}; ", a));
  }
  // The next n updates the worker queue receives.
  std::vector<DialUpdate> Responses(size_t n) {
    // May return fewer than n when the deadline passes, so callers check the size before indexing.
    std::vector<DialUpdate> out;
    while (out.size() < n) {
      auto u = responses_->Recv(Soon());
      if (!u) break;
      out.push_back(std::move(*u));
    }
    return out;
  }
  // Everything posted to the worker queue so far, in order, up to a marker posted now.
  std::vector<DialUpdate> Drain() {
    // worker_ runs its tasks in order, so the marker arrives behind every update posted before it.
    // This lets a test prove that no further answer came without sleeping. The marker's kind is
    // one that the fixture's dials do not produce.
    worker_->Post([ch = responses_] {
      DialUpdate marker;
      marker.Kind = DialUpdateKind::UpdateKindHandshakeProgressed;
      (void)ch->TrySend(std::move(marker));
    });
    std::vector<DialUpdate> out;
    while (true) {
      auto u = responses_->Recv(Soon());
      if (!u || u->Kind == DialUpdateKind::UpdateKindHandshakeProgressed) return out;
      out.push_back(std::move(*u));
    }
  }

  vantle::util::ScopedLogCapture logs_;
  vantle::util::ManualClock clock_;
  vantle::util::TimerService timers_{clock_};
  std::shared_ptr<vantle::util::SerialQueue> worker_ =
      vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "dial worker");
  // Deliveries ignore the result of TrySend, so the capacity must exceed the updates one test can
  // produce. The largest test starts 163 dials.
  std::shared_ptr<vantle::util::Chan<DialUpdate>> responses_ =
      std::make_shared<vantle::util::Chan<DialUpdate>>(1024);

  // Guards started_, released_, conns_ and releaseAll_, which pool threads and the test thread
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  // Addresses in the order their dials began. Dials admitted together may appear in any order, so
  // tests check positions only where a single dial could have started.
  std::vector<Multiaddr> started_;
  // The outcome chosen by Release; an address that is absent is still blocked unless releaseAll_
  // is set.
  std::map<Multiaddr, bool> released_;
  std::map<Multiaddr, std::shared_ptr<testing::FakeCapableConn>> conns_;
  bool releaseAll_ = false;
  // Declared last: shut down (joining blocked dials) before the state above goes.
  vantle::util::BlockingPool pool_{{.max_threads = 200, .max_queue = 16, .name = "limiter test"}};

 private:
  // Runs on a pool thread and holds it until the address is released, the test ends or the context
  // ends. It uses the context without a null check, so the limiter must supply one even for jobs
  // that carry none.
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const ContextPtr& ctx, const Multiaddr& a) {
    // Wakes the wait below when the context ends. It is declared before the lock, so it is set up
    // and destroyed without mu_ held, which its callback needs to take.
    vantle::util::ScopedDoneCallback onDone(
        ctx,
        [](void* self) {
          auto* t = static_cast<DialLimiterTest*>(self);
          std::lock_guard<std::mutex> lk(t->mu_);
          t->cv_.notify_all();
        },
        this);
    std::unique_lock<std::mutex> lk(mu_);
    started_.push_back(a);
    cv_.notify_all();
    cv_.wait(lk, [&] { return releaseAll_ || released_.count(a) || ctx->Done(); });
    // A finished context wins over a release, so a cancelled or timed-out dial reports the
    // context's error.
    if (ctx->Done()) return ctx->Err();
    // Dials ended by releaseAll_ have no entry of their own and fail here too.
    if (!released_.count(a) || !released_[a]) return Error::New("dial failed");
    auto c = std::make_shared<testing::FakeCapableConn>(testing::FakeCapableConnParams{});
    conns_[a] = c;
    return std::shared_ptr<transport::CapableConn>(c);
  }
};

// The per-peer limit of 8 covers every kind of address, including QUIC, which takes no descriptor.
// Each round uses a fresh limiter because the unreleased dials of earlier rounds keep running
// until TearDown.
TEST_F(DialLimiterTest, NinthDialToOnePeerWaitsWhateverTheTransport) {
  const std::function<Multiaddr(int)> kinds[] = {TCP, QUIC, RelayQUIC};
  int port = 1000;
  for (const auto& kind : kinds) {
    auto l = NewLimiter();
    // started_ keeps growing over the rounds, so each round counts from here: the first expects 8
    // and then 9 starts, the second 17 and then 18.
    const size_t before = Started().size();
    std::vector<Multiaddr> addrs;
    for (int i = 0; i < 9; ++i) addrs.push_back(kind(port++));
    for (const auto& a : addrs) l->AddDialJob(Job(1, a));
    ASSERT_TRUE(WaitStarted(before + 8));
    EXPECT_TRUE(LoggedBlocked("peer limit", addrs[8])) << addrs[8].String();
    // The log entry above shows that the ninth job was queued, so this count is not merely taken
    // too early.
    EXPECT_EQ(Started().size(), before + 8);

    Release(addrs[3]);
    ASSERT_TRUE(WaitStarted(before + 9));
    EXPECT_EQ(Started().back(), addrs[8]);
    // The ninth dial has already started, so this expects the limiter to have posted the finished
    // dial's update before that start.
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, DialUpdateKind::DialSuccessful);
    EXPECT_EQ(got[0].Addr, addrs[3]);
    EXPECT_TRUE(got[0].Conn);
  }
}

TEST_F(DialLimiterTest, DescriptorLimitQueuesTCPDialsFirstInFirstOut) {
  auto l = NewLimiter();  // 160 descriptors
  // Each job has its own peer, so the peer limit plays no part and only descriptors run out. Every
  // blocked dial occupies a thread, and the pool's 200 leave room for these 160 and the QUIC dial.
  for (int i = 0; i < DefaultFDLimit; ++i) l->AddDialJob(Job(i, TCP(2000 + i)));
  ASSERT_TRUE(WaitStarted(DefaultFDLimit));
  const Multiaddr first = TCP(5001), second = TCP(5002);
  l->AddDialJob(Job(500, first));
  l->AddDialJob(Job(501, second));
  EXPECT_TRUE(LoggedBlocked("FD token", first));
  EXPECT_TRUE(LoggedBlocked("FD token", second));

  // QUIC needs no descriptor: it runs at once.
  const Multiaddr quic = QUIC(5003);
  l->AddDialJob(Job(502, quic));
  ASSERT_TRUE(WaitStarted(DefaultFDLimit + 1));
  EXPECT_EQ(Started().back(), quic);

  // A failed dial must give back its descriptor just as a successful one does.
  Release(TCP(2000), false);
  ASSERT_TRUE(WaitStarted(DefaultFDLimit + 2));
  EXPECT_EQ(Started().back(), first);
  Release(TCP(2001), false);
  ASSERT_TRUE(WaitStarted(DefaultFDLimit + 3));
  EXPECT_EQ(Started().back(), second);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, DialUpdateKind::DialFailed);
  EXPECT_EQ(got[0].Err.Message(), "dial failed");
}

// a1 and a2 use up both descriptors and both tokens of peer 1. a3 then lacks a peer token, while
// b1 has one but lacks a descriptor. Releasing a1 frees one of each: the descriptor goes to b1,
// and a3 gets the peer token but must queue again for a descriptor. That second queueing happens
// during the release rather than in AddDialJob, so its log entry is waited for.
TEST_F(DialLimiterTest, FreedDescriptorGoesToTheDescriptorQueueBeforeThePeerQueue) {
  auto l = NewLimiter(/*fdLimit=*/2, /*perPeer=*/2);
  const Multiaddr a1 = TCP(1), a2 = TCP(2), a3 = TCP(3), b1 = TCP(4);
  l->AddDialJob(Job(1, a1));
  l->AddDialJob(Job(1, a2));
  ASSERT_TRUE(WaitStarted(2));
  l->AddDialJob(Job(1, a3));  // peer queue
  l->AddDialJob(Job(2, b1));  // descriptor queue
  EXPECT_TRUE(LoggedBlocked("peer limit", a3));
  EXPECT_TRUE(LoggedBlocked("FD token", b1));

  Release(a1);
  ASSERT_TRUE(WaitStarted(3));
  EXPECT_EQ(Started()[2], b1);
  // a3 now holds a peer token and waits for a descriptor.
  EXPECT_TRUE(logs_.WaitFor(fmt::format("blocked dial waiting on FD token; peer: {}; addr: {}", TestPeer(1).String(), a3),
                            Soon()));
  Release(b1);
  ASSERT_TRUE(WaitStarted(4));
  EXPECT_EQ(Started()[3], a3);
}

TEST_F(DialLimiterTest, CancelledQueuedJobIsSkippedAndNeverAnswered) {
  auto l = NewLimiter(DefaultFDLimit, /*perPeer=*/1);
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  const Multiaddr running = QUIC(1), cancelled = QUIC(2), next = QUIC(3);
  l->AddDialJob(Job(1, running));
  ASSERT_TRUE(WaitStarted(1));
  l->AddDialJob(Job(1, cancelled, ctx));
  l->AddDialJob(Job(1, next));
  // Cancelling must come before the release: the freed token is what makes the limiter look at the
  // queue, and a job still live then would start.
  cancel();
  Release(running);
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_EQ(Started()[1], next);
  Release(next);
  auto got = Responses(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Addr, running);
  EXPECT_EQ(got[1].Addr, next);
  // Both live jobs have answered by now, so an update here could only belong to the cancelled one.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DialLimiterTest, CancelledJobInDescriptorQueueKeepsTheLimit) {
  // A cancelled job at the head of the descriptor queue hands its peer token to its
  // peer's next job, which takes the freed descriptor; the job behind it must wait.
  auto l = NewLimiter(/*fdLimit=*/1, /*perPeer=*/1);
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  const Multiaddr a1 = TCP(1), b1 = TCP(2), b2 = TCP(3), c1 = TCP(4);
  l->AddDialJob(Job(1, a1));
  ASSERT_TRUE(WaitStarted(1));
  l->AddDialJob(Job(2, b1, ctx));  // descriptor queue, holds peer 2's token
  l->AddDialJob(Job(2, b2));       // peer queue
  l->AddDialJob(Job(3, c1));       // descriptor queue
  cancel();
  // Frees the only descriptor. b1 is dropped and b2 takes its peer token and the descriptor;
  // starting c1 as well would put two dials on a limit of one.
  Release(a1);
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_EQ(Started()[1], b2);
  Release(b2);
  ASSERT_TRUE(WaitStarted(3));
  EXPECT_EQ(Started()[2], c1);
  // The two updates are those of a1 and b2. b1 gets no answer and c1 is still blocked.
  EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(DialLimiterTest, ClearAllPeerDialsDropsQueuedJobsOnly) {
  auto l = NewLimiter(DefaultFDLimit, /*perPeer=*/1);
  const Multiaddr running = QUIC(1), queued1 = QUIC(2), queued2 = QUIC(3), later = QUIC(4);
  l->AddDialJob(Job(1, running));
  ASSERT_TRUE(WaitStarted(1));
  l->AddDialJob(Job(1, queued1));
  l->AddDialJob(Job(1, queued2));
  // Called while one dial runs and two wait, so both the kept and the dropped kind are present.
  l->clearAllPeerDials(TestPeer(1));
  EXPECT_TRUE(logs_.Find(fmt::format("[limiter] clearing all peer dials: {}", TestPeer(1).String())));
  Release(running);
  auto got = Responses(1);  // the running dial still answers
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Addr, running);
  // and gave its token back: a new job of the peer runs, the cleared ones never did.
  l->AddDialJob(Job(1, later));
  ASSERT_TRUE(WaitStarted(2));
  // Comparing the whole list shows that neither cleared job started, even after the token came
  // free.
  EXPECT_EQ(Started(), (std::vector<Multiaddr>{running, later}));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DialLimiterTest, ConnectionMadeAfterTheRequesterLeftIsClosed) {
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  // A transport that completes its dial however late, once the requester has left.
  auto l = newDialLimiter(
      [this, reqCtx = ctx](const ContextPtr&, const peer::ID&, const Multiaddr& addr, transport::DialUpdateQueue*)
          -> vantle::util::Result<std::shared_ptr<transport::CapableConn>> {
        {
          std::lock_guard<std::mutex> lk(mu_);
          started_.push_back(addr);
        }
        cv_.notify_all();
        // Waits on the requester's context instead of the one passed in, imitating a transport
        // that does not stop when told to. For the second dial that context has already ended, so
        // it completes at once without a Release.
        reqCtx->Wait();
        auto c = std::make_shared<testing::FakeCapableConn>(testing::FakeCapableConnParams{});
        std::lock_guard<std::mutex> lk(mu_);
        conns_[addr] = c;
        return std::shared_ptr<transport::CapableConn>(c);
      },
      dialLimiterOptions{.fdLimit = DefaultFDLimit, .perPeerLimit = 1, .pool = &pool_, .timers = &timers_});
  const Multiaddr late = QUIC(1), next = QUIC(2);
  l->AddDialJob(Job(1, late, ctx));
  ASSERT_TRUE(WaitStarted(1));
  l->AddDialJob(Job(1, next));  // starts once the first has given its token back
  cancel();
  ASSERT_TRUE(WaitStarted(2));
  // The second dial needs the only peer token, so its start means the first has been fully dealt
  // with, including closing its connection.
  EXPECT_EQ(ConnOf(late)->CloseCalls(), 1);
  auto got = Responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Addr, next);
  // The late dial did succeed, but its requester is gone, so no update may be delivered for it.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DialLimiterTest, PerDialTimeoutEndsTheDialOnTheTimerClock) {
  auto l = NewLimiter();
  const Multiaddr a = TCP(1);
  dialJob j = Job(1, a);
  j.timeout = 5s;
  l->AddDialJob(std::move(j));
  // The dial must be running before the clock moves, so that the timeout is what ends it.
  ASSERT_TRUE(WaitStarted(1));
  clock_.Advance(4s);
  // 4s and 1s together reach the 5s timeout exactly.
  clock_.Advance(1s);
  auto u = responses_->Recv(Soon());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Kind, DialUpdateKind::DialFailed);
  // Dial returns its context's error, so this also checks that the context ended by deadline and
  // not by cancellation.
  EXPECT_TRUE(vantle::util::Is(u->Err, vantle::util::ErrDeadlineExceeded)) << u->Err.Message();
}

TEST_F(DialLimiterTest, DialThePoolRefusesFailsWithThePoolErrorAndFreesItsTokens) {
  // One thread and no waiting room: while a1 blocks the thread, the pool refuses any further dial.
  vantle::util::BlockingPool tiny({.max_threads = 1, .max_queue = 0, .name = "tiny"});
  auto l = NewLimiter(DefaultFDLimit, /*perPeer=*/2, &tiny);
  const Multiaddr a1 = TCP(1), a2 = TCP(2), a3 = TCP(3);
  l->AddDialJob(Job(1, a1));
  ASSERT_TRUE(WaitStarted(1));
  l->AddDialJob(Job(1, a2));  // no thread for it
  // a2's peer token came back, so a3 is admitted (and refused by the pool) too.
  l->AddDialJob(Job(1, a3));
  auto got = Drain();
  // If the refused a2 kept its token, a1 and a2 would fill the limit of 2, a3 would be queued and
  // only one update would arrive.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Addr, a2);
  EXPECT_EQ(got[1].Addr, a3);
  EXPECT_TRUE(vantle::util::Is(got[0].Err, vantle::util::ErrPoolFull)) << got[0].Err.Message();
  EXPECT_FALSE(LoggedBlocked("peer limit", a3));
  // Must precede Shutdown, which waits for this dial; the general release in TearDown would come
  // too late.
  Release(a1);
  tiny.Shutdown();  // joins a1's dial
}

}  // namespace
}  // namespace p2p::swarm
