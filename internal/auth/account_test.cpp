#include "internal/auth/account.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "internal/auth/controller.h"
#include "internal/auth/seal.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "model/controller_flags.h"
#include "platform/paths.h"
#include "internal/auth/testing/stand_in_controller.h"
#include "platform/testing/http_server.h"
#include "platform/testing/self_signed_cert.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace vantle::auth {
namespace {

using nlohmann::json;
using platform::testing::HTTPReply;
using testing::Seen;
using testing::StandInController;

// `extra` holds raw header lines, each with its own CRLF; that is how the login replies carry
// their session cookie.
std::string JSONReply(const json& j, const std::string& extra = "") { return HTTPReply(200, j.dump(), extra); }

constexpr const char* kLogin = "POST /api/v1/settings/account/login";
// The key leaves out the query: the device list is requested with ?model=VantleAgent and is still
// answered under this route.
constexpr const char* kList = "GET /api/v1/inventory/list";
constexpr const char* kDelete = "DELETE /api/v1/inventory/delete";
constexpr const char* kChange = "PATCH /api/v1/settings/account/changePassword";
constexpr const char* kRegister = "POST /api/v1/customer/registrations";

// The planes behind the service toggle, as the logout sees them.
struct FakePlanes {
  // Held by the toggle and reset callbacks while they write; the tests read the fields only after
  // the operation has returned.
  std::mutex mu;
  // Both planes start on, so that a logout which really switched them off can be told from one
  // that did nothing.
  bool data_plane_on = true;
  bool control_plane_on = true;
  // Arguments of each toggle call in the order enable, on_boot, init. A call is recorded before
  // `fail` is looked at, so a failing one is listed too.
  std::vector<std::tuple<bool, bool, bool>> toggles;
  int resets = 0;
  // Holds success by default. Once an error is put here the toggle returns it and leaves both
  // planes as they were.
  util::Status fail;
};

// The callbacks from Options() capture the fixture, so an Account built from them must not be used
// after the test has ended.
class AccountTest : public ::testing::Test {
 protected:
  // Clears the URL variable first, so that a value from the surrounding environment cannot reach
  // ControllerBaseURL() in a test.
  void SetUp() override {
    ::unsetenv(std::string(kControllerURLEnv).c_str());
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(util::MakeDirs(platform::SupportDir(), 0755).ok());
    // These flags belong to the process, so an earlier logout would leave them at 0. Starting from
    // 1 makes their fall to 0 visible.
    model::controller::IsProvisioned = 1;
    model::controller::IsConnectedController = 1;
    // By default the controller takes any login and lists this device.
    controller_.On(kLogin, [](const Seen&) {
      return JSONReply({{"status", true}}, "Set-Cookie: controller_jwt_token=tok-1; Path=/; HttpOnly\r\n");
    });
    // This device is deliberately the second entry: a logout that took the first one would delete
    // id 3 instead of 17. The serial number is loaded when the request arrives, from the database
    // in use at that moment.
    controller_.On(kList, [](const Seen&) {
      return JSONReply({{"status", true},
                        {"deviceList", {{{"sn", "someone-else"}, {"id", 3}}, {{"sn", *database::LoadSN()}, {"id", 17}}}}});
    });
    controller_.On(kDelete, [](const Seen&) { return JSONReply({{"status", true}}); });
    controller_.On(kChange, [](const Seen&) { return JSONReply({{"status", true}}); });
  }
  void TearDown() override { (void)database::Reset(); }

  AccountOptions Options() {
    AccountOptions o;
    o.base_url = controller_.URL();
    // The self-signed test certificate is passed as the root, because the system's roots would not
    // vouch for it.
    o.root_ca_pem = platform::testing::LocalhostCert().pem;
    o.clock = &clock_;
    // Returns at once, but moves the shared clock by the requested time, so the next request is
    // stamped as if the wait had happened.
    o.sleep = [this](util::Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d);
    };
    o.toggle = [this](bool enable, bool on_boot, bool init) -> util::Status {
      std::lock_guard lock(planes_.mu);
      planes_.toggles.emplace_back(enable, on_boot, init);
      if (!planes_.fail.has_value()) return planes_.fail;
      planes_.data_plane_on = planes_.control_plane_on = enable;
      return {};
    };
    o.data_plane_reset = [this] {
      std::lock_guard lock(planes_.mu);
      ++planes_.resets;
    };
    return o;
  }

