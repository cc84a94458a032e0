/*
 * Checks the manager's states, permission, callbacks, resend and poll times and log lines, then
 * the stored flag against real database files. Tests build their own Manager on a hand-driven
 * clock instead of using the process-wide one, so no manager state passes between them. They feed
 * it sessions, decisions and reachability reports, and read the result through snapshots and
 * captured log text. The store tests add a temporary root and imitate a restart by dropping the
 * Manager and resetting the database between two blocks.
 */
#include "internal/deviceAuth/device_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/deviceAuth/store.h"
#include "internal/logger/log_lines_testing.h"
#include "model/json.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace vantle::deviceauth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// By default a blocking decision: required, not allowed, and with an empty session identifier,
// which the manager accepts for whatever session is open.
Decision Made(std::string state, bool required = true, bool allowed = false, std::string session = "") {
  Decision d;
  // The lowest version ApplyDecision accepts; the version 0 case below overrides it.
  d.ProtocolVersion = 1;
  d.Required = required;
  d.SessionID = std::move(session);
  d.State = std::move(state);
  d.DataPlaneAllowed = allowed;
  return d;
}

// Gives each test a fresh clock and log capture. Managers hold a reference to the clock, and as
// locals of the test body they are gone before the fixture is destroyed.
class DeviceAuthTest : public ::testing::Test {
 protected:
  std::string Logged() { return logs_.Text(); }

  // Time moves only through Advance, so the remaining seconds can be compared exactly.
  util::ManualClock clock_;
  logger::LogLines logs_;
};

