// Device verification as a person sees it: the tray's test program on a private Xvfb
// server with a stand-in daemon, the Device Auth button and the verification dialog
// read back by pixels and by the frame dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/device_auth.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/x11/x_harness.h"
#include "platform/testing/x11/x_test.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

namespace fs = std::filesystem;
using platform::testing::Rgb;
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

std::optional<Json> Find(const std::optional<Json>& items, const std::string& kind, const std::string& text) {
  if (!items) return std::nullopt;
  for (const auto& i : *items) {
    if (i["kind"] == kind && i["text"] == text) return i;
  }
  return std::nullopt;
}
std::optional<Json> FindKind(const std::optional<Json>& items, const std::string& kind) {
  if (!items) return std::nullopt;
  for (const auto& i : *items) {
    if (i["kind"] == kind) return i;
  }
  return std::nullopt;
}
int Count(const std::optional<Json>& items, const std::string& kind, const std::string& text) {
  int n = 0;
  if (items) {
    for (const auto& i : *items) n += i["kind"] == kind && i["text"] == text;
  }
  return n;
}
Rgb ColorOf(const Json& i) { return Rgb{i["color"][0].get<int>(), i["color"][1].get<int>(), i["color"][2].get<int>()}; }

class DeviceAuthGui : public platform::testing::XServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    for (const char* d : {"/xdg", "/tmp", "/state"}) fs::create_directories(dir_.path() + d);
    ::chmod((dir_.path() + "/xdg").c_str(), 0700);
    daemon_.Script("/api/v1/config/", {Reply{200, "{\"status\":true}"}});
  }

  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("device-auth-gui");
      std::fprintf(stderr, "program output:\n%s\n", ReadFile(dir_.path() + "/app.log").c_str());
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The tray without a session bus (the window runs without its menu).
  void Start(const std::string& statusPeriodMs = "2000") {
    std::vector<std::string> env = {"DISPLAY=" + server->display(),
                                    "VANTLE_AGENT_ROOT=" + root_.path(),
                                    "HOME=" + dir_.path(),
                                    "XDG_STATE_HOME=" + dir_.path() + "/state",
                                    "XDG_RUNTIME_DIR=" + dir_.path() + "/xdg",
                                    "TMPDIR=" + dir_.path() + "/tmp",
                                    "VANTLE_GUI_TEST_DUMP=" + dir_.path() + "/dump.jsonl",
                                    "VANTLE_GUI_TEST_CHECK_PERIOD_MS=0",
                                    "VANTLE_GUI_TEST_DEVICE_AUTH_STATUS_MS=" + statusPeriodMs,
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    // Mesa's software driver keeps allocations no unwinder can name.
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "NO_AT_BRIDGE=1"};
    pid_ = platform::testing::SpawnLogged(TRAY_TEST, std::move(env), dir_.path() + "/app.log");
    window_ = x_->WaitWindow(kTitle);
    ASSERT_TRUE(window_);
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::optional<Json> LastItems() {
    std::optional<Json> last;
    std::ifstream in(dir_.path() + "/dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["window"] == kTitle) last = j["items"];
    }
    return last;
  }
  // Waits for an item and returns it.
  std::optional<Json> Wait(const std::string& kind, const std::string& text) {
    std::optional<Json> found;
    Eventually([&] { return (found = Find(LastItems(), kind, text)).has_value(); }, 20ms);
    return found;
  }
  // Clicks the item where the latest frame has it until `done` holds: the clicks these
  // tests send again are ignored once they took effect, and a dialog that has just
  // opened may still be finding its size.
  bool ClickUntil(const std::string& kind, const std::string& text, const std::function<bool()>& done) {
    return Eventually(
        [&] {
          if (done()) return true;
          if (auto i = Find(LastItems(), kind, text)) Click(*i);
          return done();
        },
        300ms);
  }
  void Click(const Json& i) {
    x_->Click(window_->x + i["x"].get<int>() + i["w"].get<int>() / 2, window_->y + i["y"].get<int>() + i["h"].get<int>() / 2);
  }
  // The shield's body on screen: (6, 10) of the 24-unit grid of the 28-unit icon
  // centred in the button.
  Rgb ShieldBody(const Json& button) {
    const double icon = 28, left = button["x"].get<int>() + (button["w"].get<int>() - icon) / 2,
                 top = button["y"].get<int>() + (button["h"].get<int>() - icon) / 2;
    return x_->Pixel(window_->x + static_cast<int>(left + 6 * icon / 24), window_->y + static_cast<int>(top + 10 * icon / 24));
  }
  static bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12; }
  // The request count of `target` once it has grown by `n`.
  bool WaitRequests(const std::string& target, int n) {
    const int want = daemon_.Count(target) + n;
    return Eventually([&] { return daemon_.Count(target) >= want; }, 20ms);
  }

  platform::testing::TempRoot root_;
  platform::testing::TempDir dir_{"vantle-device-auth-gui"};
  StandInDaemon daemon_;
  std::optional<platform::testing::XWindowInfo> window_;
  pid_t pid_ = -1;
};

