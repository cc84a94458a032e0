// The daemon link against a stand-in daemon on loopback: its runtime copy and token
// socket in a private root, its replies scripted, its requests recorded.
#include "cmd/vantle-agent-gui/daemon_link.h"

#include <gtest/gtest.h>

#include <future>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::gui {
namespace {

using testing::ClosedLoopbackPort;
using testing::CountOf;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using namespace std::chrono_literals;

// The path CheckDaemonStatus polls as well, so one script for it serves plain requests and the
// status check.
constexpr const char* kConfig = "/api/v1/config/";

class LinkTest : public ::testing::Test {
 protected:
  // The body runs once root_ exists and before link_ does, so the state directory already points
  // into the private root when the link first logs.
  LinkTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options o;
    o.clock = &clock_;
    // Pauses are recorded instead of slept, so retry tests finish at once and can check both the
    // number and the length of the waits. The manual clock does not move during them.
    o.sleep = [this](util::Duration d) { pauses_.push_back(d); };
    link_ = std::make_unique<DaemonLink>(std::move(o));
  }
  // The variable belongs to the whole process; left set, it would hand this root's path to the
  // next test in the binary.
  ~LinkTest() override { ::unsetenv("XDG_STATE_HOME"); }

  // Reads the whole log anew at each call, so counts taken from it cover everything since the test
  // began.
  std::string Log() { return util::testutil::ReadFile(root_.path() + "/state/vantle-agent/vantle-agent-gui.log"); }
  std::string RuntimeCopy() { return platform::RunDir() + "vantle-agent.yaml"; }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  util::ManualClock clock_;
  std::vector<util::Duration> pauses_;
  std::unique_ptr<DaemonLink> link_;
};

// A pause comes before each attempt after the first, so 5 attempts make 4 pauses.
TEST_F(LinkTest, AClosedPortIsTriedFiveTimesWithFourPauses) {
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  auto r = link_->DoHTTPRequestWithRetry("GET", kConfig, std::nullopt, 5, 2s);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  // rfind with position 0 finds the text only at the very start, which makes this a prefix check.
  // The port after it varies from run to run.
  EXPECT_EQ(msg.rfind("request failed after 5 attempts: Get \"http://127.0.0.1:", 0), 0u) << msg;
  EXPECT_NE(msg.find("connect: connection refused"), std::string::npos) << msg;
  // The refused-connection cause has to survive the "request failed after" wrapping, since callers
  // decide on it.
  EXPECT_TRUE(IsDaemonNotListening(r.error()));
  EXPECT_EQ(pauses_, std::vector<util::Duration>(4, 2s));
}

// Any reply ends the retry loop, even a 500, so no pause is recorded. The POST then shows that a
// body brings the JSON content type, which the bodyless GET lacks.
TEST_F(LinkTest, AnHTTPErrorStatusReturnsAtOnceWithTheTokenSentBare) {
  daemon_.Script(kConfig, {Reply{500, "boom"}});
  auto r = link_->DoHTTPRequestWithRetry("GET", kConfig, std::nullopt, 5, 2s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  EXPECT_TRUE(pauses_.empty());
  daemon_.Script("/api/v1/config/basic", {Reply{200, "{\"status\":true}"}});
  ASSERT_TRUE(link_->DoHTTPRequestWithRetry("POST", "/api/v1/config/basic", std::string("{\"a\":1}"), 5, 2s));
  auto reqs = daemon_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].authorization, "token-1");
  EXPECT_EQ(reqs[0].contentType, "");
  EXPECT_EQ(reqs[1].authorization, "token-1");  // kept in memory: one fetch
  EXPECT_EQ(reqs[1].contentType, "application/json");
  EXPECT_EQ(reqs[1].body, "{\"a\":1}");
  EXPECT_EQ(daemon_.TokenFetches(), 1);
}