// Each row names the steps that lead to a starting state, one event, and the state and permission
// expected after it. The log lines are checked once at the end, over all rows together.
TEST_F(DeviceAuthTest, TransitionTable) {
  using Step = std::function<void(Manager&)>;
  const Step begin = [](Manager& m) { (void)m.BeginSession(); };
  // Leaves the manager required and blocked, but without an open session.
  const Step restore = [](Manager& m) { m.RestoreRequired(true); };
  // Negotiated, not required: a decision that disables verification for this device.
  const Step negotiated_off = [](Manager& m) {
    (void)m.BeginSession();
    m.ApplyDecision(Made("disabled", false, true));
  };
  // Leaves an open session that is required, "pending" and blocked.
  const Step negotiated_on = [](Manager& m) {
    (void)m.BeginSession();
    m.ApplyDecision(Made("pending"));
  };
  struct Case {
    const char* name;
    // Run in order before the event; an empty list starts from a newly built Manager.
    std::vector<Step> before;
    Step event;
    std::string_view state;
    bool allowed;
  };
  const Case cases[] = {
      {"start", {}, [](Manager&) {}, StateLegacyAllowed, true},
      {"restore true", {}, restore, StateDisconnected, false},
      {"restore false", {}, [](Manager& m) { m.RestoreRequired(false); }, StateLegacyAllowed, true},
      {"session start, required", {restore}, begin, StateAwaitingRequest, false},
      {"session start, negotiated", {negotiated_off, [](Manager& m) { m.MarkDisconnected(); }}, begin,
       StateDisabled, true},
      {"session start, neither", {}, begin, StateLegacyAllowed, true},
      {"session end, required", {negotiated_on}, [](Manager& m) { m.MarkDisconnected(); }, StateDisconnected,
       false},
      {"session end, negotiated", {negotiated_off}, [](Manager& m) { m.MarkDisconnected(); }, StateDisabled, true},
      {"session end, neither", {begin}, [](Manager& m) { m.MarkDisconnected(); }, StateLegacyAllowed, true},
      {"confirmed offline, required", {negotiated_on},
       [](Manager& m) {
         // The first miss only counts; the second one ends the session.
         m.ObserveControllerReachable(false);
         m.ObserveControllerReachable(false);
       },
       StateDisconnected, false},
      {"no decision, not negotiated", {begin}, [](Manager& m) { m.ApplyDecision(std::nullopt); },
       StateLegacyAllowed, true},
      {"no decision, restored", {restore, begin}, [](Manager& m) { m.ApplyDecision(std::nullopt); },
       StateLegacyAllowed, true},
      {"no decision, negotiated", {negotiated_off}, [](Manager& m) { m.ApplyDecision(std::nullopt); }, StateError,
       false},
      {"protocol version 0", {restore, begin},
       [](Manager& m) {
         // This would open the data plane if it were accepted, so "awaiting_request" afterwards
         // shows that the version check came first.
         Decision d = Made("verified", true, true);
         d.ProtocolVersion = 0;
         m.ApplyDecision(d);
       },
       StateAwaitingRequest, false},
      {"stale session", {restore, begin},
       [](Manager& m) { m.ApplyDecision(Made("verified", true, true, "another-session")); }, StateAwaitingRequest,
       false},
      {"no session at all, even without an identifier", {restore},
       [](Manager& m) { m.ApplyDecision(Made("verified", true, true)); }, StateDisconnected, false},
      {"accepted with the session's identifier", {begin},
       [](Manager& m) { m.ApplyDecision(Made("verified", true, true, m.CurrentSession()->ID)); }, StateVerified,
       true},
      {"accepted without an identifier", {begin}, [](Manager& m) { m.ApplyDecision(Made("disabled", false, true)); },
       StateDisabled, true},
      {"pending never allows", {begin}, [](Manager& m) { m.ApplyDecision(Made("pending", true, true)); },
       StatePending, false},
      {"verified but not allowed", {begin}, [](Manager& m) { m.ApplyDecision(Made("verified", true, false)); },
       StateVerified, false},
      {"unknown state", {begin}, [](Manager& m) { m.ApplyDecision(Made("sideways\n", true, true)); }, StatePending,
       false},
      {"reset", {negotiated_on}, [](Manager& m) { m.Reset(); }, StateLegacyAllowed, true},
  };
  for (const auto& c : cases) {
    // A new Manager for each row, so no row depends on an earlier one. No persist callback is set,
    // so these rows write nothing.
    Manager m(clock_);
    for (const auto& s : c.before) s(m);
    c.event(m);
    const Snapshot s = m.GetSnapshot();
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.DataPlaneAllowed, c.allowed) << c.name;
    // The gate and the snapshot are separate reads of the same permission and must agree.
    EXPECT_EQ(m.CanStartDataPlane().ok(), c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_TRUE(util::Is(m.CanStartDataPlane().error(), ErrVerificationRequired)) << c.name;
    }
  }
  const std::string log = Logged();
  // The lines come from different rows above, so removing a row can break this check. The
  // "sideways" line expects the newline as an escaped \n, which keeps the logged state on one
  // line.
  for (const char* line : {"[WARNING]: ignoring deviceAuth decision with protocolVersion=0 module=deviceauth",
                           "[WARNING]: ignoring deviceAuth decision for stale session "
                           "controller_session=another-session module=deviceauth",
                           "[WARNING]: unknown deviceAuth state \"sideways\\n\", treating as pending",
                           "[WARNING]: controller no longer speaks deviceAuth after restart, falling back to legacy "
                           "behavior",
                           "[WARNING]: controller response missing deviceAuth after negotiation, blocking data plane",
                           "[INFO]: restored persisted device auth state: verification required, data plane blocked "
                           "until controller decision"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Records both callbacks in one list, so that a missing, an extra or a misplaced call shows up in
// the comparison.
TEST_F(DeviceAuthTest, CallbacksRunOutsideTheLockInOrder) {
  Manager m(clock_);
  std::vector<std::string> calls;
  m.SetPersist([&](bool v) {
    // GetSnapshot takes the manager's lock, so this would hang if the callback ran with the lock
    // held. The recorded state also shows that the fields are already updated when the flag is
    // written.
    calls.push_back(fmt::format("persist {} state={}", v, m.GetSnapshot().State));  // re-entering is fine
    return util::OkStatus();
  });
  m.SetOnChange([&](const Snapshot& s) {
    calls.push_back(fmt::format("change {} {}", s.State, s.DataPlaneAllowed));
    (void)m.CanStartDataPlane();
  });
  m.RestoreRequired(true);
  EXPECT_TRUE(calls.empty());  // a restore reports no change
  // From blocked "disconnected" to blocked "awaiting_request": the permission is the same, so
  // onChange stays silent.
  const SessionInfo session = m.BeginSession();
  // 32 hexadecimal digits and 4 hyphens. The version digit opens the third group, at index 8 + 1 +
  // 4 + 1 = 14.
  EXPECT_EQ(session.ID.size(), 36u);
  EXPECT_EQ(session.ID[14], '4');  // UUID version 4
  EXPECT_TRUE(session.StartedAt.ends_with("Z"));
  m.ApplyDecision(Made("verified", true, true));
  m.ApplyDecision(Made("verified", true, true));  // nothing new: no call
  m.ApplyDecision(std::nullopt);                   // negotiated in this run: blocks, persists nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"change verified true", "change error false"}));
  // The restored flag was true and stays true: no write was needed.

  // Fallback after a restore: persist false, then the change.
  calls.clear();
  m.Reset();
  EXPECT_TRUE(calls.empty());  // Reset never reports, even from blocked to allowed
  m.RestoreRequired(true);
  (void)m.BeginSession();
  // The requirement is known only from the restore here, so the missing decision falls back,
  // whereas the same call before the reset blocked.
  m.ApplyDecision(std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"persist false state=legacy_allowed", "change legacy_allowed true"}));
  // The data plane was open already, so onChange has nothing to report either.
  m.ApplyDecision(Made("disabled", false, true));  // false is stored already
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(DeviceAuthTest, FailedPersistIsRetriedUntilStored) {
  Manager m(clock_);
  std::vector<bool> written;
  // The first write fails and every later one succeeds.
  int failures = 1;
  m.SetPersist([&](bool v) -> util::Status {
    if (failures > 0) {
      --failures;
      return util::Error::New("database is locked");
    }
    written.push_back(v);
    return {};
  });
  (void)m.BeginSession();
  m.ApplyDecision(Made("pending"));  // required: the write fails
  EXPECT_TRUE(written.empty());
  // No session edge happens here, yet the manager flushes before it returns, and that writes the
  // flag.
  m.ObserveControllerReachable(true);  // the next change tries again
  EXPECT_EQ(written, std::vector<bool>{true});
  m.ObserveControllerReachable(true);
  // The target is true again and equals the stored value, so the callback is not called.
  m.ApplyDecision(Made("pending"));
  EXPECT_EQ(written, std::vector<bool>{true});  // stored: no more writes
}

TEST_F(DeviceAuthTest, ResendAndPollBookkeeping) {
  Manager m(clock_);
  (void)m.BeginSession();
  Decision first = Made("pending");
  // The manager only compares this text with the previous one, so the date need not relate to the
  // test clock.
  first.ChallengeExpiresAt = "2030-01-01T00:00:00Z";
  m.ApplyDecision(first);
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 60);  // no cool-down learnt yet
  clock_.Advance(10s);
  m.ApplyDecision(first);  // same expiry: the first resend time stays
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 50);
  // Staying in "pending" with an empty expiry is not a new challenge; entering "pending" with one
  // is, as the later step from "revoked" shows.
  Decision empty = first;
  empty.ChallengeExpiresAt = "";
  m.ApplyDecision(empty);  // an empty expiry keeps it too
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 50);
  clock_.Advance(200ms);
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 50);  // 49.8 s rounds up
  Decision changed = first;
  changed.ChallengeExpiresAt = "2030-01-02T00:00:00Z";
  m.ApplyDecision(changed);  // a new challenge restarts the wait
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 60);
  // Replaces the running wait at once and is remembered, which is why the later steps expect 30
  // instead of 60.
  m.NoteResendCooldown(30);
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 30);
  m.ApplyDecision(Made("revoked"));
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 0);  // cleared outside "pending"
  m.ApplyDecision(Made("pending"));  // fresh: the learnt cool-down
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 30);
  // One second past the 30 s wait; the negative remainder is reported as 0.
  clock_.Advance(31s);
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 0);
  m.NoteMagicLinkSent();
  EXPECT_EQ(m.GetSnapshot().ResendAvailableInSeconds, 30);

  struct Poll {
    Decision d;
    std::optional<std::chrono::seconds> want;
  };
  auto with_retry = [](std::string state, std::int64_t retry, bool allowed = false) {
    Decision d = Made(std::move(state), true, allowed);
    d.RetryAfterSeconds = retry;
    return d;
  };
  // The rows run in order on the same manager, and each decision replaces the previous hint.
  // "awaiting_request" is blocked yet gets no fast poll, and "verified" needs none because the
  // data plane is open.
  const Poll polls[] = {
      {with_retry("pending", 0), 5s},           {with_retry("expired", 300), 60s},
      {with_retry("revoked", 7), 7s},           {with_retry("awaiting_request", 7), std::nullopt},
      {with_retry("verified", 7, true), std::nullopt},
  };
  for (const auto& p : polls) {
    m.ApplyDecision(p.d);
    EXPECT_EQ(m.FastPollInterval(), p.want) << p.d.State;
  }
  // The decisions above negotiated in this run, so the missing one blocks; "error" is not among
  // the states that poll fast.
  m.ApplyDecision(std::nullopt);  // "error"
  EXPECT_EQ(m.FastPollInterval(), std::nullopt);
}

