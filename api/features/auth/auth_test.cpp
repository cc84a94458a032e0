/*
 * Drives the account routes end to end: a real HTTP request goes through the engine and its
 * handlers to the account, which talks to a scripted controller. The fixture builds that chain in
 * SetUp, and Call sends one authorised request through it. Tests script the controller with On,
 * then check both the reply to the client and the requests the controller received. Retries run on
 * a manual clock, so failing logins take no real waiting.
 */
#include "api/features/auth/auth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "api/routes/routes.h"
#include "internal/auth/account.h"
#include "internal/auth/testing/stand_in_controller.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "internal/webServer/testing/token.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace vantle::api::features::auth {
namespace {

using nlohmann::json;
using vantle::auth::testing::Seen;
using vantle::auth::testing::StandInController;
using platform::testing::HTTPReply;

// The daemon's engine on a loopback server, its account pointed at a stand-in
// controller, with the retry's sleeps on a test clock.
class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(util::MakeDirs(platform::SupportDir(), 0755).ok());
    vantle::auth::AccountOptions o;
    // The options are set before the server starts, so the first request already reaches the
    // scripted controller.
    o.base_url = controller_.URL();
    o.root_ca_pem = platform::testing::LocalhostCert().pem;
    o.clock = &clock_;
    // Sleeping moves the manual clock forward and returns at once.
    o.sleep = [this](util::Duration d) { clock_.Advance(d); };
    o.toggle = [](bool, bool, bool) -> util::Status { return {}; };
    vantle::auth::SetDefaultAccountOptions(o);
    engine_ = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key_);
    // Port "0" lets the system pick a free port; Call reads the chosen one back through Port().
    auto s = webserver::Server::New(engine_, {.port = "0"});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    // Signed with the same key_ the engine was built with; another key would get the calls refused
    // before they reach the handlers.
    token_ = webserver::testing::HourToken(key_, 1000);
  }
  void TearDown() override {
    // The server goes first, so no handler is running while the account options and the database
    // are reset.
    server_.reset();
    vantle::auth::SetDefaultAccountOptions({});
    (void)database::Reset();
  }

  // The reply's status and body.
  std::pair<int, std::string> Call(std::string_view method, std::string_view path, std::string_view body = "") {
    webserver::testing::MgmtConn c;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed exchange
    // yields {0, ""}, which then fails the caller's comparison too.
    EXPECT_TRUE(c.Connect({.port = std::stoi(server_->Port())}));
    auto r = c.Do(method, "/api/v1" + std::string(path), "Authorization: " + token_ + "\r\n", body);
    EXPECT_TRUE(r.has_value());
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  platform::testing::TempRoot root_{"vantle-auth-api"};
  // Declared before controller_, which takes it in its constructor; members are built in
  // declaration order.
  util::ManualClock clock_;
  StandInController controller_{clock_};
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 3);
  std::shared_ptr<webserver::Engine> engine_;
  std::unique_ptr<webserver::Server> server_;
  std::string token_;
};

TEST_F(AuthRoutes, UndecodableBodiesAre503WithoutAControllerRequest) {
  for (const char* path : {"/auth/login", "/auth/account/create", "/auth/account/edit", "/auth/account/resetpassword"}) {
    // The body is cut off after the colon, so decoding fails before a field can be read.
    auto [status, body] = Call("POST", path, "{\"username\":");
    EXPECT_EQ(status, 503) << path;
    auto j = json::parse(body);
    EXPECT_EQ(j["status"], false);
    EXPECT_FALSE(j["err_message"].get<std::string>().empty());
  }
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(AuthRoutes, LoginRepliesCarryTheCode) {
  // The 502 is repeated for every attempt: the login makes three requests before it gives up with
  // controller_unreachable.
  controller_.On("POST /api/v1/settings/account/login", [](const Seen&) { return HTTPReply(502, ""); });
  auto [status, body] = Call("POST", "/auth/login", R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(status, 200);
  // Parsed values are compared, so the order of the keys does not matter here, unlike in the text
  // comparison for the successful login.
  EXPECT_EQ(json::parse(body), json({{"status", false},
                                     {"err_message", "unable to reach the controller, please try again"},
                                     {"err_code", "controller_unreachable"}}));
  EXPECT_EQ(controller_.Requests().size(), 3u);

  // A 200 carrying status false counts as a refusal and is not a transport failure; the
  // controller's own text "no such user" is replaced by the general one.
  controller_.On("POST /api/v1/settings/account/login",
                 [](const Seen&) { return HTTPReply(200, R"({"status":false,"err_message":"no such user"})"); });
  std::tie(status, body) = Call("POST", "/auth/login", R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(json::parse(body), json({{"status", false},
                                     {"err_message", "username or password is incorrect"},
                                     {"err_code", "invalid_stored_credentials"}}));

  controller_.On("POST /api/v1/settings/account/login", [](const Seen&) { return HTTPReply(200, R"({"status":true})"); });
  std::tie(status, body) = Call("POST", "/auth/login", R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(body, R"({"status":true,"username":"alice"})");
}

TEST_F(AuthRoutes, OtherRoutesAnswerThroughTheTemplate) {
  EXPECT_EQ(Call("GET", "/auth/login/status").second, R"({"isLogin":false,"status":true})");
  EXPECT_EQ(Call("POST", "/auth/logout").second, R"({"status":false,"err_message":"no account found"})");
  // "b" and "c" differ, yet the reply is about the missing account: that check comes before the
  // comparison of the new passwords.
  EXPECT_EQ(Call("POST", "/auth/account/edit", R"({"current_password":"a","new_password":"b","confirm_password":"c"})"),
            std::pair(200, std::string(R"({"status":false,"err_message":"no account found"})")));
  controller_.On("POST /api/v1/settings/account/forgotPassword",
                 [](const Seen&) { return HTTPReply(200, R"({"status":true})"); });
  EXPECT_EQ(Call("POST", "/auth/account/resetpassword", R"({"username":"alice"})").second, R"({"status":true})");
  // The client's "username" goes to the controller as "account".
  EXPECT_EQ(json::parse(controller_.Requests().back().body), json({{"account", "alice"}}));
}

}  // namespace
}  // namespace vantle::api::features::auth
