// Device verification as a person sees it: the tray's test program on a private Xvfb
// server with a stand-in daemon, the Device Auth button and the verification dialog
// read back by pixels and by the frame dump.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/device_auth.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "cmd/vantle-agent-gui/testing/tray_window_test.h"
#include "platform/testing/x11/x_harness.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using platform::testing::Rgb;
using testing::FindItem;
using testing::FindKind;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using util::testutil::Eventually;
using util::testutil::ReadFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "VantleAgent";
const std::string kStatus(kDeviceAuthStatusPath);
const std::string kResend(kDeviceAuthResendPath);
constexpr Rgb kWarn{255, 170, 40}, kBlocked{240, 90, 90}, kGrey{128, 128, 128}, kWhite{255, 255, 255};

int Count(const std::optional<Json>& items, const std::string& kind, const std::string& text) {
  int n = 0;
  if (items) {
    for (const auto& i : *items) n += i["kind"] == kind && i["text"] == text;
  }
  return n;
}
Rgb ColorOf(const Json& i) { return Rgb{i["color"][0].get<int>(), i["color"][1].get<int>(), i["color"][2].get<int>()}; }

class DeviceAuthGui : public testing::TrayWindowTest {
 protected:
  DeviceAuthGui() : TrayWindowTest("vantle-device-auth-gui", kTitle) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrayWindowTest::SetUp());
    daemon_.Script("/api/v1/config/", {Reply{200, "{\"status\":true}"}});
  }

  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("device-auth-gui");
      std::fprintf(stderr, "program output:\n%s\n", ReadFile(dir_.path() + "/app.log").c_str());
    }
    TrayWindowTest::TearDown();
  }

  // The tray without a session bus (the window runs without its menu).
  void Start(const std::string& statusPeriodMs = "2000") {
    auto env = testing::TrayEnv(server->display(), root_.path(), dir_.path());
    env.push_back("VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS=" + statusPeriodMs);
    StartTray(TRAY_TEST, std::move(env));
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The shield's body on screen: (6, 10) of the 24-unit grid of the 28-unit icon
  // centred in the button.
  Rgb ShieldBody(const Json& button) {
    const double icon = 28, left = button["x"].get<int>() + (button["w"].get<int>() - icon) / 2,
                 top = button["y"].get<int>() + (button["h"].get<int>() - icon) / 2;
    return x_->Pixel(window_->x + static_cast<int>(left + 6 * icon / 24), window_->y + static_cast<int>(top + 10 * icon / 24));
  }
  // The dialog icon's body on screen: (6, 10) of the 24-unit grid of the drawn image.
  Rgb IconBody(const Json& image) {
    const double w = image["w"].get<double>(), h = image["h"].get<double>();
    return x_->Pixel(window_->x + static_cast<int>(image["x"].get<double>() + 6 * w / 24),
                     window_->y + static_cast<int>(image["y"].get<double>() + 10 * h / 24));
  }
  static bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12; }
  // The request count of `target` once it has grown by `n`.
  // One poll at a time: the monitor asks every 5 s, so n polls at once could outlast
  // one deadline on a busy machine.
  bool WaitRequests(const std::string& target, int n) {
    const int start = daemon_.Count(target);
    for (int want = start + 1; want <= start + n; ++want) {
      if (!Eventually([&] { return daemon_.Count(target) >= want; }, 20ms)) return false;
    }
    return true;
  }
};

