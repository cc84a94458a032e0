/*
 * Checks the swarm's metrics by driving a tracer or a wrapped fake connection and then reading the
 * series back from a registry. Most checks use a registry local to the test, so counts start from
 * zero and exact values can be compared. The helpers find a series by family name and a subset of
 * its labels. A manual clock makes durations exact, and a fake connection counts closes.
 */
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/p2p/net/swarm/policy_test_util.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using testutil::MA;
using vantle::util::Error;

using LabelSet = std::map<std::string, std::string>;

// The series of `family` whose labels include `want`; null when there is none.
const prometheus::ClientMetric* Series(const std::vector<prometheus::MetricFamily>& families,
                                       const std::string& family, const LabelSet& want) {
  // Labels not named in want are ignored, so an empty want takes the family's first series and a
  // loose one may hide further matches. The result points into families, which must outlive it.
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      LabelSet have;
      for (const auto& l : m.label) have[l.name] = l.value;
      bool match = true;
      for (const auto& [k, v] : want) match = match && have.count(k) && have[k] == v;
      if (match) return &m;
    }
  }
  return nullptr;
}

// -1 means no such series, which a counter can never hold, so a missing series is not mistaken for
// a zero one.
double CounterValue(prometheus::Registry& reg, const std::string& family, const LabelSet& want) {
  const auto families = reg.Collect();
  const auto* m = Series(families, family, want);
  return m ? m->counter.value : -1;
}

// Leaves out the +Inf bucket, so the result can be compared directly with the configured bounds.
std::vector<double> Bounds(const prometheus::ClientMetric& m) {
  std::vector<double> b;
  for (const auto& bucket : m.histogram.bucket) {
    if (!std::isinf(bucket.upper_bound)) b.push_back(bucket.upper_bound);
  }
  return b;
}

// Only the transport is set, so the security and muxer labels come out empty and early_muxer is
// "false".
network::ConnectionState QUICState() {
  network::ConnectionState cs;
  cs.Transport = "quic-v1";
  return cs;
}

// Two tracers on one registry must add to the same series rather than clash or split the counts.
TEST(SwarmMetrics, TracersOfOneRegistryShareTheirSeries) {
  prometheus::Registry reg;
  auto t1 = NewMetricsTracer({WithRegisterer(&reg)});
  auto t2 = NewMetricsTracer({WithRegisterer(&reg), WithRegisterer(nullptr)});  // null keeps reg
  // The process-wide registry takes a second registration as well.
  EXPECT_NE(NewMetricsTracer(), nullptr);
  EXPECT_NE(NewMetricsTracer(), nullptr);
  auto key = crypto::GenerateEd25519Key().value().pub;
  const auto laddr = MA("/ip4/127.0.0.1/udp/4001/quic-v1");
  t1->OpenedConnection(network::Direction::Outbound, key, QUICState(), laddr);
  t2->OpenedConnection(network::Direction::Outbound, key, QUICState(), laddr);
  // An empty state gives transport "unknown", and a /dns4 address counts as ip4. Being inbound,
  // this open stays out of the outbound count of 2 checked below.
  t2->OpenedConnection(network::Direction::Inbound, key, network::ConnectionState{}, MA("/dns4/example.com/tcp/1"));

  // Names all six labels, so exactly one series can match.
  const LabelSet quic = {{"dir", "outbound"},  {"transport", "quic-v1"}, {"security", ""},
                         {"muxer", ""},        {"early_muxer", "false"}, {"ip_version", "ip4"}};
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_connections_opened_total", quic), 2);
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_connections_opened_total",
                         {{"dir", "inbound"}, {"transport", "unknown"}, {"ip_version", "ip4"}}),
            1);
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_key_types_total", {{"dir", "outbound"}, {"key_type", "Ed25519"}}), 2);
}