TEST_F(DeviceAuthTest, ReachabilityNeedsTwoMisses) {
  Manager m(clock_);
  // Makes verification required, so that the session edges show up as "awaiting_request" and
  // "disconnected" rather than "legacy_allowed".
  m.RestoreRequired(true);
  const std::string first = m.BeginSession().ID;
  // The counter goes 1, 0, 1 over these three reports and never reaches 2.
  m.ObserveControllerReachable(false);
  m.ObserveControllerReachable(true);
  m.ObserveControllerReachable(false);  // the count restarted: still connected
  EXPECT_EQ(m.GetSnapshot().State, StateAwaitingRequest);
  ASSERT_TRUE(m.CurrentSession().has_value());
  // The second miss in a row brings the counter to 2 and ends the session.
  m.ObserveControllerReachable(false);
  EXPECT_EQ(m.GetSnapshot().State, StateDisconnected);
  EXPECT_FALSE(m.CurrentSession().has_value());
  m.ApplyDecision(Made("verified", true, true));  // no session: ignored
  EXPECT_EQ(m.GetSnapshot().State, StateDisconnected);
  // A third miss finds the session already ended and must not change the state.
  m.ObserveControllerReachable(false);
  EXPECT_EQ(m.GetSnapshot().State, StateDisconnected);
  m.ObserveControllerReachable(true);  // reconnect: a new session
  ASSERT_TRUE(m.CurrentSession().has_value());
  // A decision still carrying the old identifier would now be ignored as stale.
  EXPECT_NE(m.CurrentSession()->ID, first);
  EXPECT_EQ(m.GetSnapshot().State, StateAwaitingRequest);
  EXPECT_NE(Logged().find("controller reachability transition action=confirmed_offline state=disconnected "
                          "data_plane_allowed=false"),
            std::string::npos);
  EXPECT_NE(Logged().find("action=reconnect"), std::string::npos);
}

