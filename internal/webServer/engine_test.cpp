/*
 * Checks routing, middleware order, the choice of client address and text decoding without a
 * server or a socket. The routing cases share a fixture with a small set of routes, while the
 * other tests build an Engine, Context or Request by hand. Where a chain has to run, the test does
 * it in two steps: Lookup picks the chain and a Context runs it.
 */
#include "internal/webServer/engine.h"

#include <gtest/gtest.h>

namespace vantle::webserver {
namespace {

// Leaves its mark and returns without replying, so the chain goes on. The string must outlive the
// handler, which keeps only the pointer.
HandlerFunc Mark(std::string* trace, std::string what) {
  return [trace, what](Context&) { *trace += what; };
}

HandlerFunc Answer(std::string name) {
  return [name](Context& c) { c.Reply(200, "text/plain", name); };
}

// The routes overlap: "/dataplane/status/ws" is a literal for GET but falls under ":status" for
// POST, so the cases show that matching is done per method.
struct Table : ::testing::Test {
  Table() {
    auto g = engine.Group("/api/v1");
    g.GET("/config/", Answer("load"));
    g.POST("/profile/", Answer("create"));
    g.GET("/dataplane/status", Answer("status"));
    g.POST("/dataplane/status/:status", Answer("set"));
    g.GET("/dataplane/status/ws", Answer("ws"));
    g.GET("/dataplane/services/list/:id", Answer("by-id"));
    g.DELETE("/jumptoservice/config/:name", Answer("delete"));
  }
  Engine engine;
};

TEST_F(Table, MatchesExactPathsParametersAndRedirectsTrailingSlashes) {
  struct Case {
    const char* method;
    const char* path;
    Match::Kind kind;
    // The registered pattern for kRoute, the target for kRedirect; not compared for kNotFound.
    std::string route_or_location;
    int redirect = 0;
  } cases[] = {
      {"GET", "/api/v1/config/", Match::kRoute, "/api/v1/config/"},
      {"GET", "/api/v1/config", Match::kRedirect, "/api/v1/config/", 301},
      {"POST", "/api/v1/profile", Match::kRedirect, "/api/v1/profile/", 307},
      {"GET", "/api/v1/dataplane/status/", Match::kRedirect, "/api/v1/dataplane/status", 301},
      {"GET", "/api/v1/dataplane/status/ws", Match::kRoute, "/api/v1/dataplane/status/ws"},
      {"POST", "/api/v1/dataplane/status/ws", Match::kRoute, "/api/v1/dataplane/status/:status"},
      {"POST", "/api/v1/dataplane/status/enable", Match::kRoute, "/api/v1/dataplane/status/:status"},
      {"DELETE", "/api/v1/jumptoservice/config/ssh/", Match::kRedirect, "/api/v1/jumptoservice/config/ssh", 307},
      // A method the path does not have, an empty parameter, another case: no route.
      {"PUT", "/api/v1/config/", Match::kNotFound, ""},
      {"POST", "/api/v1/config", Match::kNotFound, ""},
      {"GET", "/api/v1/dataplane/services/list/", Match::kNotFound, ""},
      {"GET", "/API/v1/config/", Match::kNotFound, ""},
      {"OPTIONS", "/api/v1/config", Match::kNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = engine.Lookup(c.method, c.path, "");
    // Stops the test on a wrong kind, since the fields compared below depend on it.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == Match::kRoute) {
      EXPECT_EQ(m.route, c.route_or_location);
    }
    if (c.kind == Match::kRedirect) {
      EXPECT_EQ(m.location, c.route_or_location);
      EXPECT_EQ(m.redirect_status, c.redirect);
    }
  }
  Match m = engine.Lookup("GET", "/api/v1/dataplane/services/list/12D3KooW", "");
  ASSERT_EQ(m.kind, Match::kRoute);
  // Must be an ASSERT: the next line reads params[0].
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (Header{"id", "12D3KooW"}));
  // The query goes behind the added slash, not between the path and the slash.
  EXPECT_EQ(engine.Lookup("GET", "/api/v1/config", "a=1&b=2").location, "/api/v1/config/?a=1&b=2");
}

TEST(Engine, GroupMiddlewareReachesOnlyLaterRoutesAndRunsInOrder) {
  Engine engine;
  std::string trace;
  // Has to come before Group(), which copies the engine's middlewares at that moment.
  engine.Use(Mark(&trace, "E"));
  auto g = engine.Group("/g");
  g.GET("/open", Mark(&trace, "h1"));
  g.Use(Mark(&trace, "T"));
  g.GET("/closed", Mark(&trace, "h2"));
  // Reply ends the exchange, so "h3" must not show up in the trace of "/refused".
  g.Use([](Context& c) { c.Reply(401, "", "no"); });
  g.GET("/refused", Mark(&trace, "h3"));

  auto run = [&](const char* path) {
    trace.clear();
    Match m = engine.Lookup("GET", path, "");
    // The Context only views the chain, which lives in `engine` and so outlasts this call.
    Context c(Request{}, m.chain ? *m.chain : engine.NotFoundChain());
    c.Run();
    return std::make_pair(trace, c.resp.status);
  };
  // No handler replies here; 200 is the default status of a Response.
  EXPECT_EQ(run("/g/open"), std::make_pair(std::string("Eh1"), 200));
  EXPECT_EQ(run("/g/closed"), std::make_pair(std::string("ETh2"), 200));
  EXPECT_EQ(run("/g/refused"), std::make_pair(std::string("ET"), 401));
  EXPECT_EQ(run("/nowhere"), std::make_pair(std::string("E"), 404));
}

TEST(Context, ClientAddressTrustsForwardingHeadersOnlyFromLoopback) {
  struct Case {
    std::string peer;
    std::vector<Header> headers;
    std::string want;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.5"}}, "10.0.0.5"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.9, 10.0.0.5, 127.0.0.1"}}, "10.0.0.5"},
      {"127.0.0.1", {{"X-Real-IP", "10.0.0.7"}}, "10.0.0.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "10.0.0.7"}}, "10.0.0.7"},
      {"127.0.0.2", {{"X-Forwarded-For", "10.0.0.5"}}, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    Request r;
    r.peer = c.peer;
    r.headers = c.headers;
    Context ctx(std::move(r), {});
    EXPECT_EQ(ctx.ClientIP(), c.want);
  }
  Request r;
  r.controller = true;
  r.peer = "controller";
  EXPECT_EQ(Context(std::move(r), {}).ClientIP(), "controller");
}

TEST(Request, QueryValuesAreDecoded) {
  Request r;
  // "%2B" becomes a real '+' while a bare '+' becomes a space, hence "x+y z". The second `token`
  // is ignored, and `flag` without '=' reads the same as a missing name.
  r.query = "a=1&token=x%2By+z&token=second&flag";
  EXPECT_EQ(r.QueryValue("token"), "x+y z");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("missing"), "");
  std::string out;
  EXPECT_TRUE(DecodePath("/a%20b", out));
  EXPECT_EQ(out, "/a b");
  // One escape is cut short, the other has digits that are not hexadecimal.
  EXPECT_FALSE(DecodePath("/a%2", out));
  EXPECT_FALSE(DecodePath("/a%zz", out));
}

}  // namespace
}  // namespace vantle::webserver