// Checks the classification by itself first, then that FailedDialing puts it on the counter with
// the right transport and IP version.
TEST(SwarmMetrics, DialErrorClasses) {
  // One context is cancelled with a cause and the other without. Both report a cancellation as
  // Err(), so only Cause() can lead to the different labels expected below.
  auto [concurrent, cancelConcurrent] = vantle::util::WithCancel(nullptr);
  cancelConcurrent(ErrConcurrentDialSuccessful);
  auto [app, cancelApp] = vantle::util::WithCancel(nullptr);
  cancelApp();
  const Error refused = Error::New("dial tcp 1.2.3.4:4001: connect: connection refused");
  struct Case {
    const char* name;
    Error dialErr;
    Error cause;
    const char* want;
  };
  // Several rows pin precedence rather than a single rule: a refusal with a deadline cause is
  // "deadline", and a time-out counts only when it is the error itself, not when something wraps
  // it.
  const Case cases[] = {
      {"context ran out", vantle::util::ErrDeadlineExceeded, Error(), "deadline"},
      {"wrapped deadline", vantle::util::Errorf("quic: {}", vantle::util::ErrDeadlineExceeded), Error(), "deadline"},
      {"deadline cause beats the transport's error", refused, vantle::util::ErrDeadlineExceeded, "deadline"},
      {"caller gave up", app->Err(), app->Cause(), "application canceled"},
      {"another dial connected", concurrent->Err(), concurrent->Cause(), "canceled: concurrent dial successful"},
      {"cancelled otherwise", vantle::util::ErrCanceled, Error::New("swarm closed"), "canceled: other"},
      {"a time-out of its own", vantle::util::ErrTimeout, Error(), "timeout"},
      {"a wrapped time-out is not", Error::Wrap("handshake", vantle::util::ErrTimeout), Error(), "other"},
      {"refused", refused, Error(), "connection refused"},
      {"anything else", Error::New("no route"), Error(), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialErrorClass(c.dialErr, c.cause), c.want) << c.name;

  prometheus::Registry reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  // The address ends in webtransport but also contains quic-v1; the label has to be the more
  // specific one.
  t->FailedDialing(MA("/ip4/1.2.3.4/udp/1/quic-v1/webtransport"), concurrent->Err(), concurrent->Cause());
  t->FailedDialing(MA("/ip6/2600::1/tcp/1/p2p-circuit"), refused, Error());
  // Plain UDP with no transport on top matches no known name, so the transport label falls back to
  // "other".
  t->FailedDialing(MA("/ip4/1.2.3.4/udp/1"), Error::New("x"), Error());
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_dial_errors_total",
                         {{"transport", "webtransport"}, {"error", "canceled: concurrent dial successful"},
                          {"ip_version", "ip4"}}),
            1);
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_dial_errors_total",
                         {{"transport", "p2p-circuit"}, {"error", "connection refused"}, {"ip_version", "ip6"}}),
            1);
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_dial_errors_total", {{"transport", "other"}, {"error", "other"}}), 1);
}

// Feeds one or two samples to each histogram, then checks bounds, sums and the label for the
// number of dials.
TEST(SwarmMetrics, HistogramBucketsAndDialCounts) {
  prometheus::Registry reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  const auto laddr = MA("/ip6/::1/udp/1/quic-v1");
  t->ClosedConnection(network::Direction::Inbound, 1500ms, QUICState(), laddr);
  t->CompletedHandshake(20ms, QUICState(), laddr);
  // Seven dials fall under ">=6", while the zero dials of the next call get "0".
  t->DialCompleted(false, 7, 2s);
  t->DialCompleted(true, 0, 1ms);
  t->DialRankingDelay(250ms);

  const auto families = reg.Collect();
  const auto* duration = Series(families, "libp2p_swarm_connection_duration_seconds", {{"dir", "inbound"}});
  ASSERT_NE(duration, nullptr);
  auto b = Bounds(*duration);
  // 25 bounds doubling from 1/16: the last is 0.0625 * 2^24 = 1048576.
  ASSERT_EQ(b.size(), 25u);
  EXPECT_DOUBLE_EQ(b.front(), 0.0625);
  EXPECT_DOUBLE_EQ(b.back(), 1048576);
  EXPECT_DOUBLE_EQ(duration->histogram.sample_sum, 1.5);

  const auto* handshake = Series(families, "libp2p_swarm_handshake_latency_seconds", {{"ip_version", "ip6"}});
  ASSERT_NE(handshake, nullptr);
  b = Bounds(*handshake);
  ASSERT_EQ(b.size(), 35u);
  EXPECT_DOUBLE_EQ(b[0], 0.001);
  // Compared with a tolerance because the bounds come from repeated multiplication, whose rounding
  // differs slightly from pow.
  EXPECT_NEAR(b[34], 0.001 * std::pow(1.3, 34), 1e-9);

  const std::vector<double> dialBounds = {0.001, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 2};
  const auto* latency =
      Series(families, "libp2p_swarm_dial_latency_seconds", {{"outcome", "failed"}, {"num_dials", ">=6"}});
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(Bounds(*latency), dialBounds);
  // The ranking delay has no labels, so an empty set finds its only series.
  const auto* ranking = Series(families, "libp2p_swarm_dial_ranking_delay_seconds", {});
  ASSERT_NE(ranking, nullptr);
  EXPECT_EQ(Bounds(*ranking), dialBounds);
  EXPECT_DOUBLE_EQ(ranking->histogram.sample_sum, 0.25);
  const auto* ok = Series(families, "libp2p_swarm_dials_per_peer_total", {{"outcome", "success"}, {"num_dials", "0"}});
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->counter.value, 1);
}

// Blocked must be exported as 2, and each of the three values must reach its own gauge under the
// same name label.
TEST(SwarmMetrics, BlackHoleGauges) {
  prometheus::Registry reg;
  auto t = NewMetricsTracer({WithRegisterer(&reg)});
  t->UpdatedBlackHoleSuccessCounter("UDP", BlackHoleState::Blocked, 50, 0.25);
  const auto families = reg.Collect();
  auto gauge = [&](const char* name) {
    const auto* m = Series(families, name, {{"name", "UDP"}});
    return m ? m->gauge.value : -1;
  };
  EXPECT_EQ(gauge("libp2p_swarm_black_hole_filter_state"), 2);
  EXPECT_EQ(gauge("libp2p_swarm_black_hole_filter_next_request_allowed_after"), 50);
  EXPECT_EQ(gauge("libp2p_swarm_black_hole_filter_success_fraction"), 0.25);
}

