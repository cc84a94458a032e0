/*
 * Decides whether the data plane may forward traffic, from the controller's decisions and from
 * control sessions starting and ending. Session and decision operations share one path: change the
 * fields under the exclusive lock, copy a snapshot and the callback, unlock, then store the
 * required flag if needed, log, and report a changed permission. A decision is accepted only while
 * a session is open, so a session must begin first. While verification is required, a session
 * start or end blocks the data plane until a new decision opens it. The free functions run the
 * same operations on one process-wide manager.
 */
#include "internal/deviceAuth/device_auth.h"

#include <cstdlib>
#include <ctime>
#include <shared_mutex>

#include "internal/logger/logger.h"
#include "util/random.h"
#include "util/time_parse.h"

namespace vantle::deviceauth {

// One shared sentinel, so a caller can recognise this refusal with util::Is instead of comparing
// text.
const util::Error& ErrVerificationRequired = util::Error::Sentinel("device magic link verification is required");

namespace {

// Applies until NoteResendCooldown has supplied a wait of its own.
constexpr std::int64_t kDefaultResendCooldownSeconds = 60;
constexpr std::int64_t kDefaultFastPollSeconds = 5;
constexpr std::int64_t kMaxFastPollSeconds = 60;

logger::Entry Log() { return logger::With({{"module", "deviceauth"}}); }

// Go's %q of a text: double-quoted, with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative and
  // fall into the control-byte branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Byte 0x01 becomes the four characters \x01; bytes from 0x80 up pass unchanged, so UTF-8
        // text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The states a controller may send. "legacy_allowed", "disconnected" and "error" are set only by
// the manager itself, so a decision carrying one of them counts as unknown and becomes "pending".
bool KnownDecisionState(std::string_view s) {
  for (std::string_view k : {StateExpired, StatePending, StateRevoked, StateDisabled, StateVerified,
                             StateAwaitingRequest}) {
    if (s == k) return true;
  }
  return false;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The fraction is dropped by rounding down, so 10:00:00.5 prints as 10:00:00Z. gmtime_r fills the
// local tm, which keeps concurrent calls apart.
std::string FormatRFC3339(util::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Manager::Impl {
  explicit Impl(util::Clock& c) : clock(c) {}

  util::Clock& clock;
  // Methods whose names end in Locked expect the caller to hold this lock. It is not recursive, so
  // they must not take it again; for snapshotLocked and ResendCooldownLocked a shared lock is
  // enough.
  mutable std::shared_mutex mu;  // guards every field below

  std::string session_id;
  util::WallTime session_started_at{};
  bool negotiated = false;
  State state{StateLegacyAllowed};
  bool required = false;
  bool data_plane_allowed = true;
  util::WallTime verified_at{};
  util::WallTime updated_at{};
  std::int64_t retry_after_seconds = 0;
  // Kept as the controller's text and only compared for equality, never parsed.
  std::string challenge_expires_at;
  util::WallTime resend_available_at{};
  // The wait learnt from NoteResendCooldown; 0 means none yet. It outlives sessions and is cleared
  // by Reset.
  std::int64_t resend_cooldown_seconds = 0;
  std::string email;
  // True while the requirement comes from the database and no decision of this run has confirmed
  // it. ApplyDecision uses it to choose between falling back and blocking when a reply has no
  // decision.
  bool restored_required = false;
  // Set only by disconnectLocked. RestoreRequired(true) shows the "disconnected" state without
  // setting it, so a reachable report after a restore does not start a session by itself.
  bool disconnected = false;
  int offline_count = 0;
  OnChangeFunc on_change;
  PersistFunc persist;
  // The value that should be in the database, and the value known to be there (set
  // only after the callback succeeded, or restored from it).
  std::optional<bool> persist_target;
  std::optional<bool> last_persisted_required;
  bool persisting = false;  // a thread is running the persist callback

  util::WallTime Now() const { return clock.WallNow(); }

  // After a change of `state`: the permission that goes with a session edge.
  void SessionEdgeStateLocked(std::string_view when_required) {
    // With verification required, both session edges close the data plane. Without it, both leave
    // it open, so losing the link does not stop traffic on a device that needs no verification.
    if (required) {
      state = std::string(when_required);
      data_plane_allowed = false;
    } else {
      state = std::string(negotiated ? StateDisabled : StateLegacyAllowed);
      data_plane_allowed = true;
    }
  }

  // Starts a session; returns the permission before it.
  bool beginLocked() {
    // Must be read before SessionEdgeStateLocked overwrites it; the callers compare it with the
    // new snapshot to decide whether to call onChange.
    const bool old = data_plane_allowed;
    session_id = util::NewUUIDv4().value();  // the kernel's random source does not fail once seeded
    session_started_at = Now();
    SessionEdgeStateLocked(StateAwaitingRequest);
    if (required) {
      challenge_expires_at.clear();
      resend_available_at = {};
    }
    // A verification does not carry over: a verified device that is still required goes back to
    // "awaiting_request" and waits for this session's decision.
    verified_at = {};
    updated_at = Now();
    // Also keeps a later reachable report from replacing a session that BeginSession has just
    // opened.
    disconnected = false;
    offline_count = 0;
    return old;
  }

  // Ends the session; returns the permission before it.
  bool disconnectLocked() {
    const bool old = data_plane_allowed;
    // An empty identifier means no session: CurrentSession returns nullopt and ApplyDecision
    // ignores every decision until the next begin.
    session_id.clear();
    session_started_at = {};
    SessionEdgeStateLocked(StateDisconnected);
    verified_at = {};
    updated_at = Now();
    disconnected = true;
    return old;
  }

  Snapshot snapshotLocked() const {
    Snapshot s;
    s.Negotiated = negotiated;
    s.SessionID = session_id;
    s.SessionStartedAt = session_started_at;
    s.State = state;
    s.Required = required;
    s.DataPlaneAllowed = data_plane_allowed;
    s.VerifiedAt = verified_at;
    s.UpdatedAt = updated_at;
    s.RetryAfterSeconds = retry_after_seconds;
    s.Email = email;
    if (resend_available_at != util::WallTime{}) {
      // Computed at the time of the call, so two snapshots of an unchanged manager can differ
      // here. With 0.2 s left the result is 1, so 0 appears only once the wait is over.
      const auto left = resend_available_at - Now();
      if (left > util::WallTime::duration::zero()) {
        s.ResendAvailableInSeconds = std::chrono::ceil<std::chrono::seconds>(left).count();
      }
    }
    // Derived from the state alone; NoteMagicLinkSent does not influence it.
    s.MagicLinkSent = state == StatePending || state == StateExpired || state == StateVerified;
    return s;
  }

  // Only records what should be stored. The write happens in FlushPersist, which the caller runs
  // after releasing the lock.
  void persistRequiredLocked() { persist_target = required; }

  std::int64_t ResendCooldownLocked() const {
    return resend_cooldown_seconds > 0 ? resend_cooldown_seconds : kDefaultResendCooldownSeconds;
  }

  // Hands a flag that is not yet stored to the persist callback, outside the lock.
  // One thread at a time runs the callback; a change made meanwhile is picked up by
  // that thread's next round. A failure leaves the flag to the next call.
  void FlushPersist() {
    // Example: while this thread writes true, another one sets the target to false and returns
    // because persisting is set. The next round here sees false against the stored true and writes
    // false, so writes never overlap and the newest value goes last.
    for (;;) {
      bool value = false;
      PersistFunc fn;
      {
        std::unique_lock<std::shared_mutex> lk(mu);
        // An unset last_persisted_required differs from any target, so without a restore the first
        // decision's flag is written even when it is false.
        if (persisting || !persist || !persist_target || persist_target == last_persisted_required) return;
        persisting = true;
        value = *persist_target;
        fn = persist;
      }
      util::Status st;
      // An exception counts as a failed write. If it escaped, persisting would stay true and no
      // later call could write.
      try {
        st = fn(value);
      } catch (const std::exception& e) {
        st = util::Error::New(e.what());
      }
      std::unique_lock<std::shared_mutex> lk(mu);
      // Cleared before the status is looked at, so that a failed write can be tried again.
      persisting = false;
      // Leaving instead of looping keeps a persistent failure from spinning here; the target still
      // differs from the stored value, which makes the next call retry.
      if (!st.ok()) return;
      last_persisted_required = value;
    }
  }

  // The tail of every operation: the callbacks, outside the lock.
  void NotifyIfChanged(bool old_allowed, const Snapshot& snap, const OnChangeFunc& fn) {
    // Only a change of the permission is reported; a move from "pending" to "expired", both
    // blocked, calls nothing.
    if (fn && snap.DataPlaneAllowed != old_allowed) fn(snap);
  }
};

Manager::Manager(util::Clock& clock) : impl_(new Impl(clock)) {}
// Impl is complete only in this file, so the delete has to be here. Manager cannot be copied,
// which leaves one owner.
Manager::~Manager() { delete impl_; }

void Manager::SetOnChange(OnChangeFunc fn) {
  std::unique_lock<std::shared_mutex> lk(impl_->mu);
  impl_->on_change = std::move(fn);
}

void Manager::SetPersist(PersistFunc fn) {
  std::unique_lock<std::shared_mutex> lk(impl_->mu);
  impl_->persist = std::move(fn);
}

void Manager::RestoreRequired(bool required) {
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    // Target and stored value are set equal, so nothing is written back until a decision changes
    // the flag. With false, these two fields are all that changes.
    impl_->last_persisted_required = required;
    impl_->persist_target = required;
    if (required) {
      impl_->negotiated = true;
      impl_->restored_required = true;
      impl_->required = true;
      impl_->state = std::string(StateDisconnected);
      impl_->data_plane_allowed = false;
      impl_->updated_at = impl_->Now();
    }
  }
  if (required) {
    Log().Info("restored persisted device auth state: verification required, data plane blocked until controller decision");
  }
}

SessionInfo Manager::BeginSession() {
  Snapshot snap;
  OnChangeFunc fn;
  bool old;
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    old = impl_->beginLocked();
    snap = impl_->snapshotLocked();
    // Copied under the lock because SetOnChange may replace it at the same time; the copy is
    // called after unlocking.
    fn = impl_->on_change;
  }
  // A session start sets no new target; this only retries a write that failed earlier.
  impl_->FlushPersist();
  Log().Infof("new control session started session_id={} negotiated={}", snap.SessionID, Bool(snap.Negotiated));
  impl_->NotifyIfChanged(old, snap, fn);
  // Built from the snapshot, so it describes the session started here even if another thread has
  // ended it since.
  return {snap.SessionID, FormatRFC3339(snap.SessionStartedAt)};
}

void Manager::MarkDisconnected() {
  Snapshot snap;
  OnChangeFunc fn;
  bool old;
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    old = impl_->disconnectLocked();
    snap = impl_->snapshotLocked();
    fn = impl_->on_change;
  }
  impl_->FlushPersist();
  Log().Infof("control session invalidated state={}", snap.State);
  impl_->NotifyIfChanged(old, snap, fn);
}

void Manager::ObserveControllerReachable(bool reachable) {
  Snapshot snap;
  OnChangeFunc fn;
  bool old = false;
  // Stays null when the report caused no session edge; then a pending write is still retried, but
  // nothing is logged or reported.
  const char* action = nullptr;
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    if (reachable) {
      impl_->offline_count = 0;
      if (impl_->disconnected) {
        old = impl_->beginLocked();
        action = "reconnect";
      }
    } else {
      ++impl_->offline_count;
      // Misses must be consecutive: false, true, false counts 1, 0, 1 and keeps the session, and
      // one more false makes 2 and ends it. The disconnected check stops further misses from
      // ending it again.
      if (!impl_->disconnected && impl_->offline_count >= 2) {
        old = impl_->disconnectLocked();
        action = "confirmed_offline";
      }
    }
    snap = impl_->snapshotLocked();
    fn = impl_->on_change;
  }
  impl_->FlushPersist();
  if (action == nullptr) return;
  Log().Infof("controller reachability transition action={} state={} data_plane_allowed={}", action, snap.State,
              Bool(snap.DataPlaneAllowed));
  impl_->NotifyIfChanged(old, snap, fn);
}

