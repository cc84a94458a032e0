/*
 * Reads the device verification status from the daemon, puts it into words and icon variants, and
 * runs the dialog that asks for a magic link. Replies become plain records, which two tables map
 * to texts, and DeviceAuthDialog derives its face and countdown from them. DeviceAuth keeps the
 * latest state under mu_ for the tray button, fed by a monitor thread and by the open dialog.
 * DeviceAuthSession's threads touch its dialog only through posted functions holding a weak
 * pointer, so closing it is harmless to them. The DeviceAuth and its link and timers must outlive
 * these detached threads.
 */
#include "cmd/vantle-agent-gui/device_auth.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/gui_log.h"

namespace vantle::gui {

namespace {

using Json = nlohmann::json;

// Seconds from the daemon beyond this would overflow a deadline on the steady clock.
constexpr std::int64_t kMaxAuthSeconds = INT32_MAX;

// Each state's shield, hint and whether the user may ask for a link in it. The hint's
// "{}" is the bound email (or kNoEmail).
struct AuthStateRow {
  // Compared exactly, case included, with the state text in the daemon's reply.
  std::string_view state;
  std::string_view variant;
  std::string_view hint;
  bool send;
};
// The hints are format strings filled at run time, so a literal brace in one must be doubled. A
// hint without "{}" simply ignores the email. A state with no row here is treated as blocked and
// offers no send.
constexpr AuthStateRow kAuthStates[] = {
    {"error", kDeviceAuthBlocked,
     "The VantleLink stopped answering device verification requests (protocol error). Neighbors devices are "
     "blocked.",
     false},
    {"expired", kDeviceAuthWarn,
     "The magic link has expired. Click Resend to receive a new link at {}, then open your email inbox and click "
     "it. Neighbors devices stay blocked until this device is verified.",
     true},
    {"pending", kDeviceAuthWarn,
     "A magic link has been sent to {}. Please open your email inbox and click the verification link to verify "
     "this device. Neighbors devices cannot be accessed until verification completes.",
     true},
    {"revoked", kDeviceAuthBlocked,
     "This device's verification was revoked by an administrator. Contact your administrator to re-enable it from "
     "the VantleLink console.",
     false},
    {"disabled", kDeviceAuthOK,
     "Device verification is not enabled for this device. Neighbors devices are accessible.", false},
    {"verified", kDeviceAuthOK, "This device is verified. Neighbors devices are accessible.", false},
    {"disconnected", kDeviceAuthBlocked,
     "No active VantleLink session. Once the VantleLink connection is restored, check your email inbox for the "
     "magic link to verify this device.",
     false},
    {"legacy_allowed", kDeviceAuthOK,
     "Device verification is not enabled for this device. Neighbors devices are accessible.", false},
    {"awaiting_request", kDeviceAuthWarn,
     "This device needs verification. Click Send Magic Link to receive a verification email at {}, then open your "
     "email inbox and click the link. No email is sent until you ask for one. Neighbors devices cannot be accessed "
     "until verification completes.",
     true},
};
constexpr std::string_view kNoEmail = "your bound email address";
constexpr std::string_view kHintUnknownStatus =
    "Device verification status is not available yet. Make sure the VantleAgent service is running.";
// Chosen whenever the status says not negotiated, whatever its state text holds.
constexpr std::string_view kHintNotNegotiated =
    "The VantleLink does not require device verification. Neighbors devices are accessible.";
// The order of the arguments is fixed: first the quoted state, then the email.
constexpr std::string_view kHintOtherState =
    "Unknown verification state {}. Check your email inbox ({}) for a magic link if Neighbors devices are blocked.";

// Send results refused by the controller or the daemon, with fixed texts.
struct AuthResultRow {
  std::string_view result;
  std::string_view text;
};
// "error" and "cooldown" have no row because their texts carry a value; DeviceAuthResendMessage
// handles both before it searches here.
constexpr AuthResultRow kAuthResults[] = {
    {"limit",
     "The magic link send limit for this session has been reached. Restart the agent to start a new session, or "
     "contact your administrator."},
    {"revoked",
     "This device's verification was revoked by an administrator. Contact your administrator to re-enable it from "
     "the VantleLink console."},
    {"disabled", "Magic link verification is not enabled for this device."},
    {"send_failed",
     "The VantleLink could not deliver the email. Check its SMTP settings or contact your administrator."},
    {"stale_session",
     "This control session has been superseded by a newer one. Reopen this dialog and try again."},
    {"unknown_session",
     "The VantleLink does not know this control session yet. Wait a few seconds and try again."},
    {"already_verified", "This device is already verified; no magic link is needed."},
};

// The pointer leads into the constant table and stays valid. It is null for a state without a row,
// which each caller turns into its own fallback.
const AuthStateRow* FindAuthState(std::string_view state) {
  for (const auto& row : kAuthStates) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

util::Result<Json> ParseAuthObject(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value instead of a throw, so the next
  // check has to come before any other use of j.
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return util::Error::New("invalid JSON");
  // "null" decodes to the zero record, as the daemon's own decoder reads it.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return util::Error::New("not a JSON object");
  return j;
}

// A key read as its type; absent or null leaves `out` as it is.
util::Status ReadAuthKey(const Json& j, const char* key, bool& out) {
  // The type of `out` picks the overload, so a record's field type decides which JSON type its key
  // must have. A value of another type is an error and is not converted.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return util::Errorf("{} is not a boolean", QuoteText(key));
  out = it->get<bool>();
  return {};
}

util::Status ReadAuthKey(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return util::Errorf("{} is not a text", QuoteText(key));
  out = it->get<std::string>();
  return {};
}

util::Status ReadAuthKey(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // JSON numbers above the signed range are held as unsigned; read as int64, 9223372036854775808
  // would turn into a negative number of seconds or a negative time.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return util::Errorf("{} is out of range", QuoteText(key));
  }
  // Floating-point values are refused even when whole, so 30 is accepted and 30.0 is not.
  if (!it->is_number_integer()) return util::Errorf("{} is not an integer", QuoteText(key));
  out = it->get<std::int64_t>();
  return {};
}

std::string UpperText(std::string s) {
  // The character is taken as unsigned because toupper is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string EmailOrBound(const std::string& email) { return email.empty() ? std::string(kNoEmail) : email; }

// The cap only limits large values. Both callers pass a count above zero, so a deadline made here
// lies in the future.
util::MonoTime DeadlineAfter(const util::Clock& clock, std::int64_t seconds) {
  return clock.Now() + std::chrono::seconds(std::min(seconds, kMaxAuthSeconds));
}

// One guarded run: a fault inside it never ends the task that runs it.
template <class F>
void GuardedAuthRun(F&& f) {
  // An exception that leaves a std::thread's function terminates the whole process, so faults stop
  // here as a log line and the task's next period still comes.
  try {
    f();
  } catch (const std::exception& e) {
    WriteGUILog("WARN", fmt::format("device auth task failed: {}", e.what()));
  } catch (...) {
    WriteGUILog("WARN", "device auth task failed");
  }
}

}  // namespace

// The first key with a wrong type fails the whole reply, so a half-read status is not returned.
// Missing keys keep the record's defaults, and unknown keys are ignored.
util::Result<DeviceAuthStatus> ParseDeviceAuthStatus(std::string_view body) {
  VTRY_ASSIGN(Json j, ParseAuthObject(body));
  DeviceAuthStatus s;
  VTRY(ReadAuthKey(j, "negotiated", s.negotiated));
  VTRY(ReadAuthKey(j, "required", s.required));
  VTRY(ReadAuthKey(j, "state", s.state));
  VTRY(ReadAuthKey(j, "data_plane_allowed", s.dataPlaneAllowed));
  VTRY(ReadAuthKey(j, "session_id", s.sessionId));
  VTRY(ReadAuthKey(j, "email", s.email));
  VTRY(ReadAuthKey(j, "verified_at", s.verifiedAt));
  VTRY(ReadAuthKey(j, "resend_available_in_seconds", s.resendAvailableInSeconds));
  VTRY(ReadAuthKey(j, "magic_link_sent", s.magicLinkSent));
  return s;
}

util::Result<DeviceAuthResendResult> ParseDeviceAuthResend(std::string_view body) {
  VTRY_ASSIGN(Json j, ParseAuthObject(body));
  DeviceAuthResendResult r;
  VTRY(ReadAuthKey(j, "status", r.status));
  VTRY(ReadAuthKey(j, "result", r.result));
  VTRY(ReadAuthKey(j, "email", r.email));
  VTRY(ReadAuthKey(j, "retry_after_seconds", r.retryAfterSeconds));
  VTRY(ReadAuthKey(j, "error", r.error));
  return r;
}

// Without negotiation the state text is not consulted at all. With it, an unlisted state shows as
// blocked, so a new state name cannot pass for a verified device.
std::string DeviceAuthVariant(const DeviceAuthStatus& status) {
  if (!status.negotiated) return std::string(kDeviceAuthOK);
  const AuthStateRow* row = FindAuthState(status.state);
  return std::string(row ? row->variant : kDeviceAuthBlocked);
}

std::string DeviceAuthStateVariant(const DeviceAuthStatusState& state) {
  return state.known ? DeviceAuthVariant(state.status) : std::string(kDeviceAuthUnknown);
}

// By the table, a send is offered only for "expired", "pending" and "awaiting_request", and only
// while the status is known and negotiated.
bool DeviceAuthSendAllowed(const DeviceAuthStatusState& state) {
  if (!state.known || !state.status.negotiated) return false;
  const AuthStateRow* row = FindAuthState(state.status.state);
  return row && row->send;
}

// Tests from least to most knowledge: no status, no negotiation, a listed state, and last a state
// without a row, which is quoted in the text.
std::string DeviceAuthHint(const DeviceAuthStatusState& state) {
  if (!state.known) return std::string(kHintUnknownStatus);
  if (!state.status.negotiated) return std::string(kHintNotNegotiated);
  const std::string email = EmailOrBound(state.status.email);
  // The hint is not a compile-time constant at this point, so fmt::runtime is needed to use it as
  // a format.
  if (const AuthStateRow* row = FindAuthState(state.status.state)) return fmt::format(fmt::runtime(row->hint), email);
  return fmt::format(fmt::runtime(kHintOtherState), QuoteText(state.status.state), email);
}

std::string DeviceAuthResendMessage(const DeviceAuthResendResult& r, bool firstSend) {
  // A true status decides alone; the result word and the error text are then not looked at.
  if (r.status) {
    const std::string_view article = firstSend ? "A magic link" : "A new magic link";
    if (r.email.empty()) return fmt::format("{} has been sent. Click the link in the email to verify this device.", article);
    return fmt::format("{} has been sent to {}. Click the link in the email to verify this device.", article, r.email);
  }
  if (r.result == "error") return r.error.empty() ? "Send failed." : "Send failed: " + r.error;
  if (r.result == "cooldown") {
    // A cooldown without a usable number of seconds gets a text without one, which avoids "wait 0
    // seconds".
    if (r.retryAfterSeconds < 1) return "A link was sent recently. Please wait a moment and try again.";
    return fmt::format("A link was sent recently. Please wait {} seconds and try again.", r.retryAfterSeconds);
  }
  for (const auto& row : kAuthResults) {
    if (row.result == r.result) return std::string(row.text);
  }
  // For a result without a row, the daemon's own error text is preferred; the bare result word is
  // shown only when there is none.
  if (!r.error.empty()) return "Send failed: " + r.error;
  return fmt::format("The send was not accepted by the VantleLink (result: {}).", r.result);
}

std::string DeviceAuthTooltip(const DeviceAuthStatusState& state) {
  if (!state.known) return "Device Auth";
  if (!state.status.negotiated) return "Device Auth: not required";
  return "Device Auth: " + state.status.state;
}

std::string DeviceAuthSendButtonLabel(bool linkSent) { return linkSent ? "Resend Magic Link" : "Send Magic Link"; }

std::string DeviceAuthBoolText(bool flag, std::string_view trueText, std::string_view falseText) {
  return std::string(flag ? trueText : falseText);
}

// Blocks until the reply or its time limit, so it is called from the worker threads. A status
// other than 200, a reply over the size limit and a body that does not parse all come back as
// errors.
util::Result<DeviceAuthStatus> FetchDeviceAuthStatus(DaemonLink& link) {
  VTRY_ASSIGN(HttpReply reply,
              link.Request("GET", kDeviceAuthStatusPath, std::nullopt, kDeviceAuthStatusLimit, kDeviceAuthReplyLimit));
  if (reply.status != 200) return util::Errorf("device auth status API returned {}: {}", reply.status, reply.body);
  auto status = ParseDeviceAuthStatus(reply.body);
  if (!status) return util::Errorf("failed to parse device auth status: {}", status.error());
  return status;
}

util::Result<DeviceAuthResendResult> RequestDeviceAuthResend(DaemonLink& link) {
  // An empty body still carries the JSON content type the route expects.
  VTRY_ASSIGN(HttpReply reply, link.Request("POST", kDeviceAuthResendPath, std::string(), kDeviceAuthResendLimit,
                                            kDeviceAuthReplyLimit));
  // A refused send arrives as a 200 with its reason in the body. Another status means the route
  // itself failed, so the body is quoted unparsed.
  if (reply.status != 200) return util::Errorf("device auth resend API returned {}: {}", reply.status, reply.body);
  auto result = ParseDeviceAuthResend(reply.body);
  if (!result) return util::Errorf("failed to parse device auth resend response: {}", result.error());
  return result;
}

// Objects come in pairs of label and value, and an odd last one is ignored. Each column is as wide
// as its widest member and each row as high as its taller one. Rows of 80x20 with 200x30 and
// 100x20 with 150x20 need 300x50.
Vec2 TwoColumnFormMinSize(std::span<const FormObject> objects) {
  float labelW = 0, valueW = 0, height = 0;
  for (std::size_t i = 0; i + 1 < objects.size(); i += 2) {
    const FormObject &label = objects[i], &value = objects[i + 1];
    // A row drops out only when both halves are hidden; with one visible, the hidden half still
    // counts towards the size.
    if (!label.visible && !value.visible) continue;
    labelW = std::max(labelW, label.min.x);
    valueW = std::max(valueW, value.min.x);
    height += std::max(label.min.y, value.min.y);
  }
  return Vec2{labelW + valueW, height};
}

std::vector<std::optional<Rect>> TwoColumnFormPlace(std::span<const FormObject> objects, Vec2 size) {
  // Entries left empty mean "not placed": the hidden rows and an odd last object.
  std::vector<std::optional<Rect>> out(objects.size());
  float labelW = 0;
  // The label width needs a pass of its own, since the first row cannot be placed before the
  // widest label of all rows is known.
  for (std::size_t i = 0; i + 1 < objects.size(); i += 2) {
    if (objects[i].visible || objects[i + 1].visible) labelW = std::max(labelW, objects[i].min.x);
  }
  float y = 0;
  for (std::size_t i = 0; i + 1 < objects.size(); i += 2) {
    const FormObject &label = objects[i], &value = objects[i + 1];
    if (!label.visible && !value.visible) continue;
    const float h = std::max(label.min.y, value.min.y);
    out[i] = Rect{0, y, labelW, h};
    // The value column takes all the width that is left: at size.x 400 with labels 100 wide it
    // starts at 100 and is 300 wide. The size should be no narrower than TwoColumnFormMinSize
    // reports.
    out[i + 1] = Rect{labelW, y, size.x - labelW, h};
    y += h;
  }
  return out;
}

// The dialog's model.

DeviceAuthDialog::DeviceAuthDialog(const util::Clock& clock, util::Duration sendCooldown)
    : clock_(clock), sendCooldown_(sendCooldown) {}

// Rebuilds the whole face from one status. An unknown state comes with an empty record, so known
// is tested before any of its fields is shown.
void DeviceAuthDialog::ApplyState(const DeviceAuthStatusState& st) {
  const DeviceAuthStatus& s = st.status;
  if (!st.known) {
    face_.verification = "UNKNOWN";
  } else if (!s.negotiated) {
    face_.verification = "NOT NEGOTIATED (VantleLink does not use device magic link)";
  } else {
    face_.verification = DeviceAuthBoolText(s.required, "REQUIRED", "NOT REQUIRED");
  }
  face_.state = st.known ? UpperText(s.state) : "UNKNOWN";
  if (!st.known) {
    face_.dataPlane = "UNKNOWN";
  } else {
    // "BLOCKED" needs both negotiation and a closed data plane; without negotiation the flag is
    // ignored and the text is "ALLOWED".
    face_.dataPlane = s.negotiated && !s.dataPlaneAllowed ? "BLOCKED" : "ALLOWED";
  }
  face_.emailShown = st.known && !s.email.empty();
  face_.email = face_.emailShown ? s.email : "";
  face_.hint = DeviceAuthHint(st);
  face_.iconVariant = DeviceAuthStateVariant(st);
  face_.sendShown = DeviceAuthSendAllowed(st);
  // A send in flight keeps its own text, flags and deadline until it is finished.
  if (!face_.sendShown || resending_) return;
  // The daemon's word replaces what the dialog noted itself, so the button's label follows links
  // sent elsewhere too.
  linkSent_ = s.magicLinkSent;
  // The daemon's count replaces the local countdown entirely, so a status that reports no wait
  // also lifts the one set after a send.
  deadline_.reset();
  if (s.resendAvailableInSeconds > 0) deadline_ = DeadlineAfter(clock_, s.resendAvailableInSeconds);
  UpdateResendButton();
}

void DeviceAuthDialog::UpdateResendButton() {
  // The countdown task calls this during a send as well; without the check it would enable the
  // button and allow a second request.
  if (resending_) return;
  std::int64_t remaining = 0;
  if (deadline_) {
    const auto left = *deadline_ - clock_.Now();
    if (left > util::Duration::zero()) {
      // Rounded up, so 0.4 s left reads as 1s and the button is enabled only once the time has
      // really passed.
      remaining = std::chrono::ceil<std::chrono::seconds>(left).count();
    }
  }
  if (remaining > 0) {
    face_.sendText = fmt::format("Resend available in {}s", remaining);
    face_.sendEnabled = false;
  } else {
    face_.sendText = DeviceAuthSendButtonLabel(linkSent_);
    face_.sendEnabled = true;
  }
}

// Opens a send and must be paired with FinishSend, which alone clears resending_. Until then
// status updates and ticks leave the button alone. The returned flag is taken now, because
// FinishSend changes linkSent_ before it words the result.
bool DeviceAuthDialog::BeginSend() {
  const bool firstSend = !linkSent_;
  resending_ = true;
  deadline_.reset();
  face_.sendText = DeviceAuthSendButtonLabel(linkSent_);
  face_.sendEnabled = false;
  face_.result = linkSent_ ? "Requesting a new magic link from the VantleLink..."
                           : "Requesting a magic link from the VantleLink...";
  face_.resultShown = true;
  return firstSend;
}

void DeviceAuthDialog::FinishSend(const util::Result<DeviceAuthResendResult>& outcome, bool firstSend) {
  // Cleared first, since UpdateResendButton at the end does nothing while a send is marked as
  // running.
  resending_ = false;
  deadline_.reset();
  if (!outcome) {
    face_.result = "Send failed: " + outcome.error().Message();
  } else {
    const DeviceAuthResendResult& r = *outcome;
    // Only ever raised here: a refused later send does not undo the fact that a link went out
    // earlier.
    if (r.status) linkSent_ = true;
    face_.result = DeviceAuthResendMessage(r, firstSend);
    // A wait named by the daemon holds for accepted and refused sends alike. Without one, an
    // accepted send starts the default cooldown, while a failed or refused send leaves no deadline
    // and the button is usable at once.
    if (r.retryAfterSeconds > 0) {
      deadline_ = DeadlineAfter(clock_, r.retryAfterSeconds);
    } else if (r.status) {
      deadline_ = clock_.Now() + sendCooldown_;
    }
  }
  UpdateResendButton();
}

// The state and the monitor.

DeviceAuth::DeviceAuth(DaemonLink& link, util::TimerService& timers, DeviceAuthTimings timings)
    : link_(link), timers_(timers), timings_(timings) {}

// The sink is called straight away, so a button attached late does not wait for the next change.
// An empty sink detaches the button. Sinks run with mu_ held and must not wait for another thread
// that needs it.
void DeviceAuth::AttachButton(ButtonSink sink) {
  std::lock_guard lock(mu_);
  button_ = std::move(sink);
  if (button_) button_(DeviceAuthStateVariant(state_), DeviceAuthTooltip(state_));
}

void DeviceAuth::Apply(bool known, DeviceAuthStatus status) {
  std::lock_guard lock(mu_);
  // The old state is kept for the comparison below, which calls the sink only when the variant or
  // the known flag has changed.
  const DeviceAuthStatusState previous = std::move(state_);
  state_ = DeviceAuthStatusState{known, std::move(status)};
  if (!button_) return;
  if (DeviceAuthStateVariant(previous) == DeviceAuthStateVariant(state_) && previous.known == known) return;
  button_(DeviceAuthStateVariant(state_), DeviceAuthTooltip(state_));
}

// Returns a copy, so the caller can use it without the lock while the monitor goes on replacing
// the state.
DeviceAuthStatusState DeviceAuth::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The request runs outside mu_, so a slow daemon does not hold up Current or AttachButton. A
// failed read discards the last status and marks the state unknown.
void DeviceAuth::MonitorOnce() {
  GuardedAuthRun([this] {
    auto status = FetchDeviceAuthStatus(link_);
    if (status) {
      Apply(true, std::move(*status));
    } else {
      Apply(false, DeviceAuthStatus{});
    }
  });
}

void DeviceAuth::StartMonitor(util::ContextPtr ctx, util::WaitGroup* tasks) {
  // Counted before the thread starts; counted inside it, a Wait could return while the thread was
  // still on its way.
  if (tasks) tasks->Add();
  std::thread([this, ctx = std::move(ctx), tasks] {
    // The first read happens at once, because RunEveryPeriod waits a full period before its first
    // call.
    MonitorOnce();
    RunEveryPeriod(ctx, timers_, timings_.monitor, [this] { MonitorOnce(); });
    if (tasks) tasks->Done();
  }).detach();
}

std::shared_ptr<DeviceAuthSession> DeviceAuth::OpenDialog(Post post, util::WaitGroup* tasks) {
  // The session must already be owned by a shared_ptr when StartTasks runs, since weak_from_this
  // gives an empty pointer inside the constructor.
  auto session = std::make_shared<DeviceAuthSession>(*this, std::move(post), tasks);
  // The dialog opens with the last known state instead of staying blank until its own first read,
  // one period later.
  session->dialog_.ApplyState(Current());
  session->StartTasks();
  return session;
}

// Calls fn on the caller's thread, first after one period, until ctx ends. A stop is noticed
// between calls, not inside fn.
void RunEveryPeriod(const util::ContextPtr& ctx, util::TimerService& timers, util::Duration period,
                    const std::function<void()>& fn) {
  if (period <= util::Duration::zero()) {  // no period: the task only waits for its end
    ctx->Wait();
    return;
  }
  util::MonoTime next = timers.clock().Now() + period;
  for (;;) {
    {
      // The child context ends at the tick or together with ctx, so a stop cuts the wait short.
      // The check after it tells the two apart by asking ctx itself.
      auto [tick, cancel] = util::WithDeadline(ctx, next, timers);
      tick->Wait();
      cancel();
    }
    if (ctx->Done()) return;
    fn();
    // A run longer than the period is followed by the next due tick, not a burst.
    const util::MonoTime now = timers.clock().Now();
    next += period;
    // With a 10 s period and a tick at 10, a run that ends at 13 is followed by the tick at 20.
    // One that ends at 27 has missed it, so the next comes at 37.
    if (next <= now) next = now + period;
  }
}

// One open dialog.

DeviceAuthSession::DeviceAuthSession(DeviceAuth& owner, DeviceAuth::Post post, util::WaitGroup* tasks)
    : owner_(owner), post_(std::move(post)), tasks_(tasks), dialog_(owner.timers().clock(), owner.timings().sendCooldown) {
  // Each session has a context of its own, so closing one dialog stops its periodic tasks and not
  // the monitor.
  std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
}

// Only signals the tasks and does not wait for them, so closing is not held up by a request in
// flight.
DeviceAuthSession::~DeviceAuthSession() { cancel_(); }

void DeviceAuthSession::Spawn(std::function<void()> fn) {
  if (tasks_) tasks_->Add();
  // The wait group pointer is copied into the thread because the session may be gone by the time
  // fn returns.
  std::thread([fn = std::move(fn), tasks = tasks_] {
    fn();
    if (tasks) tasks->Done();
  }).detach();
}

void DeviceAuthSession::StartTasks() {
  // The tasks get copies and a weak pointer, not `this`: a strong pointer would keep the session
  // alive, and its destructor, which ends the tasks, would not run.
  std::weak_ptr<DeviceAuthSession> weak = weak_from_this();
  DeviceAuth* owner = &owner_;
  DeviceAuth::Post post = post_;
  const util::ContextPtr ctx = ctx_;
  Spawn([owner, post, ctx, weak] {
    RunEveryPeriod(ctx, owner->timers(), owner->timings().countdown, [&] {
      // The posted function runs later, so it captures by value, and it locks the weak pointer
      // only then. The enclosing lambda may capture by reference because RunEveryPeriod calls it
      // within this thread's own frame.
      post([weak] {
        auto s = weak.lock();
        if (s && s->dialog_.face().sendShown) s->dialog_.UpdateResendButton();
      });
    });
  });
  Spawn([owner, post, ctx, weak] {
    RunEveryPeriod(ctx, owner->timers(), owner->timings().dialogStatus, [&] {
      GuardedAuthRun([&] {
        auto status = FetchDeviceAuthStatus(owner->link());
        // A good status also goes to the shared state, so the tray button follows without waiting
        // for the monitor. A failed read makes only this dialog unknown.
        if (status) owner->Apply(true, *status);
        DeviceAuthStatusState st{status.ok(), status ? *status : DeviceAuthStatus{}};
        // A dialog closed while the read was out gets nothing.
        if (ctx->Done()) return;
        post([weak, st] {
          if (auto s = weak.lock()) s->dialog_.ApplyState(st);
        });
      });
    });
  });
}

void DeviceAuthSession::Send() {
  // BeginSend disables the button before this call returns, so a quick second click ends here and
  // sends nothing.
  if (dialog_.Sending() || !dialog_.face().sendShown || !dialog_.face().sendEnabled) return;
  const bool firstSend = dialog_.BeginSend();
  std::weak_ptr<DeviceAuthSession> weak = weak_from_this();
  DeviceAuth* owner = &owner_;
  DeviceAuth::Post post = post_;
  Spawn([owner, post, weak, firstSend] {
    // This value stands if the guarded run throws, so FinishSend still gets an outcome and the
    // button does not stay locked in the sending state.
    util::Result<DeviceAuthResendResult> outcome = util::Error::New("send failed");
    GuardedAuthRun([&] { outcome = RequestDeviceAuthResend(owner->link()); });
    // If the dialog has closed meanwhile, the outcome is dropped; the request itself is not
    // cancelled by closing.
    post([weak, outcome, firstSend] {
      if (auto s = weak.lock()) s->dialog_.FinishSend(outcome, firstSend);
    });
  });
}

}  // namespace vantle::gui
