/*
 * Tests the management engine over real sockets: the route table and its token check, redirects
 * and CORS, the access log, and how WebSockets end with their server. Each test gets a fresh
 * engine, server and hub, with the hub running on its own thread. Plain requests go through Do,
 * one new connection each, while tests that hold a WebSocket open keep their own connection.
 * SocketToken gets its token from a server given the same key as the engine, which is why the
 * engine accepts it.
 */
#include "api/routes/routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "api/docs/docs.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/gui_token.h"
#include "internal/webServer/handlers.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::routes {
namespace {

using webserver::testing::Endpoint;
using webserver::testing::MgmtConn;
using util::testutil::Eventually;

// The daemon's engine on a plain server with a controller socket, plus one fast route
// and one hub WebSocket for the access-log cases.
struct Api : ::testing::Test {
  Api() : dir("vantle-i85-api") {
    access = std::make_shared<logger::CaptureWriter>();
    // The extra routes go in through this non-const pointer before the server is given the engine;
    // the member then holds it as const.
    auto e = BuildEngine(access, key);
    auto extra = e->Group("/test");
    extra.GET("/fast", [](webserver::Context& c) { c.Reply(200, "text/plain", "ok"); });
    extra.GET("/ws", webserver::HubWebSocket(hub));
    engine = e;
    ctl_path = dir.path() + "/ctl.sock";
    // Port "0" lets the system pick a free port, so the real number is read back after Start.
    auto s = webserver::Server::New(engine, {.port = "0", .controller_socket = ctl_path});
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    EXPECT_TRUE(server->Start());
    port = std::stoi(server->Port());
    hub_thread = std::thread([this] { hub.Run(hub_ctx); });
  }
  ~Api() override {
    // The cancel comes first, or the join would wait on a hub still running. Both happen before
    // the members are destroyed, since destroying a joinable std::thread ends the process.
    hub_cancel();
    hub_thread.join();
  }

  util::Result<webserver::testing::HttpReply> Do(std::string_view method, std::string_view target,
                                                 std::string_view headers = "", Endpoint ep = {}) {
    // An endpoint with a socket path is left as given, so {.unix_path = ctl_path} goes to the
    // controller socket and the default one to the TCP port.
    if (ep.unix_path.empty()) ep.port = port;
    MgmtConn c;
    VTRY(c.Connect(ep));
    return c.Do(method, target, headers);
  }

  // A token from the tray's socket, as the tray gets one.
  std::string SocketToken() {
    const std::string path = dir.path() + "/gui.sock";
    auto gui = webserver::GuiTokenServer::Start(path, key, "vantle-agent");
    EXPECT_TRUE(gui.has_value());
    MgmtConn c;
    EXPECT_TRUE(c.Connect({.unix_path = path}));
    // The reply may arrive in pieces, so it is gathered until recv returns 0 or an error, and only
    // then parsed.
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) line.append(buf, static_cast<std::size_t>(n));
    return nlohmann::json::parse(line)["token"].get<std::string>();
  }

  platform::testing::TempDir dir;
  const std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 9);
  std::shared_ptr<logger::CaptureWriter> access;
  // Declared before the engine and the server, so it is destroyed after them; the "/test/ws"
  // handler is built on it.
  system::WebSocketBroadcast hub;
  std::shared_ptr<const webserver::Engine> engine;
  std::unique_ptr<webserver::Server> server;
  std::string ctl_path;
  int port = 0;
  util::ContextPtr hub_ctx;
  util::CancelFunc hub_cancel;
  std::thread hub_thread;
  // Being declared below hub_ctx and hub_cancel, this runs once they are constructed, yet before
  // the constructor body starts the thread that uses the context. Moved above them, it would
  // assign to members that do not exist yet.
  bool init_ctx = [this] {
    std::tie(hub_ctx, hub_cancel) = util::WithCancel(util::Background());
    return true;
  }();
};

