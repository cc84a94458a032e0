/*
 * Checks the success counter on its own, then the detector that filters addresses through one or
 * two such counters. Counter and Record bring a counter to a chosen state by feeding it outcomes
 * directly, and BlackHoleReports captures what the detector tells the metrics tracer. The number
 * of requests until the next probe has meaning while a counter is Blocked, so the tests that prove
 * a request was or was not counted put the counter in that state before they read it.
 */
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/testing/log_capture.h"
#include "p2pstack/p2p/net/swarm/policy_test_util.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using testutil::MA;

// Needs n of at least 1: New refuses a smaller window, and value() is taken here without a check.
std::shared_ptr<BlackHoleSuccessCounter> Counter(int n, int minSuccesses, const char* name = "UDP") {
  return BlackHoleSuccessCounter::New(n, minSuccesses, name).value();
}
void Record(BlackHoleSuccessCounter& c, int count, bool success) {
  for (int i = 0; i < count; ++i) c.RecordResult(success);
}

// Records the black-hole reports; every other operation is ignored.
class BlackHoleReports final : public MetricsTracer {
 public:
  struct Report {
    std::string name;
    BlackHoleState state;
    int next;
    double fraction;
  };
  void ClosedConnection(network::Direction, vantle::util::Duration, const network::ConnectionState&,
                        const Multiaddr&) override {}
  void CompletedHandshake(vantle::util::Duration, const network::ConnectionState&, const Multiaddr&) override {}
  void DialCompleted(bool, int, vantle::util::Duration) override {}
  void DialRankingDelay(vantle::util::Duration) override {}
  void FailedDialing(const Multiaddr&, const vantle::util::Error&, const vantle::util::Error&) override {}
  void OpenedConnection(network::Direction, const crypto::PubKeyPtr&, const network::ConnectionState&,
                        const Multiaddr&) override {}
  // The name is copied into a string because a string_view need not outlive the call.
  void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state, int next,
                                      double fraction) override {
    std::lock_guard<std::mutex> lk(mu_);
    reports_.push_back({std::string(name), state, next, fraction});
  }
  // Returns a copy made under the lock, so a test can inspect it while further reports arrive.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
};

// The last outcome is a failure in both rounds, so only the earlier successes decide: 5 of 100
// meets the minimum and gives Allowed, 4 of 100 gives Blocked. After 99 outcomes the state is
// still Probing, whatever the successes.
TEST(BlackHoleCounter, FullWindowDecidesBetweenAllowedAndBlocked) {
  for (int successes : {5, 4}) {
    auto c = Counter(100, 5);
    Record(*c, successes, true);
    Record(*c, 99 - successes, false);
    EXPECT_EQ(c->State(), BlackHoleState::Probing);
    c->RecordResult(false);  // the 100th
    EXPECT_EQ(c->State(), successes >= 5 ? BlackHoleState::Allowed : BlackHoleState::Blocked) << successes;
  }
}

// With a window of 100, requests 100 and 200 are the probes. After 150 requests the next multiple
// is 200, hence 50 to go.
TEST(BlackHoleCounter, BlockedLetsEveryNthRequestThroughAsAProbe) {
  auto c = Counter(100, 5);
  Record(*c, 100, false);
  ASSERT_EQ(c->State(), BlackHoleState::Blocked);
  for (int r = 1; r <= 150; ++r) {
    EXPECT_EQ(c->HandleRequest(), r == 100 ? BlackHoleState::Probing : BlackHoleState::Blocked) << r;
  }
  EXPECT_EQ(c->info().nextRequestAllowedAfter, 50);
  EXPECT_DOUBLE_EQ(c->info().successFraction, 0);
  for (int r = 151; r < 200; ++r) EXPECT_EQ(c->HandleRequest(), BlackHoleState::Blocked) << r;
  EXPECT_EQ(c->HandleRequest(), BlackHoleState::Probing);  // the 200th
  EXPECT_EQ(c->State(), BlackHoleState::Blocked);           // requests never change the state
}

// The 150 requests leave the running count off a multiple of 100, so the final value of 100 can
// only come from a count that was reset. Had the success been kept in the new window, the 99
// failures after it would have filled that window and blocked the counter one outcome too early.
TEST(BlackHoleCounter, OneSuccessWhileBlockedStartsAFreshWindow) {
  auto c = Counter(100, 5);
  Record(*c, 100, false);
  for (int r = 0; r < 150; ++r) (void)c->HandleRequest();
  c->RecordResult(true);
  EXPECT_EQ(c->State(), BlackHoleState::Probing);
  EXPECT_EQ(c->info().nextRequestAllowedAfter, 0);
  EXPECT_DOUBLE_EQ(c->info().successFraction, 0);  // the success itself is not kept
  Record(*c, 99, false);
  EXPECT_EQ(c->State(), BlackHoleState::Probing);  // a whole new window is needed
  c->RecordResult(false);
  EXPECT_EQ(c->State(), BlackHoleState::Blocked);
  EXPECT_EQ(c->info().nextRequestAllowedAfter, 100);  // the request count restarted at 0
}