  // Reads the names from SQLite's own catalogue instead of a known list, so comparing two
  // snapshots shows a dropped table as well as an added one.
  std::set<std::string> Tables() {
    std::set<std::string> out;
    auto db = database::Database();
    EXPECT_TRUE(database::Query(*db, database::Sql("SELECT name FROM sqlite_master WHERE type = 'table'"),
                                [&](std::span<const database::Value> row) {
                                  out.insert(std::get<std::string>(row[0]));
                                })
                    .ok());
    return out;
  }

  // Every table of the file, with a control-plane node row that must outlive a logout.
  void FillDatabase() {
    auto db = database::Database();
    ASSERT_TRUE(database::MigrateOnce(*db, {}).ok());
    // Creates every known table, because the logout tests must see both those that go and those
    // that stay.
    for (const auto* t : database::AllTables()) ASSERT_TRUE(database::MigrateOnce(*db, {t}).ok());
    ASSERT_TRUE(database::controlplane::SaveNodeCfg("cp-tun0", "100.64.0.2/10", "12D3KooWtest",
                                                    std::vector<std::uint8_t>(32, 1), "v1")
                    .ok());
  }

  // A failed query and an empty table both come back as an empty list.
  std::vector<database::AccountDB> Rows() {
    auto db = database::Database();
    auto rows = database::Find<database::AccountDB>(*db);
    return rows ? *rows : std::vector<database::AccountDB>{};
  }

  // Must stay declared above controller_: members are constructed in order of declaration, and
  // controller_ takes the clock in its initializer.
  util::ManualClock clock_;
  std::vector<util::Duration> sleeps_;
  FakePlanes planes_;
  platform::testing::TempRoot root_{"vantle-auth"};
  StandInController controller_{clock_};
};

// Written out by hand rather than taken from the code under test, so a change to the tables a
// logout drops has to be repeated here.
const std::set<std::string> kLogoutTables = {
    "auth_account", "control_plane_peer_cfg", "control_plane_secure_option_table", "dataplane_device_info",
    "dataplane_exit_node_mode", "dataplane_lan_subnet", "dataplane_lan_subnet_sharing", "dataplane_exit_node",
    "dataplane_route_subnet", "dataplane_route_to_exit", "dataplane_pending_task", "dataplane_cfg",
    "dataplane_peer_cfg", "dataplane_route_subnet_to_exit_table", "dataplane_daily_traffic",
    "dataplane_daily_traffic_history"};

// A 502 counts as retryable, so the attempts fall at 0, 2 and 4 s on the manual clock. Three
// attempts need two sleeps, since none follows the last failure, and no account is stored.
TEST_F(AccountTest, UnreachableControllerIsTriedThreeTimesTwoSecondsApart) {
  controller_.On(kLogin, [](const Seen&) { return HTTPReply(502, "bad gateway"); });
  Account account(Options());
  auto r = account.Login("alice", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to reach the controller, please try again");
  EXPECT_EQ(Account::ErrCode(r.error()), kErrCodeUnreachable);
  auto tries = controller_.Requests("/api/v1/settings/account/login");
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[1].at - tries[0].at, std::chrono::seconds(2));
  EXPECT_EQ(tries[2].at - tries[1].at, std::chrono::seconds(2));
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_TRUE(Rows().empty());
}

// A well-formed refusal is final, so there is no second attempt. The controller's own "bad
// password" is replaced by a fixed text.
TEST_F(AccountTest, RefusedCredentialsAreTriedOnce) {
  controller_.On(kLogin, [](const Seen&) { return JSONReply({{"status", false}, {"err_message", "bad password"}}); });
  Account account(Options());
  auto r = account.Login("alice", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "username or password is incorrect");
  EXPECT_EQ(Account::ErrCode(r.error()), kErrCodeInvalidCredentials);
  EXPECT_EQ(controller_.Requests("/api/v1/settings/account/login").size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AccountTest, LoginRequestAndSessionTokenFromFirstCookie) {
  // The first cookie has another name and must be skipped; of the two with the right name the
  // earlier one must win.
  controller_.On(kLogin, [](const Seen&) {
    return JSONReply({{"status", true}}, "Set-Cookie: theme=dark\r\n"
                                         "Set-Cookie: controller_jwt_token=first-token; Path=/\r\n"
                                         "Set-Cookie: controller_jwt_token=second-token\r\n");
  });
  Account account(Options());
  ASSERT_TRUE(account.Login("alice", "pw").ok());
  auto login = controller_.Requests("/api/v1/settings/account/login").at(0);
  EXPECT_EQ(json::parse(login.body), json({{"account", "alice"}, {"password", "pw"}, {"provisionKey", ""}}));
  EXPECT_EQ(login.headers["content-type"], "application/json");
  EXPECT_EQ(login.headers["accept"], "application/json");

  // The token is not stored, so the password change obtains its own session by logging in. The
  // cookie reply above is still installed, hence first-token again.
  ASSERT_TRUE(account.EditAccount("pw", "pw2", "pw2").ok());
  auto change = controller_.Requests("/api/v1/settings/account/changePassword").at(0);
  EXPECT_EQ(change.method, "PATCH");
  EXPECT_EQ(change.headers["controller_jwt_token"], "first-token");
  EXPECT_EQ(json::parse(change.body),
            json({{"currentPassword", "pw"}, {"newPassword", "pw2"}, {"newConfirmPassword", "pw2"}}));
  // The lookup logs in afresh too, this time after the stored password has become pw2.
  auto token = account.GetControllerToken();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "first-token");
}

