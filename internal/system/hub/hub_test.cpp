// The hub loop with scripted connections, and with real WebSockets on 127.0.0.1: a
// client that stops reading is closed after the 5 s write deadline while the others
// keep receiving.
#include "internal/system/hub/hub.h"

#include <gtest/gtest.h>


#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/system/hub/testing/fake_conn.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "util/testing/test_deadline.h"

namespace vantle::system {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using util::testutil::Soon;
using testing::FakeConn;

// Runs a hub's loop on a thread for the life of the object.
struct RunningHub {
  RunningHub() {
    auto [c, cancel_fn] = util::WithCancel(util::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this] { hub.Run(ctx); });
  }
  ~RunningHub() {
    cancel();
    thread.join();
  }
  // Returns once everything offered before has been handled: the loop serves one
  // value at a time, and it takes this one (an unknown connection's unregistration,
  // which writes nothing) only after it has finished the previous one, writes included.
  void Sync() { ASSERT_TRUE(hub.Unregister.Send(std::make_shared<FakeConn>(), Soon()).ok()); }

  WebSocketBroadcast hub;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::thread thread;
};

// An offer gives up after 100 ms by design, and on a loaded machine even an idle loop can
// take longer to get back to its queues; retry until the loop takes it. A refused offer
// is never delivered, so a retry adds no duplicate.
template <class Offer>
bool Taken(Offer offer) {
  const auto end = Soon();
  for (int i = 0; i < 200 && SteadyClock::now() < end; ++i) {
    if (offer()) return true;
  }
  return false;
}

TEST(HubTest, RegisterBroadcastUnregisterAndFailedWrites) {
  RunningHub h;
  EXPECT_TRUE(Taken([&] { return h.hub.OfferBroadcast("to nobody"); }));

  auto good = std::make_shared<FakeConn>();
  auto dead = std::make_shared<FakeConn>(true);
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(good); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(dead); }));
  // Unknown: no change.
  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(std::make_shared<FakeConn>()); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("one"); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("two"); }));
  h.Sync();
  EXPECT_TRUE(dead->closed());  // removed at the first message after its death
  EXPECT_EQ(dead->writes(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(good->writes(), (std::vector<std::string>{"one", "two"}));

  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(good); }));
  ASSERT_TRUE(Taken([&] { return h.hub.OfferBroadcast("three"); }));
  h.Sync();
  EXPECT_FALSE(good->closed());  // the handler closes it, not the loop
  EXPECT_EQ(good->writes(), (std::vector<std::string>{"one", "two"}));
}

TEST(HubTest, UpdateMessage) {
  RunningHub h;
  auto c = std::make_shared<FakeConn>();
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(c); }));
  // Send reports nothing; whether the loop took it shows on the client.
  ASSERT_TRUE(Taken([&] {
    h.hub.Send("https://example.invalid/a.deb", "1.2.0");
    h.Sync();
    return !c->writes().empty();
  }));
  EXPECT_EQ(c->writes(),
            (std::vector<std::string>{
                R"({"new_version":"1.2.0","current_version":"1.1.10","url":"https://example.invalid/a.deb"})"}));
}

TEST(HubTest, OfferFailsWithoutALoop) {
  WebSocketBroadcast hub;
  auto start = SteadyClock::now();
  EXPECT_FALSE(hub.OfferBroadcast("lost"));
  EXPECT_FALSE(hub.OfferRegister(std::make_shared<FakeConn>()));
  EXPECT_GE(SteadyClock::now() - start, 2 * kHubOfferLimit);
  EXPECT_LT(SteadyClock::now() - start, 2 * kHubOfferLimit + 5s);  // bounded, not blocked
}

// A connection whose writes wait until the test opens the gate: it holds the loop.
class GatedConn final : public WebSocketConn {
 public:
  util::Status WriteText(std::string_view msg, util::MonoTime) override {
    std::unique_lock<std::mutex> lk(mu_);
    writes_.emplace_back(msg);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return {};
  }
  void Close() override {}
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitWrites(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, Soon(), [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> writes_;
};

TEST(HubTest, ProducerQueueNeverWaitsAndDropsTheOldest) {
  WebSocketBroadcast hub(HubOptions{.producer_queue = 4});
  // No loop: refused at once, and not kept for a later loop.
  auto start = SteadyClock::now();
  EXPECT_FALSE(hub.OfferBroadcast("before"));
  EXPECT_LT(SteadyClock::now() - start, kHubOfferLimit);

  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread loop([&, ctx = ctx] { hub.Run(ctx); });
  auto gate = std::make_shared<GatedConn>();
  ASSERT_TRUE(Taken([&] { return hub.OfferRegister(gate); }));
  // Offers are taken only once the loop serves; the first one then holds it in a write.
  ASSERT_TRUE(Taken([&] { return hub.OfferBroadcast("m0"); }));
  ASSERT_TRUE(gate->WaitWrites(1));
  start = SteadyClock::now();
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(hub.OfferBroadcast("m" + std::to_string(i)));
  EXPECT_LT(SteadyClock::now() - start, kHubOfferLimit);  // none waited for the loop
  gate->Open();
  ASSERT_TRUE(gate->WaitWrites(5));
  EXPECT_EQ(gate->writes(), (std::vector<std::string>{"m0", "m4", "m5", "m6", "m7"}));
  cancel();
  loop.join();
  EXPECT_FALSE(hub.OfferBroadcast("after"));
  EXPECT_EQ(gate->writes().size(), 5u);
}

using Server = testing::TestWebSocketServer;
using Client = testing::TestWebSocketClient;

TEST(HubWebSocketTest, StalledClientIsClosedAndOthersKeepReceiving) {
  auto server = std::make_unique<Server>();
  RunningHub h;
  auto reader = std::make_unique<Client>(server->port(), 0);
  ASSERT_TRUE(reader->ok());
  auto r_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(r_conn.ok());
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(*r_conn); }));
  reader->StartReading();
  auto stalled = std::make_unique<Client>(server->port(), 2048);  // never reads
  ASSERT_TRUE(stalled->ok());
  auto s_conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(s_conn.ok());
  ASSERT_TRUE(Taken([&] { return h.hub.OfferRegister(*s_conn); }));

  const std::string big(512 * 1024, 'x');
  const auto start = SteadyClock::now();
  ASSERT_TRUE(h.hub.Broadcast.Send(big, Soon()).ok());
  // While the loop waits on the stalled client, offers fail after 100 ms.
  EXPECT_FALSE(h.hub.OfferBroadcast("dropped"));
  // The loop is freed by the write deadline, not before it. How soon after depends on
  // how fast a loaded machine writes the message to the reader, so this send's own
  // deadline only stops a loop that never gets free from hanging the test.
  ASSERT_TRUE(h.hub.Broadcast.Send("after", SteadyClock::now() + kHubWriteTimeout + 10s).ok());
  EXPECT_GE(SteadyClock::now() - start, kHubWriteTimeout);

  auto first = reader->got().Recv(Soon());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), big.size());
  auto second = reader->got().Recv(Soon());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "after");

  // The stalled client's connection was closed by the server: once it reads, what
  // is buffered drains and the read fails.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    char buf[65536];
    failed = ::recv(stalled->fd(), buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(failed) << "the stalled client's connection is still open";

  // Streams go before the server's io_context: out of the hub, then our handles.
  ASSERT_TRUE(Taken([&] { return h.hub.OfferUnregister(*r_conn); }));
  h.Sync();
  r_conn = util::Error::New("released");
  s_conn = util::Error::New("released");
  server.reset();  // closes the reader's connection; its thread ends
}

}  // namespace
}  // namespace vantle::system
