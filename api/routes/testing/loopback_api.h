// Test support for route tests: the daemon's engine on a loopback server, a token
// valid for an hour signed with the test's key, and plain requests under "/api/v1".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "api/routes/routes.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "internal/webServer/testing/token.h"

namespace vantle::api::testing {

struct ApiReply {
  int status = 0;
  std::string body;
};

struct LoopbackApi {
  // Asserts, so call it from SetUp.
  void Start(const std::vector<std::uint8_t>& key) {
    engine = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key);
    auto s = webserver::Server::New(engine, {.port = "0"});
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    ASSERT_TRUE(server->Start());
    port = std::stoi(server->Port());
    token = webserver::testing::HourToken(key);
  }

  // `path` under "/api/v1"; a failed exchange is a test failure and an empty reply.
  ApiReply Do(std::string_view method, const std::string& path, std::string_view body = "") {
    webserver::testing::MgmtConn c;
    EXPECT_TRUE(c.Connect({.port = port}, 70000));
    auto r = c.Do(method, "/api/v1" + path, "Authorization: " + token + "\r\n", body);
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    return r ? ApiReply{r->status, r->body} : ApiReply{};
  }

  std::shared_ptr<webserver::Engine> engine;
  std::unique_ptr<webserver::Server> server;
  int port = 0;
  std::string token;
};

}  // namespace vantle::api::testing
