// A traffic series of a veth interface follows ping traffic, with real counters, in
// namespaces of the test's own.
#include <gtest/gtest.h>

#include <numeric>

#include "internal/network/traffic/traffic.h"
#include "platform/testing/netns.h"

namespace vantle::network {
namespace {

using namespace std::chrono_literals;
using platform::testing::NetNamespace;

TEST(TrafficNetTest, SeriesMovesWithPingTraffic) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tra"), b("trb");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b", "netns", b.name()},
           {"addr", "add", "10.99.0.1/24", "dev", "veth-a"},
           {"link", "set", "veth-a", "up"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  ASSERT_TRUE(b.Ip({"addr", "add", "10.99.0.2/24", "dev", "veth-b"}).ok());
  ASSERT_TRUE(b.Ip({"link", "set", "veth-b", "up"}).ok());

  TrafficSeries series;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread recorder = a.Spawn([&, ctx = ctx] { RecordTrafficData(series, "veth-a", ctx, 200ms); });

  ASSERT_TRUE(series.WaitAdded(1, std::chrono::steady_clock::now() + 3s));
  constexpr int kPings = 5;
  auto ping = a.Exec({"ping", "-c", std::to_string(kPings), "-i", "0.2", "-W", "1", "-q", "10.99.0.2"});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  // Two more passes: the last reply is counted.
  ASSERT_TRUE(series.WaitAdded(series.Added() + 2, std::chrono::steady_clock::now() + 3s));
  cancel();
  recorder.join();

  auto t = series.Newest();
  ASSERT_GE(t.Time->size(), 3u);
  EXPECT_LT(t.Tx->front(), 200);  // the first pass after the start is close to zero
  // An echo request or reply on the wire: 64 bytes of ICMP, 20 of IP, 14 of Ethernet.
  const double frame = 98;
  EXPECT_GE(std::accumulate(t.Tx->begin(), t.Tx->end(), 0.0), kPings * frame);
  EXPECT_GE(std::accumulate(t.Rx->begin(), t.Rx->end(), 0.0), kPings * frame);
  // A pass that ran late meets the next tick at once, so two may share a millisecond.
  for (size_t i = 1; i < t.Time->size(); ++i) {
    EXPECT_GE(std::stoll((*t.Time)[i]), std::stoll((*t.Time)[i - 1]));
  }
}

}  // namespace
}  // namespace vantle::network
