// The toggle and profile requests against a stand-in daemon on loopback, on a manual
// clock that the injected pauses advance.
#include "cmd/vantle-agent-gui/toggle_requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"

namespace vantle::gui {
namespace {

using testing::ClosedLoopbackPort;
using testing::CountOf;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using namespace std::chrono_literals;

// Spelled out again because the code's own constants are private to its source file; a path
// changed there makes these tests fail.
constexpr const char* kToggle = "/api/v1/service/toggle";
constexpr const char* kProfile = "/api/v1/profile/";
constexpr const char* kUse = "/api/v1/profile/use";

// `lastError` is pasted in unescaped, so it must not contain quotes or backslashes.
Reply State(bool enable, bool onBoot, bool pending, const std::string& lastError = "") {
  return Reply{200, fmt::format(R"({{"enable":{},"enable_on_boot":{},"status":true,"pending":{},"last_error":"{}"}})",
                                enable, onBoot, pending, lastError)};
}

// Link and requests share one manual clock, and their injected pauses advance it, so minutes of
// waiting pass at once. Members are destroyed in reverse order, which matters here: requests_
// refers to *link_, and both hold pointers to clock_.
class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options lo;
    lo.clock = &clock_;
    lo.sleep = [this](util::Duration d) { clock_.Advance(d); };
    link_ = std::make_unique<DaemonLink>(std::move(lo));
    DaemonRequests::Options o;
    o.clock = &clock_;
    // Records the pause, advances the clock, then runs the hook, so a hook that reads the clock
    // sees the time after the pause.
    o.sleep = [this](util::Duration d) {
      pauses_.push_back(d);
      clock_.Advance(d);
      if (onPause_) onPause_();
    };
    requests_ = std::make_unique<DaemonRequests>(*link_, std::move(o));
  }
  ~RequestsTest() override { ::unsetenv("XDG_STATE_HOME"); }

  std::string Log() { return util::testutil::ReadFile(root_.path() + "/state/vantle-agent/vantle-agent-gui.log"); }
  // Gives the bodies in the order the daemon recorded them; requests that were refused at connect
  // are not among them.
  std::vector<std::string> Bodies(const std::string& method, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) {
      if (r.method == method && r.target == target) out.push_back(r.body);
    }
    return out;
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  util::ManualClock clock_;
  std::vector<util::Duration> pauses_;
  std::function<void()> onPause_;
  std::unique_ptr<DaemonLink> link_;
  std::unique_ptr<DaemonRequests> requests_;
};

TEST_F(RequestsTest, ADaemonThatStartsListeningAfterTenSecondsIsRetriedEverySecond) {
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  const auto start = clock_.Now();
  // From 10 s on, the runtime copy names the real port, so the next attempt finds the daemon. This
  // also shows that the link picks up a changed port between attempts.
  onPause_ = [&] {
    if (clock_.Now() - start >= 10s) daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
  };
  daemon_.Script(kToggle, {Reply{200, "{}"}});
  ASSERT_TRUE(requests_->SetServiceToggle(true, false).ok());
  EXPECT_EQ(pauses_, std::vector<util::Duration>(10, 1s));
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "daemon not listening yet, retrying connect toggle"), 10) << log;
  // Attempt 1 is at 0 s, so attempt 10 is at 9 s. It is the last one refused, and attempt 11, at
  // 10 s, succeeds.
  EXPECT_NE(log.find("attempt=10 elapsed=9s"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "connect toggle request completed"), 1) << log;
  EXPECT_NE(log.find("timeout=1m0s"), std::string::npos) << log;
  auto bodies = Bodies("POST", kToggle);
  // The ten refused attempts never reached the daemon, so it saw the toggle once.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"enable":true,"enable_on_boot":false})");
}

TEST_F(RequestsTest, ADaemonNeverListeningIsNotRespondingAfterFortyFiveSeconds) {
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  const auto start = clock_.Now();
  util::Status s = requests_->ApplyServiceToggle(false, true);
  ASSERT_FALSE(s.ok());
  const std::string msg = s.error().Message();
  // rfind with position 0 is a prefix test; the text stops before the port, which differs from run
  // to run.
  EXPECT_EQ(msg.rfind("the VantleAgent service is not responding on the local API port; it may still be starting or "
                      "has stopped: Post \"http://127.0.0.1:",
                      0),
            0u)
      << msg;
  EXPECT_TRUE(IsDaemonNotListening(s.error()));
  // Exactly the retry window: neither the stored checks nor the apply wait may add to it.
  EXPECT_EQ(clock_.Now() - start, 45s);
  const std::string log = Log();
  // Retries are logged at 0 to 44 s, and the attempt at 45 s is logged as failed instead.
  EXPECT_EQ(CountOf(log, "daemon not listening yet"), 45);
  EXPECT_EQ(CountOf(log, "connect toggle request failed"), 1) << log;
}