TEST_F(DeviceAuthGui, TheButtonFollowsTheMonitorAndTheDialogCountsDownAfterASend) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"awaiting_request"})"}});
  const auto started = Clock::now();
  Start("6000");
  std::optional<Json> button;
  ASSERT_TRUE(Eventually(
      [&] {
        button = FindItem(LastItems(), "device-auth", "Device Auth: awaiting_request");
        return button && ColorOf(*button) == kWarn;
      },
      20ms));
  EXPECT_LE(Clock::now() - started, 5s + 3s) << "the first read comes at once";
  EXPECT_TRUE(Eventually([&] { return Near(ShieldBody(*button), kWarn); }, 20ms)) << "the amber shield on screen";

  // pending, then expired: the same shield, so the button is left as it was.
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"pending"})"}});
  ASSERT_TRUE(WaitRequests(kStatus, 1));
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"expired"})"}});
  ASSERT_TRUE(WaitRequests(kStatus, 2));
  EXPECT_TRUE(FindItem(LastItems(), "device-auth", "Device Auth: awaiting_request"));

  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"awaiting_request"})"}});
  ASSERT_TRUE(WaitRequests(kStatus, 1));
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: awaiting_request",
                         [&] { return FindItem(LastItems(), "button", "Send Magic Link").has_value(); }));
  std::optional<Json> send = Wait("button", "Send Magic Link");
  ASSERT_TRUE(send);
  auto items = LastItems();
  EXPECT_TRUE(FindItem(items, "dialog", "Device Verification"));
  EXPECT_TRUE(FindItem(items, "hint", DeviceAuthHint(DeviceAuthStatusState{true, *ParseDeviceAuthStatus(
                                                                                 R"({"negotiated":true,"state":"awaiting_request"})")})));
  EXPECT_TRUE(FindItem(items, "value", "REQUIRED"));
  EXPECT_TRUE(FindItem(items, "value", "AWAITING_REQUEST"));
  EXPECT_TRUE(FindItem(items, "value", "BLOCKED"));
  EXPECT_FALSE(FindItem(items, "label", "Email:")) << "no email, no email row";
  EXPECT_TRUE((*send)["enabled"].get<bool>());

  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent","retry_after_seconds":5})"}});
  ASSERT_TRUE(ClickUntil("button", "Send Magic Link", [&] { return daemon_.Count(kResend) == 1; }));
  // From now on the daemon reports the link as sent.
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"awaiting_request",
                                          "magic_link_sent":true})"}});
  const auto post = daemon_.Requests();
  for (const auto& r : post) {
    if (r.target != kResend) continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
  }
  // The first time each face shows.
  std::map<std::string, Clock::time_point> seen;
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = LastItems();
        for (const char* t : {"Resend available in 5s", "Resend available in 4s", "Resend available in 3s"}) {
          if (auto b = FindItem(now, "button", t)) {
            EXPECT_FALSE((*b)["enabled"].get<bool>()) << t;
            seen.emplace(t, Clock::now());
          }
        }
        return seen.size() == 3;
      },
      20ms));
  EXPECT_TRUE(FindItem(LastItems(), "result",
                   "A magic link has been sent. Click the link in the email to verify this device."));
  // A face seen a frame late makes its gap before longer and the one after shorter by
  // as much, so the two seconds are checked together; each face still shows a while.
  for (auto [a, b] : {std::pair{"Resend available in 5s", "Resend available in 4s"},
                      std::pair{"Resend available in 4s", "Resend available in 3s"}}) {
    EXPECT_GE(seen[b] - seen[a], 300ms) << a;
  }
  // Bounds that a countdown at half or twice its speed (4 s, 1 s) misses, with room for
  // faces read late on a busy machine.
  const auto twoSeconds = seen["Resend available in 3s"] - seen["Resend available in 5s"];
  EXPECT_GE(twoSeconds, 1500ms);
  EXPECT_LE(twoSeconds, 3500ms);
  // Once the wait has passed the button offers a resend.
  ASSERT_TRUE(Wait("button", "Resend Magic Link"));

  // The daemon stops answering: the button goes grey within a read and its time-out,
  // and the dialog says UNKNOWN three times with no send button.
  const auto stopped = Clock::now();
  daemon_.CloseListener();
  ASSERT_TRUE(button = Wait("device-auth", "Device Auth"));
  EXPECT_LE(Clock::now() - stopped, 8s) << "the monitor's next read";
  EXPECT_EQ(ColorOf(*button), kGrey);
  // The dialog at its next read.
  ASSERT_TRUE(Eventually([&] { return Count(LastItems(), "value", "UNKNOWN") == 3; }, 20ms));
  items = LastItems();
  EXPECT_FALSE(FindItem(items, "button", "Resend Magic Link"));
  EXPECT_FALSE(FindItem(items, "button", "Send Magic Link"));
  EXPECT_TRUE(FindItem(items, "hint", "Device verification status is not available yet. Make sure the VantleAgent "
                                  "service is running."));
  std::optional<Json> image = FindItem(items, "image", "");
  ASSERT_TRUE(image) << "the dialog's icon without a symbol";
  EXPECT_TRUE(Eventually([&] { return Near(IconBody(*image), kGrey); }, 20ms)) << "the grey dialog icon on screen";
  EXPECT_TRUE(Running());
}

