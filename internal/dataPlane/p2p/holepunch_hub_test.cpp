// The hole-punch hub with real WebSockets on 127.0.0.1 and scripted connections: event
// text and order, broken and stalled clients, the timestamp's zone, and what happens
// to events sent while no data plane runs. The data plane's tracer over a running hub.
#include "internal/dataPlane/p2p/holepunch_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/dataPlane/p2p/tracer.h"
#include "internal/system/hub/testing/fake_conn.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/testing/time_zone.h"

namespace vantle::dataplane::overlay {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using system::WebSocketConn;
using system::WebSocketConnPtr;
using util::testutil::Soon;
using system::testing::FakeConn;

// 2025-10-19T08:30:45.700Z: 10:30:45 in a zone two hours east of UTC.
util::ManualClock FixedClock() {
  return util::ManualClock(SteadyClock::now(),
                           util::WallTime(std::chrono::seconds(1760862645)) + std::chrono::milliseconds(700));
}

// Runs a hub's Run(ctx, wg) on a thread for the life of the object.
struct RunningHub {
  explicit RunningHub(HolePunchHub& h) : hub(h) {
    auto [c, cancel_fn] = util::WithCancel(util::Background());
    ctx = c;
    cancel = cancel_fn;
    wg.Add(1);
    thread = std::thread([this] { hub.Run(ctx, wg); });
  }
  ~RunningHub() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    cancel();
    thread.join();
  }
  // Registers `conn`, retrying while the loop is not yet serving: the loop takes a
  // registration only once it serves, and from then on it queues every Send.
  bool Register(WebSocketConnPtr conn) {
    const auto end = Soon();
    for (int i = 0; i < 200 && SteadyClock::now() < end; ++i) {
      if (hub.broadcast().OfferRegister(conn)) return true;
    }
    return false;
  }
  // Takes a real WebSocket out of the hub before its server goes away.
  bool Unregister(WebSocketConnPtr conn) {
    const auto end = Soon();
    for (int i = 0; i < 200 && SteadyClock::now() < end; ++i) {
      if (hub.broadcast().OfferUnregister(conn)) return true;
    }
    return false;
  }

  HolePunchHub& hub;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  util::WaitGroup wg;
  std::thread thread;
};

std::string EventText(int i, std::string_view stamp) {
  return fmt::format(R"({{"peer_id":"peer-{}","mechanism":"DPDT","event_type":"StartHolePunch",)"
                     R"("msg":"Initiating hole punch with peer","timestamp":"{}"}})",
                     i, stamp);
}

TEST(HolePunchHubTest, BrokenClientDroppedOthersGetEveryEventInOrder) {
  util::testutil::ScopedTimeZone zone;
  zone.Set("UTC0");
  auto clock = FixedClock();
  HolePunchHub hub(clock);
  RunningHub run(hub);
  system::testing::TestWebSocketServer server;
  system::testing::TestWebSocketClient client(server.port());
  ASSERT_TRUE(client.ok());
  auto good = server.accepted().Recv(Soon());
  ASSERT_TRUE(good.ok());
  client.StartReading();
  auto broken = std::make_shared<FakeConn>(true);
  ASSERT_TRUE(run.Register(*good));
  ASSERT_TRUE(run.Register(broken));

  for (int i = 0; i < 10; ++i)
    hub.Send("peer-" + std::to_string(i), "Initiating hole punch with peer", "StartHolePunch", kMechanismDPDT);
  for (int i = 0; i < 10; ++i) {
    auto got = client.got().Recv(Soon());
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(*got, EventText(i, "2025-10-19T08:30:45Z"));
  }
  EXPECT_TRUE(broken->closed());
  EXPECT_EQ(broken->writes().size(), 1u);  // dropped at the first event

  ASSERT_TRUE(run.Unregister(*good));
  run.Stop();
  good = util::Error::New("released");
}

TEST(HolePunchHubTest, TimestampInLocalZoneWholeSeconds) {
  util::testutil::ScopedTimeZone zone;
  zone.Set("XST-2");  // UTC+2
  auto clock = FixedClock();
  HolePunchHub hub(clock);
  RunningHub run(hub);
  auto c = std::make_shared<FakeConn>();
  ASSERT_TRUE(run.Register(c));
  hub.Send("12D3KooWpeer", "Failed to dial peer", "HolePunchAttempt", kMechanismDPDT);
  ASSERT_TRUE(util::testutil::Eventually([&] { return !c->writes().empty(); }));
  EXPECT_EQ(c->writes()[0], R"({"peer_id":"12D3KooWpeer","mechanism":"DPDT","event_type":"HolePunchAttempt",)"
                            R"("msg":"Failed to dial peer","timestamp":"2025-10-19T10:30:45+02:00"})");
}

