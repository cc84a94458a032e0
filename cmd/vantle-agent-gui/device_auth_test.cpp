// Device verification without a window: the text tables, the dialog's send button on a
// manual clock, the form layout, the readers, and the requests, monitor and dialog
// tasks against a stand-in daemon on loopback.
#include "cmd/vantle-agent-gui/device_auth.h"

#include <gtest/gtest.h>

#include <deque>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using util::testutil::Eventually;
using namespace std::chrono_literals;

const std::string kStatus(kDeviceAuthStatusPath);
const std::string kResend(kDeviceAuthResendPath);

// Builds a status that counts as read from the daemon. Negotiation defaults to true because
// without it the variant is "ok" whatever the state says, which would hide the state under test.
DeviceAuthStatusState Known(std::string state, std::string email = "", bool negotiated = true) {
  DeviceAuthStatusState s{true, {}};
  s.status.negotiated = negotiated;
  s.status.state = std::move(state);
  s.status.email = std::move(email);
  return s;
}

TEST(DeviceAuthTexts, VariantOfEveryState) {
  // The match is exact and case-sensitive. "Verified" with a capital falls to "blocked" just as
  // the empty string does, so a state the table does not list is not taken for a good one.
  const std::pair<const char*, const char*> rows[] = {
      {"disabled", "ok"},    {"verified", "ok"},      {"legacy_allowed", "ok"},  {"expired", "warn"},
      {"pending", "warn"},   {"awaiting_request", "warn"}, {"revoked", "blocked"}, {"disconnected", "blocked"},
      {"error", "blocked"},  {"", "blocked"},         {"Verified", "blocked"},
  };
  for (const auto& [state, variant] : rows) {
    SCOPED_TRACE(state);
    EXPECT_EQ(DeviceAuthVariant(Known(state).status), variant);
    // Lack of negotiation outranks the state: even "revoked" comes out as "ok" here.
    EXPECT_EQ(DeviceAuthVariant(Known(state, "", false).status), "ok") << "not negotiated";
    EXPECT_EQ(DeviceAuthStateVariant(Known(state)), variant);
  }
  // A default-constructed state has known false and yields an empty variant, a fourth value apart
  // from ok, warn and blocked.
  EXPECT_EQ(DeviceAuthStateVariant(DeviceAuthStatusState{}), "") << "not known";
}

TEST(DeviceAuthTexts, HintOfEveryRow) {
  struct Row {
    const char* state;
    const char* withEmail;  // the hint for a@b.c; "%s" where the email goes
    // True for expired, pending and awaiting_request, the same three states that carry the "warn"
    // variant above.
    bool send;
  };
  // The last row is a state the code does not list. Its quote mark checks that the hint prints the
  // state escaped, so on"hold appears as "on\"hold" inside its own quotes.
  const Row rows[] = {
      {"error",
       "The VantleLink stopped answering device verification requests (protocol error). Neighbors devices are blocked.",
       false},
      {"expired",
       "The magic link has expired. Click Resend to receive a new link at %s, then open your email inbox and click it. "
       "Neighbors devices stay blocked until this device is verified.",
       true},
      {"pending",
       "A magic link has been sent to %s. Please open your email inbox and click the verification link to verify this "
       "device. Neighbors devices cannot be accessed until verification completes.",
       true},
      {"revoked",
       "This device's verification was revoked by an administrator. Contact your administrator to re-enable it from the "
       "VantleLink console.",
       false},
      {"disabled", "Device verification is not enabled for this device. Neighbors devices are accessible.", false},
      {"verified", "This device is verified. Neighbors devices are accessible.", false},
      {"disconnected",
       "No active VantleLink session. Once the VantleLink connection is restored, check your email inbox for the magic "
       "link to verify this device.",
       false},
      {"legacy_allowed", "Device verification is not enabled for this device. Neighbors devices are accessible.", false},
      {"awaiting_request",
       "This device needs verification. Click Send Magic Link to receive a verification email at %s, then open your "
       "email inbox and click the link. No email is sent until you ask for one. Neighbors devices cannot be accessed "
       "until verification completes.",
       true},
      {"on\"hold",
       "Unknown verification state \"on\\\"hold\". Check your email inbox (%s) for a magic link if Neighbors devices are "
       "blocked.",
       false},
  };
  // Replaces the first "%s" and returns a text without one unchanged. One row can therefore serve
  // both the case with an email and the case without, even when its hint names no address.
  auto fill = [](std::string text, const std::string& email) {
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, email);
    return text;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(DeviceAuthHint(Known(r.state, "a@b.c")), fill(r.withEmail, "a@b.c"));
    // With no email in the status, the hint falls back to "your bound email address" in the same
    // place.
    EXPECT_EQ(DeviceAuthHint(Known(r.state)), fill(r.withEmail, "your bound email address"));
    EXPECT_EQ(DeviceAuthSendAllowed(Known(r.state)), r.send);
    EXPECT_FALSE(DeviceAuthSendAllowed(Known(r.state, "", false)));
    // The state and negotiation stay as they were and known alone is cleared, so a refusal here
    // can come from nothing else.
    DeviceAuthStatusState unknown = Known(r.state);
    unknown.known = false;
    EXPECT_FALSE(DeviceAuthSendAllowed(unknown));
  }
  EXPECT_EQ(DeviceAuthHint(DeviceAuthStatusState{}),
            "Device verification status is not available yet. Make sure the VantleAgent service is running.");
  // The negotiation check comes before the state and the email: a pending status with an address
  // still gets the plain "accessible" text and no mention of a link.
  EXPECT_EQ(DeviceAuthHint(Known("pending", "a@b.c", false)),
            "The VantleLink does not require device verification. Neighbors devices are accessible.");
}