// The waits after the POST, each a table of the stand-in's replies.
TEST_F(RequestsTest, ApplyWaitsForTheDaemonToFinish) {
  struct Case {
    const char* name;
    std::vector<Reply> post;
    // The last reply answers any further reads, which is how a single pending state can serve 61
    // of them.
    std::vector<Reply> reads;
    int wantReads;           // reads after the POST
    util::Duration elapsed;  // on the manual clock
    std::string wantError;   // "" for success
  };
  // Five pending replies at 0, 2, 4, 6 and 8 s, then the finished one at 10 s: six reads in all.
  std::vector<Reply> tenSeconds(5, State(true, false, true));
  tenSeconds.push_back(State(true, false, false));
  // Reads and times follow from the 2 s pauses. A wait that runs out takes 120 / 2 + 1 = 61 reads.
  // "Stored before the POST failed" has its stored check at 2 s, then apply reads at 2 s and 4 s,
  // so three reads in 4 s. "Never stored" and "refused" make both stored checks, at 2 s and 4 s,
  // and then return the POST's error.
  const std::vector<Case> cases = {
      {"ten seconds to apply", {Reply{200, R"({"pending":true})"}}, tenSeconds, 6, 10s, ""},
      {"pending for ever", {Reply{200, "{}"}}, {State(true, false, true)}, 61, 120s, ErrToggleOutcomeUnknown.Message()},
      {"reads failing count as pending", {Reply{200, "{}"}}, {Reply{500, "not json"}}, 61, 120s,
       ErrToggleOutcomeUnknown.Message()},
      // The POST's connection drops after the daemon stored it: the stored values
      // show on the read 2 s later, and the wait goes on.
      {"stored before the POST failed",
       {Reply{200, "", true}},
       {State(true, false, true), State(true, false, true), State(true, false, false)},
       3, 4s, ""},
      {"never stored", {Reply{200, "", true}}, {State(false, false, false)}, 2, 4s, "connection reset"},
      {"applied with an error", {Reply{200, "{}"}}, {State(true, false, false, "boom")}, 1, 0s, "boom"},
      {"refused", {Reply{503, "busy now"}}, {State(false, false, false)}, 2, 4s, "API error: busy now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh daemon for each case, so the count of GETs below starts from zero.
    StandInDaemon daemon;
    daemon.Script(kToggle, c.post);
    // The "GET " prefix gives the reads a script of their own, leaving the replies under the bare
    // path to the POST.
    daemon.Script("GET " + std::string(kToggle), c.reads);
    const auto start = clock_.Now();
    util::Status s = requests_->ApplyServiceToggle(true, false);
    EXPECT_EQ(clock_.Now() - start, c.elapsed);
    int reads = 0;
    for (const auto& r : daemon.Requests()) reads += r.method == "GET";
    EXPECT_EQ(reads, c.wantReads);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else if (c.wantError == ErrToggleOutcomeUnknown.Message()) {
      // Compared with the sentinel itself, as callers do, rather than by its text.
      EXPECT_TRUE(s.error() == ErrToggleOutcomeUnknown) << s.error().Message();
    } else if (c.wantError == "boom") {
      EXPECT_EQ(s.error().Message(), "boom");
    } else {
      // A dropped connection's message has more text around the reason, so only a part of it is
      // matched.
      EXPECT_NE(s.error().Message().find(c.wantError), std::string::npos) << s.error().Message();
    }
  }
}

TEST_F(RequestsTest, GetServiceToggleReadsAnyReplyThatParses) {
  // Served in order: a 500 whose object has none of the expected keys but one still gives a state,
  // an unknown key is ignored, and a body that is not JSON fails despite its 200.
  daemon_.Script(kToggle, {Reply{500, R"({"status":false,"err_message":"database locked"})"},
                           Reply{200, R"({"enable":true,"enable_on_boot":true,"pending":true,"extra":1})"},
                           Reply{200, "<html>"}});
  auto failed = requests_->GetServiceToggle();
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_FALSE(failed->enable || failed->enableOnBoot || failed->status || failed->pending);
  EXPECT_EQ(failed->lastError, "");
  auto on = requests_->GetServiceToggle();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enable && on->enableOnBoot && on->pending);
  EXPECT_FALSE(requests_->GetServiceToggle());
  // Later connects are now refused, which must be told apart from the bad reply before it. Only
  // this failed exchange writes the log line checked below.
  daemon_.CloseListener();
  auto down = requests_->GetServiceToggle();
  ASSERT_FALSE(down);
  EXPECT_TRUE(IsDaemonNotListening(down.error()));
  EXPECT_NE(Log().find("WARN]: failed to get connect toggle url=\"http://127.0.0.1:"), std::string::npos) << Log();
}

