/*
 * Checks the label helpers against fixed addresses and directions, the registration of metric
 * families on a shared registry, and the pooled label lists. The two misuse cases, a clashing
 * metric name and a list that is too small, end the process and are therefore run as death tests.
 */
#include "p2pstack/p2p/metricshelper/metricshelper.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace p2p::metricshelper {
namespace {

using multiaddr::Multiaddr;

// The transport is found from the end of the address and the IP version from its first component.
// So "/p2p-circuit/webrtc" at the end gives webrtc, while "/quic-v1/p2p-circuit" gives
// p2p-circuit; udp is no transport label, and plain dns fixes no IP version.
TEST(MetricsHelper, TransportAndIPVersionLabels) {
  struct Case {
    const char* addr;
    std::string_view transport;
    std::string_view ip_version;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit", "p2p-circuit", "ip4"},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "quic-v1", "ip4"},
      {"/ip4/1.2.3.4/udp/1", "other", "ip4"},
      {"/ip6/::1/tcp/1/ws", "ws", "ip6"},
      {"/dns6/example.com/tcp/443/wss", "wss", "ip6"},
      {"/dns4/example.com/udp/1/quic", "quic", "ip4"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "webtransport", "ip4"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", "webrtc-direct", "ip4"},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit/webrtc", "webrtc", "ip4"},
      {"/dns/example.com/tcp/1", "tcp", "unknown"},
      {"/p2p-circuit", "p2p-circuit", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Multiaddr m = Multiaddr::FromString(c.addr).value();
    EXPECT_EQ(GetTransport(m), c.transport);
    EXPECT_EQ(GetIPVersion(m), c.ip_version);
  }
  EXPECT_EQ(GetTransport(Multiaddr()), "other");
  EXPECT_EQ(GetIPVersion(Multiaddr()), "unknown");
}

TEST(MetricsHelper, DirectionLabels) {
  EXPECT_EQ(GetDirection(static_cast<network::Direction>(2)), "outbound");
  EXPECT_EQ(GetDirection(static_cast<network::Direction>(1)), "inbound");
  EXPECT_EQ(GetDirection(static_cast<network::Direction>(0)), "unknown");
  // A value outside the named directions must fall to the default label too.
  EXPECT_EQ(GetDirection(static_cast<network::Direction>(7)), "unknown");
}

TEST(MetricsHelper, RegisterCollectorsTwiceOnOneRegistry) {
  prometheus::Registry reg;
  const Collector collectors[] = {
      {MetricKind::Counter, "helper_test_events_total", "Events"},
      {MetricKind::Gauge, "helper_test_queue_length", "Queue length"},
      {MetricKind::Histogram, "helper_test_duration_seconds", "Duration"},
  };
  auto first = RegisterCollectors(reg, collectors);
  auto second = RegisterCollectors(reg, collectors);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first, second);  // the same families: a tracer of another node shares them
  // Adding the same labels again yields the same counter, so an increment through the first result
  // shows in the second.
  std::get<prometheus::Family<prometheus::Counter>*>(first[0])->Add({{"event", "a"}}).Increment();
  EXPECT_EQ(std::get<prometheus::Family<prometheus::Counter>*>(second[0])->Add({{"event", "a"}}).Value(), 1.0);
}

TEST(MetricsHelperDeathTest, ProgrammingErrorsAbort) {
  prometheus::Registry reg;
  const Collector counter[] = {{MetricKind::Counter, "helper_test_clash", "x"}};
  const Collector gauge[] = {{MetricKind::Gauge, "helper_test_clash", "x"}};
  RegisterCollectors(reg, counter);
  // Same name, different kind: the registry refuses it, and the abort message must name the
  // metric.
  EXPECT_DEATH(RegisterCollectors(reg, gauge), "registering metric helper_test_clash");

  auto small = std::make_unique<StringSlice>();
  small->reserve(4);
  // reserve(4) promises only a minimum, so the real capacity is read, checked to be below 8, and
  // used in the expected message.
  std::size_t cap = small->capacity();
  ASSERT_LT(cap, 8u);
  EXPECT_DEATH(PutStringSlice(std::move(small)),
               "expected a string slice with capacity 8 or greater, got " + std::to_string(cap));
}

TEST(MetricsHelper, LabelListsComeBackEmpty) {
  auto s = GetStringSlice();
  EXPECT_GE(s->capacity(), 8u);
  EXPECT_TRUE(s->empty());
  for (int i = 0; i < 12; i++) s->push_back("label");  // grew past 8: goes back as it is
  PutStringSlice(std::move(s));
  // The pool hands out the list returned last, so this is normally the one with twelve labels,
  // which must come back cleared.
  auto again = GetStringSlice();
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), 8u);
  PutStringSlice(std::move(again));
}

}  // namespace
}  // namespace p2p::metricshelper