// The successes go in first so that they are the oldest. The 101st outcome pushes one of them out,
// leaving 4 of 100, which is below the minimum of 5.
TEST(BlackHoleCounter, AllowedBecomesBlockedWhenTheWindowSlides) {
  vantle::util::ScopedLogCapture logs;
  auto c = Counter(100, 5, "IPv6");
  Record(*c, 5, true);
  Record(*c, 95, false);
  ASSERT_EQ(c->State(), BlackHoleState::Allowed);
  EXPECT_NEAR(c->info().successFraction, 0.05, 1e-12);
  c->RecordResult(false);  // the oldest success drops out
  EXPECT_EQ(c->State(), BlackHoleState::Blocked);
  EXPECT_TRUE(logs.Find("IPv6 blackHoleDetector state changed from Allowed to Blocked"));
}

// One outcome fills the window, and even a failure satisfies 0 >= 0, so the state leaves Probing
// for Allowed and stays there. The fraction follows the newest outcome alone.
TEST(BlackHoleCounter, WindowOfOneWithoutMinimumNeverBlocks) {
  for (bool first : {true, false}) {
    auto c = Counter(1, 0);
    EXPECT_EQ(c->HandleRequest(), BlackHoleState::Probing);
    c->RecordResult(first);
    EXPECT_EQ(c->State(), BlackHoleState::Allowed);
    Record(*c, 50, false);
    EXPECT_EQ(c->State(), BlackHoleState::Allowed);
    EXPECT_EQ(c->HandleRequest(), BlackHoleState::Allowed);
    EXPECT_DOUBLE_EQ(c->info().successFraction, 0);
    c->RecordResult(true);
    EXPECT_DOUBLE_EQ(c->info().successFraction, 1);
  }
}

TEST(BlackHoleCounter, StateTextsAndRefusedWindow) {
  EXPECT_EQ(String(BlackHoleState::Probing), "Probing");
  EXPECT_EQ(String(BlackHoleState::Allowed), "Allowed");
  EXPECT_EQ(String(BlackHoleState::Blocked), "Blocked");
  EXPECT_EQ(String(static_cast<BlackHoleState>(7)), "Unknown 7");
  EXPECT_FALSE(BlackHoleSuccessCounter::New(0, 0, "UDP").has_value());
}

// The kinds overlap on purpose: kBhPubQ6 belongs to both UDP and IPv6, kBhPubT6 to IPv6 alone, and
// kBhPubT4 to neither, so no counter can refuse it. The two private addresses stay outside both
// counters.
const Multiaddr kBhPubQ4 = MA("/ip4/1.2.3.4/udp/4001/quic-v1");
const Multiaddr kBhPubQ6 = MA("/ip6/2600::1/udp/4001/quic-v1");
const Multiaddr kBhPubT4 = MA("/ip4/1.2.3.4/tcp/4001");
const Multiaddr kBhPubT6 = MA("/ip6/2600::1/tcp/4001");
const Multiaddr kBhPrivQ4 = MA("/ip4/192.168.1.2/udp/4001/quic-v1");
const Multiaddr kBhPrivQ6 = MA("/ip6/fd00::1/udp/4001/quic-v1");

using Addrs = std::vector<Multiaddr>;

TEST(BlackHoleDetector, FiltersPublicAddressesByEachKindsState) {
  struct Case {
    const char* name;
    int udpOutcomes;  // 0: Probing; > 0: that many successes (Allowed); < 0: failures (Blocked)
    int ip6Outcomes;
    Addrs kept;
    Addrs blackHoled;
  };
  // kBhPubQ6 shows how two kinds combine. It is refused when UDP is Blocked although IPv6 is
  // Allowed, but kept when UDP is Probing although IPv6 is Blocked, because a probe must be able
  // to go out.
  const Case cases[] = {
      {"UDP blocked, IPv6 allowed", -100, 100, {kBhPubT4, kBhPubT6, kBhPrivQ4}, {kBhPubQ4, kBhPubQ6}},
      {"UDP probing, IPv6 blocked", 0, -100, {kBhPubQ4, kBhPubQ6, kBhPubT4, kBhPrivQ4}, {kBhPubT6}},
      {"both allowed", 100, 100, {kBhPubQ4, kBhPubQ6, kBhPubT4, kBhPubT6, kBhPrivQ4}, {}},
  };
  const Addrs in = {kBhPubQ4, kBhPubQ6, kBhPubT4, kBhPubT6, kBhPrivQ4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto udp = Counter(100, 5, "UDP");
    auto ip6 = Counter(100, 5, "IPv6");
    // The sign picks the outcome and the magnitude the count: -100 records 100 failures, which
    // gives Blocked, and 0 records nothing, which leaves the counter Probing.
    Record(*udp, std::abs(c.udpOutcomes), c.udpOutcomes > 0);
    Record(*ip6, std::abs(c.ip6Outcomes), c.ip6Outcomes > 0);
    auto tracer = std::make_shared<BlackHoleReports>();
    blackHoleDetector d(udp, ip6, tracer, false);
    auto [kept, blackHoled] = d.FilterAddrs(in);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(blackHoled, c.blackHoled);
    // One request per kind and call, reported.
    const auto reports = tracer->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, "UDP");
    EXPECT_EQ(reports[1].name, "IPv6");
  }
}