std::optional<SessionInfo> Manager::CurrentSession() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  if (impl_->session_id.empty()) return std::nullopt;
  return SessionInfo{impl_->session_id, FormatRFC3339(impl_->session_started_at)};
}

void Manager::ApplyDecision(const std::optional<Decision>& decision) {
  Impl& m = *impl_;
  // Each path below releases this lock by hand before logging and before FlushPersist, which locks
  // it again.
  std::unique_lock<std::shared_mutex> lk(m.mu);
  const bool old = m.data_plane_allowed;

  if (!decision) {
    // No decision is normal for a controller that never negotiated, and also when only the
    // restored flag claims negotiation. Both open the data plane and set the stored flag's target
    // to false.
    if (!m.negotiated || m.restored_required) {
      const bool was_restored = m.restored_required;
      m.negotiated = m.restored_required = m.required = false;
      m.email.clear();
      m.state = std::string(StateLegacyAllowed);
      m.data_plane_allowed = true;
      m.updated_at = m.Now();
      m.persistRequiredLocked();
      const Snapshot snap = m.snapshotLocked();
      OnChangeFunc fn = m.on_change;
      lk.unlock();
      if (was_restored) {
        Log().Warn("controller no longer speaks deviceAuth after restart, falling back to legacy behavior");
      }
      m.FlushPersist();
      m.NotifyIfChanged(old, snap, fn);
      return;
    }
    // The controller did negotiate in this run, so silence blocks. The required flag and its
    // persist target stay as they were, which leaves the stored value alone.
    m.state = std::string(StateError);
    m.data_plane_allowed = false;
    m.updated_at = m.Now();
    const Snapshot snap = m.snapshotLocked();
    OnChangeFunc fn = m.on_change;
    lk.unlock();
    Log().Warn("controller response missing deviceAuth after negotiation, blocking data plane");
    m.FlushPersist();
    m.NotifyIfChanged(old, snap, fn);
    return;
  }

  const Decision& d = *decision;
  if (d.ProtocolVersion < 1) {
    lk.unlock();
    Log().Warnf("ignoring deviceAuth decision with protocolVersion={}", d.ProtocolVersion);
    m.FlushPersist();
    return;
  }
  // Without a session everything is ignored. An empty identifier in the decision is taken as meant
  // for the current session; any other must match it.
  if (m.session_id.empty() || (!d.SessionID.empty() && d.SessionID != m.session_id)) {
    lk.unlock();
    Log().Warnf("ignoring deviceAuth decision for stale session controller_session={}", d.SessionID);
    m.FlushPersist();
    return;
  }

  m.negotiated = true;
  // From here on a reply without a decision leads to "error" instead of the legacy fallback.
  m.restored_required = false;
  m.required = d.Required;
  m.retry_after_seconds = d.RetryAfterSeconds;
  m.email = d.Email;

  // Saved before the overwrite, to tell entering "pending" from staying in it.
  const State previous = m.state;
  const bool known_state = KnownDecisionState(d.State);
  m.state = known_state ? d.State : std::string(StatePending);
  if (m.state == StateVerified) {
    const auto at = util::ParseTime(d.VerifiedAt, util::kRFC3339Layout);
    m.verified_at = at ? *at : m.Now();
  }

  // Starts the resend wait on entering "pending" or on a new, non-empty expiry. With the 60 s
  // default, repeating the same expiry after 10 s leaves 50 s, while a different expiry sets it
  // back to 60 s.
  const bool fresh_challenge =
      m.state == StatePending && (previous != StatePending || (!d.ChallengeExpiresAt.empty() &&
                                                                d.ChallengeExpiresAt != m.challenge_expires_at));
  if (fresh_challenge) {
    m.challenge_expires_at = d.ChallengeExpiresAt;
    m.resend_available_at = m.Now() + std::chrono::seconds(m.ResendCooldownLocked());
  } else if (m.state != StatePending) {
    m.challenge_expires_at.clear();
    m.resend_available_at = {};
  }

  // The controller's permission alone is not enough: "pending" with DataPlaneAllowed true stays
  // blocked, and so does an unknown state, which was mapped to "pending" above.
  m.data_plane_allowed = d.DataPlaneAllowed && (m.state == StateDisabled || m.state == StateVerified);
  m.updated_at = m.Now();
  m.persistRequiredLocked();
  const Snapshot snap = m.snapshotLocked();
  OnChangeFunc fn = m.on_change;
  lk.unlock();

  if (!known_state) {
    Log().Warnf("unknown deviceAuth state {}, treating as pending", Quote(d.State));
  }
  m.FlushPersist();
  if (snap.DataPlaneAllowed != old) {
    Log().Infof("device auth state changed state={} data_plane_allowed={}", snap.State, Bool(snap.DataPlaneAllowed));
  }
  m.NotifyIfChanged(old, snap, fn);
}