// A repeated login by the stored user updates the row in place: the ID stays, only the sealed
// password changes, and the controller's inventory is left alone.
TEST_F(AccountTest, SameUserAgainKeepsTheRowWithTheNewPassword) {
  Account account(Options());
  ASSERT_TRUE(account.Login("alice", "first-secret").ok());
  auto before = Rows();
  ASSERT_EQ(before.size(), 1u);
  auto r = account.Login("alice", "second-secret");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->username, "alice");
  EXPECT_TRUE(r->status);
  auto after = Rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_EQ(after[0].Password.find("second-secret"), std::string::npos) << "no clear text in the row";
  // Options() sets no key_dir, so the account sealed with the default key and the test can open
  // the row with that same key.
  EXPECT_EQ(*Decrypt(after[0].Password, *LoadOrCreateSealKey()), "second-secret");
  EXPECT_TRUE(planes_.toggles.empty()) << "no logout for the same user";
  EXPECT_TRUE(controller_.Requests("/api/v1/inventory").empty());
}

TEST_F(AccountTest, AnotherUserFirstLogsTheOldOneOut) {
  FillDatabase();
  Account account(Options());
  ASSERT_TRUE(account.Login("alice", "pw").ok());
  // Taken after alice's login so that the snapshot includes the account table along with the
  // filled ones.
  const auto all = Tables();
  auto r = account.Login("bob", "pw-b");
  ASSERT_TRUE(r.ok()) << r.error().Message();

  // Left the controller: the list with alice's token, then removal of this device.
  auto list = controller_.Requests("/api/v1/inventory/list");
  ASSERT_EQ(list.size(), 1u);
  // The recorded path keeps its query, unlike the route key the reply was installed under.
  EXPECT_EQ(list[0].path, "/api/v1/inventory/list?model=VantleAgent");
  EXPECT_EQ(list[0].headers["controller_jwt_token"], "tok-1");
  auto del = controller_.Requests("/api/v1/inventory/delete");
  ASSERT_EQ(del.size(), 1u);
  // 17 is the id listed beside this device's serial number, which shows that the entry was matched
  // by sn and not by position.
  EXPECT_EQ(json::parse(del[0].body), json({{"id", 17}}));
  // The service is off, as a user toggle.
  ASSERT_EQ(planes_.toggles.size(), 1u);
  // Off now, off at boot, and not an initialisation call.
  EXPECT_EQ(planes_.toggles[0], std::make_tuple(false, false, false));
  EXPECT_FALSE(planes_.data_plane_on);
  EXPECT_FALSE(planes_.control_plane_on);
  EXPECT_EQ(planes_.resets, 1);
  EXPECT_EQ(model::controller::IsProvisioned.load(), 0);
  EXPECT_EQ(model::controller::IsConnectedController.load(), 0);
  // The 16 tables went (auth_account is made again for bob); every other one stayed.
  auto now = Tables();
  for (const auto& t : all) {
    if (t == "auth_account") continue;
    EXPECT_EQ(now.count(t), kLogoutTables.count(t) ? 0u : 1u) << t;
  }
  EXPECT_TRUE(database::controlplane::GetNodeCfg().ok()) << "the control plane's node stays";
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Username, "bob");
}

