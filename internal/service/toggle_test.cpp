// The toggle against fake planes, a real SQLite file and the real autostart entry in a
// temporary root: the boot toggle, the latest-wins worker, the pending flag and the
// last error, the user-toggle counters, and that SetToggle and the worker never apply
// at once.
#include "internal/service/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/service/testing/fake_plane.h"
#include "internal/system/autostart/autostart.h"
#include "model/toggle_counters.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;
using testing::FakePlane;
using util::testutil::Eventually;

// Runs each test in a temporary root, with fake planes handed to the toggle through
// SetEnvironment. The environment's callbacks capture the fixture, so no toggle may still run when
// it is destroyed.
class ToggleTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // New planes on a fresh database connection (of the root in force).
  void Fresh() {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    // New objects rather than cleared ones, so calls recorded in an earlier case cannot satisfy
    // this one's checks.
    cp = std::make_shared<FakePlane>();
    dp = std::make_shared<FakePlane>();
    Environment env;
    env.controlPlane = cp;
    env.dataPlane = dp;
    env.setGUIAutoStart = [](bool on) { return system::SetGUIAutoStart(on); };
    env.cancelWakeRestart = [this] { cancels.fetch_add(1); };
    SetEnvironment(env);
  }
  void TearDown() override {
    // Comes first because the detached worker may still be using the planes and the database that
    // the next steps take away.
    WaitToggleIdle();
    SetEnvironment({});
    (void)database::Reset();
  }

  // The stored row, or nullopt.
  std::optional<std::pair<bool, bool>> Stored() {
    // Reads the table directly instead of through GetToggle, so the check does not lean on the
    // code under test. A read error gives nullopt too.
    auto row = database::First<database::ServiceToggleDB>(*database::Database());
    if (!row) return std::nullopt;
    return std::make_pair(row->Enable, row->EnableOnBoot);
  }
  // Migrates first, since the service may not have touched this database yet. It adds a row each
  // time, so call it once per fresh database.
  void Store(bool enable, bool onBoot) {
    auto db = database::Database();
    ASSERT_TRUE(database::MigrateOnce<database::ServiceToggleDB>(*db).ok());
    database::ServiceToggleDB row;
    row.Enable = enable;
    row.EnableOnBoot = onBoot;
    ASSERT_TRUE(database::Create(*db, row).ok());
  }
  bool AutostartPresent() const { return std::filesystem::exists(platform::GuiAutostartFile()); }

  // Built with the fixture, before SetUp runs, so the first Fresh already works under the
  // temporary root.
  platform::testing::TempRoot root_{"vantle-toggle"};
  std::shared_ptr<FakePlane> cp = std::make_shared<FakePlane>();
  std::shared_ptr<FakePlane> dp = std::make_shared<FakePlane>();
  std::atomic<int> cancels{0};
};

