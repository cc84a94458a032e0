// What the agent knows about the controller's device authorisation (magic-link
// verification): whether the controller speaks it (negotiated), the current control
// session, the verification state, whether the data plane may forward traffic, and
// the bookkeeping for resending the magic link. One flag, "verification required", is
// persisted (through the persist callback, normally store::SaveRequired) so that a
// restarted daemon keeps the data plane blocked until the controller has spoken.
//
// The persisted flag is marked as stored only after the callback reported success; a
// failed write is tried again by the next operation that changes the manager's state
// (the link check's reachability reports come regularly), so a database hiccup never
// leaves a required verification unrecorded.
//
// Thread safety: one read-write lock guards a Manager; every method may be called from
// any thread. Callbacks (persist, onChange) are never called with the lock held, so a
// callback may call back into the Manager. After an accepted decision the order is
// fixed: persist, log line, onChange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"
#include "model/controller.h"
#include "model/management.h"

namespace vantle::deviceauth {

// The verification state, one of these texts.
using State = std::string;
inline constexpr std::string_view StateLegacyAllowed = "legacy_allowed";
inline constexpr std::string_view StateDisabled = "disabled";
inline constexpr std::string_view StateAwaitingRequest = "awaiting_request";
inline constexpr std::string_view StatePending = "pending";
inline constexpr std::string_view StateVerified = "verified";
inline constexpr std::string_view StateExpired = "expired";
inline constexpr std::string_view StateRevoked = "revoked";
inline constexpr std::string_view StateDisconnected = "disconnected";
inline constexpr std::string_view StateError = "error";

// CanStartDataPlane's refusal: "device magic link verification is required".
extern const util::Error& ErrVerificationRequired;

// A copy of the manager's state. Times are util::WallTime{} when unset.
struct Snapshot {
  bool Negotiated = false;
  std::string SessionID;
  util::WallTime SessionStartedAt{};
  std::string State{StateLegacyAllowed};  // a State
  bool Required = false;
  bool DataPlaneAllowed = true;
  util::WallTime VerifiedAt{};
  util::WallTime UpdatedAt{};
  std::int64_t RetryAfterSeconds = 0;
  std::string Email;
  // Whole seconds (rounded up) until a new magic link may be requested; 0 when that
  // time has passed or is unknown.
  std::int64_t ResendAvailableInSeconds = 0;
  // True in "pending", "expired" and "verified".
  bool MagicLinkSent = false;
};

// The current control session: its identifier and start as RFC 3339 text in UTC
// ("2024-05-01T10:00:00Z").
struct SessionInfo {
  std::string ID;
  std::string StartedAt;
};

// The controller's decision, as the inventory report's reply carries it.
using Decision = model::controller::DeviceAuthDecision;

using OnChangeFunc = std::function<void(const Snapshot&)>;
// Stores the required flag; an error means it was not stored (it is tried again).
using PersistFunc = std::function<util::Status(bool required)>;

class Manager {
 public:
  // Starts in "legacy_allowed" with the data plane allowed. `clock` gives "now".
  explicit Manager(util::Clock& clock = util::SystemClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetOnChange(OnChangeFunc fn);
  void SetPersist(PersistFunc fn);

  // The flag read from the database at start or after a profile switch. true blocks
  // the data plane ("disconnected") until the controller decides; onChange is not
  // called.
  void RestoreRequired(bool required);

  // A new control session (the control plane is up): a fresh identifier.
  SessionInfo BeginSession();
  // The control session ended (the control plane is down).
  void MarkDisconnected();
  // After every check of the controller link: two unreachable results in a row end
  // the session, a reachable one after that starts a new one.
  void ObserveControllerReachable(bool reachable);
  std::optional<SessionInfo> CurrentSession() const;

  // The decision of a report's reply; nullopt when the reply had none.
  void ApplyDecision(const std::optional<Decision>& decision);

  // No error when the data plane may forward; else ErrVerificationRequired.
  util::Status CanStartDataPlane() const;
  Snapshot GetSnapshot() const;
  // How soon the report should run again while a verification is outstanding
  // ("expired", "pending", "revoked": the controller's hint clamped to 1..60 s, 5 s by
  // default); nullopt otherwise.
  std::optional<std::chrono::seconds> FastPollInterval() const;

  // The controller sent a magic link / refused a resend for `seconds`.
  void NoteMagicLinkSent();
  void NoteResendCooldown(std::int64_t seconds);

  // Forgets everything but the callbacks (profile switch); onChange is not called.
  void Reset();

 private:
  struct Impl;
  Impl* impl_;
};

// The process-wide manager and its operations.
Manager& DefaultManager();
void SetOnChange(OnChangeFunc fn);
void SetPersist(PersistFunc fn);
void RestoreRequired(bool required);
SessionInfo BeginSession();
void MarkDisconnected();
void ObserveControllerReachable(bool reachable);
std::optional<SessionInfo> CurrentSession();
void ApplyDecision(const std::optional<Decision>& decision);
util::Status CanStartDataPlane();
Snapshot GetSnapshot();
std::optional<std::chrono::seconds> FastPollInterval();
void NoteMagicLinkSent();
void NoteResendCooldown(std::int64_t seconds);
void Reset();

// The management API's and event socket's form of a snapshot.
model::device_auth::StatusOutput ToStatusOutput(const Snapshot& s);
// RFC 3339 text in UTC with whole seconds ("2024-05-01T10:00:00Z").
std::string FormatRFC3339(util::WallTime t);

}  // namespace vantle::deviceauth