// Turns a route pattern into a path that can be requested: "/a/:id" becomes "/api/v1/a/x1".
std::string Concrete(std::string_view path) {
  std::string p = std::string(kAPIBase) + std::string(path);
  return std::regex_replace(p, std::regex(":[a-z]+"), "x1");
}

TEST_F(Api, EveryRouteNeedsATokenExceptOverTheControllerSocket) {
  ASSERT_EQ(Table().size(), 77u);
  // A repeated method and path pair collapses in the set, so a duplicate row shows as a size below
  // 77.
  std::set<std::pair<std::string_view, std::string_view>> unique;
  for (const auto& r : Table()) unique.emplace(r.method, r.path);
  EXPECT_EQ(unique.size(), 77u);
  EXPECT_EQ(std::count_if(Table().begin(), Table().end(), [](const RouteRow& r) { return r.websocket; }), 6);

  const std::string token = SocketToken();
  const std::string auth = "Authorization: " + token + "\r\n";
  for (const auto& r : Table()) {
    const std::string target = Concrete(r.path);
    SCOPED_TRACE(std::string(r.method) + " " + target);
    auto none = Do(r.method, target);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(none->body, R"({"status":false,"err_message":"Unauthorized"})");
    if (r.make) continue;  // a built handler is tested with its feature
    // The token is accepted in the header or in the query, and the controller socket needs none. A
    // 501 naming the row's handler proves that the request passed the token check and reached the
    // right row.
    for (auto reply : {Do(r.method, target, auth), Do(r.method, target + "?token=" + token),
                       Do(r.method, target, "", {.unix_path = ctl_path})}) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 501);
      EXPECT_EQ(reply->body, R"({"status":false,"err_message":"not built yet: )" + std::string(r.handler) + "\"}");
    }
  }
  EXPECT_TRUE(docs::Lookup(docs::kInstanceName).has_value());
  auto doc = nlohmann::json::parse(*docs::Lookup(docs::kInstanceName));
  EXPECT_EQ(doc["info"]["title"], "Swagger VantleAgent API");
  // The description writes a path parameter in braces, not with the colon of the route patterns.
  EXPECT_TRUE(doc["paths"].contains("/api/v1/dataplane/status/{status}"));
}

