// The settings dialog and the "Daemon Not Responding" overlay as a person sees them: the
// tray's test program on a private Xvfb server with a stand-in daemon, clicked and typed
// into through XTest, read back by pixels and by the frame dump.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "cmd/vantle-agent-gui/testing/tray_window_test.h"
#include "platform/testing/x11/x_harness.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using platform::testing::Rgb;
using testing::FindItem;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using util::testutil::Eventually;
using util::testutil::ReadFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "VantleAgent";
constexpr const char* kConfig = "/api/v1/config/";
constexpr const char* kBasic = "/api/v1/config/basic";
constexpr const char* kProvision = "/api/v1/controlplane/status";
constexpr const char* kToggle = "/api/v1/service/toggle";
constexpr const char* kProfile = "/api/v1/profile/";
constexpr const char* kConfigNoHost =
    R"({"status":true,"provision_key":"********","host_name":"","disable_check_update":false,)"
    R"("enable_intranet_mode":false,"mgmt_port_http":"18080","mgmt_port_https":"18443",)"
    R"("controlplane_tun_port":"41641","dataplane_tun_port":"41642"})";

class SettingsGui : public testing::TrayWindowTest {
 protected:
  SettingsGui() : TrayWindowTest("vantle-settings-gui", kTitle) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrayWindowTest::SetUp());
    daemon_.Script(kConfig, {Reply{200, kConfigNoHost}});
    daemon_.Script(kProvision, {Reply{200, R"({"is_provision":true,"status":true})"}});
    daemon_.Script("GET " + std::string(kToggle), {Reply{200, R"({"enable":true,"enable_on_boot":false})"}});
  }

  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("settings-gui");
      std::fprintf(stderr, "program output:\n%s\ntray log:\n%s\n", ReadFile(dir_.path() + "/app.log").c_str(),
                   ReadFile(dir_.path() + "/state/vantle-agent/vantle-agent-gui.log").c_str());
    }
    TrayWindowTest::TearDown();
  }

  // The tray without a session bus (the window runs without its menu).
  void Start(int checkPeriodMs = 0) {
    StartTray(TRAY_TEST, testing::TrayEnv(server->display(), root_.path(), dir_.path(), checkPeriodMs));
  }

  bool Shown(const std::string& kind, const std::string& text) { return FindItem(LastItems(), kind, text).has_value(); }
  // Opens the dialog with the toggle bar's Settings button, once the reads are done.
  bool OpenSettings() {
    return ClickUntil("button", "Settings", [&] { return Shown("settings-dialog", "Settings"); });
  }
  // Dismisses the shared dialog that shows `text`.
  bool Dismiss(const std::string& text) {
    if (!Wait("dialog-text", text)) return false;
    return ClickUntil("button", "OK", [&] { return !Shown("dialog-text", text); });
  }
  std::vector<std::string> Bodies(const std::string& method, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) {
      if (r.method == method && r.target == target) out.push_back(r.body);
    }
    return out;
  }
  // Types into a field once it has the keyboard.
  bool TypeInto(const std::string& field, const std::string& text) {
    auto focused = [&] {
      auto f = FindItem(LastItems(), "settings-field", field);
      return f && (*f)["enabled"].get<bool>();
    };
    if (!ClickUntil("settings-field", field, focused)) return false;
    x_->TypeText(text);
    return true;
  }
  // Pixels of `item`'s rectangle (every other one) that are red, the danger colour.
  int RedPixels(const Json& item) {
    int red = 0;
    for (int y = 0; y < item["h"].get<int>(); y += 1) {
      for (int x = 0; x < item["w"].get<int>(); x += 1) {
        const Rgb p = x_->Pixel(window_->x + item["x"].get<int>() + x, window_->y + item["y"].get<int>() + y);
        red += p.r > 150 && p.g < 120 && p.b < 120;
      }
    }
    return red;
  }
};

// The daemon answers 503 at first: the overlay covers the Neighbors section, black at
// alpha 200 over the ground, while the bar's Settings button still opens the dialog;
// the first good check takes it away.
TEST_F(SettingsGui, TheOverlayCoversTheNeighboursUntilTheFirstGoodCheck) {
  daemon_.Script(kConfig, {Reply{503, "starting"}});
  Start(1000);
  auto overlay = Wait("config-overlay", "⚠️ Daemon Not Responding");
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(Wait("config-overlay-text", "The local VantleAgent daemon is not responding.\n\nVantleAgent will keep "
                                          "retrying. If it does not recover after wake, restart the VantleAgent "
                                          "daemon."));
  // Low in the section, below the table's one row and the centred text.
  const Rgb shade = x_->Pixel(window_->x + (*overlay)["x"].get<int>() + 20,
                              window_->y + (*overlay)["y"].get<int>() + (*overlay)["h"].get<int>() - 20);
  EXPECT_TRUE(std::abs(shade.r - 8) <= 3 && std::abs(shade.g - 8) <= 3 && std::abs(shade.b - 8) <= 3)
      << shade.r << ", " << shade.g << ", " << shade.b;
  ASSERT_TRUE(OpenSettings());
  ASSERT_TRUE(ClickUntil("settings-button", "Cancel", [&] { return !Shown("settings-dialog", "Settings"); }));
  EXPECT_TRUE(Shown("config-overlay", "⚠️ Daemon Not Responding"));
  daemon_.Script(kConfig, {Reply{200, kConfigNoHost}});
  EXPECT_TRUE(Eventually([&] { return !Shown("config-overlay", "⚠️ Daemon Not Responding"); }, 20ms));
  EXPECT_TRUE(Bodies("POST", kBasic).empty()) << "Cancel sends nothing";
}