// A listener that never accepts, its backlog filled: a further connect hangs in its
// handshake (the kernel drops the SYN) instead of being refused.
class StuckListener {
 public:
  // The address's port is left at 0 so the kernel picks a free one, and getsockname writes it back
  // into `a` for the fillers to connect to.
  StuckListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A backlog of 0 still lets Linux queue a connection, so several fillers are used to overfill
    // it. They are non-blocking because a blocking connect would hang right here.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~StuckListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(RequestsTest, AToggleConnectThatHangsEndsAfterThreeSeconds) {
  StuckListener stuck;
  daemon_.WriteRuntimeCopy(stuck.port());
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    // Measured on the real clock: the hang happens in a real socket, and the manual clock moves
    // only when a pause is injected. The two passes take about 6 s of real time.
    const auto start = std::chrono::steady_clock::now();
    // status() drops the GET's value, so both requests can be checked as a plain Status.
    util::Status s = post ? requests_->SetServiceToggle(true, false) : requests_->GetServiceToggle().status();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("dial tcp 127.0.0.1:" + stuck.port() + ": i/o timeout"), std::string::npos)
        << s.error().Message();
    // Not the exchange's 10 s or 60 s; a hung connect is no refusal, so it is not retried.
    EXPECT_GE(took, 3s);
    // Stays under the GET's 10 s total limit, so ending by that limit would fail, while a slow
    // machine still has room.
    EXPECT_LT(took, 9s);
    EXPECT_FALSE(IsDaemonNotListening(s.error()));
  }
  // A retry would have recorded a pause.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RequestsTest, ProfileRequests) {
  // Three replies in turn: no `profiles` key means an empty list, a false `status` is an error
  // even with a list present, and a 503 still succeeds because its body says true.
  daemon_.Script("GET " + std::string(kProfile),
                 {Reply{200, R"({"status":true})"},
                  Reply{200, R"({"status":false,"profiles":[{"name":"a"}]})"},
                  Reply{503, R"({"status":true,"profiles":[{"name":"default","database_name":"d.db","in_used":true},
                                                           {"name":"work","database_name":"w.db"}]})"}});
  auto empty = requests_->GetProfiles();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  auto refused = requests_->GetProfiles();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to get profiles");
  auto two = requests_->GetProfiles();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "default");
  EXPECT_EQ((*two)[0].databaseName, "d.db");
  EXPECT_TRUE((*two)[0].inUsed);
  EXPECT_EQ((*two)[1].name, "work");
  // The second profile has no `in_used` key, which reads as false.
  EXPECT_FALSE((*two)[1].inUsed);

  // One reply for each step of the error choice: `err_message`, then `error`, then the fallback
  // text, then success.
  daemon_.Script("DELETE " + std::string(kProfile),
                 {Reply{200, R"({"status":false,"err_message":"cannot delete the profile in use"})"},
                  Reply{200, R"({"status":false,"error":"no such profile"})"}, Reply{200, R"({"status":false})"},
                  Reply{200, R"({"status":true})"}});
  EXPECT_EQ(requests_->DeleteProfile("default").error().Message(), "cannot delete the profile in use");
  EXPECT_EQ(requests_->DeleteProfile("x").error().Message(), "no such profile");
  EXPECT_EQ(requests_->DeleteProfile("x").error().Message(), "failed to delete profile");
  EXPECT_TRUE(requests_->DeleteProfile("x").ok());

  daemon_.Script("POST " + std::string(kProfile), {Reply{200, R"({"status":false})"}});
  // An empty name is sent as it is; refusing it is left to the daemon.
  EXPECT_EQ(requests_->CreateProfile("").error().Message(), "failed to create profile");
  // The second reply fails in the parser, although its HTTP status is 200.
  daemon_.Script(kUse, {Reply{200, R"({"status":true})"}, Reply{200, "nonsense"}});
  EXPECT_TRUE(requests_->UseProfile("work").ok());
  EXPECT_FALSE(requests_->UseProfile("work").ok());

  EXPECT_EQ(Bodies("DELETE", kProfile).front(), R"({"name":"default"})");
  EXPECT_EQ(Bodies("POST", kProfile).front(), R"({"name":""})");
  EXPECT_EQ(Bodies("POST", kUse).front(), R"({"name":"work"})");
  for (const auto& r : daemon_.Requests()) {
    // GETs are left out because they carry no body.
    if (r.method != "GET") {
      EXPECT_EQ(r.contentType, "application/json") << r.target;
    }
  }
}

TEST(ToggleParse, Replies) {
  EXPECT_EQ(ToggleBody(false, true), R"({"enable":false,"enable_on_boot":true})");
  EXPECT_STREQ(OnOffText(true), "On");
  EXPECT_STREQ(OnOffText(false), "Off");
  auto nulls = ParseToggleState(R"({"enable":null,"last_error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->enable);
  // The empty string and the lone brace are not JSON, [] and true are JSON but not objects, and
  // the other two hold a key of the wrong type.
  for (const char* bad : {"", "[]", "true", R"({"enable":"yes"})", R"({"last_error":3})", "{"}) {
    EXPECT_FALSE(ParseToggleState(bad)) << bad;
  }
  // `status` is true in all three, so the failure can only come from the malformed list.
  for (const char* bad : {R"({"status":true,"profiles":{}})", R"({"status":true,"profiles":[3]})",
                          R"({"status":true,"profiles":[{"in_used":"no"}]})"}) {
    EXPECT_FALSE(ParseProfilesReply(bad)) << bad;
  }
  EXPECT_EQ(ProfileBody("a\"b"), R"({"name":"a\"b"})");
}

}  // namespace
}  // namespace vantle::gui