TEST_F(Api, RedirectsNotFoundAndOptionsFollowTheRoutingRules) {
  const char* cors[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                        "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"};
  auto get = Do("GET", "/api/v1/config");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->Header("Location"), "/api/v1/config/");
  // A POST gets 307 rather than 301 because 307 obliges the client to repeat the same method and
  // body.
  auto post = Do("POST", "/api/v1/profile");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->Header("Location"), "/api/v1/profile/");
  for (const char* h : cors) {
    EXPECT_FALSE(get->HasHeader(h)) << h;
    EXPECT_FALSE(post->HasHeader(h)) << h;
  }
  // Checked before the PUT below, whose 404 would add a line.
  EXPECT_TRUE(access->lines().empty());

  auto put = Do("PUT", "/api/v1/service/toggle");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 404);
  EXPECT_EQ(put->body, "404 page not found");
  for (const char* h : cors) EXPECT_TRUE(put->HasHeader(h)) << h;

  // In turn a path registered for another method, an unknown path, and one that a GET would
  // redirect: OPTIONS gets 204 before any of that matters, and without a token.
  for (const char* path : {"/api/v1/service/toggle", "/nowhere", "/api/v1/config"}) {
    auto opt = Do("OPTIONS", path);
    ASSERT_TRUE(opt.has_value());
    EXPECT_EQ(opt->status, 204) << path;
    EXPECT_EQ(opt->body, "");
    EXPECT_EQ(opt->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(opt->Header("Access-Control-Allow-Credentials"), "false");
    EXPECT_EQ(opt->Header("Access-Control-Allow-Headers"),
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
    EXPECT_EQ(opt->Header("Access-Control-Allow-Methods"), "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE");
  }
}

TEST_F(Api, AccessLogKeepsFailuresPostsAndWebSocketsAtTheirEnd) {
  logger::LogLines logs;
  const std::string token = SocketToken();
  ASSERT_EQ(Do("GET", "/test/fast")->status, 200);
  // The line counts in this test are cumulative: a quick successful GET adds none, then the 404,
  // the two POSTs and the ended WebSocket bring them to 1, 2, 3 and 4.
  EXPECT_TRUE(access->lines().empty());
  ASSERT_EQ(Do("GET", "/test/missing")->status, 404);
  ASSERT_EQ(access->lines().size(), 1u);
  ASSERT_EQ(Do("POST", "/api/v1/service/toggle?token=" + token)->status, 503);  // an empty body
  ASSERT_EQ(access->lines().size(), 2u);
  ASSERT_EQ(Do("POST", "/api/v1/service/toggle", "", {.unix_path = ctl_path})->status, 503);
  ASSERT_EQ(access->lines().size(), 3u);
  EXPECT_NE(access->lines()[2].find("client=\"controller\""), std::string::npos) << access->lines()[2];

  {
    // Do would close its connection on return, so this one is held here; the end of the block
    // closes it.
    MgmtConn ws;
    ASSERT_TRUE(ws.Connect({.port = port}));
    auto up = ws.Do("GET", "/test/ws", webserver::testing::kWebSocketUpgradeHeaders);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->status, 101);
    ASSERT_TRUE(Eventually([&] { return logs.Find("GUI WebSocket client connected: /test/ws"); }));
    // A broadcast reaches it through the hub.
    ASSERT_TRUE(Eventually([&] { return hub.OfferBroadcast("hello"); }));
    char frame[64];
    ASSERT_GT(::recv(ws.fd(), frame, sizeof frame, 0), 0);
    // A short unmasked server frame has a two-byte header, so the five payload bytes start at
    // offset 2.
    EXPECT_EQ(std::string_view(frame + 2, 5), "hello");
    // Holding the socket open shows that no line is written while it lives, and gives the
    // "latency=2." looked for below; another sleep needs another prefix.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(access->lines().size(), 3u);
  }
  ASSERT_TRUE(Eventually([&] { return access->lines().size() == 4; }));
  ASSERT_TRUE(Eventually([&] { return logs.Find("GUI WebSocket client disconnected: /test/ws"); }));
  const std::string last = access->lines()[3];
  EXPECT_NE(last.find("status=101"), std::string::npos) << last;
  EXPECT_NE(last.find("latency=2."), std::string::npos) << last;

  // The dot does not match a newline, so each entry must be exactly one line with its newline at
  // the end.
  const std::regex form(R"(^\S+Z status=\d+ latency=\S+ client="[^"]+" method=\w+ path=".*"\n$)");
  for (const auto& l : access->lines()) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

// A hub keeps its WebSockets past the server that accepted them; the server's end
// closes them and lets its io_context go only once the hub has let them go.
TEST_F(Api, AnEndingServerTakesItsWebSocketsOutOfTheHubFirst) {
  logger::LogLines logs;
  MgmtConn ws;
  ASSERT_TRUE(ws.Connect({.port = port}));
  auto up = ws.Do("GET", "/test/ws", webserver::testing::kWebSocketUpgradeHeaders);
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->status, 101);
  // The 101 can arrive before the hub has counted the client; without this wait the reset might
  // find nothing to take out.
  ASSERT_TRUE(Eventually([&] { return hub.ClientCount() == 1; }));
  server.reset();
  // Not polled: the client must be gone by the time the server's destructor returns, while the
  // hub's thread is still running.
  EXPECT_EQ(hub.ClientCount(), 0u);
  EXPECT_TRUE(logs.Find("GUI WebSocket client disconnected: /test/ws"));
  EXPECT_FALSE(logs.Find("WebSocket connections still held"));
}

}  // namespace
}  // namespace vantle::api::routes