TEST_F(LinkTest, AResetConnectionEndsTheRequestWithoutRetry) {
  daemon_.Script(kConfig, {Reply{200, "{}", true}});
  auto r = link_->DoHTTPRequestWithRetry("GET", kConfig, std::nullopt, 5, 2s);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("request failed: Get ", 0), 0u) << msg;
  EXPECT_NE(msg.find("connection reset by peer"), std::string::npos) << msg;
  // A reset is not among the retryable texts, so one request goes out although five attempts are
  // allowed, and the message carries no attempt count.
  EXPECT_EQ(daemon_.Count(kConfig), 1);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(LinkTest, ThreeServiceUnavailableRepliesFailTheCheckAndRecoveryLogsOnce) {
  daemon_.Script(kConfig, {Reply{503}, Reply{503}, Reply{503}, Reply{200}});
  EXPECT_FALSE(link_->CheckDaemonStatus());
  EXPECT_EQ(daemon_.Count(kConfig), 3);
  EXPECT_EQ(pauses_, std::vector<util::Duration>(2, 500ms));
  const std::string port = std::to_string(daemon_.port());
  // last_error is <nil> because each attempt did get a reply; the failure shows in last_status
  // alone.
  const std::string warn = "[WARN]: daemon status check failed url=\"http://127.0.0.1:" + port +
                           "/api/v1/config/\" port=" + port + " attempts=3 last_status=503 last_error=<nil>\n";
  EXPECT_NE(Log().find(warn), std::string::npos) << Log();
  EXPECT_TRUE(link_->CheckDaemonStatus());
  // The first success cleared the failure mark, so this second one must add no INFO line.
  EXPECT_TRUE(link_->CheckDaemonStatus());
  EXPECT_EQ(CountOf(Log(), "[INFO]: daemon status check recovered url=\"http://127.0.0.1:" + port), 1) << Log();
  // Counts lines by their common prefix: one warning and one recovery, with nothing logged for the
  // single attempts.
  EXPECT_EQ(CountOf(Log(), "VantleAgentGUI["), 2);
}

TEST_F(LinkTest, APortWarningIsThrottledPerKeyForThirtySeconds) {
  ::unlink(RuntimeCopy().c_str());
  // The calls fall at 0, 10 and 20 s, all inside the 30 s window opened by the first, so one line
  // is written. The clock stands at 30 s afterwards.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(link_->HTTPPort());
    clock_.Advance(10s);
  }
  EXPECT_EQ(CountOf(Log(), "reason=read_failed"), 1) << Log();
  // A new reason is a new throttle key, so it is logged at once, whatever the read_failed window
  // still holds back.
  daemon_.WriteRuntimeCopy("");
  EXPECT_FALSE(link_->HTTPPort());
  EXPECT_FALSE(link_->HTTPPort());
  EXPECT_EQ(CountOf(Log(), "reason=empty_http_port"), 1) << Log();
  // The empty_http_port line was written at 30 s; at 61 s its window has passed and the same
  // warning appears again.
  clock_.Advance(31s);
  EXPECT_FALSE(link_->HTTPPort());
  EXPECT_EQ(CountOf(Log(), "reason=empty_http_port"), 2) << Log();
  EXPECT_NE(Log().find("[WARN]: failed to read daemon HTTP port config; daemon treated as not running "
                       "reason=empty_http_port config_path=\"" + RuntimeCopy() + "\" error=<nil>\n"),
            std::string::npos)
      << Log();
}