TEST_F(DeviceAuthTest, StatusOutput) {
  Manager m(clock_);
  (void)m.BeginSession();
  Decision d = Made("verified", true, true);
  d.VerifiedAt = "not a time";
  d.Email = "ops@example.com";
  m.ApplyDecision(d);
  auto out = ToStatusOutput(m.GetSnapshot());
  // The clock has not been advanced since the decision, so the fallback to "now" can be compared
  // exactly.
  EXPECT_EQ(out.VerifiedAt, FormatRFC3339(clock_.WallNow()));  // unparsable: now
  EXPECT_TRUE(out.MagicLinkSent);
  EXPECT_EQ(out.Email, "ops@example.com");
  // 12:00:00.5 at +02:00 is 10:00:00.5 in UTC, and formatting drops the half second.
  d.VerifiedAt = "2024-05-01T12:00:00.5+02:00";
  m.ApplyDecision(d);
  EXPECT_EQ(ToStatusOutput(m.GetSnapshot()).VerifiedAt, "2024-05-01T10:00:00Z");
  m.ApplyDecision(Made("revoked"));
  EXPECT_FALSE(ToStatusOutput(m.GetSnapshot()).MagicLinkSent);
  // The "revoked" decision was required, so the new session starts in "awaiting_request".
  m.MarkDisconnected();
  (void)m.BeginSession();
  out = ToStatusOutput(m.GetSnapshot());
  EXPECT_EQ(out.State, "awaiting_request");
  EXPECT_FALSE(out.MagicLinkSent);
  EXPECT_TRUE(out.VerifiedAt.empty());  // cleared by the new session
  // An unset time must leave the key out of the JSON rather than send an empty text.
  EXPECT_EQ(model::ToJson(out).find("verified_at"), std::string::npos);
}