util::Status Manager::CanStartDataPlane() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  if (impl_->data_plane_allowed) return {};
  return ErrVerificationRequired;
}

Snapshot Manager::GetSnapshot() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->snapshotLocked();
}

std::optional<std::chrono::seconds> Manager::FastPollInterval() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  const Impl& m = *impl_;
  if (!m.negotiated || m.data_plane_allowed) return std::nullopt;
  if (m.state != StateExpired && m.state != StatePending && m.state != StateRevoked) return std::nullopt;
  // A hint of 0 gives 5 s, 7 stays 7 s, and 300 is cut to 60 s.
  std::int64_t s = m.retry_after_seconds;
  if (s <= 0) s = kDefaultFastPollSeconds;
  if (s > kMaxFastPollSeconds) s = kMaxFastPollSeconds;
  return std::chrono::seconds(s);
}

void Manager::NoteMagicLinkSent() {
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    // The challenge expiry is left alone, so a following "pending" decision with a new expiry
    // starts the wait once more.
    impl_->resend_available_at = impl_->Now() + std::chrono::seconds(impl_->ResendCooldownLocked());
  }
  impl_->FlushPersist();
}

void Manager::NoteResendCooldown(std::int64_t seconds) {
  if (seconds <= 0) return;
  {
    std::unique_lock<std::shared_mutex> lk(impl_->mu);
    // Remembered for later challenges too: after a 30 here, the next fresh challenge also waits 30
    // s instead of 60 s.
    impl_->resend_cooldown_seconds = seconds;
    impl_->resend_available_at = impl_->Now() + std::chrono::seconds(seconds);
  }
  impl_->FlushPersist();
}