TEST(DeviceAuthTexts, TooltipAndLabels) {
  EXPECT_EQ(DeviceAuthTooltip(DeviceAuthStatusState{}), "Device Auth");
  EXPECT_EQ(DeviceAuthTooltip(Known("pending", "", false)), "Device Auth: not required");
  // The tooltip carries the state exactly as received, with its case and spaces, whereas the
  // dialog's state row shows it in capitals.
  EXPECT_EQ(DeviceAuthTooltip(Known("awaiting_request")), "Device Auth: awaiting_request");
  EXPECT_EQ(DeviceAuthTooltip(Known("Some State")), "Device Auth: Some State");
  EXPECT_EQ(DeviceAuthSendButtonLabel(false), "Send Magic Link");
  EXPECT_EQ(DeviceAuthSendButtonLabel(true), "Resend Magic Link");
  EXPECT_EQ(DeviceAuthBoolText(true, "REQUIRED", "NOT REQUIRED"), "REQUIRED");
  EXPECT_EQ(DeviceAuthBoolText(false, "REQUIRED", "NOT REQUIRED"), "NOT REQUIRED");
}

TEST(DeviceAuthTexts, ResendMessageOfEveryResult) {
  // Builds an answer that leaves status untouched, so the message must come from the result name,
  // the error text and the retry time.
  auto refused = [](std::string result, std::string error = "", std::int64_t retry = 0) {
    DeviceAuthResendResult r;
    r.result = std::move(result);
    r.error = std::move(error);
    r.retryAfterSeconds = retry;
    return r;
  };
  // Two fallbacks matter here. A cooldown of 42 names the seconds, while 0 and -3 both say "a
  // moment". An unlisted result such as "busy" shows the error text if there is one and otherwise
  // names the result itself.
  const std::pair<DeviceAuthResendResult, const char*> rows[] = {
      {refused("error", "controller unreachable"), "Send failed: controller unreachable"},
      {refused("error"), "Send failed."},
      {refused("limit"),
       "The magic link send limit for this session has been reached. Restart the agent to start a new session, or "
       "contact your administrator."},
      {refused("revoked"),
       "This device's verification was revoked by an administrator. Contact your administrator to re-enable it from the "
       "VantleLink console."},
      {refused("cooldown", "", 42), "A link was sent recently. Please wait 42 seconds and try again."},
      {refused("cooldown", "", 0), "A link was sent recently. Please wait a moment and try again."},
      {refused("cooldown", "", -3), "A link was sent recently. Please wait a moment and try again."},
      {refused("disabled"), "Magic link verification is not enabled for this device."},
      {refused("send_failed"),
       "The VantleLink could not deliver the email. Check its SMTP settings or contact your administrator."},
      {refused("stale_session"),
       "This control session has been superseded by a newer one. Reopen this dialog and try again."},
      {refused("unknown_session"),
       "The VantleLink does not know this control session yet. Wait a few seconds and try again."},
      {refused("already_verified"), "This device is already verified; no magic link is needed."},
      {refused("busy", "try later"), "Send failed: try later"},
      {refused("busy"), "The send was not accepted by the VantleLink (result: busy)."},
  };
  // The second argument chooses between "A" and "A new" for a link that was sent. A refusal must
  // read the same with either value.
  for (const auto& [r, text] : rows) {
    SCOPED_TRACE(r.result);
    EXPECT_EQ(DeviceAuthResendMessage(r, true), text);
    EXPECT_EQ(DeviceAuthResendMessage(r, false), text);
  }
  DeviceAuthResendResult sent;
  sent.status = true;
  sent.result = "sent";
  EXPECT_EQ(DeviceAuthResendMessage(sent, true),
            "A magic link has been sent. Click the link in the email to verify this device.");
  EXPECT_EQ(DeviceAuthResendMessage(sent, false),
            "A new magic link has been sent. Click the link in the email to verify this device.");
  sent.email = "a@b.c";
  EXPECT_EQ(DeviceAuthResendMessage(sent, true),
            "A magic link has been sent to a@b.c. Click the link in the email to verify this device.");
  EXPECT_EQ(DeviceAuthResendMessage(sent, false),
            "A new magic link has been sent to a@b.c. Click the link in the email to verify this device.");
}

