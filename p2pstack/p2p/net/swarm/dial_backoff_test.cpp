#include "p2pstack/p2p/net/swarm/dial_backoff.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/clock.h"
#include "util/context.h"
#include "util/timer_service.h"
#include "p2pstack/p2p/net/swarm/policy_test_util.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using testutil::MA;
using testutil::TestPeer;
using vantle::util::Duration;
using vantle::util::ManualClock;
using vantle::util::TimerService;

class DialBackoffTest : public ::testing::Test {
 protected:
  // How long the address stays backed off from now, to the second.
  Duration BackedOffFor(const peer::ID& p, const multiaddr::Multiaddr& a) {
    Duration waited{0};
    while (b.Backoff(p, a)) {
      clock.Advance(1s);
      waited += 1s;
      if (waited > 400s) break;
    }
    return waited;
  }

  ManualClock clock;
  TimerService timers{clock};
  DialBackoff b{timers};
  peer::ID p = TestPeer(1);
  multiaddr::Multiaddr a1 = MA("/ip4/1.2.3.4/tcp/4001");
  multiaddr::Multiaddr a2 = MA("/ip4/1.2.3.4/udp/4001/quic-v1");
};

TEST_F(DialBackoffTest, ConsecutiveFailuresBackOffQuadraticallyUpToFiveMinutes) {
  const int expected[] = {5, 6, 9, 14, 21, 30, 41, 54, 69, 86, 105, 126, 149, 174, 201, 230, 261, 294, 300, 300};
  for (int secs : expected) {
    b.AddBackoff(p, a1);  // each failure right when the previous back-off ran out
    EXPECT_EQ(BackedOffFor(p, a1), Duration(std::chrono::seconds(secs)));
  }
  EXPECT_EQ(BackoffFor(1'000'000'000), BackoffMax);
}

TEST_F(DialBackoffTest, AddressesBackOffIndependentlyAndClearIsPerPeer) {
  EXPECT_FALSE(b.Backoff(p, a1));
  b.AddBackoff(p, a1);
  b.AddBackoff(p, a1);  // 6 s now
  EXPECT_TRUE(b.Backoff(p, a1));
  EXPECT_FALSE(b.Backoff(p, a2));
  EXPECT_FALSE(b.Backoff(TestPeer(2), a1));
  b.AddBackoff(p, a2);
  clock.Advance(5s);
  EXPECT_TRUE(b.Backoff(p, a1));
  EXPECT_FALSE(b.Backoff(p, a2));

  b.Clear(TestPeer(2));  // unknown: nothing changes
  EXPECT_TRUE(b.Backoff(p, a1));
  b.Clear(p);
  EXPECT_FALSE(b.Backoff(p, a1));
  b.AddBackoff(p, a1);  // the count restarted
  EXPECT_EQ(BackedOffFor(p, a1), Duration(5s));
}

TEST_F(DialBackoffTest, CleanupKeepsAPeerWhileItsNextFailureWouldStillBackOff) {
  b.AddBackoff(p, a1);  // until T+5 s; the next failure would get 6 s: kept until T+11 s
  clock.Advance(10s);
  b.cleanup();
  b.AddBackoff(p, a1);  // remembered: second failure, 6 s
  EXPECT_EQ(BackedOffFor(p, a1), Duration(6s));

  clock.Advance(30s);  // quiet for longer than 6 + 9 s
  b.cleanup();
  b.AddBackoff(p, a1);  // forgotten: first failure again
  EXPECT_EQ(BackedOffFor(p, a1), Duration(5s));
}

TEST_F(DialBackoffTest, CleanupRunsEveryFiveMinutesUntilTheContextEnds) {
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  b.init(ctx);
  b.AddBackoff(p, a1);
  clock.Advance(BackoffMax);  // first pass: the peer is quiet
  b.AddBackoff(p, a1);
  EXPECT_EQ(BackedOffFor(p, a1), Duration(5s));

  cancel();  // the swarm closed: no more passes
  clock.Advance(BackoffMax - 5s);
  b.AddBackoff(p, a1);  // remembered: count 1 -> 6 s
  clock.Advance(BackoffMax);
  EXPECT_EQ(timers.ArmedCount(), 0u);
  b.AddBackoff(p, a1);
  EXPECT_EQ(BackedOffFor(p, a1), Duration(9s));
}

}  // namespace
}  // namespace p2p::swarm