// Covers the point where a logout may still stop. A list that names only other devices means there
// is nothing to remove, and the logout goes on; a refused or an empty list ends it before the
// toggle, the tables and the flags are touched.
TEST_F(AccountTest, LeaveFailuresDuringLogout) {
  struct Case {
    std::string name;
    json list_reply;
    // Whether the logout is expected to finish; `error` is compared only when it is not.
    bool goes_on;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"device not listed", {{"status", true}, {"deviceList", {{{"sn", "other"}, {"id", 1}}}}}, true, ""},
      {"list refused", {{"status", false}, {"err_message", "token expired"}}, false, "token expired"},
      {"list refused without text", {{"status", false}}, false, "inventory list request failed"},
      {"empty list", {{"status", true}, {"deviceList", json::array()}}, false, "no device found in controller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database::Reset().ok());
    // Gives each case a file of its own, named by its index: the third case has pointer difference
    // 2 and uses case-2.db. Tables dropped by an earlier case therefore cannot affect a later one.
    ASSERT_TRUE(database::SetFileName("case-" + std::to_string(&c - cases.data()) + ".db").ok());
    FillDatabase();
    planes_.toggles.clear();
    // The first case ends with a completed logout that sets this to 0, so it is raised again for
    // each case.
    model::controller::IsProvisioned = 1;
    controller_.On(kList, [reply = c.list_reply](const Seen&) { return JSONReply(reply); });
    Account account(Options());
    ASSERT_TRUE(account.Login("alice", "pw").ok());
    const auto before = Tables();
    auto st = account.Logout();
    if (c.goes_on) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(planes_.toggles.size(), 1u);
      // Nobody logs in afterwards, so here the account table stays gone, whereas the change of
      // user makes it again.
      EXPECT_EQ(Tables().count("auth_account"), 0u);
      EXPECT_EQ(model::controller::IsProvisioned.load(), 0);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(planes_.toggles.empty());
      EXPECT_EQ(Tables(), before) << "nothing local changes";
      EXPECT_EQ(Rows().size(), 1u);
      EXPECT_EQ(model::controller::IsProvisioned.load(), 1);
    }
  }
}

// The toggle runs before any table is dropped, so its error comes back unchanged and the stored
// account is still there for another try.
TEST_F(AccountTest, FailedToggleEndsTheLogoutWithTablesKept) {
  FillDatabase();
  Account account(Options());
  ASSERT_TRUE(account.Login("alice", "pw").ok());
  // Set after the login; the error concerns the logout's toggle call alone.
  planes_.fail = util::Error::New("failed to disable dataplane");
  const auto before = Tables();
  auto st = account.Logout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "failed to disable dataplane");
  EXPECT_EQ(Tables(), before);
}

TEST_F(AccountTest, LogoutWithoutToggleChangesNothing) {
  AccountOptions o = Options();
  o.toggle = nullptr;
  // A null option falls back to the process-wide slot, so both have to be empty to reach this
  // case.
  SetServiceToggle(nullptr);
  Account account(o);
  ASSERT_TRUE(account.Login("alice", "pw").ok());
  auto st = account.Logout();
  ASSERT_FALSE(st.ok());
  // The missing toggle is noticed before the controller is contacted. Checked any later, the
  // device could already be gone from the inventory while the service still ran.
  EXPECT_TRUE(controller_.Requests("/api/v1/inventory").empty()) << "the controller still lists the device";
  EXPECT_EQ(Rows().size(), 1u);
}

// Walks through four states: no account, accepted, refused, and an unusable reply. In the first,
// the answer comes from the database alone, without a request.
TEST_F(AccountTest, LoginStatus) {
  Account account(Options());
  auto none = account.LoginStatus();
  EXPECT_FALSE(none.is_login);
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.err_code.empty());
  EXPECT_TRUE(none.err_message.empty());
  EXPECT_TRUE(controller_.Requests().empty());

  ASSERT_TRUE(account.Login("alice", "pw").ok());
  EXPECT_TRUE(account.LoginStatus().is_login);

  // Replaces the reply after a good login, so the stored credentials are now the ones being
  // refused. `status` stays true, and the refusal shows in is_login and err_code.
  controller_.On(kLogin, [](const Seen&) { return JSONReply({{"status", false}}); });
  auto rejected = account.LoginStatus();
  EXPECT_FALSE(rejected.is_login);
  EXPECT_TRUE(rejected.status);
  EXPECT_EQ(rejected.err_code, kErrCodeInvalidCredentials);
  EXPECT_EQ(rejected.err_message, "stored credentials were rejected, please log in again");

  // A 200 whose body is not JSON is treated like an unreachable controller and does not count
  // against the credentials.
  controller_.On(kLogin, [](const Seen&) { return HTTPReply(200, "<html>"); });
  auto garbled = account.LoginStatus();
  EXPECT_EQ(garbled.err_code, kErrCodeUnreachable);
  EXPECT_EQ(garbled.err_message, "unable to reach the controller, please try again");
}