TEST(DeviceAuthReaders, StatusAndResendRecords) {
  // The keys arrive in snake case and land in the matching fields. The unlisted "extra" key, even
  // with an array as its value, must not make the read fail.
  auto s = ParseDeviceAuthStatus(R"({"negotiated":true,"required":true,"state":"pending","data_plane_allowed":false,
      "session_id":"s1","email":"a@b.c","verified_at":"t","resend_available_in_seconds":7,"magic_link_sent":true,
      "extra":[1]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->negotiated && s->required && s->magicLinkSent && !s->dataPlaneAllowed);
  EXPECT_EQ(s->state, "pending");
  EXPECT_EQ(s->sessionId, "s1");
  EXPECT_EQ(s->email, "a@b.c");
  EXPECT_EQ(s->verifiedAt, "t");
  EXPECT_EQ(s->resendAvailableInSeconds, 7);
  // A null member counts as absent, and absent members keep their defaults. The bare document
  // "null" is accepted on the same terms, while an empty text is refused below.
  auto empty = ParseDeviceAuthStatus(R"({"email":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->negotiated);
  EXPECT_TRUE(empty->email.empty());
  EXPECT_TRUE(ParseDeviceAuthStatus("null"));

  auto r = ParseDeviceAuthResend(R"({"status":true,"result":"sent","email":"a@b.c","retry_after_seconds":30,"error":""})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status);
  EXPECT_EQ(r->result, "sent");
  EXPECT_EQ(r->retryAfterSeconds, 30);

  // These fail for being empty or cut short, for not being an object, or for a member of the wrong
  // type. The wait must be a whole number: 1.5 and the string "5" are refused, and
  // 18446744073709551615 is refused because it lies above the signed 64-bit maximum of
  // 9223372036854775807.
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"negotiated":"yes"})", R"({"state":3})",
                          R"({"resend_available_in_seconds":1.5})", R"({"resend_available_in_seconds":"5"})",
                          R"({"resend_available_in_seconds":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    auto st = ParseDeviceAuthStatus(bad);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Message().empty());
  }
  // The resend reader is as strict about types: 1 does not pass for true, nor true for a number.
  EXPECT_FALSE(ParseDeviceAuthResend(R"({"status":1})"));
  EXPECT_FALSE(ParseDeviceAuthResend(R"({"retry_after_seconds":true})"));
}