TEST(HolePunchHubTest, StalledClientDoesNotHoldBackSend) {
  HolePunchHub hub;
  RunningHub run(hub);
  system::testing::TestWebSocketServer server;
  system::testing::TestWebSocketClient stalled(server.port(), 2048);  // never reads
  ASSERT_TRUE(stalled.ok());
  auto conn = server.accepted().Recv(Soon());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(run.Register(*conn));
  // Far more than the socket buffers hold: the loop soon waits on the stalled client
  // (up to its 5 s write deadline) while the producers go on.
  const std::string msg(1024, 'm');
  auto slowest = SteadyClock::duration::zero();
  for (int i = 0; i < 2000; ++i) {
    const auto start = SteadyClock::now();
    hub.Send("peer", msg, "StartHolePunch", kMechanismDPDT);
    slowest = std::max(slowest, SteadyClock::now() - start);
  }
  // The offer's limit plus a loaded machine's scheduling, well short of the 5 s a send
  // held by the stalled write would take.
  EXPECT_LT(slowest, system::kHubOfferLimit + std::chrono::seconds(2));
  ASSERT_TRUE(run.Unregister(*conn));  // taken once the stalled write ends (5 s at most)
  run.Stop();  // ends after the stalled write's deadline at the latest
  conn = util::Error::New("released");
}

TEST(HolePunchHubTest, WithoutRunSendReturnsAtOnceAndTheEventIsLost) {
  util::ScopedLogCapture logs;
  HolePunchHub hub;
  const auto start = SteadyClock::now();
  hub.Send("lost", "Initiating hole punch with peer", "StartHolePunch", kMechanismDPDT);
  EXPECT_LT(SteadyClock::now() - start, system::kHubOfferLimit);

  RunningHub run(hub);
  auto c = std::make_shared<FakeConn>();
  ASSERT_TRUE(run.Register(c));
  hub.Send("marker", "m", "StartHolePunch", kMechanismDPDT);
  ASSERT_TRUE(util::testutil::Eventually([&] { return !c->writes().empty(); }));
  ASSERT_EQ(c->writes().size(), 1u);
  EXPECT_NE(c->writes()[0].find("\"peer_id\":\"marker\""), std::string::npos);

  run.Stop();
  EXPECT_EQ(run.wg.Count(), 0);
  util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.Find("Exiting hole punching websocket broadcast", &e));
  EXPECT_EQ(e.level, util::LogLevel::Debug);
  // Sent after that run ended: not delivered by the next one either.
  hub.Send("stale", "m", "StartHolePunch", kMechanismDPDT);
  RunningHub again(hub);
  ASSERT_TRUE(again.Register(c));  // serving now (c was kept as a client anyway)
  hub.Send("marker2", "m", "StartHolePunch", kMechanismDPDT);
  ASSERT_TRUE(util::testutil::Eventually([&] { return c->writes().size() >= 2; }));
  again.Stop();
  ASSERT_EQ(c->writes().size(), 2u);
  EXPECT_NE(c->writes()[1].find("\"peer_id\":\"marker2\""), std::string::npos);
}

// ---- The data plane's tracer ----

namespace hp = ::p2p::holepunch;

TEST(HolePunchTracerTest, WhichEventsReachTheHub) {
  auto self = *::p2p::peer::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto remote = *::p2p::peer::Decode("12D3KooWHFrmLWTTDD4NodngtRMEVYgcTAacwzzAZdxfi9FhxAFa");
  struct Case {
    std::string type;
    decltype(hp::Event::Evt) payload;
    std::string event_type;  // "" when nothing is sent
    std::string msg;
  };
  const Case cases[] = {
      {"StartHolePunch", hp::StartHolePunchEvt{{"/ip4/1.2.3.4/udp/1/quic-v1"}, 20ms}, "StartHolePunch",
       "Initiating hole punch with peer"},
      {"DirectDial", hp::DirectDialEvt{false, 1s, "timeout"}, "HolePunchAttempt", "Failed to dial peer"},
      {"EndHolePunch", hp::EndHolePunchEvt{false, 2s, "all attempts failed"}, "HolePunchAttempt",
       "Failed to dial peer"},
      {"DirectDial", hp::DirectDialEvt{true, 1s, ""}, "", ""},
      {"EndHolePunch", hp::EndHolePunchEvt{true, 1s, ""}, "", ""},
      {"HolePunchAttempt", hp::HolePunchAttemptEvt{2}, "", ""},
      {"ProtocolError", hp::ProtocolErrorEvt{"bad message"}, "", ""},
  };
  HolePunchHub hub;
  RunningHub run(hub);
  HolePunchTracer tracer(hub);
  auto conn = std::make_shared<FakeConn>();
  ASSERT_TRUE(run.Register(conn));
  int markers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " -> " + c.event_type);
    const size_t before = conn->writes().size();
    tracer.Trace(hp::Event{1, self, remote, c.type, c.payload});
    // Everything queued before the marker is written before it.
    hub.Send("marker", "", "", "");
    ++markers;
    ASSERT_TRUE(util::testutil::Eventually([&] {
      int seen = 0;
      for (const auto& w : conn->writes()) seen += w.find("\"marker\"") != std::string::npos;
      return seen == markers;
    }));
    const auto w = conn->writes();
    const size_t sent = w.size() - before - 1;
    if (c.event_type.empty()) {
      EXPECT_EQ(sent, 0u);
      continue;
    }
    ASSERT_EQ(sent, 1u);
    auto head = fmt::format(R"({{"peer_id":"{}","mechanism":"DPDT","event_type":"{}","msg":"{}",)", remote.String(),
                            c.event_type, c.msg);
    EXPECT_EQ(w[before].rfind(head, 0), 0u) << w[before];
  }
}

}  // namespace
}  // namespace vantle::dataplane::overlay
