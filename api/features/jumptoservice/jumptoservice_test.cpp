// The jump-to-service routes on the daemon's engine and a loopback server, over a real
// SQLite file, before any control plane ran.
#include "api/features/jumptoservice/jumptoservice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes/testing/loopback_api.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/jumpToService/store.h"
#include "internal/logger/log_lines_testing.h"
#include "model/json.h"
#include "platform/testing/temp_root.h"

namespace vantle::api::features::jumptoservice {
namespace {

using nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
};

class JumpToServiceRoutes : public ::testing::Test {
 protected:
  // Order matters: the database is reset and its file named before the config is saved, and the
  // server starts last, so its handlers find the database ready.
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(vantle::config::SaveConfig("", "agent", false, false, "18080", "18443", "0", "0").ok());
    api_.Start(key_);
  }
  void TearDown() override { (void)database::Reset(); }

  Reply Do(std::string_view method, const std::string& path, std::string_view body = "") {
    auto r = api_.Do(method, "/jumptoservice" + path, body);
    return Reply{r.status, r.body};
  }
  Reply Save(std::string_view name, std::string_view type, std::string_view port) {
    return Do("POST", "/config", json{{"name", name}, {"type", type}, {"port", port}}.dump());
  }
  // Encodes the expected error through the model, so the tests compare whole bodies and not just
  // the text.
  static std::string Error(std::string_view text) {
    model::ErrorMsg e;
    e.Error = std::string(text);
    return model::ToJson(e);
  }

  // Declared before api_, so it is constructed first and destroyed after the server.
  platform::testing::TempRoot root_{"vantle-jtsapi"};
  // Parentheses matter: this is 32 bytes of value 5, where braces would give the two bytes 32 and
  // 5.
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 5);
  api::testing::LoopbackApi api_;
};

TEST_F(JumpToServiceRoutes, ChecksAnswerTheLastFailingOne) {
  struct Case {
    std::string_view name, type, port, reply;
  };
  // The first row fails both the required fields and the range, and the port's text wins. The
  // number of twenty digits does not fit in 64 bits. The row of three empty strings also fails the
  // type check, which comes last and gives the reply.
  const Case cases[] = {
      {"", "ssh", "70000", "invalid port: 70000"},
      {"x", "SSH", "22", "invalid type: SSH"},
      {"x", "ssh", "abc", "invalid port: abc"},
      {"x", "ssh", "0", "invalid port: 0"},
      {"x", "ssh", "99999999999999999999", "invalid port: 99999999999999999999"},
      {"", "ssh", "22", "all fields are required"},
      {"", "", "", "invalid type: "},
  };
  // Collects log lines from here on, so it must exist before the first request.
  logger::LogLines lines;
  for (const auto& c : cases) {
    const Reply r = Save(c.name, c.type, c.port);
    // A refused entry is still HTTP 200; the failure is in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Error(c.reply)) << c.name << "/" << c.type << "/" << c.port;
  }
  EXPECT_TRUE(lines.Find("Port out of range"));
  EXPECT_TRUE(lines.Find("Invalid type value"));
  EXPECT_EQ(Do("GET", "/config").body, R"({"services":[],"status":true})") << "a refused save stores nothing";
  // A number where the name's string belongs fails the decoding, which comes before the checks and
  // answers 503.
  const Reply bad = Do("POST", "/config", R"({"name": 1})");
  EXPECT_EQ(bad.status, 503);
  EXPECT_TRUE(lines.Find("Failed to bind JSON: invalid request body"));
}

TEST_F(JumpToServiceRoutes, EntriesAreSavedListedAndDeletedByName) {
  EXPECT_EQ(Do("GET", "/config").body, R"({"services":[],"status":true})");
  EXPECT_EQ(Do("DELETE", "/config/ghost").body, R"({"status":true})");
  EXPECT_EQ(Save("ssh", "ssh", "22").body, R"({"status":true})");
  // The name alone is the key: another type and port under "ssh" is still a duplicate.
  EXPECT_EQ(Save("ssh", "vnc", "5900").body, Error("duplicate entry"));
  // Stored canonical, so it compares with the management ports as the proxies do.
  EXPECT_EQ(Save("panel", "http", "018080").body, R"({"status":true})");
  // Parsed before comparing, so the order of keys within an object does not matter, while the
  // order of the list does.
  EXPECT_EQ(json::parse(Do("GET", "/config").body),
            json::parse(R"({"services":[{"name":"ssh","type":"ssh","port":"22"},
                                        {"name":"panel","type":"http","port":"18080"}],"status":true})"));
  EXPECT_EQ(Do("DELETE", "/config/ssh").body, R"({"status":true})");
  // The name is free again after the delete. The new entry goes to the end of the list, which
  // index 1 below relies on, with "panel" now at 0.
  EXPECT_EQ(Save("ssh", "vnc", "5900").body, R"({"status":true})");
  EXPECT_EQ(json::parse(Do("GET", "/config").body)["services"][1]["port"], "5900");
}

TEST_F(JumpToServiceRoutes, ADeleteWithoutANameIs503) {
  // The handler is called directly with a hand-made context, so the empty name parameter reaches
  // it without passing through the server's routing.
  auto h = DeleteJumpToServiceConfig();
  webserver::Request req;
  req.method = "DELETE";
  req.path = "/api/v1/jumptoservice/config/";
  webserver::Context c(std::move(req), {});
  c.params = {{"name", ""}};
  logger::LogLines lines;
  h(c);
  EXPECT_EQ(c.resp.status, 503);
  EXPECT_EQ(c.resp.body, Error("Missing id parameter"));
  EXPECT_TRUE(lines.Find("Missing name parameter for delete"));
}

}  // namespace
}  // namespace vantle::api::features::jumptoservice