TEST_F(SettingsGui, ARefusedTokenSaysNotAllowedWithTheDaemonsReason) {
  daemon_.SetTokenReplies({"{\"error\":\"user 1000 is not in group vantle-agent\"}\n"});
  Start();
  EXPECT_TRUE(Wait("config-overlay-title", "⚠️ Not allowed to manage VantleAgent"));
  EXPECT_TRUE(Wait("config-overlay-text", "user 1000 is not in group vantle-agent"));
}

// A provisioned agent: no provision-key row, asked again on the way back from Profile.
// An empty host name is refused before anything is sent; a typed one goes in the body
// with the stored ports; "Connect on Boot" is sent only when changed, with the daemon's
// own connect state.
TEST_F(SettingsGui, TheSettingsTabSavesTheTypedHostNameAndAChangedConnectOnBoot) {
  daemon_.Script("POST " + std::string(kBasic), {Reply{200, R"({"status":true})"}});
  daemon_.Script("POST " + std::string(kToggle), {Reply{200, R"({"status":true,"pending":false})"}});
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kConfig) >= 2; }, 20ms)) << "the check and its load";
  ASSERT_TRUE(OpenSettings());
  EXPECT_EQ(daemon_.Count(kProvision), 1);
  EXPECT_FALSE(Shown("settings-field", "Provision Key"));
  EXPECT_TRUE(Shown("settings-check", "Connect on Boot: off")) << "the daemon's enable_on_boot";
  EXPECT_TRUE(Shown("settings-check", "Check for Update: on"));
  daemon_.Script(kProvision, {Reply{200, R"({"is_provision":false,"status":true})"}});
  ASSERT_TRUE(ClickUntil("settings-tab", "Profile", [&] { return Shown("settings-label", "Create New Profile"); }));
  ASSERT_TRUE(ClickUntil("settings-tab", "Settings", [&] { return Shown("settings-label", "Host Name"); }));
  EXPECT_TRUE(Eventually([&] { return Shown("settings-field", "Provision Key"); }, 20ms)) << "asked again";
  EXPECT_EQ(daemon_.Count(kProvision), 2);

  // The host name left empty: refused, nothing sent, no toggle.
  ASSERT_TRUE(ClickUntil("settings-button", "Save", [&] { return !Shown("settings-dialog", "Settings"); }));
  ASSERT_TRUE(Dismiss("host name is required"));
  EXPECT_TRUE(Bodies("POST", kBasic).empty());

  ASSERT_TRUE(OpenSettings());
  ASSERT_TRUE(TypeInto("Host Name", "lab-gw"));
  ASSERT_TRUE(Wait("settings-text", "lab-gw"));
  ASSERT_TRUE(ClickUntil("settings-button", "Save", [&] { return !Shown("settings-dialog", "Settings"); }));
  ASSERT_TRUE(Dismiss("Configuration has been saved to VantleAgent successfully"));
  EXPECT_EQ(Bodies("POST", kBasic),
            std::vector<std::string>{
                R"({"provision_key":"********","host_name":"lab-gw","disable_check_update":false,)"
                R"("enable_intranet_mode":false,"mgmt_port_http":"18080","mgmt_port_https":"18443",)"
                R"("controlplane_tun_port":"41641","dataplane_tun_port":"41642"})"});
  EXPECT_TRUE(Bodies("POST", kToggle).empty()) << "Connect on Boot unchanged";
  // The stand-in now reads back what was saved.
  std::string saved = kConfigNoHost;
  saved.replace(saved.find(R"("host_name":"")"), 14, R"("host_name":"lab-gw")");
  daemon_.Script(kConfig, {Reply{200, saved}});

  ASSERT_TRUE(OpenSettings());
  ASSERT_TRUE(Wait("settings-text", "lab-gw"));
  ASSERT_TRUE(ClickUntil("settings-check", "Connect on Boot: off", [&] { return Shown("settings-check", "Connect on Boot: on"); }));
  ASSERT_TRUE(ClickUntil("settings-button", "Save", [&] { return !Shown("settings-dialog", "Settings"); }));
  ASSERT_TRUE(Dismiss("Configuration has been saved to VantleAgent successfully"));
  EXPECT_TRUE(Eventually([&] { return Bodies("POST", kToggle).size() == 1; }, 20ms));
  EXPECT_EQ(Bodies("POST", kToggle), std::vector<std::string>{R"({"enable":true,"enable_on_boot":true})"});
  EXPECT_EQ(Bodies("POST", kBasic).size(), 2u);

  // The toggle cannot be read: the box starts from the window's switch, and a change is
  // not sent without the daemon's own connect state.
  daemon_.Script("GET " + std::string(kToggle), {Reply{503, "toggle store locked"}});
  ASSERT_TRUE(OpenSettings());
  const std::string was = Shown("settings-check", "Connect on Boot: on") ? "on" : "off";
  const std::string now = was == "on" ? "off" : "on";
  ASSERT_TRUE(ClickUntil("settings-check", "Connect on Boot: " + was,
                         [&] { return Shown("settings-check", "Connect on Boot: " + now); }));
  ASSERT_TRUE(ClickUntil("settings-button", "Save", [&] { return !Shown("settings-dialog", "Settings"); }));
  // The later dialog stands over the earlier one.
  ASSERT_TRUE(Dismiss("failed to update enable on boot setting: failed to parse connect toggle reply: invalid JSON"));
  ASSERT_TRUE(Dismiss("Configuration has been saved to VantleAgent successfully"));
  EXPECT_EQ(Bodies("POST", kToggle).size(), 1u) << "nothing more sent";
}