// Starting from Blocked makes a mistake visible: a counted request would lower the distance to the
// next probe from 100 to 99, and a counted success would reset the counter to Probing.
TEST(BlackHoleDetector, PrivateAddressesConsultNoCounter) {
  auto udp = Counter(100, 5, "UDP");
  Record(*udp, 100, false);
  auto tracer = std::make_shared<BlackHoleReports>();
  blackHoleDetector d(udp, nullptr, tracer, false);
  const Addrs in = {kBhPrivQ4, kBhPrivQ6};
  auto [kept, blackHoled] = d.FilterAddrs(in);
  EXPECT_EQ(kept, in);
  EXPECT_TRUE(blackHoled.empty());
  EXPECT_EQ(udp->info().nextRequestAllowedAfter, 100);  // no request counted
  EXPECT_TRUE(tracer->reports().empty());
  d.RecordResult(kBhPrivQ4, true);  // not public: not counted
  EXPECT_EQ(udp->State(), BlackHoleState::Blocked);
}

// The tracer is null as well, so filtering and recording must both work without one.
TEST(BlackHoleDetector, WithoutAUDPCounterUDPIsNeverRefusedNorCounted) {
  auto ip6 = Counter(100, 5, "IPv6");
  Record(*ip6, 100, false);
  blackHoleDetector d(nullptr, ip6, nullptr, false);
  auto [kept, blackHoled] = d.FilterAddrs(Addrs{kBhPubQ4, kBhPubQ6});
  EXPECT_EQ(kept, Addrs{kBhPubQ4});
  EXPECT_EQ(blackHoled, Addrs{kBhPubQ6});
  d.RecordResult(kBhPubQ4, false);
  EXPECT_EQ(ip6->info().nextRequestAllowedAfter, 99);  // one request, by the IPv6 address
}

// With a window of 1 and a minimum of 1, a single failure blocks a counter and a single success
// resets it. The first call touches both counters and the second only IPv6, which makes three
// reports. The distance to the next probe is 1 because each request is then a multiple of the
// window.
TEST(BlackHoleDetector, RecordResultFeedsEveryKindOfTheAddress) {
  auto udp = Counter(1, 1, "UDP");
  auto ip6 = Counter(1, 1, "IPv6");
  auto tracer = std::make_shared<BlackHoleReports>();
  blackHoleDetector d(udp, ip6, tracer, false);
  d.RecordResult(kBhPubQ6, false);
  EXPECT_EQ(udp->State(), BlackHoleState::Blocked);
  EXPECT_EQ(ip6->State(), BlackHoleState::Blocked);
  d.RecordResult(kBhPubT6, true);  // TCP: only IPv6
  EXPECT_EQ(udp->State(), BlackHoleState::Blocked);
  EXPECT_EQ(ip6->State(), BlackHoleState::Probing);
  const auto reports = tracer->reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, BlackHoleState::Blocked);
  EXPECT_EQ(reports[0].next, 1);
  EXPECT_EQ(reports[2].name, "IPv6");
  EXPECT_EQ(reports[2].state, BlackHoleState::Probing);
}

// UDP is Probing, so both QUIC addresses are refused here, kBhPubQ6 even though IPv6 is Allowed; a
// detector that is not read-only would let them through as probes.
TEST(BlackHoleDetector, ReadOnlyOnlyReadsStates) {
  auto udp = Counter(100, 5, "UDP");  // Probing
  auto ip6 = Counter(2, 1, "IPv6");
  Record(*ip6, 2, true);  // Allowed
  auto tracer = std::make_shared<BlackHoleReports>();
  blackHoleDetector d(udp, ip6, tracer, true);
  auto [kept, blackHoled] = d.FilterAddrs(Addrs{kBhPubQ4, kBhPubT6, kBhPubQ6});
  EXPECT_EQ(kept, Addrs{kBhPubT6});
  EXPECT_EQ(blackHoled, (Addrs{kBhPubQ4, kBhPubQ6}));
  d.RecordResult(kBhPubQ4, false);
  d.RecordResult(kBhPubT6, false);
  EXPECT_EQ(udp->info().successFraction, 0);
  EXPECT_EQ(ip6->info().successFraction, 1);  // its window did not move
  // Fills the window directly on the counter to make it Blocked, where the distance to the next
  // probe shows the request count: 100 means that FilterAddrs added none.
  Record(*udp, 100, false);
  EXPECT_EQ(udp->info().nextRequestAllowedAfter, 100);  // no request was counted
  EXPECT_TRUE(tracer->reports().empty());
}

}  // namespace
}  // namespace p2p::swarm
