// The tracer: events and their payloads, the per-peer attempt counter with its clean-up
// on a manual clock, and the counters with their label values.
#include "p2pstack/p2p/protocol/holepunch/tracer.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <mutex>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"
#include "p2pstack/p2p/protocol/holepunch/testing/recording_tracer.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::holepunch {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using testing::RecordingTracer;

// The text must parse, because the result is dereferenced without a check; the tests pass only
// literals.
Multiaddr Addr(std::string_view s) { return *Multiaddr::FromString(s); }
// A fresh key pair per call, so two IDs made in one test differ and can tell peers apart.
peer::ID NewID() { return *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub); }

// Timeline on the manual clock: a reports at 0, 1 and 2 minutes, b at 1 minute. With the default
// timing (clean-up period 2 minutes, idle limit 5) neither entry is old enough to go while these
// reports run, so a numbers its attempts 1, 2, 3 and b starts its own count at 1.
TEST(HolePunchTracer, AttemptsAreCountedPerPeerAndForgottenAfterIdling) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  util::Executor executor(1);
  auto et = std::make_shared<RecordingTracer>();
  tracer t(et, nullptr, NewID(), &timers, &executor);
  t.Start();
  const peer::ID a = NewID(), b = NewID();
  t.HolePunchAttempt(a);
  clock.Advance(1min);
  t.HolePunchAttempt(a);
  t.HolePunchAttempt(b);
  // A clean-up can fall due at 2 minutes. Both peers have then been idle for just one minute, so
  // a's count must survive it and go on to 3.
  clock.Advance(1min);
  t.HolePunchAttempt(a);
  EXPECT_EQ(et->Attempts(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(et->Attempts(b), (std::vector<int>{1}));

  // Idle for more than the 5 minutes plus a clean-up period: both are forgotten.
  clock.Advance(7min + 1s);
  // The clean-up runs on the executor, so advancing the clock only sets it off and the count drops
  // some time later; an immediate check would race with it. By now a has been idle for 7 minutes 1
  // second and b for 8 minutes 1 second.
  ASSERT_TRUE(util::testutil::Eventually([&] { return t.PeerCount() == 0; }));
  // With its entry gone, a's counter starts from 0 again and this attempt is number 1. The
  // recorder still holds the earlier events, hence 1, 2, 3, 1.
  t.HolePunchAttempt(a);
  EXPECT_EQ(et->Attempts(a), (std::vector<int>{1, 2, 3, 1}));
  t.Close();
}

// Events do not depend on the clean-up, so this tracer is never started.
TEST(HolePunchTracer, EventsCarryTheirPayloads) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  auto et = std::make_shared<RecordingTracer>();
  const peer::ID self = NewID(), p = NewID();
  tracer t(et, nullptr, self, &timers);
  t.DirectDialSuccessful(p, 3ms);
  t.DirectDialFailed(p, 4ms, util::Error::New("dial refused"));
  t.ProtocolError(p, util::Error::New("bad message"));
  const Multiaddr addrs[] = {Addr("/ip4/203.0.113.9/udp/5000/quic-v1"), Addr("/ip4/203.0.113.9/tcp/5000")};
  t.StartHolePunch(p, addrs, 81ms);
  // An empty Error stands for success; the next call reports the same step with an error and must
  // come out as a failure.
  t.EndHolePunch(p, 5ms, util::Error());
  t.EndHolePunch(p, 6ms, util::Error::New("no answer"));

  auto evs = et->Events();
  ASSERT_EQ(evs.size(), 6u);
  // self and p are different IDs, so swapping the reporting node and the remote would fail here.
  // The clock is never advanced, so its wall time read now still equals the stamp each event got
  // when it was traced.
  for (const auto& e : evs) {
    EXPECT_EQ(e.Peer, self);
    EXPECT_EQ(e.Remote, p);
    EXPECT_EQ(e.Timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count());
  }
  EXPECT_EQ(evs[0].Type, DirectDialEvtT);
  // std::get throws when the variant holds another payload, so these lookups also check that
  // payload and event type belong together.
  const auto& ok = std::get<DirectDialEvt>(evs[0].Evt);
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.EllapsedTime, 3ms);
  EXPECT_EQ(ok.Error, "");
  const auto& failed = std::get<DirectDialEvt>(evs[1].Evt);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Error, "dial refused");
  EXPECT_EQ(evs[2].Type, ProtocolErrorEvtT);
  EXPECT_EQ(std::get<ProtocolErrorEvt>(evs[2].Evt).Error, "bad message");
  EXPECT_EQ(evs[3].Type, StartHolePunchEvtT);
  const auto& start = std::get<StartHolePunchEvt>(evs[3].Evt);
  EXPECT_EQ(start.RemoteAddrs,
            (std::vector<std::string>{"/ip4/203.0.113.9/udp/5000/quic-v1", "/ip4/203.0.113.9/tcp/5000"}));
  EXPECT_EQ(start.RTT, 81ms);
  EXPECT_EQ(evs[4].Type, EndHolePunchEvtT);
  EXPECT_TRUE(std::get<EndHolePunchEvt>(evs[4].Evt).Success);
  EXPECT_EQ(std::get<EndHolePunchEvt>(evs[4].Evt).Error, "");
  EXPECT_FALSE(std::get<EndHolePunchEvt>(evs[5].Evt).Success);
  EXPECT_EQ(std::get<EndHolePunchEvt>(evs[5].Evt).Error, "no answer");
  EXPECT_EQ(std::get<EndHolePunchEvt>(evs[5].Evt).EllapsedTime, 6ms);
}