TEST_F(AccountTest, EditAccountChecksInOrderAndStoresTheNewPassword) {
  Account account(Options());
  EXPECT_EQ(account.EditAccount("a", "b", "b").error().Message(), "no account found");
  ASSERT_TRUE(account.Login("alice", "old-pw").ok());
  // The current password is wrong and the new ones differ, so the message shows which check comes
  // first. The next call corrects only the first mistake and reaches the second check.
  EXPECT_EQ(account.EditAccount("wrong", "new1", "new2").error().Message(), "current password is incorrect");
  EXPECT_EQ(account.EditAccount("old-pw", "new1", "new2").error().Message(),
            "new password and confirm password do not match");
  EXPECT_TRUE(controller_.Requests("/api/v1/settings/account/changePassword").empty());

  // The controller refuses, so the row must keep old-pw; storing the new password first would
  // leave the agent unable to log in.
  controller_.On(kChange, [](const Seen&) { return JSONReply({{"status", false}}); });
  EXPECT_EQ(account.EditAccount("old-pw", "new-pw", "new-pw").error().Message(), "change password failed");
  EXPECT_EQ(*Decrypt(Rows().at(0).Password, *LoadOrCreateSealKey()), "old-pw");

  controller_.On(kChange, [](const Seen&) { return JSONReply({{"status", true}}); });
  ASSERT_TRUE(account.EditAccount("old-pw", "new-pw", "new-pw").ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Password.find("new-pw"), std::string::npos);
  EXPECT_EQ(*Decrypt(rows[0].Password, *LoadOrCreateSealKey()), "new-pw");
}

TEST_F(AccountTest, Registration) {
  Account account(Options());
  // Each pair is the controller's reply and the expected error text, with an empty text standing
  // for success.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"status", true}}, ""},
      {{{"status", false}}, "registration failed"},
      {{{"status", false}, {"err_message", "mail taken"}}, "mail taken"},
      {{{"status", true}, {"err_message", 5}}, "failed to parse registration response: err_message: not a string"},
  };
  for (const auto& [reply, want] : cases) {
    controller_.On(kRegister, [r = reply](const Seen&) { return JSONReply(r); });
    auto st = account.Registration("a@example.com");
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), want) << reply.dump();
  }
  // All four cases send the same body, so looking at the first request is enough.
  auto sent = controller_.Requests("/api/v1/customer/registrations").at(0);
  EXPECT_EQ(json::parse(sent.body), json({{"mode", "personal"}, {"contactEmail", "a@example.com"}}));
}

// Outer blanks are trimmed before the trailing slashes; in the other order the blanks would shield
// the three slashes.
TEST_F(AccountTest, BaseURLFromEnvironmentOrNone) {
  ::setenv(std::string(kControllerURLEnv).c_str(), "  https://ctl.example.com///  ", 1);
  EXPECT_EQ(ControllerBaseURL(), "https://ctl.example.com");
  ::unsetenv(std::string(kControllerURLEnv).c_str());
  EXPECT_EQ(ControllerBaseURL(), "");  // the build sets no default here
  AccountOptions o = Options();
  // An empty base_url makes each operation ask ControllerBaseURL(), which has just been shown to
  // give nothing.
  o.base_url.clear();
  Account account(o);
  EXPECT_EQ(account.Registration("a@b").error().Message(), "no controller URL configured");
  EXPECT_EQ(account.Login("a", "b").error().Message(), "no controller URL configured");
  EXPECT_EQ(account.ForgotPassword("a").error().Message(), "no controller URL configured");
  // No account is stored either, so this message also shows that the URL is checked before the
  // account.
  EXPECT_EQ(account.EditAccount("a", "b", "b").error().Message(), "no controller URL configured");
  EXPECT_EQ(account.Logout().error().Message(), "no controller URL configured");
  EXPECT_TRUE(controller_.Requests().empty());
}

}  // namespace
}  // namespace vantle::auth