// The middle case separates the two stored values: true, false must end as false, false, which
// shows that enable-on-boot decides and the stored enable does not.
TEST_F(ToggleTest, BootToggleFollowsTheStoredEnableOnBoot) {
  struct Case {
    const char* name;
    std::optional<std::pair<bool, bool>> stored;  // nullopt: no row
    bool wantOn;
  };
  const Case cases[] = {
      {"no row: both on", std::nullopt, true},
      {"on boot false, enable true: both off", std::make_pair(true, false), false},
      {"on boot true, enable false: both on", std::make_pair(false, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before Fresh, so that the case's database and autostart entry land in this root
    // and not in the previous case's.
    platform::testing::TempRoot caseRoot("vantle-boot");
    Fresh();
    if (c.stored) Store(c.stored->first, c.stored->second);
    QueueBootToggle();
    WaitToggleIdle();
    const char* want = c.wantOn ? "enable" : "disable";
    // No "/init" here even at the start, because applyToggleCore passes init on to the data plane
    // alone.
    EXPECT_EQ(cp->Last(), want);
    // The data plane learns it is the start's toggle only when it is switched on.
    EXPECT_EQ(dp->Last(), c.wantOn ? "enable/init" : "disable");
    EXPECT_EQ(Stored(), std::make_pair(c.wantOn, c.wantOn));
    EXPECT_EQ(AutostartPresent(), c.wantOn);
    WaitToggleIdle();
    // Lets go of the database before caseRoot, which holds its file, goes out of scope.
    ASSERT_TRUE(database::Reset().ok());
  }
}

TEST_F(ToggleTest, BootToggleQueuesNothingWhenTheDatabaseCannotBeRead) {
  ASSERT_TRUE(database::Reset().ok());
  std::filesystem::create_directories(platform::SupportDir());
  // A file that is not SQLite makes the read fail with something other than a missing row, so the
  // boot toggle must stop instead of taking the default of on.
  ASSERT_TRUE(util::WriteFileAtomic(platform::SupportDir() + "vantle-agent.db", "not a database at all", 0600).ok());
  QueueBootToggle();
  WaitToggleIdle();
  EXPECT_TRUE(cp->Calls().empty());
  EXPECT_TRUE(dp->Calls().empty());
  EXPECT_FALSE(GetToggleOpStatus().pending);
  StoredToggle got = GetToggle();
  EXPECT_TRUE(got.error);
  EXPECT_FALSE(got.noRow);
}

TEST_F(ToggleTest, LatestRequestWinsWhileTheWorkerIsBusy) {
  // Keeps the first enable inside the data plane long enough for the two later requests to arrive.
  dp->delay = 300ms;
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  // Busy proves that the worker has taken the first request. Without this wait the later ones
  // could replace it, and a single enable would be recorded.
  ASSERT_TRUE(Eventually([&] { return dp->Busy(); }));
  // Both arrive while the first enable runs: the "off" is replaced before it is taken.
  ASSERT_TRUE(setToggleAsync(false, false, false).ok());
  ASSERT_TRUE(setToggleAsync(true, false, false).ok());
  EXPECT_TRUE(GetToggleOpStatus().pending);
  WaitToggleIdle();
  // The first and third requests; the second never reached a plane.
  EXPECT_EQ(dp->Calls(), (std::vector<std::string>{"enable", "enable"}));
  EXPECT_TRUE(cp->Enabled());
  EXPECT_TRUE(dp->Enabled());
  // The third request's values. The autostart entry written by the first application is removed
  // again by the second, as on-boot went from true to false.
  EXPECT_EQ(Stored(), std::make_pair(true, false));
  EXPECT_FALSE(AutostartPresent());
}

TEST_F(ToggleTest, PendingFromTheRequestUntilTheWorkerIsIdle) {
  // Holds the worker in the data plane while the pending flag is read below.
  dp->delay = 200ms;
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  // At once, before the worker has done anything.
  EXPECT_TRUE(GetToggleOpStatus().pending);
  EXPECT_TRUE(GetToggle().output.Pending);
  WaitToggleIdle();
  const StoredToggle after = GetToggle();
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(after.output.Pending);
  EXPECT_TRUE(after.output.Enable);
  EXPECT_TRUE(after.output.EnableOnBoot);
  EXPECT_TRUE(AutostartPresent());
}

TEST_F(ToggleTest, OffSwitchesBothPlanesOffAndRemovesTheAutostart) {
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  WaitToggleIdle();
  // Without this check the absence tested at the end could just mean that no entry was ever
  // written.
  ASSERT_TRUE(AutostartPresent());
  ASSERT_TRUE(setToggleAsync(false, false, false).ok());
  WaitToggleIdle();
  EXPECT_EQ(cp->Last(), "disable");
  EXPECT_EQ(dp->Last(), "disable");
  EXPECT_EQ(Stored(), std::make_pair(false, false));
  EXPECT_FALSE(AutostartPresent());
}

TEST_F(ToggleTest, FailedEnableIsTheLastErrorUntilTheNextRequest) {
  dp->failEnable = true;
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  WaitToggleIdle();
  ToggleOpStatus st = GetToggleOpStatus();
  EXPECT_FALSE(st.pending);
  EXPECT_EQ(st.lastError, "enable failed: no device");
  EXPECT_EQ(GetToggle().output.LastError, "enable failed: no device");
  // The autostart step is skipped after a failed enable; the control plane stays on.
  EXPECT_FALSE(AutostartPresent());
  EXPECT_TRUE(cp->Enabled());

  // Slows the off, so that the first check finds the error cleared by the request itself and not
  // at the end of its run.
  dp->delay = 200ms;
  ASSERT_TRUE(setToggleAsync(false, false, false).ok());
  EXPECT_EQ(GetToggleOpStatus().lastError, "");
  WaitToggleIdle();
  EXPECT_EQ(GetToggleOpStatus().lastError, "");
}

TEST_F(ToggleTest, FailedStartToggleIsNoErrorAndSetToggleStoresNothingOnFailure) {
  dp->failEnable = true;
  // The start's toggle ignores the data plane's result.
  ASSERT_TRUE(setToggleAsync(true, true, true).ok());
  WaitToggleIdle();
  EXPECT_EQ(GetToggleOpStatus().lastError, "");
  // Unlike in the test before, init carries the toggle past the failed enable to the autostart
  // step.
  EXPECT_TRUE(AutostartPresent());

  // Puts a known row in place; failEnable does not affect an off. The failed enable that follows
  // must leave this row as it is.
  ASSERT_TRUE(SetToggle(false, false, false).ok());
  EXPECT_EQ(Stored(), std::make_pair(false, false));
  util::Status st = SetToggle(true, true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enable failed: no device");
  EXPECT_EQ(Stored(), std::make_pair(false, false));
}

TEST_F(ToggleTest, UserTogglesCountAndCancelTheWakeRestart) {
  // The counters belong to the whole process and other tests raise them, so only the differences
  // are compared.
  const uint64_t users = model::UserToggleCount.load(), gen = model::ToggleGeneration.load();
  ASSERT_TRUE(setToggleAsync(true, true, true).ok());  // the start's: not counted
  WaitToggleIdle();
  EXPECT_EQ(cancels.load(), 0);
  ASSERT_TRUE(setToggleAsync(false, false, false).ok());
  ASSERT_TRUE(SetToggle(true, false, false).ok());
  // One from setToggleAsync and one from SetToggle: both routes count.
  EXPECT_EQ(cancels.load(), 2);
  EXPECT_EQ(model::UserToggleCount.load(), users + 2);
  EXPECT_EQ(model::ToggleGeneration.load(), gen + 2);
}

TEST_F(ToggleTest, SetToggleAndTheWorkerNeverApplyAtOnce) {
  // Stretches each plane call, so that two applications at once would be likely to meet and raise
  // the overlap count.
  cp->delay = 2ms;
  dp->delay = 2ms;
  constexpr int kRounds = 20;
  std::thread sync([] {
    // Starts with on while the queued requests start with off, so the two routes keep asking for
    // opposite states.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(SetToggle(i % 2 == 0, false, false).ok());
  });
  // A restart for a new port, as the configuration save makes one, is no third party.
  std::thread restart([this] {
    for (int i = 0; i < kRounds; ++i) {
      // Calls the plane directly, because SetToggle would try to take the lock already held here.
      WithToggleLock([this] {
        (void)cp->SetStatus(kDisable, false);
        (void)cp->SetStatus(kEnable, false);
      });
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(setToggleAsync(i % 2 != 0, false, false).ok());
    std::this_thread::yield();
  }
  // Everything that calls the planes has to finish before the overlap counts are read: both
  // threads, then the worker.
  sync.join();
  restart.join();
  WaitToggleIdle();
  EXPECT_EQ(cp->Overlaps(), 0);
  EXPECT_EQ(dp->Overlaps(), 0);
}

TEST_F(ToggleTest, StatusIsConnectedWhenAnEntryIsNeitherEmptyNorOffline) {
  struct Case {
    std::vector<std::string> texts;
    bool want;
  };
  // One connected entry is enough, as "offline" with "direct" shows, and "idle" counts as
  // connected.
  const Case cases[] = {
      {{}, false}, {{"offline"}, false}, {{""}, false}, {{"offline", "direct"}, true}, {{"idle"}, true},
  };
  for (const Case& c : cases) {
    // Changes a copy and sets it back whole, so the planes and the other callbacks stay in place.
    Environment env = CurrentEnvironment();
    env.controlPlaneLinkTexts = [texts = c.texts] { return texts; };
    SetEnvironment(env);
    EXPECT_EQ(GetStatus().Status, c.want) << ::testing::PrintToString(c.texts);
    EXPECT_EQ(EventGetStatus("ignored"), (std::map<std::string, bool>{{"status", c.want}}));
  }
}

}  // namespace
}  // namespace vantle::service