// Counts what reaches the metrics side.
struct CountingMetrics final : MetricsTracer {
  // Guards both counts, since a metrics tracer may be called from several threads. The test reads
  // them bare, after its own calls have returned.
  std::mutex mu;
  int dials = 0, finished = 0;
  // The outcome is ignored, so a failed dial counts as much as a successful one.
  void DirectDialFinished(bool) override {
    std::lock_guard lk(mu);
    ++dials;
  }
  void HolePunchFinished(std::string_view, int, std::span<const Multiaddr>, std::span<const Multiaddr>,
                         const network::ConnMultiaddrs*) override {
    std::lock_guard lk(mu);
    ++finished;
  }
};

TEST(HolePunchTracer, AMetricsOnlyTracerKeepsNoCountersAndTracesNothing) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  auto mt = std::make_shared<CountingMetrics>();
  tracer t(nullptr, mt, NewID(), &timers);
  t.Start();
  EXPECT_EQ(timers.ArmedCount(), 0u);  // no clean-up task
  const peer::ID p = NewID();
  // Attempts are numbered only for events. Without an EventTracer the call must leave no entry
  // behind, which the PeerCount check below confirms.
  t.HolePunchAttempt(p);
  t.DirectDialFailed(p, 1ms, util::Error::New("x"));
  t.HolePunchFinished("initiator", 1, {}, {}, nullptr);
  EXPECT_EQ(t.PeerCount(), 0u);
  EXPECT_EQ(mt->dials, 1);
  EXPECT_EQ(mt->finished, 1);
  t.Close();
}

// Reads one counter from a fresh snapshot of the registry. The label set must match exactly, not
// just contain the given labels; -1 means there is no such series, which keeps it apart from a
// series that exists and is still 0.
double Value(prometheus::Registry& reg, const std::string& name, const prometheus::Labels& labels) {
  for (const auto& f : reg.Collect()) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.counter.value;
    }
  }
  return -1;
}

// Gives 0 both for an unknown name and for a family that has no series yet.
size_t Series(prometheus::Registry& reg, const std::string& name) {
  for (const auto& f : reg.Collect()) {
    if (f.name == name) return f.metric.size();
  }
  return 0;
}

TEST(HolePunchMetrics, SeriesArePreCreatedOnce) {
  prometheus::Registry reg;
  auto mt = NewMetricsTracer({WithRegisterer(reg)});
  EXPECT_EQ(Series(reg, "libp2p_holepunch_address_outcomes_total"), 256u);
  EXPECT_EQ(Series(reg, "libp2p_holepunch_outcomes_total"), 24u);
  // Unlike the other two families, direct dials start without series; one appears once its outcome
  // is reported.
  EXPECT_EQ(Series(reg, "libp2p_holepunch_direct_dials_total"), 0u);
  auto again = NewMetricsTracer({WithRegisterer(reg)});  // registered already: accepted
  EXPECT_EQ(Series(reg, "libp2p_holepunch_address_outcomes_total"), 256u);
  // One report through each tracer, read back from the one registry: both must feed the same
  // family, giving one success and one failure.
  mt->DirectDialFinished(true);
  again->DirectDialFinished(false);
  EXPECT_EQ(Value(reg, "libp2p_holepunch_direct_dials_total", {{"outcome", "success"}}), 1);
  EXPECT_EQ(Value(reg, "libp2p_holepunch_direct_dials_total", {{"outcome", "failed"}}), 1);
}

