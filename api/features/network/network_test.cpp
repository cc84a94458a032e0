// The traffic-statistics WebSocket on the daemon's engine over three series the test
// fills, and the parsing of its request messages.
#include "api/features/network/network.h"

#include <gtest/gtest.h>

#include "api/features/controlplane/routes_fixture_testing.h"
#include "internal/network/traffic/traffic.h"

namespace vantle::api::features::network {
namespace {

using nlohmann::json;

constexpr int64_t kFirstSampleMs = 1700000000000;
constexpr int kSamples = 600;  // ten minutes

// Each series' tx values start at its own base, so a reply tells which series it read.
constexpr double kWanBase = 0, kDataPlaneBase = 10000, kControlPlaneBase = 20000;

// Runs the routes over three series that differ only in their tx base, filled before a test
// connects.
class StatisticsSocket : public testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // One sample per second: sample i has tx base + i and rx i. The last, i = 599, is at
    // 1700000599000 and has tx 10599 in the data plane's series.
    for (int i = 0; i < kSamples; ++i) {
      const int64_t at = kFirstSampleMs + i * 1000;
      wan_.Add(at, kWanBase + i, i);
      dataplane_.Add(at, kDataPlaneBase + i, i);
      controlplane_.Add(at, kControlPlaneBase + i, i);
    }
    // The route code keeps bare pointers to these members.
    UseTrafficSeries({&wan_, &dataplane_, &controlplane_});
  }
  void TearDown() override {
    // The pointers are taken out before the members are destroyed, since a reply would otherwise
    // go on reading through them.
    UseTrafficSeries({});
    RoutesFixture::TearDown();
  }

  vantle::network::TrafficSeries wan_, dataplane_, controlplane_;
};

TEST_F(StatisticsSocket, AnswersEachRequestFromItsSeries) {
  struct Case {
    std::string request;
    double base;    // of the series read; < 0: none
    int samples;    // newest samples answered
  };
  // "eth9" names no series: a reply still comes, with empty lists. A missing, zero or negative
  // time_length gives the default of 300, and a huge one gives the 600 samples the series holds.
  const Case cases[] = {
      {R"({"iface":"dp-tun0","time_length":5})", kDataPlaneBase, 5},
      {R"({"iface":"cp-tun0","time_length":2})", kControlPlaneBase, 2},
      {R"({"iface":"","time_length":1})", kWanBase, 1},
      {R"({"time_length":3})", kWanBase, 3},
      {R"({"iface":"eth9","time_length":5})", -1, 0},
      {R"({"iface":"dp-tun0"})", kDataPlaneBase, 300},
      {R"({"iface":"dp-tun0","time_length":0})", kDataPlaneBase, 300},
      {R"({"iface":"dp-tun0","time_length":-3})", kDataPlaneBase, 300},
      {R"({"iface":"dp-tun0","time_length":1000000000000})", kDataPlaneBase, kSamples},
  };
  // One connection serves the whole table, so a stray reply to a message that is not a request
  // would shift the later reads and fail them.
  testing::WsClient ws(api_.port, WsPath("/network/statistics/ws"));
  ASSERT_TRUE(ws.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Text that is not a request gets no reply and leaves the socket open: the next
    // reply is the request's.
    ASSERT_TRUE(ws.Send("hello"));
    ASSERT_TRUE(ws.Send(R"({"iface":7})"));
    ASSERT_TRUE(ws.Send(c.request));
    auto text = ws.Read();
    ASSERT_TRUE(text.has_value());
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    const json got = json::parse(*text);
    EXPECT_EQ(got["status"], true);
    ASSERT_EQ(got["time"].size(), static_cast<size_t>(c.samples));
    ASSERT_EQ(got["tx"].size(), static_cast<size_t>(c.samples));
    ASSERT_EQ(got["rx"].size(), static_cast<size_t>(c.samples));
    if (c.samples == 0) continue;
    // For 5 samples, first is 600 - 5 = 595, so the data plane's tx runs from 10595 to 10599.
    const int first = kSamples - c.samples;
    EXPECT_EQ(got["tx"].front().get<double>(), c.base + first);
    EXPECT_EQ(got["tx"].back().get<double>(), c.base + kSamples - 1) << "the newest last";
    // Times travel as decimal strings of milliseconds, not as numbers.
    EXPECT_EQ(got["time"].back(), std::to_string(kFirstSampleMs + (kSamples - 1) * 1000));
  }
}

TEST_F(StatisticsSocket, RepliesComeInOrderAndEndWithTheClient) {
  testing::WsClient ws(api_.port, WsPath("/network/statistics/ws"));
  ASSERT_TRUE(ws.ok());
  // Sends exactly the queue's limit, so no request is dropped even if none is answered before the
  // last arrives. The lengths 1 to 16 tell the replies apart and show their order.
  for (int n = 1; n <= static_cast<int>(kPendingStatisticsRequests); ++n) {
    ASSERT_TRUE(ws.Send(R"({"iface":"cp-tun0","time_length":)" + std::to_string(n) + "}"));
  }
  for (int n = 1; n <= static_cast<int>(kPendingStatisticsRequests); ++n) {
    auto text = ws.Read();
    ASSERT_TRUE(text.has_value()) << n;
    EXPECT_EQ(json::parse(*text)["tx"].size(), static_cast<size_t>(n));
  }
  // No series set: the replies are empty, never a failure.
  UseTrafficSeries({});
  // The open connection sees the change, since the series is looked up anew for each reply.
  ASSERT_TRUE(ws.Send(R"({"iface":"dp-tun0","time_length":5})"));
  auto text = ws.Read();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(json::parse(*text), json::parse(R"({"time":[],"tx":[],"rx":[],"status":true})"));
}

// Calls the parser directly, which shows what a reply cannot: the source chosen, and the count
// before the length of the series limits it.
TEST(StatisticsRequest, ParsesWhatTheSocketAnswers) {
  struct Case {
    const char* message;
    std::optional<TrafficSource> source;  // nullopt: not a request
    size_t samples;
  };
  // An empty object is a request, for the WAN with 300 samples. Interface names match by case, so
  // "DP-TUN0" gets kNone and still parses. 6001 is cut to 6000, and the lowest 64-bit value counts
  // as not positive.
  const Case cases[] = {
      {"hello", std::nullopt, 0},
      {"", std::nullopt, 0},
      {R"({"iface":1})", std::nullopt, 0},
      {R"({"time_length":"5"})", std::nullopt, 0},
      {R"([])", std::nullopt, 0},
      {R"({})", TrafficSource::kWAN, 300},
      {R"({"iface":"dp-tun0","time_length":5})", TrafficSource::kDataPlane, 5},
      {R"({"iface":"cp-tun0","time_length":-9223372036854775808})", TrafficSource::kControlPlane, 300},
      {R"({"iface":"DP-TUN0","time_length":6001})", TrafficSource::kNone, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = ParseStatisticsRequest(c.message);
    ASSERT_EQ(r.has_value(), c.source.has_value());
    if (!r) continue;
    EXPECT_EQ(r->source, *c.source);
    EXPECT_EQ(r->samples, c.samples);
  }
}

}  // namespace
}  // namespace vantle::api::features::network
