/*
 * Feeds hand-built trace events to the stats reporters and reads the results back by family name
 * and label set. The usual path is evt() to build an event, ConsumeEvent() to apply it, and read()
 * to take a fresh collection of the process's metrics. The collectors outlive a single test, so
 * histograms and blocked counts are checked as growth over an earlier reading, while the other
 * gauges are checked as absolute values. A test that expects updates calls MustRegisterWith first,
 * because the reporters do nothing before that. The last test needs no metrics and checks the
 * scope-name functions alone.
 */
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <map>
#include <thread>
#include <vector>

#include "util/metrics/registry.h"

namespace p2p::rcmgr {
namespace {

using Labels = std::map<std::string, std::string>;

// Takes the name without the common prefix. The result points into `fams`, so it is valid only
// while that vector lives unchanged; null when the family is not listed.
const prometheus::MetricFamily* findFamily(const std::vector<prometheus::MetricFamily>& fams, const std::string& name) {
  for (const auto& f : fams)
    if (f.name == "libp2p_rcmgr_" + name) return &f;
  return nullptr;
}

// The whole label set must match, in whatever order the labels are listed. A label with an empty
// value still counts: a system stream gauge is found only with {"protocol", ""} among the labels.
const prometheus::ClientMetric* findMetric(const prometheus::MetricFamily* f, const Labels& labels) {
  // Lets a failed findFamily be passed straight in, so a missing family and a missing child both
  // come back as null.
  if (!f) return nullptr;
  for (const auto& m : f->metric) {
    Labels got;
    for (const auto& l : m.label) got[l.name] = l.value;
    if (got == labels) return &m;
  }
  return nullptr;
}

// A gauge's value, a histogram's sample count and sum; 0 for a child not yet made.
struct Reading {
  double gauge = 0;
  uint64_t count = 0;
  double sum = 0;
  // Compares the doubles exactly, which works here because the observed values are whole numbers
  // small enough to add up without rounding.
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Copies the numbers out because the collection dies on return. Each call collects again, so a
// reading taken before an event stays as it was and can serve as the baseline.
Reading read(const std::string& name, const Labels& labels) {
  auto fams = vantle::util::CollectDefaultMetrics();
  auto* m = findMetric(findFamily(fams, name), labels);
  // An absent child reads as zeros, so a baseline can be taken before the first event makes it.
  // For the same reason read() cannot prove that a child exists; findMetric has to be used for
  // that.
  if (!m) return {};
  return {m->gauge.value, m->histogram.sample_count, m->histogram.sample_sum};
}

// Fills in type, name and scope class only; the caller sets the deltas and totals. An empty name,
// as used for the Start event, leaves the scope class at its default.
TraceEvt evt(TraceEvtTyp type, std::string_view name) {
  TraceEvt e;
  e.Type = type;
  e.Name = name;
  if (!name.empty()) e.Scope = scopeClass{name};
  return e;
}

TEST(StatsTraceReporter, CollectorsAsRegistered) {
  StatsTraceReporter r;
  prometheus::Registry other;
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  // Registering again in the same registry must be harmless, and so must registering in a second
  // one; a name clash would abort the process.
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  MustRegisterWith(other);
  MustRegisterWith(other);
  // A family is listed once it has a child: give the three without bound ones one.
  auto s = evt(TraceEvtTyp::AddStream, "system");
  // The value does not matter here: the event only has to make a child, so that the family appears
  // in the snapshot taken below.
  s.DeltaIn = 1;
  r.ConsumeEvent(s);
  auto m = evt(TraceEvtTyp::ReserveMemory, "system");
  m.Delta = 1;
  r.ConsumeEvent(m);
  auto b = evt(TraceEvtTyp::BlockAddStream, "system");
  b.DeltaIn = 1;
  r.ConsumeEvent(b);
  // Taken before the traces below run, so the later checks of families, children and buckets see
  // only what registration and the three events above produced in this test.
  const auto fams = vantle::util::CollectDefaultMetrics();
  struct Want {
    const char* name;
    prometheus::MetricType type;
    const char* help;
  } want[] = {
      {"connections", prometheus::MetricType::Gauge, "Number of Connections"},
      {"peer_connections", prometheus::MetricType::Histogram, "Number of connections this peer has"},
      {"previous_peer_connections", prometheus::MetricType::Histogram,
       "Number of connections this peer previously had. This is used to get the current connection number per peer "
       "histogram by subtracting this from the peer_connections histogram"},
      {"streams", prometheus::MetricType::Gauge, "Number of Streams"},
      {"peer_streams", prometheus::MetricType::Histogram, "Number of streams this peer has"},
      {"previous_peer_streams", prometheus::MetricType::Histogram, "Number of streams this peer has"},
      {"memory", prometheus::MetricType::Gauge, "Amount of memory reserved as reported to the Resource Manager"},
      {"peer_memory", prometheus::MetricType::Histogram,
       "How many peers have reserved this bucket of memory, as reported to the Resource Manager"},
      {"previous_peer_memory", prometheus::MetricType::Histogram,
       "How many peers have previously reserved this bucket of memory, as reported to the Resource Manager"},
      {"conn_memory", prometheus::MetricType::Histogram,
       "How many conns have reserved this bucket of memory, as reported to the Resource Manager"},
      {"previous_conn_memory", prometheus::MetricType::Histogram,
       "How many conns have previously reserved this bucket of memory, as reported to the Resource Manager"},
      {"fds", prometheus::MetricType::Gauge, "Number of file descriptors reserved as reported to the Resource Manager"},
      {"blocked_resources", prometheus::MetricType::Gauge, "Number of blocked resources"},
  };
  // Two traces, each with its own reporter, update the same collectors.
  {
    trace t1, t2;
    t1.AddReporter(NewStatsTraceReporter());
    t2.AddReporter(NewStatsTraceReporter());
    (void)t1.Start(nullptr);
    (void)t2.Start(nullptr);
    const Labels sys{{"dir", "outbound"}, {"scope", "system"}};
    // Goes through a whole trace instead of calling ConsumeEvent, so it also covers the way from
    // the trace to its reporter.
    t1.AddConn("system", network::Direction::Outbound, false, 0, 11, 0);
    EXPECT_EQ(read("connections", sys).gauge, 11);
    t2.AddConn("system", network::Direction::Outbound, false, 0, 12, 0);
    // The gauge takes the total that the event carries: after 11 from one trace, 12 from the other
    // gives 12, not 23.
    EXPECT_EQ(read("connections", sys).gauge, 12);
  }
  for (const auto& w : want) {
    auto* f = findFamily(fams, w.name);
    // Stops the test when a family is missing, since the next lines dereference the pointer.
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->type, w.type) << w.name;
    EXPECT_EQ(f->help, w.help) << w.name;
  }
  // The children bound at start.
  for (const Labels& l : {Labels{{"dir", "inbound"}, {"scope", "system"}}, Labels{{"dir", "inbound"}, {"scope", "transient"}},
                          Labels{{"dir", "outbound"}, {"scope", "system"}}, Labels{{"dir", "outbound"}, {"scope", "transient"}}}) {
    // No connection event comes before the snapshot in this test, so these children have to exist
    // without one.
    EXPECT_NE(findMetric(findFamily(fams, "connections"), l), nullptr);
  }
  for (const char* scope : {"system", "transient"}) {
    EXPECT_NE(findMetric(findFamily(fams, "fds"), {{"scope", scope}}), nullptr);
  }
  // Upper bucket bounds in listed order. A missing child gives an empty list, which then fails the
  // comparison instead of crashing.
  auto bounds = [&](const char* name, const Labels& l) {
    std::vector<double> b;
    auto* m = findMetric(findFamily(fams, name), l);
    if (m) {
      for (const auto& x : m->histogram.bucket) b.push_back(x.upper_bound);
    }
    return b;
  };
  // The collected histograms list the infinite bucket explicitly, so it ends both expected lists.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> counts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256, inf};
  // Bytes, in uneven steps from 1 KiB to 4 GiB.
  const std::vector<double> memory{1024,      4096,      32768,      1048576,      33554432,     268435456,
                                   536870912, 1073741824, 2147483648.0, 4294967296.0, inf};
  for (const char* name : {"peer_connections", "previous_peer_connections", "peer_streams", "previous_peer_streams"}) {
    EXPECT_EQ(bounds(name, {{"dir", "inbound"}}), counts) << name;
    EXPECT_EQ(bounds(name, {{"dir", "outbound"}}), counts) << name;
  }
  for (const char* name : {"peer_memory", "previous_peer_memory", "conn_memory", "previous_conn_memory"}) {
    // The memory histograms carry no labels at all, unlike the connection and stream ones, which
    // are split by direction.
    EXPECT_EQ(bounds(name, {}), memory) << name;
  }
}

TEST(StatsTraceReporter, EventsUpdateTheCollectors) {
  // Repeated here so that this test also works when it is run alone or first.
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  StatsTraceReporter first, second;  // interchangeable: both update the same collectors
  const Labels in{{"dir", "inbound"}}, out{{"dir", "outbound"}};
  const Labels none;

  // A peer's outbound streams from 1 to 0: 1 into previous_peer_streams only.
  auto rm = evt(TraceEvtTyp::RemoveStream, "peer:QmA");
  // The earlier count is the total less the delta: 0 - (-1) = 1. That 1 goes into the previous
  // histogram, while the new count of 0 is not observed.
  rm.DeltaOut = -1;
  auto prevBefore = read("previous_peer_streams", out), curBefore = read("peer_streams", out);
  first.ConsumeEvent(rm);
  EXPECT_EQ(read("previous_peer_streams", out).count, prevBefore.count + 1);
  EXPECT_EQ(read("previous_peer_streams", out).sum, prevBefore.sum + 1);
  EXPECT_EQ(read("peer_streams", out), curBefore);

  // Stream events of service, protocol-peer and connection scopes, a service's
  // add_conn, spans' accounting, and the other event types change nothing.
  const auto before = vantle::util::CollectDefaultMetrics();
  std::vector<TraceEvt> inert;
  for (const char* name : {"service:s", "protocol:/p.peer:QmA", "conn-4", "peer:QmA.span-1", "system.span-2"}) {
    auto e = evt(TraceEvtTyp::AddStream, name);
    e.DeltaOut = e.DeltaIn = 1;
    // Nonzero totals, so that an event wrongly taken for a system, peer or protocol one would
    // leave a visible trace.
    e.StreamsOut = e.StreamsIn = 3;
    inert.push_back(e);
  }
  auto svcConn = evt(TraceEvtTyp::AddConn, "service:s");
  svcConn.DeltaIn = svcConn.Delta = 1;
  svcConn.ConnsIn = svcConn.FD = 5;
  inert.push_back(svcConn);
  for (const char* name : {"peer:QmA.span-1", "conn-4.span-1"}) {
    auto e = evt(TraceEvtTyp::ReserveMemory, name);
    e.Delta = e.Memory = 4096;
    inert.push_back(e);
    auto c = evt(TraceEvtTyp::AddConn, name);
    c.DeltaIn = c.ConnsIn = 1;
    inert.push_back(c);
  }
  inert.push_back(evt(TraceEvtTyp::Start, ""));
  inert.push_back(evt(TraceEvtTyp::CreateScope, "system"));
  inert.push_back(evt(TraceEvtTyp::DestroyScope, "peer:QmA"));
  for (const auto& e : inert) second.ConsumeEvent(e);
  const auto after = vantle::util::CollectDefaultMetrics();
  // A new family would change this size and a new child the one checked in the loop; with both
  // equal, the entries are compared pairwise by position. A stray observation shows in the sample
  // count.
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i].metric.size(), after[i].metric.size()) << before[i].name;
    for (size_t j = 0; j < before[i].metric.size(); ++j) {
      EXPECT_EQ(before[i].metric[j].gauge.value, after[i].metric[j].gauge.value) << before[i].name;
      EXPECT_EQ(before[i].metric[j].histogram.sample_count, after[i].metric[j].histogram.sample_count)
          << before[i].name;
    }
  }

  // The protocol name is 301 characters long, and 310 with the "protocol:" prefix. The expected
  // label holds it in full, so a long name must not be cut short.
  const std::string longProto = "/" + std::string(300, 'x');
  const std::string longScope = "protocol:" + longProto;
  struct Case {
    const char* what;
    TraceEvt e;
    const char* metric;
    Labels labels;
    double gauge;      // the gauge's value after, or the growth of a blocked count
    // True for blocked_resources, which adds up refusals, so the expected value is the earlier
    // reading plus `gauge`. False where the gauge is simply set to the event's total.
    bool grows;
  };
  // Applies the setters to its own copy of the event and returns it, so that an event can be built
  // inside the table's initializer.
  auto with = [](TraceEvt e, auto&& f) {
    f(e);
    return e;
  };
  // The order matters: the cases run one after another on the same collectors, and the later value
  // for a protocol replaces the earlier one.
  const Case cases[] = {
      {"system add_conn", with(evt(TraceEvtTyp::AddConn, "system"), [](auto& e) {
         e.DeltaIn = e.Delta = 1;
         e.ConnsIn = 7;
         e.ConnsOut = 2;
         e.FD = 6;
       }), "connections", {{"dir", "inbound"}, {"scope", "system"}}, 7, false},
      {"system add_conn, outbound side", with(evt(TraceEvtTyp::AddConn, "system"), [](auto& e) {
         // The event changes only the inbound side, yet the outbound gauge must also follow its
         // total, 2.
         e.DeltaIn = e.Delta = 1;
         e.ConnsIn = 7;
         e.ConnsOut = 2;
         e.FD = 6;
       }), "connections", {{"dir", "outbound"}, {"scope", "system"}}, 2, false},
      {"system descriptors", with(evt(TraceEvtTyp::AddConn, "system"), [](auto& e) {
         e.DeltaIn = e.Delta = 1;
         e.FD = 6;
       }), "fds", {{"scope", "system"}}, 6, false},
      {"transient streams", with(evt(TraceEvtTyp::AddStream, "transient"), [](auto& e) {
         e.DeltaIn = 1;
         e.StreamsIn = 9;
       }), "streams", {{"dir", "inbound"}, {"scope", "transient"}, {"protocol", ""}}, 9, false},
      {"protocol streams", with(evt(TraceEvtTyp::AddStream, "protocol:/ipfs/ping/1.0.0"), [](auto& e) {
         e.DeltaOut = 1;
         e.StreamsOut = 4;
       }), "streams", {{"dir", "outbound"}, {"scope", "protocol"}, {"protocol", "/ipfs/ping/1.0.0"}}, 4, false},
      // Children found once are remembered; each label set keeps its own.
      {"the same protocol again", with(evt(TraceEvtTyp::AddStream, "protocol:/ipfs/ping/1.0.0"), [](auto& e) {
         e.DeltaOut = 1;
         e.StreamsOut = 5;
       }), "streams", {{"dir", "outbound"}, {"scope", "protocol"}, {"protocol", "/ipfs/ping/1.0.0"}}, 5, false},
      {"another protocol", with(evt(TraceEvtTyp::AddStream, "protocol:/ipfs/id/1.0.0"), [](auto& e) {
         e.DeltaOut = 1;
         e.StreamsOut = 2;
       }), "streams", {{"dir", "outbound"}, {"scope", "protocol"}, {"protocol", "/ipfs/id/1.0.0"}}, 2, false},
      {"a protocol name too long to remember", with(evt(TraceEvtTyp::AddStream, longScope), [](auto& e) {
         e.DeltaIn = 1;
         e.StreamsIn = 3;
       }), "streams", {{"dir", "inbound"}, {"scope", "protocol"}, {"protocol", longProto}}, 3, false},
      {"protocol memory", with(evt(TraceEvtTyp::ReserveMemory, "protocol:/x"), [](auto& e) {
         // Memory, the total, sets the gauge to 30; the delta of 10 does not enter into it.
         e.Delta = 10;
         e.Memory = 30;
       }), "memory", {{"scope", "protocol"}, {"protocol", "/x"}}, 30, false},
      {"refused inbound connection", with(evt(TraceEvtTyp::BlockAddConn, "transient"), [](auto& e) {
         e.DeltaIn = e.Delta = 1;
       }), "blocked_resources", {{"dir", "inbound"}, {"scope", "transient"}, {"resource", "connection"}}, 1, true},
      {"its descriptor", with(evt(TraceEvtTyp::BlockAddConn, "transient"), [](auto& e) {
         // The same event as in the case before. One refusal counts twice, once as a connection
         // with its direction and once as a descriptor with an empty one, Delta being the number
         // of descriptors.
         e.DeltaIn = e.Delta = 1;
       }), "blocked_resources", {{"dir", ""}, {"scope", "transient"}, {"resource", "fd"}}, 1, true},
      {"a peer's refused descriptor", with(evt(TraceEvtTyp::BlockAddConn, "peer:QmA"), [](auto& e) {
         e.DeltaOut = e.Delta = 1;
       }), "blocked_resources", {{"dir", ""}, {"scope", "peer"}, {"resource", "fd"}}, 1, true},
      {"refused memory", with(evt(TraceEvtTyp::BlockReserveMemory, "service:libp2p.ping"), [](auto& e) {
         // Grows by the 4096 bytes refused, not by one refusal, and the scope label is the class
         // "service" without the service's name.
         e.Delta = 4096;
       }), "blocked_resources", {{"dir", ""}, {"scope", "service"}, {"resource", "memory"}}, 4096, true},
      {"a span's refusal counts under its owner's class",
       with(evt(TraceEvtTyp::BlockAddStream, "peer:QmA.span-3"), [](auto& e) { e.DeltaOut = 1; }),
       "blocked_resources", {{"dir", "outbound"}, {"scope", "peer"}, {"resource", "stream"}}, 1, true},
      {"a connection span's refusal",
       with(evt(TraceEvtTyp::BlockAddConn, "conn-9.span-1"), [](auto& e) { e.DeltaOut = 1; }), "blocked_resources",
       {{"dir", "outbound"}, {"scope", "conn"}, {"resource", "connection"}}, 1, true},
  };
  for (const auto& c : cases) {
    // Read right before the event, because an earlier case may already have raised the same count.
    const double was = read(c.metric, c.labels).gauge;
    first.ConsumeEvent(c.e);
    EXPECT_EQ(read(c.metric, c.labels).gauge, c.grows ? was + c.gauge : c.gauge) << c.what;
  }
  // Setting the other protocol's gauge to 2 after this one reached 5 must not have touched it.
  EXPECT_EQ(read("streams", {{"dir", "outbound"}, {"scope", "protocol"}, {"protocol", "/ipfs/ping/1.0.0"}}).gauge, 5);

  // Peer and connection memory: the change as two observations.
  auto mem = evt(TraceEvtTyp::ReserveMemory, "conn-2");
  // The amount before is 5120 - 1024 = 4096. The previous histogram's sum therefore grows by 4096
  // and the current one's by 5120.
  mem.Delta = 1024;
  mem.Memory = 5120;
  auto prev = read("previous_conn_memory", none), cur = read("conn_memory", none);
  first.ConsumeEvent(mem);
  EXPECT_EQ(read("previous_conn_memory", none).sum, prev.sum + 4096);
  EXPECT_EQ(read("conn_memory", none).sum, cur.sum + 5120);
  auto peerConn = evt(TraceEvtTyp::AddConn, "peer:QmB");
  peerConn.DeltaIn = 1;
  peerConn.ConnsIn = 1;
  auto pc = read("peer_connections", in), ppc = read("previous_peer_connections", in);
  first.ConsumeEvent(peerConn);
  EXPECT_EQ(read("peer_connections", in).count, pc.count + 1);
  EXPECT_EQ(read("previous_peer_connections", in), ppc);  // it had none before
}