void Manager::Reset() {
  std::unique_lock<std::shared_mutex> lk(impl_->mu);
  Impl& m = *impl_;
  m.session_id.clear();
  m.session_started_at = {};
  m.negotiated = m.restored_required = m.required = false;
  m.verified_at = {};
  m.retry_after_seconds = 0;
  m.email.clear();
  m.challenge_expires_at.clear();
  m.resend_available_at = {};
  m.resend_cooldown_seconds = 0;
  m.disconnected = false;
  m.offline_count = 0;
  // With no target FlushPersist has nothing to write, so a reset does not touch the stored flag.
  // The next accepted decision is written even if its value equals the old one.
  m.last_persisted_required.reset();
  m.persist_target.reset();
  m.state = std::string(StateLegacyAllowed);
  m.data_plane_allowed = true;
  m.updated_at = m.Now();
}

Manager& DefaultManager() {
  // Initialised once even when threads race for it, and never deleted, so code running during exit
  // can still use it.
  static Manager* const m = new Manager();  // lives until exit; used from any task
  return *m;
}

void SetOnChange(OnChangeFunc fn) { DefaultManager().SetOnChange(std::move(fn)); }
void SetPersist(PersistFunc fn) { DefaultManager().SetPersist(std::move(fn)); }
void RestoreRequired(bool required) { DefaultManager().RestoreRequired(required); }
SessionInfo BeginSession() { return DefaultManager().BeginSession(); }
void MarkDisconnected() { DefaultManager().MarkDisconnected(); }
void ObserveControllerReachable(bool reachable) { DefaultManager().ObserveControllerReachable(reachable); }
std::optional<SessionInfo> CurrentSession() { return DefaultManager().CurrentSession(); }
void ApplyDecision(const std::optional<Decision>& decision) { DefaultManager().ApplyDecision(decision); }
util::Status CanStartDataPlane() { return DefaultManager().CanStartDataPlane(); }
Snapshot GetSnapshot() { return DefaultManager().GetSnapshot(); }
std::optional<std::chrono::seconds> FastPollInterval() { return DefaultManager().FastPollInterval(); }
void NoteMagicLinkSent() { DefaultManager().NoteMagicLinkSent(); }
void NoteResendCooldown(std::int64_t seconds) { DefaultManager().NoteResendCooldown(seconds); }
void Reset() { DefaultManager().Reset(); }

model::device_auth::StatusOutput ToStatusOutput(const Snapshot& s) {
  model::device_auth::StatusOutput o;
  o.Negotiated = s.Negotiated;
  o.Required = s.Required;
  o.State = s.State;
  o.DataPlaneAllowed = s.DataPlaneAllowed;
  o.SessionID = s.SessionID;
  o.Email = s.Email;
  // An unset time stays an empty text; formatted, it would read 1970-01-01T00:00:00Z.
  if (s.VerifiedAt != util::WallTime{}) o.VerifiedAt = FormatRFC3339(s.VerifiedAt);
  o.ResendAvailableInSeconds = s.ResendAvailableInSeconds;
  o.MagicLinkSent = s.MagicLinkSent;
  return o;
}

}  // namespace vantle::deviceauth