TEST_F(LinkTest, WithoutATrustedRuntimeCopyOrTokenSocketNothingIsSent) {
  // arrange breaks one thing in a working setup; reason is the word expected both in the error and
  // in the warning.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const std::string copy = RuntimeCopy();
  // The token socket case has to stay last: the loop restores the runtime copy before each case
  // but does not start the socket again. The ownership case needs root, because it gives the file
  // to another user.
  const Case cases[] = {
      {"no runtime copy", [&] { ::unlink(copy.c_str()); }, "read_failed"},
      {"a user's runtime copy", [&] { ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0); }, "not_root_owned"},
      {"a copy others may write", [&] { ::chmod(copy.c_str(), 0666); }, "not_root_owned"},
      {"a link to a copy",
       [&] {
         // The link's target is well formed and names the live port, so only the link itself can
         // make this case fail.
         util::testutil::WriteFile(copy + ".real", "mgmt:\n  http_port: \"" + std::to_string(daemon_.port()) + "\"\n");
         ::unlink(copy.c_str());
         ASSERT_EQ(::symlink((copy + ".real").c_str(), copy.c_str()), 0);
       },
       "read_failed"},
      {"an empty port", [&] { daemon_.WriteRuntimeCopy(""); }, "empty_http_port"},
      {"not YAML", [&] { daemon_.WriteRuntimeCopyText("mgmt: [\n"); }, "parse_failed"},
      {"no token socket", [&] { daemon_.StopTokenSocket(); }, "no_token_socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a good copy with the live port, so that a case does not inherit the damage of the
    // one before it.
    daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
    c.arrange();
    auto r = link_->DoHTTPRequestWithRetry("GET", kConfig, std::nullopt, 2, 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsDaemonNotListening(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), fmt::format("request failed after 2 attempts: daemon not running ({}): "
                                               "connection refused", c.reason));
    // The log grows over the cases while the clock stands still, so this looks for a line with the
    // reason and does not count lines.
    EXPECT_NE(Log().find(std::string("daemon treated as not running reason=") + c.reason), std::string::npos);
    EXPECT_FALSE(link_->CheckDaemonStatus());
    EXPECT_FALSE(link_->DialLocalWebSocket("/api/v1/service/status/ws"));
  }
  // Checked once after all cases: neither the requests nor the status checks nor the dials may
  // have reached the daemon, though it was listening on the port throughout.
  EXPECT_TRUE(daemon_.Requests().empty());
}