// Two threads close the same connection in different ways, over many rounds to give the race a
// chance to go either way. Whoever wins, the fake sees one close and both callers get its result.
TEST(ConnWithMetrics, RacingClosesRecordAndCloseOnce) {
  prometheus::Registry reg;
  auto tracer = NewMetricsTracer({WithRegisterer(&reg)});
  vantle::util::ManualClock clock;
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    testing::FakeCapableConnParams p;
    // A /dns4 address gives the ip4 label that the final lookup expects.
    p.local_addr = MA("/dns4/localhost/tcp/4001");
    p.state.Transport = "tcp";
    p.state.Security = "/tls/1.0.0";
    p.state.StreamMultiplexer = "/yamux/1.0.0";
    auto fake = std::make_shared<testing::FakeCapableConn>(p);
    // A failing close makes the result distinctive: a caller that returned early, before the
    // winner stored the error, would show up as ok.
    fake->SetCloseError(Error::New("close failed"));
    auto c = wrapWithMetrics(fake, tracer, clock.Now(), network::Direction::Outbound, clock);
    vantle::util::Status r1, r2;
    std::thread t1([&] { r1 = c->Close(); });
    std::thread t2([&] { r2 = c->CloseWithError(7); });
    // r1 and r2 are written by the threads, so they may be read only after both joins.
    t1.join();
    t2.join();
    ASSERT_EQ(fake->CloseCalls(), 1);
    ASSERT_FALSE(r1.ok());
    ASSERT_EQ(r1.error(), r2.error());  // the same error value
    // A close long after the race returns the stored error again and does not reach the fake.
    EXPECT_EQ(c->Close().error(), r1.error());
    EXPECT_EQ(fake->CloseCalls(), 1);
  }
  const LabelSet tcp = {{"dir", "outbound"},         {"transport", "tcp"},     {"security", "/tls/1.0.0"},
                        {"muxer", "/yamux/1.0.0"}, {"early_muxer", "false"}, {"ip_version", "ip4"}};
  // All rounds use the same labels, so one series collects them: a doubled record in any round
  // would push the total over 200.
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_connections_closed_total", tcp), kRounds);
  EXPECT_EQ(CounterValue(reg, "libp2p_swarm_connections_opened_total", tcp), kRounds);
}

// Follows one connection on a manual clock: opened at 0, wrapped and handshake reported at 0.3 s,
// closed at 3.0 s.
TEST(ConnWithMetrics, ReportsHandshakeAndDurationAndPassesTheRestThrough) {
  prometheus::Registry reg;
  auto tracer = NewMetricsTracer({WithRegisterer(&reg)});
  vantle::util::ManualClock clock;
  testing::FakeCapableConnParams p;
  p.local_addr = MA("/ip4/10.0.0.1/udp/4001/quic-v1");
  p.remote_addr = MA("/ip4/10.0.0.2/udp/4001/quic-v1");
  p.state = QUICState();
  p.stats.Stats.Limited = true;
  auto fake = std::make_shared<testing::FakeCapableConn>(p);
  // Taken before the clock moves, because both durations count from this moment and not from the
  // wrapping.
  const auto opened = clock.Now();
  clock.Advance(300ms);  // the transport dial's time
  auto c = wrapWithMetrics(fake, tracer, opened, network::Direction::Outbound, clock);
  c->completedHandshake();
  EXPECT_EQ(c->wrapped(), fake);
  EXPECT_EQ(c->RemoteMultiaddr(), p.remote_addr);
  // Stat reaches the fake's statistics through a dynamic_cast; a failed cast would return empty
  // ones, with Limited unset.
  EXPECT_TRUE(c->Stat().Stats.Limited);
  clock.Advance(2700ms);
  EXPECT_TRUE(c->CloseWithError(3).ok());
  // The code passed to the wrapper must arrive unchanged at the wrapped connection.
  EXPECT_EQ(fake->CloseCode(), 3u);
  EXPECT_TRUE(c->IsClosed());

  const auto families = reg.Collect();
  const auto* hs = Series(families, "libp2p_swarm_handshake_latency_seconds", {{"transport", "quic-v1"}});
  ASSERT_NE(hs, nullptr);
  EXPECT_DOUBLE_EQ(hs->histogram.sample_sum, 0.3);
  const auto* dur = Series(families, "libp2p_swarm_connection_duration_seconds", {{"transport", "quic-v1"}});
  ASSERT_NE(dur, nullptr);
  // 0.3 s before wrapping plus 2.7 s after it, which shows that the handshake time is part of the
  // connection's duration.
  EXPECT_DOUBLE_EQ(dur->histogram.sample_sum, 3.0);
}

}  // namespace
}  // namespace p2p::swarm