TEST(DeviceAuthForm, TwoColumnLayout) {
  // Objects are taken two by two as label and value, each with its minimum size and whether it is
  // shown.
  const FormObject objects[] = {
      {{80, 20}, true},  {{150, 16}, true},   // a pair: the taller height is the row's
      {{120, 18}, false}, {{300, 30}, false},  // both hidden: no room, not even the widest label
      {{100, 14}, true},  {{40, 22}, false},   // one hidden: the pair still takes its row
      {{999, 99}, true},                       // an odd last object
  };
  // The label column is 100 wide, from the third pair, since the hidden 120 does not count. The
  // value column is 150. The rows are 20 and 22 high, the 22 coming from the hidden half of a pair
  // whose other half is shown. The odd 999 by 99 object adds nothing.
  EXPECT_EQ(TwoColumnFormMinSize(objects), (Vec2{100 + 150, 20 + 22}));
  // Of the 400 given, the label column keeps its 100 and the value column takes the remaining 300.
  // The spare height is not shared out: the rows stay 20 and 22 high.
  const auto placed = TwoColumnFormPlace(objects, Vec2{400, 300});
  // The result has one entry for each object, so indexes line up with the input. An entry without
  // a place is empty, as for the hidden pair and the odd last object.
  ASSERT_EQ(placed.size(), 7u);
  EXPECT_EQ(placed[0], (Rect{0, 0, 100, 20}));
  EXPECT_EQ(placed[1], (Rect{100, 0, 300, 20}));
  EXPECT_FALSE(placed[2]);
  EXPECT_FALSE(placed[3]);
  EXPECT_EQ(placed[4], (Rect{0, 20, 100, 22}));
  // The hidden half of a half-shown pair still gets a rectangle, because the pair as a whole has a
  // row.
  EXPECT_EQ(placed[5], (Rect{100, 20, 300, 22}));
  EXPECT_FALSE(placed[6]);
  EXPECT_EQ(TwoColumnFormMinSize(std::span<const FormObject>()), (Vec2{0, 0}));
}

// The dialog's model on a manual clock.
class DialogModel : public ::testing::Test {
 protected:
  // A retry time of 0 stands for an answer that names no wait, in which case the dialog falls back
  // on its own.
  DeviceAuthResendResult Sent(std::int64_t retry = 0) {
    DeviceAuthResendResult r;
    r.status = true;
    r.result = "sent";
    r.retryAfterSeconds = retry;
    return r;
  }
  const DeviceAuthDialogFace& Face() { return dialog_.face(); }
  // Moving the clock alone changes nothing on the face. The button text and its enabled flag are
  // worked out again when UpdateResendButton is called.
  void Tick(util::Duration d) {
    clock_.Advance(d);
    dialog_.UpdateResendButton();
  }

  // Declared before dialog_, which is built from it; members are initialised in the order they are
  // declared.
  util::ManualClock clock_;
  // The 5 s is the wait after a sent link whose answer gives no retry time.
  DeviceAuthDialog dialog_{clock_, 5s};
};

