// Device verification on the tray's side: the daemon's device-authorisation status and
// its resend request, the texts the user sees for every state and send result, the
// monitor that keeps the Device Auth button's face current, and the verification
// dialog's model with its countdown, status and send tasks. No widgets and no drawing
// here: the button's face goes out through a sink, and the dialog's model holds what its
// widgets show, so both run and are tested without a window.
//
// Thread safety: DeviceAuth's state sits under its own mutex (never held during a
// request); its button sink is called under that mutex, so the faces go out in the
// order the states were stored, and must only post. DeviceAuthDialog is UI-thread only.
// A DeviceAuthSession is made and dropped on the UI thread; its tasks hold only a weak
// handle to it and post their changes, which run only while it is alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::gui {

inline constexpr std::string_view kDeviceAuthStatusPath = "/api/v1/deviceauth/status";
inline constexpr std::string_view kDeviceAuthResendPath = "/api/v1/deviceauth/resend";
inline constexpr auto kDeviceAuthStatusLimit = std::chrono::seconds(3);
inline constexpr auto kDeviceAuthResendLimit = std::chrono::seconds(15);
inline constexpr std::size_t kDeviceAuthReplyLimit = 1024 * 1024;

// The daemon's status record.
struct DeviceAuthStatus {
  bool negotiated = false;  // the controller takes part in device verification
  bool required = false;
  std::string state;
  bool dataPlaneAllowed = false;
  std::string sessionId, email, verifiedAt;
  std::int64_t resendAvailableInSeconds = 0;
  bool magicLinkSent = false;
};

// A status and whether the last read of it succeeded.
struct DeviceAuthStatusState {
  bool known = false;
  DeviceAuthStatus status;
};

// The daemon's answer to a resend.
struct DeviceAuthResendResult {
  bool status = false;  // a link was sent
  std::string result;   // the code of the outcome
  std::string email;
  std::int64_t retryAfterSeconds = 0;
  std::string error;
};

// JSON objects; absent or null keys keep their zero value, a key of another type fails.
util::Result<DeviceAuthStatus> ParseDeviceAuthStatus(std::string_view body);
util::Result<DeviceAuthResendResult> ParseDeviceAuthResend(std::string_view body);

// The shield variants; a status that is not known has the empty one.
inline constexpr std::string_view kDeviceAuthOK = "ok";
inline constexpr std::string_view kDeviceAuthWarn = "warn";
inline constexpr std::string_view kDeviceAuthBlocked = "blocked";
inline constexpr std::string_view kDeviceAuthUnknown = "";

std::string DeviceAuthVariant(const DeviceAuthStatus& status);
// The variant of a state: empty when not known.
std::string DeviceAuthStateVariant(const DeviceAuthStatusState& state);
// Known, negotiated and in a state that waits for the user's email link.
bool DeviceAuthSendAllowed(const DeviceAuthStatusState& state);
std::string DeviceAuthHint(const DeviceAuthStatusState& state);
// `firstSend`: no link had been sent before this tap.
std::string DeviceAuthResendMessage(const DeviceAuthResendResult& result, bool firstSend);
std::string DeviceAuthTooltip(const DeviceAuthStatusState& state);
std::string DeviceAuthSendButtonLabel(bool linkSent);
std::string DeviceAuthBoolText(bool flag, std::string_view trueText, std::string_view falseText);

// The two requests (the port read afresh by the link each time).
util::Result<DeviceAuthStatus> FetchDeviceAuthStatus(DaemonLink& link);
// A POST without a body.
util::Result<DeviceAuthResendResult> RequestDeviceAuthResend(DaemonLink& link);

// The dialog's form: objects in (label, value) pairs, an odd last one ignored; a pair
// with both hidden takes no room. The label column is as wide as the widest label.
struct FormObject {
  Vec2 min;
  bool visible = true;
};
Vec2 TwoColumnFormMinSize(std::span<const FormObject> objects);
// Each object's place within `size`; none for objects not placed.
std::vector<std::optional<Rect>> TwoColumnFormPlace(std::span<const FormObject> objects, Vec2 size);

