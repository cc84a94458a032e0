/*
 * Checks the middlewares and the token cache against real signed tokens. The VerifyToken and cache
 * tests pass a fixed time, so expiry limits can be hit to the second, whereas the
 * AuthTokenRequired test must use the real clock because the handler reads it. Handlers are
 * exercised through RunChain, which runs a short chain on a hand-made request without a network.
 * Log output goes to a capturing writer and is compared as text.
 */
#include "api/middleware/middleware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/jwt.h"

namespace vantle::api::middleware {
namespace {

using std::chrono::seconds;
using webserver::Context;
using webserver::HandlerFunc;
using webserver::Request;

// The shared signing key; tests that need a foreign signature use a vector of the same length with
// another fill byte, so that key length alone cannot explain a refusal.
const std::vector<std::uint8_t> kKey(32, 7);
const auto kNow = std::chrono::system_clock::time_point(seconds(1800000000));
constexpr std::int64_t kNowS = 1800000000;

// Signs whatever JSON it is given without checking it, which lets the tests produce correctly
// signed tokens with missing, mistyped or non-object claims.
std::string Token(const nlohmann::json& claims, const std::vector<std::uint8_t>& key = kKey) {
  return webserver::jwt::SignHS256(claims.dump(), key);
}

// Most refused rows differ from the valid one in a single respect, so a failure points at one
// rule. The limits are tested on both sides: exp equal to now passes and one second earlier fails,
// nbf equal to now passes and ten seconds later fails.
TEST(VerifyToken, AcceptsOnlySignedUnexpiredTokensNamingAUser) {
  struct Case {
    const char* name;
    std::string token;
    bool want;
  } cases[] = {
      {"valid", Token({{"user", "alice"}, {"exp", kNowS + 60}}), true},
      {"exp this second", Token({{"user", "alice"}, {"exp", kNowS}}), true},
      {"fractional exp", Token({{"user", "alice"}, {"exp", kNowS + 0.5}}), true},
      {"nbf reached", Token({{"user", "alice"}, {"exp", kNowS + 60}, {"nbf", kNowS}}), true},
      {"password ignored", Token({{"user", "a"}, {"password", 1}, {"exp", kNowS + 60}}), true},
      {"no exp", Token({{"user", "alice"}}), false},
      {"exp past", Token({{"user", "alice"}, {"exp", kNowS - 1}}), false},
      {"exp as text", Token({{"user", "alice"}, {"exp", std::to_string(kNowS + 60)}}), false},
      {"nbf ahead", Token({{"user", "alice"}, {"exp", kNowS + 60}, {"nbf", kNowS + 10}}), false},
      {"nbf as text", Token({{"user", "alice"}, {"exp", kNowS + 60}, {"nbf", "0"}}), false},
      {"no user", Token({{"exp", kNowS + 60}}), false},
      {"user not text", Token({{"user", 5}, {"exp", kNowS + 60}}), false},
      {"another key", Token({{"user", "alice"}, {"exp", kNowS + 60}}, std::vector<std::uint8_t>(32, 8)), false},
      {"bearer prefix", "Bearer " + Token({{"user", "alice"}, {"exp", kNowS + 60}}), false},
      {"claims not an object", Token(nlohmann::json::array({1})), false},
      // {"alg":"none"} and {"alg":"RS256"} headers over valid claims.
      {"none", "eyJhbGciOiJub25lIn0." + Token({{"user", "a"}, {"exp", kNowS + 60}}).substr(37), false},
      {"RS256", "eyJhbGciOiJSUzI1NiJ9." + Token({{"user", "a"}, {"exp", kNowS + 60}}).substr(37), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyToken(c.token, kKey, kNow), c.want) << c.name;
}

TEST(VerifiedTokenCache, RemembersOnlyAcceptedTokensAndOnlyUntilTheirExp) {
  VerifiedTokenCache cache;
  const std::string good = Token({{"user", "alice"}, {"exp", kNowS + 60}});
  const auto at = [](std::int64_t s) { return std::chrono::system_clock::time_point(seconds(s)); };
  std::string forged = good;
  // An HS256 signature is 32 bytes, or 43 base64url characters, so the tenth from the end lies
  // inside it. The last character would be a poor choice, since some of its bits carry no
  // signature data. Swapping one letter keeps the length, so the refusal must come from comparing
  // bytes.
  char& mid = forged[forged.size() - 10];  // inside the signature
  mid = mid == 'A' ? 'B' : 'A';
  // The signature and exp are good and only nbf is ahead, so this shows that a token refused for
  // its claims is not stored either.
  const std::string early = Token({{"user", "alice"}, {"exp", kNowS + 60}, {"nbf", kNowS + 10}});

  EXPECT_TRUE(VerifyToken(good, kKey, kNow, cache));
  EXPECT_EQ(cache.Size(), 1u);
  // The stored last second is kNowS + 60, and Contains drops an entry only when now is greater, so
  // equality is still a hit.
  EXPECT_TRUE(VerifyToken(good, kKey, at(kNowS + 60), cache)) << "through the exp second";
  EXPECT_FALSE(VerifyToken(forged, kKey, kNow, cache)) << "same length, one byte off";
  EXPECT_FALSE(VerifyToken(good.substr(0, good.size() - 1), kKey, kNow, cache)) << "a prefix";
  EXPECT_FALSE(VerifyToken(early, kKey, kNow, cache));
  EXPECT_EQ(cache.Size(), 1u) << "refused tokens are not stored";
  // Contains marks the stored entry unused, then the full check refuses the token as well and
  // nothing is put back. That is why the size falls to 0.
  EXPECT_FALSE(VerifyToken(good, kKey, at(kNowS + 61), cache)) << "past exp, though stored";
  EXPECT_EQ(cache.Size(), 0u);

  // A new key empties the cache: nothing checked under the old key passes.
  const std::vector<std::uint8_t> other(32, 9);
  EXPECT_TRUE(VerifyToken(good, kKey, kNow, cache));
  // The lookup itself switches the cache to the other key and empties it; the full check then
  // fails on the signature, so no entry is added.
  EXPECT_FALSE(VerifyToken(good, other, kNow, cache));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(VerifyToken(Token({{"user", "bob"}, {"exp", kNowS + 5}}, other), other, kNow, cache));
  // The cache now holds a token accepted under the other key, and the old token must still be
  // refused.
  EXPECT_FALSE(VerifyToken(good, other, kNow, cache));
}

// Four sets of four ways make 16 entries for 500 tokens, so replacement happens constantly. Each
// exp is one second later than the one before, so the entry that expires first in a full set is
// also its oldest, and the last token inserted must survive.
TEST(VerifiedTokenCache, StaysWithinItsCapacity) {
  VerifiedTokenCache cache(4);
  ASSERT_EQ(cache.Capacity(), 4 * VerifiedTokenCache::kWays);
  std::string last;
  for (int i = 0; i < 500; ++i) {
    last = Token({{"user", "u" + std::to_string(i)}, {"exp", kNowS + 60 + i}});
    ASSERT_TRUE(VerifyToken(last, kKey, kNow, cache));
    ASSERT_LE(cache.Size(), cache.Capacity());
  }
  EXPECT_TRUE(cache.Contains(last, kKey, kNowS)) << "the newest entry is kept";
}

// Two sets of four ways hold 8 entries while 12 good tokens are in use, so threads keep evicting
// each other's entries and both hits and full checks occur. The bad tokens carry the same claims
// as the good ones but another key's signature, so a mix-up between entries would show as a wrong
// answer.
TEST(VerifiedTokenCache, AnswersTheSameFromManyThreads) {
  VerifiedTokenCache cache(2);
  std::vector<std::string> good, bad;
  for (int i = 0; i < 12; ++i) {
    good.push_back(Token({{"user", "u" + std::to_string(i)}, {"exp", kNowS + 60}}));
    bad.push_back(Token({{"user", "u" + std::to_string(i)}, {"exp", kNowS + 60}}, std::vector<std::uint8_t>(32, 1)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // 7 and 12 share no factor, so each thread steps through all 12 tokens before repeating;
        // thread 0 starts 0, 7, 2, 9. The offset t makes the threads start on different tokens.
        std::size_t k = static_cast<std::size_t>(i * 7 + t) % good.size();
        if (!VerifyToken(good[k], kKey, kNow, cache)) ++wrong;
        if (i % 10 == 0 && VerifyToken(bad[k], kKey, kNow, cache)) ++wrong;
      }
    });
  }
  // Joining first makes every increment visible and keeps the captured locals alive while the
  // threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs `chain` on a request and returns the context's response.
webserver::Response RunChain(std::vector<HandlerFunc> chain, Request req) {
  Context c(std::move(req), chain);
  c.Run();
  return c.resp;
}

TEST(AuthTokenRequired, TakesTheQueryBeforeTheHeaderAndPassesTheController) {
  auto ok = [](Context& c) { c.Reply(200, "text/plain", "ok"); };
  // Ten minutes beyond the real clock, leaving ample time for the cases to run before the token
  // expires.
  std::string good = Token({{"user", "alice"}, {"exp", std::chrono::duration_cast<seconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                              .count() + 600}});
  // An empty auth adds no header at all. The controller flag is what the middleware reads; the
  // peer text is set only to match it.
  auto request = [](std::string query, std::string auth, bool controller = false) {
    Request r;
    r.method = "GET";
    r.peer = controller ? "controller" : "127.0.0.1";
    r.controller = controller;
    r.query = std::move(query);
    if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    int want;
  } cases[] = {
      {"loopback without token", request("", ""), 401},
      {"header", request("", good), 200},
      {"query", request("token=" + good, ""), 200},
      {"query wins over a good header", request("token=bad", good), 401},
      {"query wins over a bad header", request("token=" + good, "bad"), 200},
      {"empty query falls back to the header", request("token=", good), 200},
      {"bearer scheme", request("", "Bearer " + good), 401},
      {"controller socket", request("", "", true), 200},
  };
  // One instance for all cases: a token it has already accepted changes no answer.
  auto auth = AuthTokenRequired(kKey);
  for (auto& c : cases) {
    // The request is moved into the chain, so each case can run once; that is why the loop
    // variable is not const.
    auto resp = RunChain({auth, ok}, std::move(c.req));
    EXPECT_EQ(resp.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(resp.body, R"({"status":false,"err_message":"Unauthorized"})") << c.name;
    }
  }
}

TEST(CORSMiddleware, SetsTheFourHeadersAndAnswersOptions) {
  Request r;
  r.method = "OPTIONS";
  bool reached = false;
  // The second handler stands for a route. It must stay unreached, because AbortWithStatus ends
  // the chain for OPTIONS.
  auto resp = RunChain({CORSMiddleware(), [&](Context&) { reached = true; }}, std::move(r));
  EXPECT_FALSE(reached);
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.HeaderValue("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp.HeaderValue("Access-Control-Allow-Credentials"), "false");
  EXPECT_EQ(resp.HeaderValue("Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
            "Cache-Control, X-Requested-With");
  EXPECT_EQ(resp.HeaderValue("Access-Control-Allow-Methods"), "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE");
}

TEST(SelectiveAccessLogger, LogsAllButFastSuccessfulGets) {
  auto out = std::make_shared<logger::CaptureWriter>();
  auto log = SelectiveAccessLogger(out, seconds(1));
  auto reply = [](int status) { return [status](Context& c) { c.AbortWithStatus(status); }; };
  auto request = [](const char* method, const char* path) {
    Request r;
    r.method = method;
    r.path = path;
    r.peer = "127.0.0.1";
    return r;
  };
  RunChain({log, reply(200)}, request("GET", "/fast"));
  RunChain({log, reply(301)}, request("GET", "/moved"));
  // 200 and 301 are both below 400 and both replies come well within the second, so neither GET
  // leaves a line.
  EXPECT_TRUE(out->lines().empty());
  RunChain({log, reply(404)}, request("GET", "/missing"));
  RunChain({log, reply(200)}, request("POST", "/posted"));
  // With a zero threshold, the 2 ms sleep makes a successful GET count as slow without the test
  // waiting for a full second.
  RunChain({SelectiveAccessLogger(out, std::chrono::nanoseconds(0)),
       [](Context& c) {
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
         c.AbortWithStatus(200);
       }},
      request("GET", "/slow \"q\""));
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  // The greedy path part accepts escaped quotes inside the path, and the pattern requires exactly
  // one newline, at the end.
  const std::regex form(R"(^\S+Z status=\d+ latency=\S+ client="[^"]+" method=\w+ path=".*"\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_NE(lines[0].find("status=404"), std::string::npos);
  EXPECT_NE(lines[1].find("method=POST path=\"/posted\""), std::string::npos);
  EXPECT_NE(lines[2].find(R"(path="/slow \"q\"")"), std::string::npos) << lines[2];
}

// The first case shows both shortenings at once: the fraction 123450000 loses its trailing zeros
// to become .12345, and 1234567 ns rounds to 1.235ms. The second shows that a zero fraction leaves
// out the point as well.
TEST(AccessLogLine, PrintsTimeAndLatencyAsTheLogReadersExpect) {
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123450000LL));
  EXPECT_EQ(AccessLogLine(t, 404, std::chrono::nanoseconds(1234567), "10.0.0.5", "GET", "/x"),
            "2023-11-14T22:13:20.12345Z status=404 latency=1.235ms client=\"10.0.0.5\" method=GET path=\"/x\"\n");
  EXPECT_EQ(AccessLogLine(std::chrono::system_clock::time_point(seconds(0)), 200, seconds(2), "c", "POST", "/"),
            "1970-01-01T00:00:00Z status=200 latency=2s client=\"c\" method=POST path=\"/\"\n");
}

}  // namespace
}  // namespace vantle::api::middleware