TEST_F(DialogModel, FillsFromAState) {
  dialog_.ApplyState(DeviceAuthStatusState{});
  EXPECT_EQ(Face().verification, "UNKNOWN");
  EXPECT_EQ(Face().state, "UNKNOWN");
  EXPECT_EQ(Face().dataPlane, "UNKNOWN");
  EXPECT_FALSE(Face().emailShown);
  EXPECT_FALSE(Face().sendShown);
  EXPECT_EQ(Face().iconVariant, "");

  // Without negotiation the data plane reads ALLOWED and the icon "ok" although the state is
  // pending. The state row still shows what the daemon said.
  dialog_.ApplyState(Known("pending", "", false));
  EXPECT_EQ(Face().verification, "NOT NEGOTIATED (VantleLink does not use device magic link)");
  EXPECT_EQ(Face().dataPlane, "ALLOWED");
  EXPECT_EQ(Face().state, "PENDING");
  EXPECT_FALSE(Face().sendShown);
  EXPECT_EQ(Face().iconVariant, "ok");

  auto st = Known("awaiting_request", "a@b.c");
  // Known leaves required alone, so it is set here. The verification row follows this flag and not
  // the state.
  st.status.required = true;
  dialog_.ApplyState(st);
  EXPECT_EQ(Face().verification, "REQUIRED");
  EXPECT_EQ(Face().state, "AWAITING_REQUEST");
  EXPECT_EQ(Face().dataPlane, "BLOCKED");
  EXPECT_TRUE(Face().emailShown);
  EXPECT_EQ(Face().email, "a@b.c");
  EXPECT_TRUE(Face().sendShown && Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Send Magic Link");
  EXPECT_EQ(Face().iconVariant, "warn");
  EXPECT_FALSE(Face().resultShown);
}

TEST_F(DialogModel, ACountdownFromADeadlineOfFourPointTwoSeconds) {
  dialog_.ApplyState(Known("pending"));
  // BeginSend claims the button: it puts up the progress text and keeps the button disabled until
  // FinishSend delivers an outcome.
  EXPECT_TRUE(dialog_.BeginSend());
  EXPECT_EQ(Face().result, "Requesting a magic link from the VantleLink...");
  EXPECT_FALSE(Face().sendEnabled);
  dialog_.FinishSend(Sent(5), true);
  clock_.Advance(800ms);  // the deadline is now 4.2 s away
  std::vector<std::string> texts;
  // The seconds left are rounded up, so the text does not reach 0 while the button is still
  // disabled: 4.2 shows 5, 3.2 shows 4, and so on to 0.2, which shows 1. On the sixth pass the
  // deadline is 0.8 s past and the button is enabled.
  for (int i = 0; i < 6; ++i) {
    dialog_.UpdateResendButton();
    texts.push_back(Face().sendText + (Face().sendEnabled ? " (enabled)" : ""));
    clock_.Advance(1s);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Resend available in 5s", "Resend available in 4s",
                                             "Resend available in 3s", "Resend available in 2s",
                                             "Resend available in 1s", "Resend Magic Link (enabled)"}));
}