// Histogram observations are kept per thread; a thread that ends hands its counts on.
TEST(StatsTraceReporter, ObservationsOfEndedThreadsStayCounted) {
  MustRegisterWith(vantle::util::DefaultMetricsRegistry());
  constexpr int kThreads = 4, kEach = 1000;
  const auto before = read("conn_memory", {});
  {
    // The inner block matters: destroying the vector joins the threads, so the reading after it is
    // taken once they have all ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        StatsTraceReporter r;
        auto e = evt(TraceEvtTyp::ReserveMemory, "conn-7");
        // With the delta equal to the total the earlier amount is 0, so each event stands for a
        // connection going from nothing to 2048 bytes.
        e.Delta = e.Memory = 2048;
        for (int i = 0; i < kEach; ++i) r.ConsumeEvent(e);
      });
    }
  }
  const auto after = read("conn_memory", {});
  // Exactly 4 * 1000 = 4000 more samples, adding 8,192,000 to the sum; a count lost at thread exit
  // would show here.
  EXPECT_EQ(after.count, before.count + kThreads * kEach);
  EXPECT_EQ(after.sum, before.sum + 2048.0 * kThreads * kEach);
}

TEST(StatsTraceReporter, ScopeNameTests) {
  EXPECT_EQ(PeerStrInScopeName("peer:QmA"), "QmA");
  EXPECT_EQ(PeerStrInScopeName("peer:QmA.span-1"), "");
  // The prefix has to open the name; a peer part further in belongs to a service's scope.
  EXPECT_EQ(PeerStrInScopeName("service:s.peer:QmA"), "");
  EXPECT_TRUE(IsConnScope("conn-1"));
  EXPECT_FALSE(IsConnScope("conn-1.span-2"));
  // Cuts at the first colon only, so a protocol name may itself contain colons.
  EXPECT_EQ(ParseProtocolScopeName("protocol:/a:b"), "/a:b");
  // A protocol's scope for one peer is not the protocol's own scope, so it must not feed the
  // protocol gauges.
  EXPECT_EQ(ParseProtocolScopeName("protocol:/a.peer:QmA"), "");
  EXPECT_TRUE(IsSystemScope("system"));
  // System and transient names are compared whole, which rules out their spans without a separate
  // test for ".span-".
  EXPECT_FALSE(IsTransientScope("transient.span-1"));
}

}  // namespace
}  // namespace p2p::rcmgr