// A refusal is not a transport error, so the first attempt ends the call: the message reads
// "request failed:" with no attempt count, though five were allowed.
TEST_F(LinkTest, ARefusedTokenReachesTheCallerAndNothingIsSent) {
  daemon_.SetTokenReplies({"{\"error\":\"user bob (uid 1000) is not in group vantle-agent\"}\n"});
  auto r = link_->DoHTTPRequestWithRetry("GET", kConfig, std::nullopt, 5, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request failed: user bob (uid 1000) is not in group vantle-agent");
  EXPECT_FALSE(link_->CheckDaemonStatus());
  EXPECT_TRUE(daemon_.Requests().empty());
  // The reason stays for the window until a token is given again; a garbled reply is no
  // refusal.
  EXPECT_EQ(link_->TokenRefusal(), "user bob (uid 1000) is not in group vantle-agent");
  // The replies are used in order, one for each fetch: the garbled one fails the next request, the
  // good one serves the request after it.
  daemon_.SetTokenReplies({"garbled\n", "{\"token\": \"t\", \"expires_in\": 3600}\n"});
  EXPECT_FALSE(link_->Request("GET", kConfig, std::nullopt, 5s));
  // Checked before the good token is handed out: the garbled reply alone has already cleared the
  // kept refusal.
  EXPECT_EQ(link_->TokenRefusal(), "");
  EXPECT_TRUE(link_->Request("GET", kConfig, std::nullopt, 5s)) << "a reply, whatever its status";
}

// Two calls make four requests. The first gets 401 with token-1 and succeeds with token-2; the
// second gets 401 with token-2 and again with token-3, and stops there.
TEST_F(LinkTest, A401FetchesANewTokenOnce) {
  daemon_.Script(kConfig, {Reply{401}, Reply{200, "{\"status\":true}"}});
  auto r = link_->Request("GET", kConfig, std::nullopt, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  daemon_.Script(kConfig, {Reply{401}});
  r = link_->Request("GET", kConfig, std::nullopt, 5s);
  // A second 401 in the same call is handed back as an ordinary reply, not as an error, so a
  // daemon that refuses each token cannot cause an endless loop.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto reqs = daemon_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].authorization, "token-1");
  EXPECT_EQ(reqs[1].authorization, "token-2");
  EXPECT_EQ(reqs[2].authorization, "token-2");
  EXPECT_EQ(reqs[3].authorization, "token-3");

  // A refused handshake the same way.
  const std::string ws = "/api/v1/system/update/ws";
  daemon_.Script(ws, {Reply{401}, Reply{101}});
  auto conn = link_->DialLocalWebSocket(ws);
  ASSERT_TRUE(conn) << conn.error().Message();
  reqs = daemon_.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // token-3 is still in memory although its last reply was a 401; it is replaced only when this
  // handshake is refused as well.
  EXPECT_EQ(reqs[4].authorization, "token-3");
  EXPECT_EQ(reqs[5].authorization, "token-4");
  // A handshake status other than 101 or 401 becomes an error that names the status.
  daemon_.Script(ws, {Reply{503}});
  conn = link_->DialLocalWebSocket(ws);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "websocket: bad handshake (status 503)");
}

// With the one-hour token these times imply, renewal falls due at 60 - 5 = 55 minutes: at 54 the
// kept token still serves, and at exactly 55 a new one is fetched.
TEST_F(LinkTest, TheTokenIsRenewedFiveMinutesBeforeItExpires) {
  daemon_.Script(kConfig, {Reply{200}});
  ASSERT_TRUE(link_->Request("GET", kConfig, std::nullopt, 5s));
  clock_.Advance(54min);
  ASSERT_TRUE(link_->Request("GET", kConfig, std::nullopt, 5s));
  EXPECT_EQ(daemon_.TokenFetches(), 1);
  clock_.Advance(1min);
  ASSERT_TRUE(link_->Request("GET", kConfig, std::nullopt, 5s));
  EXPECT_EQ(daemon_.TokenFetches(), 2);
  EXPECT_EQ(daemon_.Requests().back().authorization, "token-2");
}

// A refused connection is recognised by its wrapped cause at any depth shown here, and also by
// text alone, without regard to case and including the Windows wording. An empty error, a reset
// and a time-out do not count.
TEST(DaemonNotListening, Table) {
  struct Case {
    util::Error err;
    bool want;
  };
  const Case cases[] = {
      {util::Error(), false},
      {util::Error::Wrap("dial tcp 127.0.0.1:1: connect", ErrConnectionRefused), true},
      {util::Errorf("request failed: {}", util::Error::Wrap("daemon not running (x)", ErrConnectionRefused)), true},
      {util::Error::New("dial tcp: Connection Refused"), true},
      {util::Error::New("No connection could be made because the target machine actively refused it"), true},
      {util::Error::New("read tcp 127.0.0.1:1: connection reset by peer"), false},
      {util::Error::New("i/o timeout"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDaemonNotListening(c.err), c.want) << c.err.Message();
}

// These errors carry text only, so the decision rests on the words. Unlike the refused-connection
// check, case matters here: "Timeout" is not retried.
TEST(RetryableTransportError, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"Get \"u\": i/o timeout (no reply within 60s)", true},
      {"Get \"u\": dial tcp 127.0.0.1:1: connect: connection refused", true},
      {"Get \"u\": EOF", true},
      {"Post \"u\": context deadline exceeded", true},
      {"Get \"u\": read tcp 127.0.0.1:1: connection reset by peer", false},
      {"Get \"u\": Timeout", false},  // the words are matched as written
      {"user bob (uid 1000) is not in group vantle-agent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableTransportError(util::Error::New(c.text)), c.want) << c.text;
}

TEST(RuntimeCopy, Parse) {
  struct Case {
    const char* text;
    const char* port;
    const char* reason;
  };
  // The port text is not checked for being a number, so "none" passes through. An absent key or an
  // empty document means no port, while a value of the wrong shape is a parse failure.
  const Case cases[] = {
      {"mgmt:\n  http_port: \"8080\"\n", "8080", ""},
      {"mgmt:\n  http_port: none\n", "none", ""},
      {"mgmt:\n  https_port: \"8443\"\n", "", "empty_http_port"},
      {"", "", "empty_http_port"},
      {"mgmt:\n  http_port: [1]\n", "", "parse_failed"},
      {"mgmt: 3\n", "", "parse_failed"},
      {"- a\n", "", "parse_failed"},
      {"mgmt: {http_port: \"1\"\n", "", "parse_failed"},
  };
  for (const auto& c : cases) {
    RuntimePort p = ParseRuntimeCopy(c.text);
    EXPECT_EQ(p.port, c.port) << c.text;
    EXPECT_EQ(p.reason, c.reason) << c.text;
  }
}

// The reply arrives as a line, so the trailing newline must be accepted.
TEST(TokenReply, Parse) {
  auto ok = ParseTokenReply("{\"token\":\"a.b.c\",\"expires_in\":3600}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "a.b.c");
  EXPECT_EQ(ok->expiresIn, std::chrono::seconds(3600));
  struct Case {
    const char* reply;
    const char* error;
  };
  // A token with a line break is refused because it is sent bare in a header, where "a\r\nX: y"
  // would begin a second header line. An empty error text still counts as a refusal and gets a
  // fixed message.
  const Case cases[] = {
      {"{\"error\":\"user x (uid 5) is not in group g\"}", "user x (uid 5) is not in group g"},
      {"{\"error\":\"\"}", "token socket: the daemon refused a token"},
      {"not json", "token socket: the reply is not a JSON object"},
      {"{\"token\":\"a\"}", "token socket: the reply has no token or expiry"},
      {"{\"token\":\"a\\r\\nX: y\",\"expires_in\":5}", "token socket: the token is not header text"},
      {"{\"token\":\"a\",\"expires_in\":-1}", "token socket: the expiry is out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseTokenReply(c.reply);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Both cases at once, on timings scaled down from the defaults (45 s deadline, 15 s pings,
// 5 s ping writes) so that the silent socket outlives two deadlines in a few seconds.
TEST_F(LinkTest, AnsweredPingsKeepASilentSocketWhileIgnoredOnesEndItAtTheDeadline) {
  // The defaults are pinned here because the rest of the test replaces them with shorter ones.
  const WebSocketTimings defaults;
  EXPECT_EQ(defaults.readDeadline, 45s);
  EXPECT_EQ(defaults.pingPeriod, 15s);
  EXPECT_EQ(defaults.pingWriteLimit, 5s);
  // This link keeps the default system clock instead of the fixture's manual one, since the
  // deadlines here have to pass in real time.
  DaemonLink::Options o;
  o.sleep = [](util::Duration) {};
  // A 3 s deadline with a ping each second leaves room for a lost or late pong before an answered
  // socket would time out.
  o.webSocket = WebSocketTimings{3s, 1s, 1s};
  DaemonLink link(std::move(o));
  const std::string path = "/api/v1/service/status/ws";
  daemon_.Script(path, {Reply{101}});
  auto answered = link.DialLocalWebSocket(path);
  ASSERT_TRUE(answered) << answered.error().Message();
  daemon_.SetAnswerPings(false);
  auto ignored = link.DialLocalWebSocket(path);
  ASSERT_TRUE(ignored) << ignored.error().Message();
  EXPECT_EQ(daemon_.Requests().back().authorization, "token-1");
  std::shared_ptr<LocalWebSocket::KeepAlive> pings[2];
  LocalWebSocket* conns[2] = {answered->get(), ignored->get()};
  std::future<util::Result<std::string>> reads[2];
  // Taken before the deadlines are armed, so the time measured cannot come out shorter than the
  // real wait.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    conns[i]->ConfigureReadDeadline();
    pings[i] = conns[i]->StartKeepAlive();
    // Read blocks until a message or a failure, so each socket is read on its own thread while the
    // test watches both.
    reads[i] = std::async(std::launch::async, [c = conns[i]] { return c->Read(); });
  }
  ASSERT_EQ(reads[1].wait_for(30s), std::future_status::ready);
  const auto failedAfter = std::chrono::steady_clock::now() - start;
  auto r = reads[1].get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_GE(failedAfter, 2900ms);
  EXPECT_LE(failedAfter, 5s);
  // The answered one outlives two deadlines: every pong re-armed it.
  EXPECT_EQ(reads[0].wait_until(start + 6s), std::future_status::timeout);
  // More than 6 s of one-second pings gives a good deal more than three; the low bound tolerates a
  // slow machine.
  EXPECT_GE(daemon_.PingsSeen(), 3);
  // Shows that the answered socket is still usable, not merely that its read has not returned yet.
  daemon_.Push(path, "{\"status\":true}");
  ASSERT_EQ(reads[0].wait_for(10s), std::future_status::ready);
  auto msg = reads[0].get();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "{\"status\":true}");
  // Stop waits for the ping task to end, so Done can be checked straight after it.
  for (auto& p : pings) p->Stop();
  EXPECT_TRUE(pings[0]->Done());
}

}  // namespace
}  // namespace vantle::gui
