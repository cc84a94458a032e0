// The status hub: signals coalesce into recomputations, and a client that stops
// reading is dropped while the others still receive (loopback WebSockets).
#include "internal/dataPlane/dataPlane/status_hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/system/hub/testing/fake_conn.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::dataplane {
namespace {

using util::testutil::Eventually;
using util::testutil::Soon;
namespace md = vantle::model::dataplane;

// A hub on its own signal queue, served on a thread of its own.
struct RunningStatusHub {
  explicit RunningStatusHub(std::function<md::StatusOutput()> status) : hub(std::move(status), &signal) {
    auto [c, cancel_fn] = util::WithCancel(util::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this] { hub.Run(ctx); });
  }
  ~RunningStatusHub() { Stop(); }
  void Stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // Retries an offer that a busy loop may miss.
  template <class Offer>
  static bool Taken(Offer offer) {
    for (int i = 0; i < 200; ++i) {
      if (offer()) return true;
    }
    return false;
  }

  util::Chan<bool> signal{1};
  StatusHub hub;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::thread thread;
};

TEST(StatusHubTest, SignalsWhileBusyGiveOneMoreRecomputation) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  RunningStatusHub h([&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return md::StatusOutput{};
  });
  auto conn = std::make_shared<system::testing::FakeConn>();
  ASSERT_TRUE(RunningStatusHub::Taken([&] { return h.hub.AddClient(conn); }));  // offers the first signal
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_until(lk, Soon(), [&] { return entered; }));
  }
  EXPECT_TRUE(h.signal.TrySend(true));
  EXPECT_FALSE(h.signal.TrySend(true));  // coalesced with the pending one
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return h.hub.Computed() == 2; }));
  EXPECT_EQ(h.signal.Len(), 0u);  // nothing left to compute
  ASSERT_TRUE(Eventually([&] { return conn->writes().size() == 2; }));
  EXPECT_EQ(conn->writes()[0].rfind(R"({"id":"")", 0), 0u) << conn->writes()[0];
  ASSERT_TRUE(RunningStatusHub::Taken([&] { return h.hub.RemoveClient(conn); }));
}

TEST(StatusHubTest, StalledClientIsDroppedAndOthersStillReceive) {
  // A record large enough to fill the stalled client's buffers at once.
  md::StatusOutput big;
  md::NeighborStatus one;
  one.Id = std::string(100, 'p');
  big.NeighborStatus = std::vector<md::NeighborStatus>(4000, one);
  RunningStatusHub h([&] { return big; });
  auto server = std::make_unique<system::testing::TestWebSocketServer>();
  auto reader = std::make_unique<system::testing::TestWebSocketClient>(server->port(), 0);
  ASSERT_TRUE(reader->ok());
  auto r_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(r_conn.ok());
  ASSERT_TRUE(RunningStatusHub::Taken([&] { return h.hub.AddClient(*r_conn); }));
  reader->StartReading();
  ASSERT_TRUE(reader->got().Recv(Soon()).ok());

  auto stalled = std::make_unique<system::testing::TestWebSocketClient>(server->port(), 2048);  // never reads
  ASSERT_TRUE(stalled->ok());
  auto s_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(s_conn.ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunningStatusHub::Taken([&] { return h.hub.AddClient(*s_conn); }));
  // The stalled client is dropped at its write deadline, not before it.
  ASSERT_TRUE(Eventually([&] { return h.hub.Hub.ClientCount() == 2; }));
  ASSERT_TRUE(Eventually([&] { return h.hub.Hub.ClientCount() == 1; }, std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, system::kHubWriteTimeout);
  // The reader still receives: a record offered while the loop was busy may be lost,
  // so signal until one arrives.
  const uint64_t before = h.hub.Computed();
  bool received = false;
  for (const auto end = Soon(); !received && std::chrono::steady_clock::now() < end;) {
    while (reader->got().TryRecv()) {
    }
    (void)h.signal.TrySend(true);
    received = reader->got().Recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(500)).ok() &&
               h.hub.Computed() > before;
  }
  EXPECT_TRUE(received);
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    char buf[65536];
    failed = ::recv(stalled->fd(), buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(failed) << "the stalled client's connection is still open";

  ASSERT_TRUE(RunningStatusHub::Taken([&] { return h.hub.RemoveClient(*r_conn); }));
  r_conn = util::Error::New("released");
  s_conn = util::Error::New("released");
  // The hub's loop may still hold a connection it let go of; the connections must be
  // gone before the server whose executor they use.
  h.Stop();
  server.reset();
}

}  // namespace
}  // namespace vantle::dataplane::dataplane