// Real database files under a temporary VANTLE_AGENT_ROOT.
class StoreTest : public DeviceAuthTest {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with a database that
  // was not set up.
  void SetUp() override {
    DeviceAuthTest::SetUp();
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
  }
  // Runs before root_ is destroyed, so the database is reset while its temporary root object still
  // exists.
  void TearDown() override {
    (void)database::Reset();
    DeviceAuthTest::TearDown();
  }
  // What the daemon's start-up does.
  void Start(Manager& m) {
    m.SetPersist(store::SaveRequired);
    // The loaded value counts as both wanted and stored, so starting up writes nothing by itself.
    m.RestoreRequired(store::LoadRequired());
  }
  // Constructed with the fixture and therefore before SetUp first uses the database.
  platform::testing::TempRoot root_{"vantle-deviceauth"};
};

// Two managers run one after the other and share nothing but the database file and the clock, so
// what the second one knows about the requirement must come from the file.
TEST_F(StoreTest, RequiredFlagSurvivesARestart) {
  {
    Manager m(clock_);
    Start(m);
    EXPECT_EQ(m.GetSnapshot().State, StateLegacyAllowed);
    (void)m.BeginSession();
    // The flag is written before this call returns, so the block may end straight after it.
    m.ApplyDecision(Made("pending"));
  }
  // The restart: a new connection to the same file.
  ASSERT_TRUE(database::Reset().ok());
  {
    Manager m(clock_);
    Start(m);
    EXPECT_EQ(m.GetSnapshot().State, StateDisconnected);
    EXPECT_FALSE(m.CanStartDataPlane().ok());
    (void)m.BeginSession();
    EXPECT_EQ(m.GetSnapshot().State, StateAwaitingRequest);
    // The fallback also stores false over the true from the first run, which the read after the
    // next reset confirms.
    m.ApplyDecision(std::nullopt);  // the controller no longer speaks it
    EXPECT_EQ(m.GetSnapshot().State, StateLegacyAllowed);
  }
  ASSERT_TRUE(database::Reset().ok());
  EXPECT_FALSE(store::LoadRequired());
  auto db = database::Database();
  auto rows = database::Count<database::RequiredDB>(*db);
  ASSERT_TRUE(rows.ok());
  // Two values were saved, true and then false, so a second row would mean that saving inserts
  // instead of updating.
  EXPECT_EQ(*rows, 1);  // one row, updated in place
}

TEST_F(StoreTest, UnusableDatabaseIsAnErrorAndReadsAsNotRequired) {
  ASSERT_TRUE(database::SetFileName("taken.db").ok());
  // Makes the path impossible to open as a database file.
  fs::create_directories(platform::SupportDir() + "taken.db");  // a directory where the file goes
  ASSERT_TRUE(database::Reset().ok());
  // Loading has no way to report the failure and yields false, while saving returns an error,
  // which the manager needs in order to retry.
  EXPECT_FALSE(store::LoadRequired());
  auto st = store::SaveRequired(true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), database::ErrUnavailable)) << st.error().Message();
}

}  // namespace
}  // namespace vantle::deviceauth
