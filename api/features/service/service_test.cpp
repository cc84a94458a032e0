// The service routes on the daemon's engine and a loopback server, over a real SQLite
// file and fake planes: the toggle's answers and bodies, the status, and the status
// WebSocket with the process's hub.
#include "api/features/service/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "api/routes/routes.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/logger/rotating_writer.h"
#include "internal/service/event/service_status_hub.h"
#include "internal/service/service.h"
#include "internal/service/testing/fake_plane.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::service {
namespace {

using nlohmann::json;
using util::testutil::Soon;
using webserver::testing::MgmtConn;
namespace svc = vantle::service;

// Reports every byte as written, so the engine's logging sees success while nothing is kept.
class DiscardWriter final : public logger::Writer {
 public:
  util::Result<size_t> Write(std::string_view p) override { return p.size(); }
  util::Status Close() override { return {}; }
};

// Puts fake planes and a settable list of link texts under the real service code, and runs the
// process's status hub on a thread of its own. The environment, hub and database are process-wide,
// so tests must leave them idle.
class ServiceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    svc::Environment env;
    env.controlPlane = cp_;
    env.dataPlane = dp_;
    // Called by the service code on other threads while a test may be changing the list, hence the
    // lock and the returned copy.
    env.controlPlaneLinkTexts = [this] {
      std::lock_guard lock(mu_);
      return links_;
    };
    svc::SetEnvironment(env);
    engine_ = routes::BuildEngine(std::make_shared<DiscardWriter>(), key_);
    auto s = webserver::Server::New(engine_, {.port = "0"});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    port_ = std::stoi(server_->Port());
    // The expiry is in whole seconds since the epoch, one hour ahead, so the token stays valid for
    // the whole test.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1)).count();
    token_ = webserver::jwt::SignHS256(json{{"user", "u"}, {"exp", exp}}.dump(), key_);
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
    // Run occupies its thread until ctx_ is cancelled; without it no client of the socket route
    // would be served.
    hub_ = std::thread([this] { svc::event::DaemonServiceStatusHub()->Run(ctx_); });
  }
  void TearDown() override {
    // A queued toggle still uses the fake planes, so it has to finish first. The cancel makes Run
    // return, without which the join would wait for ever. The environment is cleared after the
    // server is gone, because its link function captures `this`.
    svc::WaitToggleIdle();
    cancel_();
    hub_.join();
    server_.reset();
    svc::SetEnvironment({});
    (void)database::Reset();
  }

  // The path is relative to the service routes: "/toggle" becomes "/api/v1/service/toggle". A
  // failed exchange gives status 0 and a null JSON value.
  std::pair<int, json> Do(std::string_view method, const std::string& path, std::string_view body = "") {
    MgmtConn c;
    EXPECT_TRUE(c.Connect({.port = port_}));
    auto r = c.Do(method, "/api/v1/service" + path, "Authorization: " + token_ + "\r\n", body);
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Replaces the whole list; it sends nothing to the hub, so connected sockets learn of it only
  // with the next message.
  void Links(std::vector<std::string> texts) {
    std::lock_guard lock(mu_);
    links_ = std::move(texts);
  }

  platform::testing::TempRoot root_{"vantle-service-routes"};
  std::shared_ptr<svc::testing::FakePlane> cp_ = std::make_shared<svc::testing::FakePlane>();
  std::shared_ptr<svc::testing::FakePlane> dp_ = std::make_shared<svc::testing::FakePlane>();
  std::mutex mu_;
  std::vector<std::string> links_;  // guarded by mu_
  std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 0x5a);
  std::shared_ptr<webserver::Engine> engine_;
  std::unique_ptr<webserver::Server> server_;
  int port_ = 0;
  std::string token_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  std::thread hub_;
};