TEST_F(DeviceAuthGui, TheButtonFollowsTheMonitorAndTheDialogCountsDownAfterASend) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"awaiting_request"})"}});
  const auto started = Clock::now();
  Start("6000");
  std::optional<Json> button;
  ASSERT_TRUE(Eventually(
      [&] {
        button = Find(LastItems(), "device-auth", "Device Auth: awaiting_request");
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
  EXPECT_TRUE(Find(LastItems(), "device-auth", "Device Auth: awaiting_request"));

  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"required":true,"state":"awaiting_request"})"}});
  ASSERT_TRUE(WaitRequests(kStatus, 1));
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: awaiting_request",
                         [&] { return Find(LastItems(), "button", "Send Magic Link").has_value(); }));
  std::optional<Json> send = Wait("button", "Send Magic Link");
  ASSERT_TRUE(send);
  auto items = LastItems();
  EXPECT_TRUE(Find(items, "dialog", "Device Verification"));
  EXPECT_TRUE(Find(items, "hint", DeviceAuthHint(DeviceAuthStatusState{true, *ParseDeviceAuthStatus(
                                                                                 R"({"negotiated":true,"state":"awaiting_request"})")})));
  EXPECT_TRUE(Find(items, "value", "REQUIRED"));
  EXPECT_TRUE(Find(items, "value", "AWAITING_REQUEST"));
  EXPECT_TRUE(Find(items, "value", "BLOCKED"));
  EXPECT_FALSE(Find(items, "label", "Email:")) << "no email, no email row";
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
          if (auto b = Find(now, "button", t)) {
            EXPECT_FALSE((*b)["enabled"].get<bool>()) << t;
            seen.emplace(t, Clock::now());
          }
        }
        return seen.size() == 3;
      },
      20ms));
  EXPECT_TRUE(Find(LastItems(), "result",
                   "A magic link has been sent. Click the link in the email to verify this device."));
  for (auto [a, b] : {std::pair{"Resend available in 5s", "Resend available in 4s"},
                      std::pair{"Resend available in 4s", "Resend available in 3s"}}) {
    const auto gap = seen[b] - seen[a];
    EXPECT_GE(gap, 600ms) << a;
    EXPECT_LE(gap, 1400ms) << a;
  }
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
  EXPECT_FALSE(Find(items, "button", "Resend Magic Link"));
  EXPECT_FALSE(Find(items, "button", "Send Magic Link"));
  EXPECT_TRUE(Find(items, "hint", "Device verification status is not available yet. Make sure the VantleAgent "
                                  "service is running."));
  EXPECT_TRUE(Find(items, "image", "")) << "the grey dialog icon";
  EXPECT_TRUE(Running());
}

TEST_F(DeviceAuthGui, ClosingTheDialogDuringASendWritesNothingAfterwards) {
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"pending","email":"a@b.c"})"}});
  daemon_.Script(kResend, {Reply{200, R"({"status":true,"result":"sent"})", false, 3000ms}});
  Start();
  std::optional<Json> button = Wait("device-auth", "Device Auth: pending");
  ASSERT_TRUE(button);
  ASSERT_TRUE(ClickUntil("device-auth", "Device Auth: pending",
                         [&] { return Find(LastItems(), "button", "Send Magic Link").has_value(); }));
  EXPECT_TRUE(Find(LastItems(), "value", "a@b.c"));
  EXPECT_TRUE(Find(LastItems(), "label", "Email:"));
  ASSERT_TRUE(ClickUntil("button", "Send Magic Link", [&] { return daemon_.Count(kResend) == 1; }));
  ASSERT_TRUE(Wait("result", "Requesting a magic link from the VantleLink..."));
  ASSERT_TRUE(ClickUntil("button", "Close", [&] { return !Find(LastItems(), "dialog", "Device Verification"); }));
  // The monitor goes on after the held send has been answered: a refused device turns
  // the button red.
  daemon_.Script(kStatus, {Reply{200, R"({"negotiated":true,"state":"revoked"})"}});
  ASSERT_TRUE(Eventually(
      [&] {
        button = Find(LastItems(), "device-auth", "Device Auth: revoked");
        return button.has_value();
      },
      20ms));
  ASSERT_TRUE(WaitRequests(kStatus, 1)) << "a read after the send's 3 s have passed";
  EXPECT_EQ(ColorOf(*button), kBlocked);
  EXPECT_TRUE(Eventually([&] { return Near(ShieldBody(*button), kBlocked); }, 20ms));
  auto items = LastItems();
  EXPECT_FALSE(Find(items, "dialog", "Device Verification"));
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
    return Find(LastItems(), "value", "NOT NEGOTIATED (VantleLink does not use device magic link)").has_value();
  }));
  auto items = LastItems();
  EXPECT_TRUE(Find(items, "value", "ALLOWED"));
  EXPECT_TRUE(Find(items, "image", "ok"));
  EXPECT_FALSE(Find(items, "button", "Send Magic Link"));
  EXPECT_TRUE(Find(items, "hint", "The VantleLink does not require device verification. Neighbors devices are "
                                  "accessible."));
}

}  // namespace
}  // namespace vantle::gui