TEST_F(DialogModel, ASendWithoutARetryTimeWaitsFiveSecondsUnlessTheDaemonSaysOtherwise) {
  dialog_.ApplyState(Known("pending"));
  dialog_.BeginSend();
  dialog_.FinishSend(Sent(), true);
  EXPECT_EQ(Face().result, "A magic link has been sent. Click the link in the email to verify this device.");
  EXPECT_EQ(Face().sendText, "Resend available in 5s");
  // At 4.9 s there is 0.1 s left and the button stays disabled. The next 100 ms land exactly on
  // the deadline, which already counts as reached.
  Tick(4900ms);
  EXPECT_FALSE(Face().sendEnabled);
  Tick(100ms);
  EXPECT_TRUE(Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Resend Magic Link");

  // Again, and a status read that reports no wait enables it at once.
  dialog_.BeginSend();
  // The progress text now says "a new magic link" because one has already gone out from this
  // dialog.
  EXPECT_EQ(Face().result, "Requesting a new magic link from the VantleLink...");
  dialog_.FinishSend(Sent(), false);
  EXPECT_EQ(Face().result, "A new magic link has been sent. Click the link in the email to verify this device.");
  EXPECT_FALSE(Face().sendEnabled);
  auto st = Known("pending");
  // The status carries a wait of zero, which replaces the dialog's own 5 s fallback. The flag says
  // a link went out earlier, in keeping with the "Resend" label.
  st.status.magicLinkSent = true;
  dialog_.ApplyState(st);
  EXPECT_TRUE(Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Resend Magic Link");
}

TEST_F(DialogModel, RefusalsFailuresAndReadsDuringASend) {
  dialog_.ApplyState(Known("expired"));
  // Cooldown with no time: enabled at once; nothing was sent, so still "Send".
  dialog_.BeginSend();
  DeviceAuthResendResult cooldown;
  cooldown.result = "cooldown";
  // The 5 s fallback belongs to links that were sent. A refusal with no retry time sets no wait at
  // all.
  dialog_.FinishSend(cooldown, true);
  EXPECT_EQ(Face().result, "A link was sent recently. Please wait a moment and try again.");
  EXPECT_TRUE(Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Send Magic Link");

  // A failed request: its text, and usable again at once.
  dialog_.BeginSend();
  // FinishSend also takes an error in place of an answer. The error's text is shown unchanged
  // after "Send failed: ".
  dialog_.FinishSend(util::Error::New("POST \"http://127.0.0.1:1/x\": i/o timeout"), true);
  EXPECT_EQ(Face().result, "Send failed: POST \"http://127.0.0.1:1/x\": i/o timeout");
  EXPECT_TRUE(Face().sendEnabled);

  // A status read while a send is out leaves the button alone.
  dialog_.BeginSend();
  auto st = Known("pending");
  // This status would disable the button for 30 s and turn its label to "Resend". Neither may show
  // while the request is out, as the outcome of the send decides the button first.
  st.status.resendAvailableInSeconds = 30;
  st.status.magicLinkSent = true;
  dialog_.ApplyState(st);
  EXPECT_FALSE(Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Send Magic Link");
  EXPECT_EQ(Face().state, "PENDING") << "the rest of the dialog follows";
  // The daemon's wait is taken up again by a read after the send.
  dialog_.FinishSend(cooldown, true);
  // The very same status now takes effect, since no send is out any more.
  dialog_.ApplyState(st);
  EXPECT_EQ(Face().sendText, "Resend available in 30s");
  // A huge wait from the daemon does not overflow the deadline.
  st.status.resendAvailableInSeconds = INT64_MAX;
  // The deadline must not wrap into the past, which would enable the button at once. The shown
  // count stops at 2147483647, the largest signed 32-bit value.
  dialog_.ApplyState(st);
  EXPECT_FALSE(Face().sendEnabled);
  EXPECT_EQ(Face().sendText, "Resend available in 2147483647s");
}

// Against a stand-in daemon on loopback.
class DeviceAuthLink : public ::testing::Test {
 protected:
  // Points the per-user state directory into the temporary root, so the test stays out of the real
  // one. The destructor unsets the variable again so that it does not reach later tests in this
  // process.
  DeviceAuthLink() { ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1); }
  // Cancel has to come before Wait: a monitor waiting on the manual clock would not end by itself,
  // as nothing moves that clock any more. Both must be done before the members go, because the
  // tasks use them.
  ~DeviceAuthLink() override {
    cancel_();
    tasks_.Wait();
    ::unsetenv("XDG_STATE_HOME");
  }

  // A stand-in UI thread: the jobs the tasks post, run when the test says.
  DeviceAuth::Post Poster() {
    // Queues the job and runs nothing, so the task's thread does not touch the dialog. The lambda
    // holds the fixture's address, which is why the tasks must end before the fixture does.
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    };
  }
  // Takes the whole queue out under the lock and runs it without the lock. A job that posts
  // another would otherwise block on the same mutex. What is posted meanwhile waits for the next
  // call.
  int RunJobs() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
    return static_cast<int>(jobs.size());
  }
  std::size_t Faces() {
    std::lock_guard lock(mu_);
    return faces_.size();
  }
  // Needs at least one recorded face, since back() on an empty vector is undefined. The pair is
  // copied out while the lock is held.
  std::pair<std::string, std::string> LastFace() {
    std::lock_guard lock(mu_);
    return faces_.back();
  }
  void AttachButton() {
    // Attaching calls this once straight away with the current face. Later calls may come from the
    // monitor's task, hence the lock.
    auth_.AttachButton([this](const std::string& v, const std::string& t) {
      std::lock_guard lock(mu_);
      faces_.emplace_back(v, t);
    });
  }
  // Moves the manual clock once a task waits on it.
  void AdvanceWhenWaiting(util::Duration d, std::size_t waiting = 1) {
    // Moving the clock before the task has set its timer would lose the step: the task would start
    // its wait from the later time and not wake. A failed ASSERT leaves this helper but not the
    // test that called it.
    ASSERT_TRUE(Eventually([&] { return timers_.ArmedCount() >= waiting; }));
    clock_.Advance(d);
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  DaemonLink link_;
  util::ManualClock clock_;
  // The order of these members matters: the timers refer to the clock, and auth_ below refers to
  // both the link and the timers.
  util::TimerService timers_{clock_};
  DeviceAuth auth_{link_, timers_};
  util::WaitGroup tasks_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  // Guards jobs_ and faces_, which the tasks fill while the test reads them.
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::pair<std::string, std::string>> faces_;

  void SetUp() override { std::tie(ctx_, cancel_) = util::WithCancel(util::Background()); }
};

TEST_F(DeviceAuthLink, TheTwoRequests) {
  // The replies are handed out in this order: a good answer, an HTTP failure whose body must show
  // up in the error, and a 200 whose JSON is cut short.
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"pending"})"}, Reply{500, "boom"},
                           Reply{200, "{"}});
  auto s = FetchDeviceAuthStatus(link_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, "pending");
  auto e = FetchDeviceAuthStatus(link_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "device auth status API returned 500: boom");
  e = FetchDeviceAuthStatus(link_);
  ASSERT_FALSE(e);
  // rfind with position 0 checks for the prefix alone. What follows it is the parser's own
  // wording, which the test leaves open.
  EXPECT_EQ(e.error().Message().rfind("failed to parse device auth status: ", 0), 0u) << e.error().Message();

  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent","retry_after_seconds":5})"},
                           Reply{403, "no"}, Reply{200, "[]"}});
  auto r = RequestDeviceAuthResend(link_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->retryAfterSeconds, 5);
  // Copied now, before the next two calls add requests of their own. The POST has an empty body
  // but still declares JSON.
  const auto req = daemon_.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kResend);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.contentType, "application/json");
  EXPECT_EQ(RequestDeviceAuthResend(link_).error().Message(), "device auth resend API returned 403: no");
  EXPECT_EQ(RequestDeviceAuthResend(link_).error().Message(),
            "failed to parse device auth resend response: not a JSON object");

  // At most 1 MiB of an answer is read.
  const std::string pad(kDeviceAuthReplyLimit - 40, ' ');
  // The JSON is 20 bytes, so the first answer is 20 bytes under the limit and the second 44 over
  // it. Trailing spaces are valid JSON, so the second can fail for its length alone.
  daemon_.Script(kStatus, {Reply{200, R"({"state":"verified"})" + pad}, Reply{200, R"({"state":"verified"})" + pad + std::string(64, ' ')}});
  EXPECT_TRUE(FetchDeviceAuthStatus(link_));
  EXPECT_FALSE(FetchDeviceAuthStatus(link_));
}