struct DeviceAuthTimings {
  util::Duration monitor = std::chrono::seconds(5);
  util::Duration dialogStatus = std::chrono::seconds(2);
  util::Duration countdown = std::chrono::seconds(1);
  util::Duration sendCooldown = std::chrono::seconds(5);  // after a sent link without a retry time
};

// What the dialog's widgets show.
struct DeviceAuthDialogFace {
  std::string verification, state, dataPlane, email;
  bool emailShown = false;
  std::string hint;
  std::string result;
  bool resultShown = false;
  std::string sendText = "Send Magic Link";
  bool sendShown = false, sendEnabled = true;
  std::string iconVariant;
};

// The dialog's model on the UI thread: its flags and deadline, and the faces they give.
class DeviceAuthDialog {
 public:
  DeviceAuthDialog(const util::Clock& clock, util::Duration sendCooldown);
  const DeviceAuthDialogFace& face() const { return face_; }
  bool Sending() const { return resending_; }

  void ApplyState(const DeviceAuthStatusState& state);
  void UpdateResendButton();
  // The tap: the button goes busy; returns whether this is the first send.
  bool BeginSend();
  void FinishSend(const util::Result<DeviceAuthResendResult>& outcome, bool firstSend);

 private:
  const util::Clock& clock_;
  util::Duration sendCooldown_;
  DeviceAuthDialogFace face_;
  bool resending_ = false;
  bool linkSent_ = false;
  std::optional<util::MonoTime> deadline_;
};

class DeviceAuthSession;

// The last status and the Device Auth button's face, with the monitor that reads it.
class DeviceAuth {
 public:
  using ButtonSink = std::function<void(const std::string& variant, const std::string& tooltip)>;
  using Post = std::function<void(std::function<void()>)>;

  DeviceAuth(DaemonLink& link, util::TimerService& timers, DeviceAuthTimings timings = {});

  // The button: it gets the current face at once, then each change.
  void AttachButton(ButtonSink sink);
  // Stores the state; the button changes only when its variant or `known` does.
  void Apply(bool known, DeviceAuthStatus status);
  DeviceAuthStatusState Current() const;

  // The monitor on a thread of its own: a read at once, then one every period, until
  // `ctx` ends. `tasks` (may be null) counts the thread while it runs.
  void StartMonitor(util::ContextPtr ctx = util::Background(), util::WaitGroup* tasks = nullptr);
  // A new dialog filled from the current state, its tasks started; `post` runs a job on
  // the UI thread.
  std::shared_ptr<DeviceAuthSession> OpenDialog(Post post, util::WaitGroup* tasks = nullptr);

  DaemonLink& link() { return link_; }
  util::TimerService& timers() { return timers_; }
  const DeviceAuthTimings& timings() const { return timings_; }

 private:
  void MonitorOnce();

  DaemonLink& link_;
  util::TimerService& timers_;
  DeviceAuthTimings timings_;
  mutable std::mutex mu_;  // guards state_ and button_
  DeviceAuthStatusState state_;
  ButtonSink button_;
};

// One open dialog: its model and its tasks, which end when it is dropped.
class DeviceAuthSession : public std::enable_shared_from_this<DeviceAuthSession> {
 public:
  DeviceAuthSession(DeviceAuth& owner, DeviceAuth::Post post, util::WaitGroup* tasks);
  ~DeviceAuthSession();
  DeviceAuthSession(const DeviceAuthSession&) = delete;
  DeviceAuthSession& operator=(const DeviceAuthSession&) = delete;

  DeviceAuthDialog& dialog() { return dialog_; }
  // The send button's tap (UI thread).
  void Send();

 private:
  friend class DeviceAuth;
  void StartTasks();
  // A thread of its own, counted in tasks_.
  void Spawn(std::function<void()> fn);

  DeviceAuth& owner_;
  DeviceAuth::Post post_;
  util::WaitGroup* tasks_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  DeviceAuthDialog dialog_;
};

// Runs `fn` every `period` on `timers`' clock (first after one period) until `ctx` ends;
// without a period (zero or less), never.
void RunEveryPeriod(const util::ContextPtr& ctx, util::TimerService& timers, util::Duration period,
                    const std::function<void()>& fn);

}  // namespace vantle::gui
