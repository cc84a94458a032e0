// The service-status hub with scripted clients: the message of each status text, the
// current status sent on every new client to all clients, and a client whose write does
// not complete dropped at the write deadline while the others keep receiving.
#include "internal/service/event/service_status_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/system/hub/testing/fake_conn.h"
#include "util/testing/test_deadline.h"

namespace vantle::service::event {
namespace {

using namespace std::chrono_literals;
using system::testing::FakeConn;
using util::testutil::Eventually;

struct RunningHub {
  explicit RunningHub(std::function<std::vector<std::string>()> texts = {}) : hub(std::move(texts)) {
    std::tie(ctx, cancel) = util::WithCancel(util::Background());
    thread = std::thread([this] { hub.Run(ctx); });
  }
  ~RunningHub() {
    cancel();
    thread.join();
  }
  // An offer gives up after 100 ms; a loaded machine may need more than one.
  template <class Offer>
  static bool Taken(Offer offer) {
    for (int i = 0; i < 100; ++i) {
      if (offer()) return true;
    }
    return false;
  }
  ServiceStatusHub hub;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::thread thread;
};

TEST(ServiceStatusHubTest, MessageOfEachText) {
  const std::pair<const char*, const char*> cases[] = {
      {"online", R"({"status":true})"}, {"idle", R"({"status":true})"},     {"direct", R"({"status":true})"},
      {"offline", R"({"status":false})"}, {"", R"({"status":false})"},
  };
  RunningHub h;
  auto conn = std::make_shared<FakeConn>();
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.Hub.OfferRegister(conn); }));
  size_t seen = 0;
  for (const auto& [text, want] : cases) {
    h.hub.Send(text);
    EXPECT_EQ(h.hub.LastStatus(), text);
    ASSERT_TRUE(Eventually([&] { return conn->writes().size() > seen; })) << text;
    EXPECT_EQ(conn->writes().back(), want) << "text " << text;
    seen = conn->writes().size();
  }
}

TEST(ServiceStatusHubTest, NewClientSendsTheCurrentStatusToEveryClient) {
  std::vector<std::string> texts;  // the control plane is off: no entries
  std::mutex mu;
  RunningHub h([&] {
    std::lock_guard lock(mu);
    return texts;
  });
  auto first = std::make_shared<FakeConn>();
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.AddClient(first); }));
  ASSERT_TRUE(Eventually([&] { return first->writes().size() == 1; }));
  EXPECT_EQ(first->writes()[0], R"({"status":false})");

  {
    std::lock_guard lock(mu);
    texts = {"offline", "", "relay"};
  }
  auto second = std::make_shared<FakeConn>();
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.AddClient(second); }));
  ASSERT_TRUE(Eventually([&] { return first->writes().size() == 2 && second->writes().size() == 1; }));
  EXPECT_EQ(first->writes()[1], R"({"status":true})");
  EXPECT_EQ(second->writes()[0], R"({"status":true})");
  EXPECT_EQ(h.hub.LastStatus(), "relay");
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.RemoveClient(second); }));
}

// A client that stops reading: its write blocks until the deadline the hub gave it.
class StalledConn final : public system::WebSocketConn {
 public:
  util::Status WriteText(std::string_view, util::MonoTime deadline) override {
    given = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_until(deadline);
    return util::Error::New("write deadline passed");
  }
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
  std::atomic<std::chrono::steady_clock::duration> given{};
};

TEST(ServiceStatusHubTest, ClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  RunningHub h;
  auto stalled = std::make_shared<StalledConn>();
  auto reader = std::make_shared<FakeConn>();
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.Hub.OfferRegister(stalled); }));
  ASSERT_TRUE(RunningHub::Taken([&] { return h.hub.Hub.OfferRegister(reader); }));
  const auto start = std::chrono::steady_clock::now();
  h.hub.Send("online");
  ASSERT_TRUE(Eventually([&] { return stalled->closed.load(); }, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LE(stalled->given.load(), 5s);
  ASSERT_TRUE(Eventually([&] { return reader->writes().size() == 1; }));
  // Dropped: the next message reaches the reader alone, at once.
  ASSERT_TRUE(Eventually(
      [&] {
        h.hub.Send("offline");
        return reader->writes().size() >= 2;
      },
      10ms));
  EXPECT_EQ(reader->writes()[1], R"({"status":false})");
}

}  // namespace
}  // namespace vantle::service::event