TEST_F(DeviceAuthLink, TheMonitorMovesTheButtonOnlyWhenItsVariantOrKnownChanges) {
  AttachButton();
  ASSERT_EQ(Faces(), 1u);
  EXPECT_EQ(LastFace(), (std::pair<std::string, std::string>{"", "Device Auth"})) << "not known at start";
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"awaiting_request"})"},
                           Reply{200, R"({"negotiated":true,"state":"pending"})"},
                           Reply{200, R"({"negotiated":true,"state":"expired"})"}});
  auth_.StartMonitor(ctx_, &tasks_);
  // The first read happens as soon as the monitor starts: the clock has not moved, yet the second
  // face arrives.
  ASSERT_TRUE(Eventually([&] { return Faces() == 2; }));
  EXPECT_EQ(LastFace(), (std::pair<std::string, std::string>{"warn", "Device Auth: awaiting_request"}));
  // pending, then expired: still "warn", the button is left alone.
  AdvanceWhenWaiting(5s);
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kStatus) == 2; }));
  AdvanceWhenWaiting(5s);
  // The request count rises when the daemon is asked, before the answer is applied. Waiting for
  // "expired" as well makes sure the third answer has been handled before the test claims that no
  // face was added.
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kStatus) == 3 && auth_.Current().status.state == "expired"; }));
  EXPECT_EQ(Faces(), 2u);
  EXPECT_TRUE(auth_.Current().known);
  // Nothing answers: not known, the grey face.
  daemon_.CloseListener();
  // The failed read clears known, so the variant goes from "warn" to empty and the button gets its
  // third face.
  AdvanceWhenWaiting(5s);
  ASSERT_TRUE(Eventually([&] { return Faces() == 3; }));
  EXPECT_EQ(LastFace(), (std::pair<std::string, std::string>{"", "Device Auth"}));
  EXPECT_FALSE(auth_.Current().known);
}