TEST_F(DeviceAuthGui, ClosingTheDialogDuringASendWritesNothingAfterwards) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"pending","email":"a@b.c"})"}});
  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent"})", false, 3000ms}});
  Start();
  std::optional<Json> button = Wait("device-auth", "Device Auth: pending");
  ASSERT_TRUE(button);
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: pending",
                         [&] { return FindItem(LastItems(), "button", "Send Magic Link").has_value(); }));
  EXPECT_TRUE(FindItem(LastItems(), "value", "a@b.c"));
  EXPECT_TRUE(FindItem(LastItems(), "label", "Email:"));
  ASSERT_TRUE(ClickUntil("button", "Send Magic Link", [&] { return daemon_.Count(kResend) == 1; }));
  ASSERT_TRUE(Wait("result", "Requesting a magic link from the VantleLink..."));
  ASSERT_TRUE(ClickUntil("button", "Close", [&] { return !FindItem(LastItems(), "dialog", "Device Verification"); }));
  // The monitor goes on after the held send has been answered: a refused device turns
  // the button red.
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"revoked"})"}});
  ASSERT_TRUE(Eventually(
      [&] {
        button = FindItem(LastItems(), "device-auth", "Device Auth: revoked");
        return button.has_value();
      },
      20ms));
  ASSERT_TRUE(WaitRequests(kStatus, 1)) << "a read after the send's 3 s have passed";
  EXPECT_EQ(ColorOf(*button), kBlocked);
  EXPECT_TRUE(Eventually([&] { return Near(ShieldBody(*button), kBlocked); }, 20ms));
  auto items = LastItems();
  EXPECT_FALSE(FindItem(items, "dialog", "Device Verification"));
  EXPECT_FALSE(FindKind(items, "result"));
  EXPECT_TRUE(Running()) << "the closed dialog's late answer wrote nowhere";
}

TEST_F(DeviceAuthGui, NotKnownIsGreyAndANotNegotiatedControllerNeedsNoLink) {
  Start();  // the stand-in does not know the route yet: 404
  std::optional<Json> button = Wait("device-auth", "Device Auth");
  ASSERT_TRUE(button);
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kStatus) >= 1; }, 20ms));
  EXPECT_EQ(ColorOf(*button), kGrey);
  EXPECT_TRUE(Eventually([&] { return Near(ShieldBody(*button), kGrey); }, 20ms));

  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":false,"state":"pending","data_plane_allowed":true})"}});
  ASSERT_TRUE(button = Wait("device-auth", "Device Auth: not required"));
  EXPECT_EQ(ColorOf(*button), kWhite);
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: not required", [&] {
    return FindItem(LastItems(), "value", "NOT NEGOTIATED (VantleLink does not use device magic link)").has_value();
  }));
  auto items = LastItems();
  EXPECT_TRUE(FindItem(items, "value", "ALLOWED"));
  std::optional<Json> image = FindItem(items, "image", "ok");
  ASSERT_TRUE(image);
  EXPECT_TRUE(Eventually([&] { return Near(IconBody(*image), kWhite); }, 20ms)) << "the white dialog icon on screen";
  EXPECT_FALSE(FindItem(items, "button", "Send Magic Link"));
  EXPECT_TRUE(FindItem(items, "hint", "The VantleLink does not require device verification. Neighbors devices are "
                                  "accessible."));
}

}  // namespace
}  // namespace vantle::gui
