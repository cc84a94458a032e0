// The daemon's profile switch on real profiles and SQLite files, with stand-in planes
// behind the real service toggle; the database files are read back with sqlite3.
#include "internal/profile/switch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/deviceAuth/store.h"
#include "internal/service/service.h"
#include "internal/service/testing/fake_plane.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace vantle::profile {
namespace {

namespace fs = std::filesystem;
using service::testing::FakePlane;

// The live service_toggle row of a database file as "enable/enable_on_boot"; nullopt
// when the file, the table or the row is missing.
std::optional<std::string> ToggleRow(const std::string& file) {
  const std::string path = config::VANTLEAGENTHFSPATH() + file;
  if (!fs::exists(path)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT enable, enable_on_boot FROM service_toggle WHERE deleted_at IS NULL", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = std::to_string(sqlite3_column_int(st, 0)) + "/" + std::to_string(sqlite3_column_int(st, 1));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName(kDefaultDatabase).ok());
    fs::create_directories(config::VANTLEAGENTHFSPATH());
    service::Environment env;
    env.controlPlane = control_;
    env.dataPlane = data_;
    env.setGUIAutoStart = [](bool) { return util::Status(); };
    service::SetEnvironment(env);
    deviceauth::Reset();
    ASSERT_TRUE(GetProfiles());
    ASSERT_TRUE(CreateProfile("work").ok());
  }
  void TearDown() override {
    service::SetEnvironment({});
    deviceauth::Reset();
    (void)database::Reset();
    (void)database::SetFileName(kDefaultDatabase);
  }
  // Runs `fn` with `file` as the open database, then back to the one before.
  template <class Fn>
  void On(const std::string& file, Fn fn) {
    const std::string before = database::FileName();
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName(file).ok());
    fn();
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName(before).ok());
  }

  platform::testing::TempRoot root_{"vantle-switch"};
  std::shared_ptr<FakePlane> control_ = std::make_shared<FakePlane>();
  std::shared_ptr<FakePlane> data_ = std::make_shared<FakePlane>();
};

TEST_F(SwitchTest, MovesTheWholeStoredState) {
  // "default" holds an off toggle; "work" holds nothing but a required verification.
  ASSERT_TRUE(service::SetToggle(false, false, false).ok());
  On("vantle-agent-1.db", [] { ASSERT_TRUE(deviceauth::store::SaveRequired(true).ok()); });
  const auto controlBefore = control_->Calls().size(), dataBefore = data_->Calls().size();

  ASSERT_TRUE(UsedProfile("work").ok());
  // Both down, then up again from the new file; with no toggle stored there, as the
  // start-up does it (the control plane has no start-up mode).
  auto since = [](const std::shared_ptr<FakePlane>& p, size_t n) {
    auto calls = p->Calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(n), calls.end());
  };
  EXPECT_EQ(since(control_, controlBefore), (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(since(data_, dataBefore), (std::vector<std::string>{"disable", "enable/init"}));
  EXPECT_EQ(ToggleRow("vantle-agent-1.db"), "1/1");
  EXPECT_EQ(ToggleRow("vantle-agent.db"), "0/0");
  EXPECT_EQ(database::FileName(), "vantle-agent-1.db");
  const auto snap = deviceauth::GetSnapshot();
  EXPECT_TRUE(snap.Required);
  EXPECT_FALSE(snap.DataPlaneAllowed);

  // Back: the stored toggle of "default" keeps its boot flag off (a user toggle).
  ASSERT_TRUE(UsedProfile("default").ok());
  EXPECT_EQ(data_->Last(), "enable");
  EXPECT_EQ(ToggleRow("vantle-agent.db"), "1/0");
  EXPECT_EQ(ToggleRow("vantle-agent-1.db"), "1/1");
  EXPECT_FALSE(deviceauth::GetSnapshot().Required);

  // An unknown name changes nothing at all.
  const auto dataCalls = data_->Calls(), controlCalls = control_->Calls();
  const auto file = util::ReadFile(ProfilesFilePath());
  ASSERT_TRUE(file);
  EXPECT_EQ(UsedProfile("nope").error().Message(), "profile not found: nope");
  EXPECT_EQ(data_->Calls(), dataCalls);
  EXPECT_EQ(control_->Calls(), controlCalls);
  EXPECT_EQ(database::FileName(), "vantle-agent.db");
  EXPECT_EQ(util::ReadFile(ProfilesFilePath()).value(), *file);
}

TEST_F(SwitchTest, TwoSwitchesAtOnceEndWithOneInUse) {
  for (int round = 0; round < 5; ++round) {
    std::thread a([] { EXPECT_TRUE(UsedProfile("work").ok()); });
    std::thread b([] { EXPECT_TRUE(UsedProfile("default").ok()); });
    a.join();
    b.join();
    auto list = ReadProfiles();
    ASSERT_TRUE(list);
    int inUse = 0;
    for (const auto& p : *list) {
      if (!p.InUsed) continue;
      ++inUse;
      EXPECT_EQ(p.DatabaseName, database::FileName());
    }
    EXPECT_EQ(inUse, 1);
  }
  EXPECT_EQ(data_->Overlaps(), 0);
  EXPECT_EQ(control_->Overlaps(), 0);
}

}  // namespace
}  // namespace vantle::profile