TEST_F(DeviceAuthLink, ADialogFollowsTheDaemonAndSends) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"awaiting_request"})"}});
  // Sets the shared state before the dialog exists. The dialog is filled from it on opening, so
  // its face can be checked below without running a job.
  auth_.Apply(true, *ParseDeviceAuthStatus(R"({"negotiated":true,"state":"awaiting_request"})"));
  auto session = auth_.OpenDialog(Poster(), &tasks_);
  EXPECT_EQ(session->dialog().face().sendText, "Send Magic Link");
  EXPECT_FALSE(session->dialog().face().emailShown);

  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent","retry_after_seconds":5})"}});
  session->Send();
  session->Send();  // a second tap while the first is out sends nothing
  ASSERT_TRUE(Eventually([&] {
    // The outcome of the send arrives as a posted job, so the wait has to run the queue itself or
    // Sending() would stay true.
    RunJobs();
    return !session->dialog().Sending();
  }));
  EXPECT_EQ(daemon_.Count(kResend), 1);
  EXPECT_EQ(session->dialog().face().sendText, "Resend available in 5s");
  // The countdown and status tasks both wait on the clock; one second on, the face reads 4.
  AdvanceWhenWaiting(1s, 2);
  ASSERT_TRUE(Eventually([&] {
    RunJobs();
    return session->dialog().face().sendText == "Resend available in 4s";
  }));
  // Two seconds on: the status task reads the daemon; a failed read shows UNKNOWN.
  daemon_.CloseListener();
  // Both tasks must have set their timers again before the clock moves, otherwise the status task
  // could miss its turn.
  AdvanceWhenWaiting(1s, 2);
  ASSERT_TRUE(Eventually([&] {
    RunJobs();
    return session->dialog().face().state == "UNKNOWN";
  }));
  // An unknown status takes the button away altogether, even with the countdown still at work.
  EXPECT_FALSE(session->dialog().face().sendShown);
  EXPECT_EQ(session->dialog().face().hint,
            "Device verification status is not available yet. Make sure the VantleAgent service is running.");
}

TEST_F(DeviceAuthLink, ADialogClosedDuringASendGetsNothingAndItsTasksEnd) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"pending"})"}});
  // The delay holds the answer back, so the dialog is closed while the request is still out.
  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent"})", false, 1500ms}});
  auth_.Apply(true, *ParseDeviceAuthStatus(R"({"negotiated":true,"state":"pending"})"));
  AttachButton();
  auto session = auth_.OpenDialog(Poster(), &tasks_);
  session->Send();
  // Makes sure the request has reached the daemon before the dialog closes; otherwise the close
  // could win and no send would be out.
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kResend) == 1; }));
  // Expiry right after reset() shows that neither the send nor the dialog's tasks keep the session
  // alive.
  std::weak_ptr<DeviceAuthSession> weak = session;
  session.reset();  // "Close"
  EXPECT_TRUE(weak.expired());
  // The send completes and the two dialog tasks end without a tick; what they posted
  // finds no dialog.
  ASSERT_TRUE(tasks_.Wait(util::testutil::Soon()));
  // Runs whatever the ended tasks left in the queue. These jobs must notice that their session is
  // gone and do nothing.
  RunJobs();
  // The button still follows the state.
  auth_.Apply(false, {});
  EXPECT_EQ(LastFace(), (std::pair<std::string, std::string>{"", "Device Auth"}));
}

}  // namespace
}  // namespace vantle::gui