// The Profile tab's refusals, and a delete of another profile through its confirmation,
// after which both selectors list what is left.
TEST_F(SettingsGui, TheProfileTabRefusesAndDeletesThroughTheConfirmation) {
  daemon_.Script("GET " + std::string(kProfile),
                 {Reply{200, R"({"status":true,"profiles":[{"name":"default","in_used":true},{"name":"lab"}]})"}});
  daemon_.Script("DELETE " + std::string(kProfile), {Reply{200, R"({"status":true})"}});
  Start();
  ASSERT_TRUE(OpenSettings());
  ASSERT_TRUE(ClickUntil("settings-tab", "Profile", [&] { return Shown("settings-label", "Create New Profile"); }));
  EXPECT_TRUE(Shown("settings-current", "default"));
  EXPECT_TRUE(Shown("settings-combo", "default")) << "the profile in use is chosen";

  ASSERT_TRUE(TypeInto("New Profile", "   "));
  ASSERT_TRUE(ClickUntil("settings-button", "Create Profile",
                         [&] { return Shown("settings-status", "❌ Please enter a profile name"); }));
  auto mark = FindItem(LastItems(), "settings-mark", "❌");
  ASSERT_TRUE(mark);
  EXPECT_GT(RedPixels(*mark), 4) << "the cross is drawn";

  ASSERT_TRUE(ClickUntil("settings-button", "Delete Profile",
                         [&] { return Shown("settings-status", "❌ Cannot delete the profile currently in use"); }));
  EXPECT_FALSE(Shown("settings-confirm", "Delete Profile"));
  ASSERT_TRUE(ClickUntil("settings-button", "Use Profile",
                         [&] { return Shown("settings-status", "ℹ️ Already using this profile"); }));
  EXPECT_EQ(daemon_.Count("/api/v1/profile/use"), 0);

  ASSERT_TRUE(ClickUntil("settings-combo", "default", [&] { return Shown("settings-option", "lab"); }));
  ASSERT_TRUE(ClickUntil("settings-option", "lab", [&] { return Shown("settings-combo", "lab"); }));
  ASSERT_TRUE(ClickUntil("settings-button", "Delete Profile", [&] {
    return Shown("settings-confirm-text", "Are you sure you want to delete profile 'lab'?");
  }));
  // What the daemon lists once the delete is done.
  daemon_.Script("GET " + std::string(kProfile),
                 {Reply{200, R"({"status":true,"profiles":[{"name":"default","in_used":true}]})"}});
  ASSERT_TRUE(ClickUntil("settings-button", "Yes", [&] { return !Shown("settings-confirm", "Delete Profile"); }));
  ASSERT_TRUE(Wait("settings-status", "✅ Deleted profile: lab"));
  EXPECT_EQ(Bodies("DELETE", kProfile), std::vector<std::string>{R"({"name":"lab"})"});
  ASSERT_TRUE(Wait("settings-combo", "default"));
  ASSERT_TRUE(ClickUntil("settings-combo", "default", [&] { return Shown("settings-option", "default"); }));
  EXPECT_FALSE(Shown("settings-option", "lab"));
  ASSERT_TRUE(ClickUntil("settings-option", "default", [&] { return !Shown("settings-option", "default"); }));
  ASSERT_TRUE(ClickUntil("settings-button", "Cancel", [&] { return !Shown("settings-dialog", "Settings"); }));
  // The header's selector was read again too.
  ASSERT_TRUE(ClickUntil("combo", "default", [&] { return Shown("option", "default"); }));
  EXPECT_FALSE(Shown("option", "lab"));
}

}  // namespace
}  // namespace vantle::gui