// Follows a toggle through its three stages: nothing stored, accepted with `pending` true, and
// applied. Each POST answers before the planes are done, so the reads of the outcome come after
// WaitToggleIdle.
TEST_F(ServiceRoutes, ToggleAnswersAtOnceAndReadsBackWhenApplied) {
  // Nothing stored yet: the read's database error, as a failed operation.
  auto [noRow, unread] = Do("GET", "/toggle");
  EXPECT_EQ(noRow, 200);
  EXPECT_EQ(unread, (json{{"status", false}, {"err_message", "record not found"}}));

  struct Case {
    const char* body;
    int status;
    json reply;
  };
  // A null reply marks a body that cannot be decoded; there only a false status and some error
  // text are checked. "[true]" is valid JSON but not an object, and fails too, while the unknown
  // key "other" is ignored.
  const Case cases[] = {
      {"{", 503, nullptr},
      {"", 503, nullptr},
      {"[true]", 503, nullptr},
      {R"({"enable":true,"enable_on_boot":false,"other":1})", 200,
       {{"enable", true}, {"enable_on_boot", false}, {"pending", true}, {"status", true}}},
      // Missing keys count as false: off, and no autostart.
      {"{}", 200, {{"enable", false}, {"enable_on_boot", false}, {"pending", true}, {"status", true}}},
  };
  for (const Case& c : cases) {
    auto [status, reply] = Do("POST", "/toggle", c.body);
    EXPECT_EQ(status, c.status) << c.body << " " << reply.dump();
    if (c.status == 503) {
      EXPECT_EQ(reply["status"], false) << c.body;
      EXPECT_FALSE(reply.value("err_message", "").empty()) << c.body;
    } else {
      EXPECT_EQ(reply, c.reply) << c.body;
    }
  }
  // Two posts were accepted, first on and then `{}` for off. The later one decides, so the last
  // call on both planes is "disable".
  svc::WaitToggleIdle();
  EXPECT_EQ(cp_->Last(), "disable");
  EXPECT_EQ(dp_->Last(), "disable");
  auto [read, toggle] = Do("GET", "/toggle");
  EXPECT_EQ(read, 200);
  EXPECT_EQ(toggle, (json{{"enable", false}, {"enable_on_boot", false}, {"pending", false}, {"status", true}}));

  // The data plane's failure comes after the answer, so the POST still gets 200 and the error
  // shows only in the later read.
  dp_->failEnable = true;
  ASSERT_EQ(Do("POST", "/toggle", R"({"enable":true})").first, 200);
  svc::WaitToggleIdle();
  EXPECT_EQ(Do("GET", "/toggle").second["last_error"], "enable failed: no device");
}

// Without links the status is false. With "offline" and "relay" it is true: one link that is up is
// enough, whatever the others say.
TEST_F(ServiceRoutes, StatusFollowsTheControlPlanesLinks) {
  EXPECT_EQ(Do("GET", "/status").second, (json{{"status", false}}));
  Links({"offline", "relay"});
  EXPECT_EQ(Do("GET", "/status").second, (json{{"status", true}}));
}

// The first client gets the status on joining and again on a Send; a second client's joining then
// brings one message to both.
TEST_F(ServiceRoutes, StatusSocketGetsTheCurrentStatusAndEveryChange) {
  // Starts capturing before any socket opens, because the end of the test counts the disconnect
  // lines of both clients.
  logger::LogLines lines;
  {
    // The token travels in the query here, not in the Authorization header that Do sends.
    const std::string path = "/api/v1/service/status/ws?token=" + token_;
    system::testing::TestWebSocketClient first(static_cast<uint16_t>(port_), 0, path);
    ASSERT_TRUE(first.ok());
    first.StartReading();
    auto got = first.got().Recv(Soon());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, R"({"status":false})") << "the control plane is off";

    // Sends a status straight through the hub while the link list is still empty, so the `true`
    // comes from the text given here.
    svc::event::DaemonServiceStatusHub()->Send("idle");
    got = first.got().Recv(Soon());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, R"({"status":true})");

    // Set before the second client connects, so that the status worked out for its joining is
    // already true.
    Links({"direct"});
    system::testing::TestWebSocketClient second(static_cast<uint16_t>(port_), 0, path);
    ASSERT_TRUE(second.ok());
    second.StartReading();
    // The first client gets this message as well, although only the second has just joined.
    for (auto* c : {&first, &second}) {
      got = c->got().Recv(Soon());
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, R"({"status":true})");
    }
    // Waits 200 ms for a message that must not come; a second broadcast for the one joining would
    // show up here.
    EXPECT_FALSE(first.got().Recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)).ok())
        << "one message each";
  }
  // The handlers' unregistering and closing finish before the server goes: each logs
  // its client's leaving once its socket is closed.
  EXPECT_TRUE(util::testutil::Eventually(
      [&] { return lines.Matching("GUI WebSocket client disconnected").size() >= 2; }, std::chrono::milliseconds(10)))
      << lines.Text();
  // A handler logs the leaving as its read ends and unregisters right after.
  EXPECT_TRUE(util::testutil::Eventually([] { return svc::event::DaemonServiceStatusHub()->Hub.ClientCount() == 0u; }));
}

}  // namespace
}  // namespace vantle::api::features::service