TEST(HolePunchMetrics, OutcomesByAddressAndOverall) {
  const auto ours = Addr("/ip4/198.51.100.7/udp/4001/quic-v1");
  const auto theirs = Addr("/ip4/203.0.113.9/udp/5000/quic-v1");
  const auto theirsTCP = Addr("/ip4/203.0.113.9/tcp/5000");
  p2p::testing::FakeConnParams cp;
  cp.local_addr = ours;
  cp.remote_addr = theirs;
  auto conn = p2p::testing::FakeConn::New(cp);
  // Only the local address changes, to the other IP version, so the two connections share a remote
  // address and differ in the local one.
  cp.local_addr = Addr("/ip6/2001:db8::7/udp/4001/quic-v1");
  auto otherConn = p2p::testing::FakeConn::New(cp);

  struct Row {
    const char* name;
    std::vector<Multiaddr> theirs;
    // Borrowed from conn or otherConn, which outlive the rows; null when the attempt gave no
    // direct connection.
    const network::ConnMultiaddrs* conn;
    int attempts;
    prometheus::Labels address;  // the one address series that must count
    std::string overall;
  };
  // The labels follow our own address: with a TCP-only remote the series is still quic-v1. For
  // "another connection" the attempt succeeds overall, but over an ip6 local address, so our ip4
  // address counts as cancelled.
  const Row rows[] = {
      {"punched", {theirs}, conn.get(), 1,
       {{"side", "initiator"}, {"num_attempts", "1"}, {"ipv", "ip4"}, {"transport", "quic-v1"}, {"outcome", "success"}},
       "success"},
      {"no connection", {theirs}, nullptr, 3,
       {{"side", "initiator"}, {"num_attempts", "3"}, {"ipv", "ip4"}, {"transport", "quic-v1"}, {"outcome", "failed"}},
       "failed"},
      {"another connection", {theirs}, otherConn.get(), 2,
       {{"side", "initiator"}, {"num_attempts", "2"}, {"ipv", "ip4"}, {"transport", "quic-v1"},
        {"outcome", "cancelled"}},
       "success"},
      {"no common transport", {theirsTCP}, nullptr, 1,
       {{"side", "initiator"}, {"num_attempts", "1"}, {"ipv", "ip4"}, {"transport", "quic-v1"},
        {"outcome", "no_suitable_address"}},
       "no_suitable_address"},
      {"seven attempts", {theirs}, nullptr, 7,
       {{"side", "initiator"}, {"num_attempts", "> 5"}, {"ipv", "ip4"}, {"transport", "quic-v1"}, {"outcome", "failed"}},
       "failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new registry per row keeps earlier rows out of the counts, so the expected value is 1 each
    // time.
    prometheus::Registry reg;
    auto mt = NewMetricsTracer({WithRegisterer(reg)});
    const Multiaddr own[] = {ours};
    mt->HolePunchFinished("initiator", row.attempts, row.theirs, own, row.conn);
    EXPECT_EQ(Value(reg, "libp2p_holepunch_address_outcomes_total", row.address), 1);
    // The overall series has no address labels and shares only side and attempt label with the
    // address series.
    prometheus::Labels overall = {{"side", "initiator"},
                                  {"num_attempts", row.address.at("num_attempts")},
                                  {"outcome", row.overall}};
    EXPECT_EQ(Value(reg, "libp2p_holepunch_outcomes_total", overall), 1);
  }
  // The labels of an address.
  EXPECT_EQ(metricshelper::GetIPVersion(Addr("/ip6/2001:db8::1/tcp/443/wss")), "ip6");
  // The address contains both tcp and wss, and the more specific wss is the label. Bare udp, two
  // lines on, names no known transport and becomes "other".
  EXPECT_EQ(metricshelper::GetTransport(Addr("/ip6/2001:db8::1/tcp/443/wss")), "wss");
  EXPECT_EQ(metricshelper::GetIPVersion(Addr("/ip4/10.0.0.1/udp/9")), "ip4");
  EXPECT_EQ(metricshelper::GetTransport(Addr("/ip4/10.0.0.1/udp/9")), "other");
  EXPECT_EQ(getNumAttemptString(0), "0");
  EXPECT_EQ(getNumAttemptString(5), "5");
  // 5 is the last number with its own label; 6 is the first to share the open-ended one.
  EXPECT_EQ(getNumAttemptString(6), "> 5");
}

}  // namespace
}  // namespace p2p::holepunch
