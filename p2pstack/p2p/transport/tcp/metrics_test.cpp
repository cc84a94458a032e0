// Metrics of a transport built with them on: counting connections once, figures from
// the kernel after a loopback transfer, and the histograms' buckets.
#include "p2pstack/p2p/transport/tcp/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <gtest/gtest.h>

#include <thread>

#include "util/metrics/registry.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/transport/tcp/testing_node.h"

namespace p2p::tcp {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using testing::Ctx;
using testing::MA;
using testing::TestNode;


// The result points into fams, so it is valid only while that vector lives and is unchanged. Null
// means no family has that name.
const prometheus::MetricFamily* Find(const std::vector<prometheus::MetricFamily>& fams, const std::string& name) {
  for (const auto& f : fams) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Reads the default registry, where the connection counters live whichever collector a connection
// uses. A family or direction that does not exist yet counts as 0.
double Counted(const std::string& name, const std::string& direction) {
  const auto fams = util::DefaultMetricsRegistry().Collect();
  const auto* f = Find(fams, name);
  if (!f) return 0;
  for (const auto& m : f->metric) {
    if (!m.label.empty() && m.label[0].value == direction) return m.counter.value;
  }
  return 0;
}

TEST(TcpMetrics, ATracedConnectionClosedTwiceCountsOnce) {
  auto collector = std::make_shared<aggregatingCollector>();
  auto l = *manet::ListenTCP(MA("/ip4/127.0.0.1/tcp/0"));
  auto raw = *manet::DialTCP(Ctx(), l->Multiaddr());
  auto peer = *l->Accept();
  // The counters are shared by the whole process and other tests may have raised them, so only the
  // difference from this reading is checked.
  const double newBefore = Counted("tcp_connections_new_total", "outgoing");
  auto traced = newTracingConn(raw, collector, true);
  ASSERT_TRUE(traced) << traced.error().Message();
  EXPECT_EQ(Counted("tcp_connections_new_total", "outgoing"), newBefore + 1);
  const double closedBefore = Counted("tcp_connections_closed_total", "outgoing");
  const auto first = (*traced)->Close();
  // The second call returns the stored status of the first, so both succeed and the closed counter
  // rises by one.
  const auto second = (*traced)->Close();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(Counted("tcp_connections_closed_total", "outgoing"), closedBefore + 1);
  // Not a socket: refused.
  auto [pa, pb] = *manet::Pipe();
  (void)pb;
  EXPECT_TRUE(newTracingConn(std::make_shared<testing::NoSocket>(pa), collector, false).has_value() == false);
  (void)peer->Close();
  (void)l->Close();
}

TEST(TcpMetrics, ALoopbackTransferMovesTheComputedCountersAndTheRTT) {
  auto collector = std::make_shared<aggregatingCollector>();
  // One collector serves both nodes, so the dialled and the accepted end of the same connection
  // are both sampled.
  TestNode a(testing::Security::Noise, {WithMetrics(collector)}), b(testing::Security::Noise, {WithMetrics(collector)});
  auto l = b.tcp->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  constexpr size_t kBytes = 256 * 1024;
  std::shared_ptr<transport::CapableConn> in;  // both ends stay open until sampled
  std::thread server([&] {
    auto accepted = (*l)->Accept();
    ASSERT_TRUE(accepted);
    in = *accepted;
    auto s = in->AcceptStream();
    ASSERT_TRUE(s);
    std::vector<uint8_t> buf(16 * 1024);
    size_t got = 0;
    while (got < kBytes) {
      auto r = (*s)->Read(buf);
      // Added before the error check, so bytes that arrive together with an error still count.
      got += r.N;
      if (r.Err) break;
    }
    EXPECT_EQ(got, kBytes);
    (void)(*s)->Write(std::span<const uint8_t>(buf.data(), 1));
    (void)(*s)->Close();
  });
  auto c = a.tcp->Dial(Ctx(), (*l)->Multiaddr(), b.id);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*c)->OpenStream(Ctx());
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(kBytes, 7);
  ASSERT_FALSE((*s)->Write(data).Err);
  uint8_t ack;
  // The server sends this byte after its read loop, so the kernel's figures already cover the
  // transfer when the read returns.
  ASSERT_EQ((*s)->Read(std::span(&ack, 1)).N, 1u);  // everything arrived
  // Joining also makes the server thread's assignment to the shared connection visible here.
  server.join();

  // Nothing has collected from this collector before, so the call samples at once and the test
  // need not wait for the timer.
  const auto fams = collector->Collect();  // the first collection samples
  for (const char* name : {"tcp_sent_segments_total", "tcp_rcvd_segments_total", "tcp_sent_bytes", "tcp_rcvd_bytes"}) {
    const auto* f = Find(fams, name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->type, prometheus::MetricType::Counter);
    // Both ends are open in this collector: each side's bytes count.
    EXPECT_GT(f->metric.at(0).counter.value, 0) << name;
  }
  // 262144 bytes of payload is the lower bound; encryption and stream framing add to it on the
  // wire.
  EXPECT_GE(Find(fams, "tcp_sent_bytes")->metric[0].counter.value, double(kBytes));
  EXPECT_GE(Find(fams, "tcp_rcvd_bytes")->metric[0].counter.value, double(kBytes));
  const auto* rtt = Find(fams, "tcp_rtt");
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(rtt->metric.at(0).histogram.sample_count, 2u);  // one observation per open connection
  EXPECT_GT(rtt->metric[0].histogram.sample_sum, 0);
  // Two round trips of 100 microseconds would sum to 0.0002 in seconds but to 200 if the unit were
  // not converted.
  EXPECT_LT(rtt->metric[0].histogram.sample_sum, 2.0);  // seconds, not microseconds
  const auto* dur = Find(fams, "tcp_connection_duration");
  ASSERT_NE(dur, nullptr);
  EXPECT_EQ(dur->metric.at(0).histogram.sample_count, 2u);
  (void)(*c)->Close();
  // Still null if the server thread failed to accept.
  if (in) (void)in->Close();
  (void)(*l)->Close();
}

// Divides neighbouring bounds to check the factor; the comparison tolerates the few units of
// rounding that repeated multiplication leaves.
TEST(TcpMetrics, BucketsAreExponential) {
  struct Row {
    prometheus::Histogram::BucketBoundaries b;
    double start, factor;
  } rows[] = {{RTTBuckets(), 0.001, 1.25}, {DurationBuckets(), 1, 1.5}};
  for (const auto& r : rows) {
    // Fatal on failure, because the checks below index into the vector.
    ASSERT_EQ(r.b.size(), 40u);
    EXPECT_DOUBLE_EQ(r.b[0], r.start);
    for (size_t i = 1; i < r.b.size(); ++i) EXPECT_DOUBLE_EQ(r.b[i] / r.b[i - 1], r.factor);
  }
  // The process-wide collector is what the default collection reports.
  (void)ProcessCollector();
  // Gathers what is registered by default, so finding "tcp_rtt" here shows that ProcessCollector
  // registered itself.
  const auto all = util::CollectDefaultMetrics();
  const auto* rtt = Find(all, "tcp_rtt");
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(rtt->help, "TCP round trip time");
  // The 40 finite bounds plus the one the histogram adds.
  EXPECT_EQ(rtt->metric.at(0).histogram.bucket.size(), 41u);  // and +Inf
  EXPECT_DOUBLE_EQ(rtt->metric[0].histogram.bucket[0].upper_bound, 0.001);
}

}  // namespace
}  // namespace p2p::tcp
