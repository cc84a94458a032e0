// The jump-to-service routes on the daemon's engine and a loopback server, over a real
// SQLite file, before any control plane ran.
#include "api/features/jumptoservice/jumptoservice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes/routes.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/jumpToService/store.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "internal/webServer/testing/token.h"
#include "model/json.h"
#include "platform/testing/temp_root.h"

namespace vantle::api::features::jumptoservice {
namespace {

using nlohmann::json;
using webserver::testing::MgmtConn;

struct Reply {
  int status = 0;
  std::string body;
};

class JumpToServiceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(vantle::config::SaveConfig("", "agent", false, false, "18080", "18443", "0", "0").ok());
    engine_ = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key_);
    auto s = webserver::Server::New(engine_, {.port = "0"});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    port_ = std::stoi(server_->Port());
    token_ = webserver::testing::HourToken(key_);
  }
  void TearDown() override { (void)database::Reset(); }

  Reply Do(std::string_view method, const std::string& path, std::string_view body = "") {
    MgmtConn c;
    EXPECT_TRUE(c.Connect({.port = port_}));
    auto r = c.Do(method, "/api/v1/jumptoservice" + path, "Authorization: " + token_ + "\r\n", body);
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    return r ? Reply{r->status, r->body} : Reply{};
  }
  Reply Save(std::string_view name, std::string_view type, std::string_view port) {
    return Do("POST", "/config", json{{"name", name}, {"type", type}, {"port", port}}.dump());
  }
  static std::string Error(std::string_view text) {
    model::ErrorMsg e;
    e.Error = std::string(text);
    return model::ToJson(e);
  }

  platform::testing::TempRoot root_{"vantle-jtsapi"};
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 5);
  std::shared_ptr<webserver::Engine> engine_;
  std::unique_ptr<webserver::Server> server_;
  int port_ = 0;
  std::string token_;
};

TEST_F(JumpToServiceRoutes, ChecksAnswerTheLastFailingOne) {
  struct Case {
    std::string_view name, type, port, reply;
  };
  const Case cases[] = {
      {"", "ssh", "70000", "invalid port: 70000"},
      {"x", "SSH", "22", "invalid type: SSH"},
      {"x", "ssh", "abc", "invalid port: abc"},
      {"x", "ssh", "0", "invalid port: 0"},
      {"x", "ssh", "99999999999999999999", "invalid port: 99999999999999999999"},
      {"", "ssh", "22", "all fields are required"},
      {"", "", "", "invalid type: "},
  };
  logger::LogLines lines;
  for (const auto& c : cases) {
    const Reply r = Save(c.name, c.type, c.port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Error(c.reply)) << c.name << "/" << c.type << "/" << c.port;
  }
  EXPECT_TRUE(lines.Find("Port out of range"));
  EXPECT_TRUE(lines.Find("Invalid type value"));
  EXPECT_EQ(Do("GET", "/config").body, R"({"services":[],"status":true})") << "a refused save stores nothing";
  const Reply bad = Do("POST", "/config", R"({"name": 1})");
  EXPECT_EQ(bad.status, 503);
  EXPECT_TRUE(lines.Find("Failed to bind JSON: invalid request body"));
}

TEST_F(JumpToServiceRoutes, EntriesAreSavedListedAndDeletedByName) {
  EXPECT_EQ(Do("GET", "/config").body, R"({"services":[],"status":true})");
  EXPECT_EQ(Do("DELETE", "/config/ghost").body, R"({"status":true})");
  EXPECT_EQ(Save("ssh", "ssh", "22").body, R"({"status":true})");
  EXPECT_EQ(Save("ssh", "vnc", "5900").body, Error("duplicate entry"));
  // Stored canonical, so it compares with the management ports as the proxies do.
  EXPECT_EQ(Save("panel", "http", "018080").body, R"({"status":true})");
  EXPECT_EQ(json::parse(Do("GET", "/config").body),
            json::parse(R"({"services":[{"name":"ssh","type":"ssh","port":"22"},
                                        {"name":"panel","type":"http","port":"18080"}],"status":true})"));
  EXPECT_EQ(Do("DELETE", "/config/ssh").body, R"({"status":true})");
  EXPECT_EQ(Save("ssh", "vnc", "5900").body, R"({"status":true})");
  EXPECT_EQ(json::parse(Do("GET", "/config").body)["services"][1]["port"], "5900");
}

TEST_F(JumpToServiceRoutes, ADeleteWithoutANameIs503) {
  auto h = DeleteJumpToServiceConfig();
  webserver::Context c(webserver::Request{.method = "DELETE", .path = "/api/v1/jumptoservice/config/"}, {});
  c.params = {{"name", ""}};
  logger::LogLines lines;
  h(c);
  EXPECT_EQ(c.resp.status, 503);
  EXPECT_EQ(c.resp.body, Error("Missing id parameter"));
  EXPECT_TRUE(lines.Find("Missing name parameter for delete"));
}

}  // namespace
}  // namespace vantle::api::features::jumptoservice
