// The tray as a person sees it: the test program on a private Xvfb server with a
// stand-in daemon, its menu read and clicked through a stand-in status-notifier watcher
// on a private session bus (gdbus), its window read back by pixels and by its frame
// dump.
#include <fcntl.h>
#include <png.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/testing/menu_bus.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "cmd/vantle-agent-gui/testing/tray_window.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/x11/x_harness.h"
#include "platform/testing/x11/x_test.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using platform::testing::Rgb;
using platform::testing::XWindowInfo;
using testing::Capture;
using testing::MenuEntry;
using testing::StandInDaemon;
using util::testutil::Eventually;
using util::testutil::ReadFile;
using namespace std::chrono_literals;

constexpr const char* kTitle = "VantleAgent";
constexpr const char* kConfig = "/api/v1/config/";
constexpr const char* kToggle = "/api/v1/service/toggle";
constexpr const char* kStatusWs = "/api/v1/service/status/ws";
constexpr const char* kDataPlaneWs = "/api/v1/dataplane/status/ws";
constexpr const char* kUpdateWs = "/api/v1/system/update/ws";
constexpr const char* kSlowToggleTextForTest =
    "toggle processing is taking longer than expected; the switch position will update automatically once it "
    "completes.";

// RGBA bytes of a PNG (empty when it does not decode).
std::vector<std::uint8_t> DecodePng(const std::vector<std::uint8_t>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  return px;
}

class TrayGui : public platform::testing::XServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    testing::MakeTrayHome(dir_.path());
    daemon_.Script(kConfig, {StandInDaemon::Reply{200, "{\"status\":true}"}});
    // The status sockets open (and stay silent), so no failed dial starts a reconnect.
    for (const char* ws : {kStatusWs, kDataPlaneWs, kUpdateWs}) daemon_.Script(ws, {StandInDaemon::Reply{101}});
  }

  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("tray-gui");
      std::fprintf(stderr, "program output:\n%s\ntray log:\n%s\n", ReadFile(dir_.path() + "/app.log").c_str(),
                   ReadFile(dir_.path() + "/state/vantle-agent/vantle-agent-gui.log").c_str());
    }
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // Starts the watcher on a private session bus and waits for its address.
  void StartBus() { ASSERT_TRUE(bus_.Start(SNI_WATCHER, dir_.path())) << "the watcher did not start"; }

  std::vector<std::string> Env(bool withBus) {
    std::vector<std::string> env = testing::TrayEnv(server->display(), root_.path(), dir_.path());
    env.push_back("VANTLE_GUI_TEST_FRAMES=" + dir_.path() + "/frames");
    if (withBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    return env;
  }

  pid_t Start(std::vector<std::string> env) {
    const pid_t pid = platform::testing::SpawnLogged(TRAY_TEST, std::move(env), dir_.path() + "/app.log");
    pids_.push_back(pid);
    return pid;
  }

  // The exit status once `pid` ended; -1 when it did not within the deadline.
  int WaitExit(pid_t pid) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20ms)) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  bool FindMenu() { return bus_.FindMenu(); }
  std::vector<MenuEntry> Menu() { return bus_.Menu(); }
  void ClickMenu(const std::string& label) {
    if (!bus_.Click(label)) ADD_FAILURE() << "no menu entry " << label;
  }
  void SecondaryActivate() { bus_.SecondaryActivate(); }

  // The items of the latest dumped frame.
  std::optional<nlohmann::json> LastItems() { return testing::LastItems(Dump(), kTitle); }
  std::string Dump() { return dir_.path() + "/dump.jsonl"; }
  std::uint64_t Frames() { return std::strtoull(ReadFile(dir_.path() + "/frames").c_str(), nullptr, 10); }

  // Every point of a grid over the window that no dumped item covers is the ground colour.
  void ExpectGround(const XWindowInfo& w, const nlohmann::json& items) {
    int checked = 0;
    for (int y = 10; y < w.height; y += 50) {
      for (int x = 10; x < w.width; x += 50) {
        bool covered = false;
        for (const auto& i : items) {
          covered = covered || (x >= i["x"].get<int>() && x < i["x"].get<int>() + i["w"].get<int>() &&
                                y >= i["y"].get<int>() && y < i["y"].get<int>() + i["h"].get<int>());
        }
        if (covered) continue;
        const Rgb p = x_->Pixel(w.x + x, w.y + y);
        EXPECT_TRUE(std::abs(p.r - 36) <= 3 && std::abs(p.g - 36) <= 3 && std::abs(p.b - 36) <= 3)
            << "(" << x << ", " << y << ") is (" << p.r << ", " << p.g << ", " << p.b << ")";
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);
  }

  std::string LockText(const std::string& path) { return ReadFile(path); }

  platform::testing::TempRoot root_;
  platform::testing::TempDir dir_{"vantle-tray-gui"};
  StandInDaemon daemon_;
  std::vector<pid_t> pids_;
  testing::MenuBus bus_;
};

// Every test's set-up holds the check's outcome on its server; this one runs it again
// and names it in the report.
TEST_F(TrayGui, OpenGLDrawsUnderXvfb) {
  auto gl = platform::testing::CheckOpenGLDraws(server->display());
  EXPECT_TRUE(gl.ok()) << gl.error().Message();
}

TEST_F(TrayGui, TheWindowHidesOnCloseReturnsOnActivationAndQuitExitsZero) {
  StartBus();
  const pid_t pid = Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 700);
  EXPECT_EQ(w->height, 520);
  EXPECT_EQ(w->x, (x_->ScreenWidth() - 700) / 2);
  EXPECT_EQ(w->y, (x_->ScreenHeight() - 520) / 2);
  // The first check finds the daemon and loads its configuration; the overlay over the
  // Neighbors section goes.
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kConfig) == 2; }, 20ms)) << "the first check";
  ASSERT_TRUE(Eventually([&] {
    auto items = LastItems();
    return items && std::none_of(items->begin(), items->end(), [](const auto& i) { return i["kind"] == "config-overlay"; });
  }, 20ms));
  ExpectGround(*w, *LastItems());
  EXPECT_EQ(daemon_.Requests().front().authorization, "token-1");
  // Idle: no frame without input, posted work or a timer.
  std::this_thread::sleep_for(300ms);
  const auto before = Frames();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Frames(), before);

  ASSERT_TRUE(FindMenu());
  x_->RequestClose(w->id);
  ASSERT_TRUE(x_->WaitGone(kTitle));
  EXPECT_TRUE(Running(pid));

  const auto asked = std::chrono::steady_clock::now();
  SecondaryActivate();
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(Eventually([&] { return daemon_.Count(kConfig) == 3; }, 20ms)) << "one check on showing";
  // While the window is visible an activation changes nothing (the count below stays).
  SecondaryActivate();

  x_->RequestClose(w->id);
  ASSERT_TRUE(x_->WaitGone(kTitle));
  ClickMenu("Settings...");
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  EXPECT_TRUE(Eventually([&] { return daemon_.Count(kConfig) == 5; }, 20ms)) << "one check and a load on Settings...";

  ClickMenu("Quit");
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(daemon_.Count(kConfig), 5);
  // Quit disconnects first; the daemon's toggle read (a 404 here) left connect-on-boot off.
  std::vector<std::string> posts;
  for (const auto& r : daemon_.Requests()) {
    if (r.method == "POST" && r.target == kToggle) posts.push_back(r.body);
  }
  EXPECT_EQ(posts, std::vector<std::string>{R"({"enable":false,"enable_on_boot":false})"});
}

TEST_F(TrayGui, QuitKeepsTheDaemonsConnectOnBoot) {
  StartBus();
  daemon_.Script("GET " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"enable":true,"enable_on_boot":true})"}});
  const pid_t pid = Start(Env(true));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kToggle) == 1; }, 20ms)) << "the toggle loaded when running";
  ASSERT_TRUE(FindMenu());
  ClickMenu("Quit");
  EXPECT_EQ(WaitExit(pid), 0);
  // The last request but the status sockets' dials and the device-auth monitor's reads,
  // which go on beside.
  auto reqs = daemon_.Requests();
  std::erase_if(reqs, [](const StandInDaemon::Request& r) {
    return r.target.ends_with("/ws") || r.target == "/api/v1/deviceauth/status";
  });
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, kToggle);
  EXPECT_EQ(reqs.back().body, R"({"enable":false,"enable_on_boot":true})");
}

TEST_F(TrayGui, TheMenuHoldsSevenEntries) {
  StartBus();
  Start(Env(true));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  ASSERT_TRUE(FindMenu());
  // The item's icon: the application icon, a PNG in this user's private directory.
  const auto property = [&](const std::string& name) {
    return bus_.Gdbus(bus_.itemBus(), bus_.itemPath(), "org.freedesktop.DBus.Properties.Get",
                      {"org.kde.StatusNotifierItem", name});
  };
  const std::string name = property("IconName");
  const std::string themePath = property("IconThemePath");
  EXPECT_NE(name.find("'vantle-agent-gui'"), std::string::npos) << name;
  const std::string iconDir = dir_.path() + "/xdg/vantle-agent-gui-" + std::to_string(::geteuid());
  EXPECT_NE(themePath.find(iconDir), std::string::npos) << themePath;
  EXPECT_EQ(ReadFile(iconDir + "/vantle-agent-gui.png").substr(1, 3), "PNG");
  const auto entries = Menu();
  ASSERT_EQ(entries.size(), 7u);
  const std::string status = "Offline" + std::string(23, ' ');
  const MenuEntry want[] = {{0, status, "", false, {}},         {0, "", "separator", true, {}},
                            {0, "Version Update", "", false, {}}, {0, "", "separator", true, {}},
                            {0, "Settings...", "", true, {}},     {0, "", "separator", true, {}},
                            {0, "Quit", "", true, {}}};
  // The status item shows the red dot drawn at start.
  EXPECT_EQ(DecodePng(entries[0].icon), Unpremultiplied(MakeStartupIcons().redCircle.image).bytes());
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].type, want[i].type);
    if (want[i].type.empty()) {
      EXPECT_EQ(entries[i].label, want[i].label);
      EXPECT_EQ(entries[i].enabled, want[i].enabled);
    }
  }
}

TEST_F(TrayGui, ASecondStartExitsAtOnceAndAKilledInstanceDoesNotBlock) {
  const std::string lock = dir_.path() + "/xdg/vantle-agent-gui.lock";
  const pid_t first = Start(Env(false));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  EXPECT_EQ(LockText(lock), std::to_string(first) + "\n");
  EXPECT_EQ(WaitExit(Start(Env(false))), 0);
  EXPECT_EQ(LockText(lock), std::to_string(first) + "\n");

  ::kill(first, SIGKILL);
  EXPECT_EQ(WaitExit(first), 128 + SIGKILL);
  ASSERT_TRUE(x_->WaitGone(kTitle));
  const pid_t next = Start(Env(false));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  EXPECT_EQ(LockText(lock), std::to_string(next) + "\n");
  ::kill(next, SIGKILL);
  WaitExit(next);
  ASSERT_TRUE(x_->WaitGone(kTitle));

  // An empty XDG_RUNTIME_DIR counts as unset: the lock goes to TMPDIR.
  auto env = Env(false);
  for (auto& e : env) {
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=";
  }
  const pid_t third = Start(env);
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  EXPECT_EQ(LockText(dir_.path() + "/tmp/vantle-agent-gui.lock"), std::to_string(third) + "\n");
  EXPECT_EQ(WaitExit(Start(env)), 0);
}

TEST_F(TrayGui, WithoutASessionBusTheWindowRunsAndSaysSoOnce) {
  const pid_t pid = Start(Env(false));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  const std::string log = dir_.path() + "/state/vantle-agent/vantle-agent-gui.log";
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("no session bus") != std::string::npos; }, 20ms));
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kConfig) >= 1; }, 20ms));
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("no session bus"), text.rfind("no session bus")) << text;
  EXPECT_TRUE(Running(pid));
}

}  // namespace
}  // namespace vantle::gui

namespace vantle::gui {
namespace {

using testing::CentreX;
using testing::CentreY;
using testing::FindItem;

TEST_F(TrayGui, TheHeaderAndTheConnectSwitch) {
  StartBus();
  daemon_.Script("GET " + std::string(kToggle),
                 {StandInDaemon::Reply{200, R"({"enable":false,"enable_on_boot":true})"},
                  StandInDaemon::Reply{200, R"({"enable":true,"enable_on_boot":true})"}});
  daemon_.Script("POST " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"pending":true})"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kToggle) == 1; }, 20ms)) << "the toggle loaded";
  std::optional<nlohmann::json> dot, version, bar, thumb;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        // The check found the daemon; its status socket has said nothing yet.
        dot = FindItem(items, "dot", "Running");
        version = FindItem(items, "label", "v1.1.10");
        bar = FindItem(items, "bar", "");
        thumb = FindItem(items, "switch", "off");
        return dot && version && bar && thumb && FindItem(items, "label", "Off");
      },
      20ms));
  EXPECT_EQ(x_->Pixel(w->x + CentreX(*dot), w->y + CentreY(*dot)), (platform::testing::Rgb{38, 162, 105}));
  // The version sits at the right edge, the bar below the header.
  EXPECT_GE((*version)["x"].get<int>() + (*version)["w"].get<int>(), 700 - 12);
  EXPECT_GT((*bar)["y"].get<int>(), (*dot)["y"].get<int>());
  const int barRight = (*bar)["x"].get<int>() + (*bar)["w"].get<int>();
  EXPECT_EQ(x_->Pixel(w->x + barRight - 20, w->y + (*bar)["y"].get<int>() + 3), (platform::testing::Rgb{0, 51, 102}));

  // The right group: Switch Profile, then the NAT Type Detect, Device Auth and Settings
  // buttons, in that order, inside the bar.
  {
    const auto items = LastItems();
    int left = 0;
    for (const char* name : {"Switch Profile", "NAT Type Detect", "Device Auth", "Settings"}) {
      auto b = FindItem(items, "button", name);
      ASSERT_TRUE(b) << name;
      EXPECT_GT((*b)["x"].get<int>(), left) << name;
      left = (*b)["x"].get<int>();
      EXPECT_LE(left + (*b)["w"].get<int>(), barRight) << name;
    }
  }

  const int thumbLeft = (*thumb)["x"].get<int>();
  x_->Click(w->x + CentreX(*thumb), w->y + CentreY(*thumb));
  std::optional<nlohmann::json> on;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        on = FindItem(items, "switch", "on");
        return on && FindItem(items, "label", "On");
      },
      20ms));
  EXPECT_EQ((*on)["x"].get<int>(), thumbLeft + 20) << "the thumb moved right";
  std::vector<std::string> posts;
  for (const auto& r : daemon_.Requests()) {
    if (r.method == "POST" && r.target == kToggle) posts.push_back(r.body);
  }
  EXPECT_EQ(posts, std::vector<std::string>{R"({"enable":true,"enable_on_boot":true})"});
  EXPECT_FALSE(FindItem(LastItems(), "overlay", "")) << "the overlay is gone";

  // The node's values are empty until the status socket reports them: a tap on each
  // place opens nothing.
  for (const char* name : {"Device:", "IP Address:", "ID:"}) {
    auto label = FindItem(LastItems(), "label", name);
    ASSERT_TRUE(label) << name;
    x_->Click(w->x + (*label)["x"].get<int>() + (*label)["w"].get<int>() + 3, w->y + CentreY(*label));
  }
  x_->Click(w->x + CentreX(*thumb), w->y + 300);  // a later click, so the frames above have been drawn
  std::this_thread::sleep_for(300ms);
  const auto after = LastItems();
  ASSERT_TRUE(after);
  for (const auto& i : *after) EXPECT_NE(i["kind"], "dialog") << i.dump();
}

TEST_F(TrayGui, AFailedConnectPutsTheSwitchBackAndShowsTheError) {
  StartBus();
  daemon_.Script("GET " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"enable":false})"}});
  daemon_.Script("POST " + std::string(kToggle), {StandInDaemon::Reply{503, "busy"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  std::optional<nlohmann::json> thumb;
  ASSERT_TRUE(Eventually([&] { return (thumb = FindItem(LastItems(), "switch", "off")).has_value(); }, 20ms));
  x_->Click(w->x + CentreX(*thumb), w->y + CentreY(*thumb));
  // After the POST's failure the stored values are read twice, 2 s apart.
  std::optional<nlohmann::json> text;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        text = FindItem(items, "dialog-text", "failed to set connect toggle: API error: busy");
        return text && FindItem(items, "dialog", "Error") && FindItem(items, "switch", "off") &&
               FindItem(items, "label", "Off");
      },
      20ms));
  // The daemon's connect-on-boot (off here) goes with the new state.
  std::vector<std::string> posts;
  for (const auto& r : daemon_.Requests()) {
    if (r.method == "POST" && r.target == kToggle) posts.push_back(r.body);
  }
  EXPECT_EQ(posts, std::vector<std::string>{R"({"enable":true,"enable_on_boot":false})"});
  // The dialog's OK dismisses it.
  auto ok = FindItem(LastItems(), "button", "OK");
  ASSERT_TRUE(ok);
  x_->Click(w->x + CentreX(*ok), w->y + CentreY(*ok));
  EXPECT_TRUE(Eventually([&] { return !FindItem(LastItems(), "dialog", "Error"); }, 20ms));
}


TEST_F(TrayGui, TheProcessingOverlayDimsTheWindowWhileTheToggleIsApplied) {
  StartBus();
  daemon_.Script("GET " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"enable":true,"pending":true})"}});
  daemon_.Script("POST " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"pending":true})"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  std::optional<nlohmann::json> thumb, bar;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        bar = FindItem(items, "bar", "");
        return (thumb = FindItem(items, "switch", "on")).has_value() && bar;
      },
      20ms))
      << "the loaded toggle shows On";
  x_->Click(w->x + CentreX(*thumb), w->y + CentreY(*thumb));
  ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "label", "Setting connect toggle to Off...").has_value(); },
                         20ms));
  // The bar's colour under the shade of alpha 160: each channel times 95/255.
  const int barRight = (*bar)["x"].get<int>() + (*bar)["w"].get<int>();
  const auto p = x_->Pixel(w->x + barRight - 20, w->y + (*bar)["y"].get<int>() + 3);
  EXPECT_NEAR(p.r, 0, 3);
  EXPECT_NEAR(p.g, 51 * 95 / 255, 3);
  EXPECT_NEAR(p.b, 102 * 95 / 255, 3);
  // Neither the switch nor the Settings button beneath takes a tap while the overlay is up.
  const int postsBefore = daemon_.Count(kToggle);
  x_->Click(w->x + CentreX(*thumb), w->y + CentreY(*thumb));
  auto settings = FindItem(LastItems(), "button", "Settings");
  ASSERT_TRUE(settings);
  x_->Click(w->x + CentreX(*settings), w->y + CentreY(*settings));
  daemon_.Script("GET " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"enable":false,"pending":false})"}});
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        return !FindItem(items, "overlay", "") && FindItem(items, "switch", "off") && FindItem(items, "label", "Off");
      },
      20ms));
  int posts = 0;
  for (const auto& r : daemon_.Requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1) << "requests before the second click: " << postsBefore;
  // A dialog the Settings tap had opened would stand by now (the stand-in answers at once).
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(FindItem(LastItems(), "settings-dialog", "Settings"));
}


TEST_F(TrayGui, SwitchProfile) {
  StartBus();
  daemon_.Script("GET /api/v1/profile/",
                 {StandInDaemon::Reply{200, R"({"status":true,"profiles":[
                    {"name":"default","in_used":true},{"name":"work"},{"name":"home","in_used":true}]})"}});
  daemon_.Script("/api/v1/profile/use", {StandInDaemon::Reply{200, R"({"status":true})"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  auto click = [&](const nlohmann::json& i) { x_->Click(w->x + CentreX(i), w->y + CentreY(i)); };
  // Two profiles in use: the later one is current and chosen.
  std::optional<nlohmann::json> combo, button;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        combo = FindItem(items, "combo", "home");
        button = FindItem(items, "button", "Switch Profile");
        return combo && button;
      },
      20ms));
  click(*button);
  std::optional<nlohmann::json> close;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        close = FindItem(items, "button", "Close");
        return FindItem(items, "dialog-text", "Already using this profile") && close;
      },
      20ms));
  EXPECT_EQ(daemon_.Count("/api/v1/profile/use"), 0);
  // The switch icon over the message: white strokes inside its 64 x 64 square.
  {
    const auto items = LastItems();
    auto image = FindItem(items, "image", "switch");
    auto text = FindItem(items, "dialog-text", "Already using this profile");
    ASSERT_TRUE(image && text);
    EXPECT_EQ((*image)["w"].get<int>(), 64);
    EXPECT_GT((*text)["y"].get<int>(), (*image)["y"].get<int>() + 60);
    int white = 0;
    for (int y = 0; y < 64; y += 4) {
      for (int x = 0; x < 64; x += 4) {
        const auto p = x_->Pixel(w->x + (*image)["x"].get<int>() + x, w->y + (*image)["y"].get<int>() + y);
        white += p.r > 200 && p.g > 200 && p.b > 200;
      }
    }
    EXPECT_GT(white, 5);
  }
  // Closing is idempotent, so a click that reached the window before the dialog took
  // input (a busy machine) is simply sent again.
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        if (!FindItem(items, "dialog", "Switch Profile")) return true;
        if ((close = FindItem(items, "button", "Close"))) click(*close);
        return false;
      },
      500ms));

  click(*combo);
  std::optional<nlohmann::json> work;
  ASSERT_TRUE(Eventually([&] { return (work = FindItem(LastItems(), "option", "work")).has_value(); }, 20ms));
  click(*work);
  ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "combo", "work").has_value(); }, 20ms));
  click(*button);
  ASSERT_TRUE(Eventually(
      [&] { return FindItem(LastItems(), "dialog-text", "Switched to profile: work").has_value(); }, 20ms));
  std::vector<std::string> uses;
  for (const auto& r : daemon_.Requests()) {
    if (r.target == "/api/v1/profile/use") uses.push_back(r.method + " " + r.body);
  }
  EXPECT_EQ(uses, std::vector<std::string>{R"(POST {"name":"work"})"});
}

TEST_F(TrayGui, SwitchProfileWithAnEmptyListAsksForOne) {
  StartBus();
  daemon_.Script("GET /api/v1/profile/", {StandInDaemon::Reply{200, R"({"status":true})"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  // Read as the window is built and when the check finds the daemon running.
  ASSERT_TRUE(Eventually([&] { return daemon_.Count("/api/v1/profile/") == 2; }, 20ms));
  std::optional<nlohmann::json> button;
  ASSERT_TRUE(Eventually(
      [&] {
        auto items = LastItems();
        button = FindItem(items, "button", "Switch Profile");
        return button && FindItem(items, "combo", "Select Profile");
      },
      20ms));
  x_->Click(w->x + CentreX(*button), w->y + CentreY(*button));
  EXPECT_TRUE(Eventually(
      [&] { return FindItem(LastItems(), "dialog-text", "Please select a profile").has_value(); }, 20ms));
}

// ---- Status tracking and the neighbour table ----------------------------------------

// `env` with the test program's setting `name` (a VANTLE_GUI_TEST_*_MS) at `ms`.
std::vector<std::string> WithMs(std::vector<std::string> env, const std::string& name, long long ms) {
  const std::string entry = name + "=" + std::to_string(ms);
  for (auto& e : env) {
    if (e.starts_with(name + "=")) {
      e = entry;
      return env;
    }
  }
  env.push_back(entry);
  return env;
}

std::vector<std::string> WithCheckPeriod(std::vector<std::string> env, int ms) {
  return WithMs(std::move(env), "VANTLE_GUI_TEST_CHECK_PERIOD_MS", ms);
}

// The rows of the table in the frame: the distinct tops of its cells.
std::set<int> RowTops(const std::optional<nlohmann::json>& items) {
  std::set<int> tops;
  if (!items) return tops;
  for (const auto& i : *items) {
    if (i["kind"] == "cell") tops.insert(i["y"].get<int>());
  }
  return tops;
}

std::string Clipboard(const std::string& display) {
  return Capture({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + display});
}

constexpr const char* kThreeNeighbours = R"({"id":"12D3KooWAbCdEfGh","node_status":{"tunnel_ip":"10.9.0.1",
  "device_name":"my-laptop","os":"linux","status":true},"neighbor_status":[
  {"id":"a","status":"direct","tx":125000,"rx":0,"tunnel_ip":"10.9.0.2","device_name":"alpha","os":"linux","quality":"Good"},
  {"id":"b","status":"relay","tx":0,"rx":250000,"tunnel_ip":"10.9.0.3","device_name":"beta","os":"macos","quality":"Bad"},
  {"id":"c","status":"offline","tunnel_ip":"10.9.0.4","device_name":"gamma","os":"windows","quality":"Offline"}],
  "status":true})";

TEST_F(TrayGui, TheNeighbourTableFollowsTheDataPlaneSocket) {
  Start(Env(false));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kDataPlaneWs) == 1; }, 20ms));
  // Before any status: the placeholder row.
  ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "cell", "No neighbors connected").has_value(); }, 20ms));
  daemon_.Push(kDataPlaneWs, kThreeNeighbours);
  std::optional<nlohmann::json> items;
  ASSERT_TRUE(Eventually(
      [&] {
        items = LastItems();
        return RowTops(items).size() == 4 && FindItem(items, "cell-dot", "Offline") && FindItem(items, "value", "my-laptop");
      },
      20ms));
  const struct {
    const char* tooltip;
    platform::testing::Rgb colour;
  } dots[] = {{"Direct", {38, 162, 105}}, {"Relay", {246, 211, 45}}, {"Offline", {237, 51, 59}}};
  for (const auto& d : dots) {
    auto dot = FindItem(items, "cell-dot", d.tooltip);
    ASSERT_TRUE(dot) << d.tooltip;
    EXPECT_EQ(x_->Pixel(w->x + CentreX(*dot), w->y + CentreY(*dot)), d.colour) << d.tooltip;
  }
  EXPECT_TRUE(FindItem(items, "cell", "1.00")) << "a tx of 125000";
  EXPECT_TRUE(FindItem(items, "cell", "2.00")) << "an rx of 250000";
  EXPECT_TRUE(FindItem(items, "value", "10.9.0.1"));
  EXPECT_TRUE(FindItem(items, "value", "12D3...EfGh"));

  // A tap on the header's device name, then on a neighbour's Device cell, copies the value.
  const auto click = [&](const nlohmann::json& i) { x_->Click(w->x + CentreX(i), w->y + CentreY(i)); };
  const auto copied = [&](const nlohmann::json& target, const std::string& value) {
    click(target);
    std::optional<nlohmann::json> ok;
    ASSERT_TRUE(Eventually(
        [&] {
          auto now = LastItems();
          ok = FindItem(now, "button", "OK");
          return FindItem(now, "dialog-text", value + "\n\nCopied to clipboard") && ok;
        },
        20ms))
        << value;
    EXPECT_EQ(Clipboard(server->display()), value);
    // The button's place is read again each time: the dialog's first frame, before it
    // is sized and centred, may be the one dumped first.
    ASSERT_TRUE(Eventually(
        [&] {
          auto now = LastItems();
          if (!FindItem(now, "dialog-text", value + "\n\nCopied to clipboard")) return true;
          if ((ok = FindItem(now, "button", "OK"))) click(*ok);
          return false;
        },
        500ms));
  };
  copied(*FindItem(items, "value", "my-laptop"), "my-laptop");
  copied(*FindItem(items, "cell", "beta"), "beta");
  // The Quality cell copies nothing.
  click(*FindItem(items, "cell-dot", "Bad"));
  click(*FindItem(items, "label", "Neighbors"));  // a later click, so the frames above have been drawn
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(FindItem(LastItems(), "button", "OK")) << LastItems()->dump();

  daemon_.Push(kDataPlaneWs, R"({"id":"12D3KooWAbCdEfGh","neighbor_status":[{"status":"relay","device_name":"solo"}]})");
  ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "cell", "solo").has_value(); }, 20ms));
  EXPECT_EQ(RowTops(LastItems()).size(), 2u);

  // The stand-in closes the socket and refuses new ones: the rows stay until the next
  // dial fails (3 s on), then the placeholder and empty header values.
  daemon_.CloseListener();
  daemon_.DropWebSockets();
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "cell", "No neighbors connected").has_value(); }, 20ms));
  const auto shown = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(shown, 2500ms) << "the rows stayed through the pause";
  // A refused dial, not a handshake left hanging for its 5 s.
  EXPECT_LT(shown, 7s);
  const auto last = LastItems();
  for (const auto& i : *last) {
    if (i["kind"] == "value") {
      EXPECT_EQ(i["text"], "") << i.dump();
    }
  }
}

// The check every second: the daemon seen running with its status socket at
// {"status":true} keeps "Online" through two failed checks (six reads) and shows
// "Offline" at the third. Before that, idle is "Idle" in blue, with the menu's item.
TEST_F(TrayGui, TheIndicatorFollowsTheStatusSocketAndTheChecksHysteresis) {
  StartBus();
  Start(WithCheckPeriod(Env(true), 1000));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(FindMenu());
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kStatusWs) == 1; }, 20ms));
  const auto dotIs = [&](const std::string& text, platform::testing::Rgb colour) {
    std::optional<nlohmann::json> dot;
    if (!Eventually([&] { return (dot = FindItem(LastItems(), "dot", text)).has_value(); }, 20ms)) return false;
    return Eventually([&] { return x_->Pixel(w->x + CentreX(*dot), w->y + CentreY(*dot)) == colour; }, 20ms);
  };
  daemon_.Push(kStatusWs, "idle");
  ASSERT_TRUE(dotIs("Idle", {28, 113, 216}));
  ASSERT_TRUE(Eventually([&] {
    auto menu = Menu();
    return !menu.empty() && menu[0].label == "Idle" + std::string(26, ' ');
  }, 20ms));
  EXPECT_EQ(DecodePng(Menu()[0].icon), Unpremultiplied(MakeStartupIcons().greenCircle.image).bytes());

  daemon_.Push(kStatusWs, R"({"status":true})");
  ASSERT_TRUE(dotIs("Online", {38, 162, 105}));
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kDataPlaneWs) == 1; }, 20ms));
  daemon_.Push(kDataPlaneWs, R"({"neighbor_status":[{"status":"direct","device_name":"alpha"}]})");
  std::optional<nlohmann::json> cell;
  ASSERT_TRUE(Eventually([&] { return (cell = FindItem(LastItems(), "cell", "alpha")).has_value(); }, 20ms));
  daemon_.Script(kConfig, {StandInDaemon::Reply{503, "down"}});
  const int base = daemon_.Count(kConfig);
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kConfig) >= base + 6; }, 20ms));
  // The third check is a second away: the face read now is the one after two failures.
  const auto kept = FindItem(LastItems(), "dot", "Online");
  ASSERT_TRUE(kept) << "two failed checks keep the face";
  EXPECT_EQ(x_->Pixel(w->x + CentreX(*kept), w->y + CentreY(*kept)), (platform::testing::Rgb{38, 162, 105}))
      << "and its green";
  ASSERT_TRUE(dotIs("Offline", {237, 51, 59}));
  EXPECT_GE(daemon_.Count(kConfig), base + 9) << "down at the third failed check";
  // The overlay now covers the Neighbors section: the row stays, and a tap on its Device
  // cell copies nothing.
  x_->Click(w->x + CentreX(*cell), w->y + CentreY(*cell));
  x_->Click(w->x + 20, w->y + 500);  // a later click, so the frames above have been drawn
  std::this_thread::sleep_for(300ms);
  const auto after = LastItems();
  EXPECT_TRUE(FindItem(after, "cell", "alpha"));
  EXPECT_FALSE(FindItem(after, "dialog-text", "alpha\n\nCopied to clipboard"));
}

// A status socket that connects and stays silent is stuck: the first check 15 s or more
// after it connected reconnects all links (one status read, then the socket again); the
// socket, silent again, is not reconnected within the minute. The tray here counts a
// socket stuck after 5 s (the 15 s itself is the tracker's own test, on a clock of its
// own); the minute between reconnects is the real one.
TEST_F(TrayGui, ASilentStatusSocketIsReconnectedOnceAfterFifteenSeconds) {
  constexpr auto kStuck = 5s;
  Start(WithMs(WithCheckPeriod(Env(false), 1000), "VANTLE_GUI_TEST_STUCK_AFTER_MS",
               std::chrono::milliseconds(kStuck).count()));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kStatusWs) == 1; }, 20ms));
  const auto connected = std::chrono::steady_clock::now();
  const auto generous = [](auto pred) {
    // Well past the time the record waits for, plus a check.
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  ASSERT_TRUE(generous([&] { return daemon_.Count(kStatusWs) >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, kStuck);
  const auto reconnected = std::chrono::steady_clock::now();
  // Silent again: stuck again `kStuck` on, but within the minute of the first reconnect.
  while (std::chrono::steady_clock::now() - reconnected < kStuck + 2s) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(daemon_.Count(kStatusWs), 3);
}

// ---- Cases that wait out the toggle's limits ---------------------------------------
//
// The tray here runs with shorter limits than the real 45 s and 120 s (which the
// requests' own tests hold on a clock of their own); the cases wait them out in full.

using TrayGuiSlow = TrayGui;

constexpr auto kTestRetryWindow = 8s;
constexpr auto kTestApplyWait = 10s;

// Polls `pred` until it holds or `limit` has passed.
template <class Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The daemon still reports the toggle pending at the apply wait's deadline: the "Connect
// toggle" dialog, and the switch shows what the daemon then returns.
TEST_F(TrayGuiSlow, AToggleStillPendingAtTheDeadlineShowsTheConnectToggleDialog) {
  StartBus();
  daemon_.Script("GET " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"enable":false,"pending":true})"}});
  daemon_.Script("POST " + std::string(kToggle), {StandInDaemon::Reply{200, R"({"pending":true})"}});
  Start(WithMs(Env(true), "VANTLE_GUI_TEST_TOGGLE_APPLY_MS", std::chrono::milliseconds(kTestApplyWait).count()));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  std::optional<nlohmann::json> thumb;
  ASSERT_TRUE(Eventually([&] { return (thumb = FindItem(LastItems(), "switch", "off")).has_value(); }, 20ms));
  const auto clicked = std::chrono::steady_clock::now();
  x_->Click(w->x + CentreX(*thumb), w->y + CentreY(*thumb));
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kToggle) >= 2; }, 20ms)) << "the POST";
  ASSERT_TRUE(Within(150s, [&] {
    auto items = LastItems();
    return FindItem(items, "dialog", "Connect toggle") && FindItem(items, "dialog-text", kSlowToggleTextForTest);
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, kTestApplyWait - 1s);
  auto items = LastItems();
  EXPECT_TRUE(FindItem(items, "switch", "off")) << "the daemon's enable at the deadline";
  EXPECT_FALSE(FindItem(items, "overlay", ""));
}

// Quit with no daemon listening: the disconnect's retries run their window, then the
// program exits 0.
TEST_F(TrayGuiSlow, QuitWithoutADaemonExitsAfterTheRetries) {
  StartBus();
  Start(WithMs(Env(true), "VANTLE_GUI_TEST_TOGGLE_RETRY_MS", std::chrono::milliseconds(kTestRetryWindow).count()));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  ASSERT_TRUE(FindMenu());
  daemon_.CloseListener();
  const auto asked = std::chrono::steady_clock::now();
  const pid_t pid = pids_.back();
  ClickMenu("Quit");
  int status = 0;
  ASSERT_TRUE(Within(90s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  std::erase(pids_, pid);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kTestRetryWindow - 1s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantle::gui

// ---- The NAT check and the version update -------------------------------------------

namespace vantle::gui {
namespace {

constexpr const char* kNATType = "/api/v1/network/nat/type";
constexpr const char* kInstall = "/api/v1/system/update/install";
constexpr const char* kProgress = "/api/v1/system/update/progress";
constexpr const char* kPromptTitle = "Update Available";
constexpr const char* kProgressTitle = "Version Update";
// The theme's primary colour: the Update button and the bar's filled part.
const platform::testing::Rgb kPrimaryBlue = [] {
  const Rgba c = AppTheme().Color(ColorRole::Primary, Variant::Dark);
  return platform::testing::Rgb{c.r, c.g, c.b};
}();

class TrayWindows : public TrayGui {
 protected:
  // Every dumped frame of one window, oldest first.
  std::vector<nlohmann::json> Frames(const std::string& title) {
    std::vector<nlohmann::json> frames;
    std::ifstream in(Dump());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["window"] == title) frames.push_back(j["items"]);
    }
    return frames;
  }
  std::optional<nlohmann::json> Last(const std::string& title) { return testing::LastItems(Dump(), title); }
  // Waits for an item of a window's latest frame.
  std::optional<nlohmann::json> WaitItem(const std::string& title, const std::string& kind, const std::string& text) {
    return testing::WaitItem(Dump(), title, kind, text);
  }
  // Clicks an item of `title`'s window until `done`: a click that came before the window
  // took input is sent again.
  bool ClickUntil(const XWindowInfo& w, const std::string& title, const std::string& kind, const std::string& text,
                  const std::function<bool()>& done) {
    return testing::ClickUntil(*x_, w, Dump(), title, kind, text, done);
  }
  std::optional<MenuEntry> MenuItem(const std::string& prefix) {
    for (const auto& e : Menu()) {
      if (e.label.starts_with(prefix)) return e;
    }
    return std::nullopt;
  }
  bool MenuShows(const std::string& label, bool enabled) {
    return Eventually(
        [&] {
          auto e = MenuItem("Version Update");
          return e && e->label == label && e->enabled == enabled;
        },
        20ms);
  }
  // The colour at a fraction of the bar's width, in the middle of its height.
  platform::testing::Rgb BarAt(const XWindowInfo& w, const nlohmann::json& bar, double fraction) {
    return x_->Pixel(w.x + bar["x"].get<int>() + static_cast<int>(bar["w"].get<int>() * fraction), w.y + CentreY(bar));
  }
  std::optional<nlohmann::json> WaitBar(const std::string& value) {
    return WaitItem(kProgressTitle, "bar", value);
  }
};

TEST_F(TrayWindows, NATTypeDetectShowsTheGradeOrTheError) {
  Start(Env(false));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  const std::string medium =
      "Direct P2P may work, but stricter port restrictions make connection success less stable across different peers "
      "and networks.";
  const std::string unknown =
      "The NAT type could not be determined, so P2P compatibility cannot be estimated reliably from this result.";
  const struct {
    StandInDaemon::Reply reply;
    std::string type, grade, note;  // the dialog, or the error text in `note`
  } rows[] = {
      {{200, R"({"nat_type":"Port Restricted Cone","status":true})", false, 1500ms}, "Port Restricted Cone", "Medium",
       medium},
      {{200, R"({"nat_type":"port restricted cone","status":true})"}, "port restricted cone", "Unknown", unknown},
      {{200, R"({"err_message":"stun failed","status":false})"}, "", "Unknown", unknown},
      {{503, R"({"err_message":"busy","status":false})"}, "", "", R"(NAT type API returned 503: {"err_message":"busy","status":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body);
    daemon_.Script(kNATType, {row.reply});
    const int asked = daemon_.Count(kNATType);
    ASSERT_TRUE(ClickUntil(*w, kTitle, "button", "NAT Type Detect", [&] { return daemon_.Count(kNATType) > asked; }));
    if (row.reply.delay > 0ms) {
      // The overlay covers the window until the answer.
      EXPECT_TRUE(Eventually([&] {
        auto items = LastItems();
        return FindItem(items, "overlay", "") && FindItem(items, "label", "Detecting NAT type...");
      }, 20ms));
    }
    const bool dialog = !row.grade.empty();
    const std::string title = dialog ? "NAT Type Detect" : "Error";
    ASSERT_TRUE(Eventually([&] { return FindItem(LastItems(), "dialog", title).has_value(); }, 20ms));
    auto items = LastItems();
    EXPECT_FALSE(FindItem(items, "overlay", ""));
    EXPECT_TRUE(FindItem(items, "dialog-text", row.note));
    if (dialog) {
      EXPECT_TRUE(FindItem(items, "label", "NAT Type: " + row.type));
      auto grade = FindItem(items, "label", "P2P Compatibility: " + row.grade);
      ASSERT_TRUE(grade);
      EXPECT_EQ((*grade)["color"], (nlohmann::json{180, 200, 230, 255}));
      auto image = FindItem(items, "image", "nat");
      ASSERT_TRUE(image);
      EXPECT_EQ((*image)["w"].get<int>(), 64);
      auto d = FindItem(items, "dialog", title);
      EXPECT_GE((*d)["w"].get<int>(), 320);
      EXPECT_GE((*d)["h"].get<int>(), 200);
      int drawn = 0;  // the icon's strokes stand out from the dialog's ground
      for (int y = 0; y < 64; y += 4) {
        for (int x = 0; x < 64; x += 4) {
          const auto p = x_->Pixel(w->x + (*image)["x"].get<int>() + x, w->y + (*image)["y"].get<int>() + y);
          drawn += p.r > 150 || p.g > 150 || p.b > 150;
        }
      }
      EXPECT_GT(drawn, 5);
    }
    const std::string button = dialog ? "Close" : "OK";
    ASSERT_TRUE(ClickUntil(*w, kTitle, "button", button, [&] { return !FindItem(LastItems(), "dialog", title); }));
  }
}

// The progress is read every 250 ms here, a quarter of the real period, so that the
// daemon's absence below spans as many failed reads as 20 s at the real one.
constexpr auto kTestUpdatePoll = 250ms;

TEST_F(TrayWindows, AnAnnouncementOffersTheUpdateAndTheInstallationShowsItsProgress) {
  StartBus();
  daemon_.Script(kInstall, {StandInDaemon::Reply{200, R"({"status":true,"message":"started"})", false, 1500ms}});
  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"downloading","percent":50,"message":"Downloading"})"}});
  Start(WithMs(Env(true), "VANTLE_GUI_TEST_UPDATE_POLL_MS", kTestUpdatePoll.count()));
  ASSERT_TRUE(x_->WaitWindow(kTitle));
  ASSERT_TRUE(FindMenu());
  ASSERT_TRUE(MenuShows("Version Update", false));
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kUpdateWs) == 1; }, 20ms));
  daemon_.Push(kUpdateWs, R"({"new_version":"1.2.0","current_version":"1.1.10"})");
  auto prompt = x_->WaitWindow(kPromptTitle);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->width, 360);
  EXPECT_EQ(prompt->height, 200);
  EXPECT_EQ(prompt->x, (x_->ScreenWidth() - 360) / 2);
  EXPECT_TRUE(MenuShows("Version Update (1.2.0)", true));
  const std::string message =
      "A new version (1.2.0) is available.\nCurrent version: 1.1.10\n\nWould you like to install it now?";
  ASSERT_TRUE(WaitItem(kPromptTitle, "message", message));
  EXPECT_TRUE(FindItem(Last(kPromptTitle), "label", "Update Available"));
  auto update = FindItem(Last(kPromptTitle), "button", "Update");
  auto later = FindItem(Last(kPromptTitle), "button", "Later");
  ASSERT_TRUE(update && later);
  EXPECT_GT((*update)["x"].get<int>(), (*later)["x"].get<int>());
  EXPECT_EQ(x_->Pixel(prompt->x + CentreX(*update), prompt->y + (*update)["y"].get<int>() + 3), kPrimaryBlue);

  // An empty version changes nothing; a newer one shows in the item and brings the open
  // prompt forward (dumped again) with its first texts.
  const std::size_t dumps = Frames(kPromptTitle).size();
  daemon_.Push(kUpdateWs, R"({"new_version":"","current_version":"1.1.10"})");
  daemon_.Push(kUpdateWs, R"({"new_version":"1.3.0","current_version":"1.1.10"})");
  ASSERT_TRUE(MenuShows("Version Update (1.3.0)", true));
  ASSERT_TRUE(Eventually([&] { return Frames(kPromptTitle).size() == dumps + 1; }, 20ms));
  EXPECT_TRUE(FindItem(Last(kPromptTitle), "message", message));

  // Update: the prompt goes, the install request is sent and the progress window shows.
  ASSERT_TRUE(ClickUntil(*prompt, kPromptTitle, "button", "Update", [&] { return daemon_.Count(kInstall) == 1; }));
  ASSERT_TRUE(x_->WaitGone(kPromptTitle));
  auto progress = x_->WaitWindow(kProgressTitle);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->width, 420);
  EXPECT_EQ(progress->height, 160);
  EXPECT_TRUE(WaitItem(kProgressTitle, "progress-label", "Preparing update to v1.3.0..."));
  EXPECT_TRUE(FindItem(Last(kProgressTitle), "label", "Installing VantleAgent"));
  EXPECT_TRUE(MenuShows("Version Update", false));
  for (const auto& r : daemon_.Requests()) {
    if (r.target != kInstall) continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
  }

  auto bar = WaitBar("0.50");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(FindItem(Last(kProgressTitle), "progress-label", "Downloading (50%)"));
  EXPECT_TRUE(Eventually([&] { return BarAt(*progress, *bar, 0.25) == kPrimaryBlue; }, 20ms));
  EXPECT_NE(BarAt(*progress, *bar, 0.75), kPrimaryBlue);

  // An announcement meanwhile opens the prompt; its Update only brings the progress
  // window forward.
  daemon_.Push(kUpdateWs, R"({"new_version":"1.4.0","current_version":"1.1.10"})");
  ASSERT_TRUE(prompt = x_->WaitWindow(kPromptTitle));
  const std::size_t progressDumps = Frames(kProgressTitle).size();
  ASSERT_TRUE(ClickUntil(*prompt, kPromptTitle, "button", "Update", [&] { return !x_->FindWindow(kPromptTitle); }));
  ASSERT_TRUE(Eventually([&] { return Frames(kProgressTitle).size() > progressDumps; }, 20ms));
  EXPECT_EQ(daemon_.Count(kInstall), 1);

  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"downloading","percent":150,"message":"Downloading"})"}});
  ASSERT_TRUE(bar = WaitBar("1.00"));
  EXPECT_TRUE(FindItem(Last(kProgressTitle), "progress-label", "Downloading (100%)"));
  EXPECT_TRUE(Eventually([&] { return BarAt(*progress, *bar, 0.75) == kPrimaryBlue; }, 20ms));
  for (const char* body : {R"({"status":"installing","percent":-5,"message":"Installing"})",
                           R"({"status":"installing","percent":0,"message":"Installing"})"}) {
    SCOPED_TRACE(body);
    daemon_.Script(kProgress, {StandInDaemon::Reply{200, body}});
    const int asked = daemon_.Count(kProgress);
    ASSERT_TRUE(Eventually([&] { return daemon_.Count(kProgress) > asked; }, 20ms));
    ASSERT_TRUE(bar = WaitBar("0.00"));
    EXPECT_TRUE(WaitItem(kProgressTitle, "progress-label", "Installing"));
    EXPECT_TRUE(Eventually([&] { return BarAt(*progress, *bar, 0.25) != kPrimaryBlue; }, 20ms));
  }

  // The daemon away for 20 reads (20 s at the real period): the wait at 0, then the
  // progress again.
  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"installing","percent":70,"message":"Installing"})"}});
  daemon_.WriteRuntimeCopy(testing::ClosedLoopbackPort());
  ASSERT_TRUE(WaitItem(kProgressTitle, "progress-label", "Waiting for VantleAgent service to reconnect..."));
  EXPECT_TRUE(FindItem(Last(kProgressTitle), "bar", "0.00"));
  std::this_thread::sleep_for(20 * kTestUpdatePoll);
  EXPECT_TRUE(FindItem(Last(kProgressTitle), "progress-label", "Waiting for VantleAgent service to reconnect..."));
  daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
  ASSERT_TRUE(WaitItem(kProgressTitle, "progress-label", "Installing (70%)"));

  // Done: the window closes 750 ms on, and nothing is offered any more. The interval is
  // taken from when the stand-in read the request that got "done", which precedes the
  // tray's receipt, so a busy machine cannot make a correct tray look early.
  const auto scripted = std::chrono::steady_clock::now();
  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"done","percent":100,"message":"Done"})"}});
  ASSERT_TRUE(WaitItem(kProgressTitle, "progress-label", "Done (100%)"));
  ASSERT_TRUE(x_->WaitGone(kProgressTitle));
  const auto gone = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> doneRead;
  for (const auto& r : daemon_.Requests()) {
    if (r.target == kProgress && r.readAt >= scripted) {
      doneRead = r.readAt;
      break;
    }
  }
  ASSERT_TRUE(doneRead);
  EXPECT_GE(gone - *doneRead, 750ms);
  EXPECT_TRUE(MenuShows("Version Update", false));
}

// A dialog that comes while another is open waits on top of it: the one beneath shows
// again, unchanged, once the newer is dismissed.
TEST_F(TrayWindows, ASecondDialogStacksOverTheFirst) {
  StartBus();
  daemon_.Script(kInstall, {StandInDaemon::Reply{409, R"({"status":false})"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(FindMenu());
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kUpdateWs) == 1; }, 20ms));
  daemon_.Push(kUpdateWs, R"({"new_version":"1.2.0","current_version":"1.1.10"})");
  auto prompt = x_->WaitWindow(kPromptTitle);
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(ClickUntil(*prompt, kPromptTitle, "button", "Later", [&] { return !x_->FindWindow(kPromptTitle); }));
  ASSERT_TRUE(MenuShows("Version Update (1.2.0)", true));

  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kDataPlaneWs) == 1; }, 20ms));
  daemon_.Push(kDataPlaneWs, kThreeNeighbours);
  const std::string copied = "my-laptop\n\nCopied to clipboard";
  ASSERT_TRUE(WaitItem(kTitle, "value", "my-laptop"));
  ASSERT_TRUE(ClickUntil(*w, kTitle, "value", "my-laptop",
                         [&] { return FindItem(LastItems(), "dialog-text", copied).has_value(); }));
  ASSERT_TRUE(FindItem(LastItems(), "dialog", "Device Name"));

  // The menu is outside the window, so it reaches the installation under the open dialog.
  ClickMenu("Version Update (1.2.0)");
  const std::string failed = R"(update start failed (HTTP 409): {"status":false})";
  ASSERT_TRUE(Eventually([&] {
    auto items = LastItems();
    return FindItem(items, "dialog", "Error") && FindItem(items, "dialog-text", failed);
  }, 20ms));
  EXPECT_FALSE(FindItem(LastItems(), "dialog", "Device Name")) << "only the newest is drawn";
  // One click: the Error dialog stands and takes input, and a second click could reach
  // the dialog beneath once it is back.
  auto ok = FindItem(LastItems(), "button", "OK");
  ASSERT_TRUE(ok);
  x_->Click(w->x + CentreX(*ok), w->y + CentreY(*ok));
  ASSERT_TRUE(Eventually([&] {
    auto items = LastItems();
    return !FindItem(items, "dialog", "Error") && FindItem(items, "dialog", "Device Name") &&
           FindItem(items, "dialog-text", copied);
  }, 20ms));
  ASSERT_TRUE(ClickUntil(*w, kTitle, "button", "OK", [&] { return !FindItem(LastItems(), "dialog", "Device Name"); }));
  EXPECT_FALSE(FindItem(LastItems(), "dialog", "Error"));
}

TEST_F(TrayWindows, AFailedInstallationShowsTheHiddenWindowWithTheErrorAndOffersTheVersionAgain) {
  StartBus();
  const std::string busy = R"({"err_message":"an update is already running","status":false})";
  daemon_.Script(kInstall, {StandInDaemon::Reply{409, busy + "\n"}});
  Start(Env(true));
  auto w = x_->WaitWindow(kTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(FindMenu());
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kUpdateWs) == 1; }, 20ms));
  // The prompt shows while the main window is hidden.
  x_->RequestClose(w->id);
  ASSERT_TRUE(x_->WaitGone(kTitle));
  daemon_.Push(kUpdateWs, R"({"new_version":"1.2.0","current_version":"1.1.10"})");
  auto prompt = x_->WaitWindow(kPromptTitle);
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(ClickUntil(*prompt, kPromptTitle, "button", "Later", [&] { return !x_->FindWindow(kPromptTitle); }));
  EXPECT_FALSE(x_->FindWindow(kTitle));
  ASSERT_TRUE(MenuShows("Version Update (1.2.0)", true));

  ClickMenu("Version Update (1.2.0)");
  ASSERT_TRUE(x_->WaitWindow(kTitle)) << "the hidden window shows with the error";
  ASSERT_TRUE(Eventually([&] {
    return FindItem(LastItems(), "dialog-text", "update start failed (HTTP 409): " + busy).has_value();
  }, 20ms));
  EXPECT_TRUE(FindItem(LastItems(), "dialog", "Error"));
  EXPECT_TRUE(MenuShows("Version Update (1.2.0)", true));
  EXPECT_FALSE(x_->FindWindow(kProgressTitle));
  ASSERT_TRUE(ClickUntil(*w, kTitle, "button", "OK", [&] { return !FindItem(LastItems(), "dialog", "Error"); }));

  // Closing the progress window leaves the installation running; its failure still
  // shows the error.
  daemon_.Script(kInstall, {StandInDaemon::Reply{200, R"({"status":true})"}});
  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"downloading","percent":20})"}});
  ClickMenu("Version Update (1.2.0)");
  auto progress = x_->WaitWindow(kProgressTitle);
  ASSERT_TRUE(progress);
  ASSERT_TRUE(WaitItem(kProgressTitle, "progress-label", "Updating to v1.2.0... (20%)"));
  x_->RequestClose(progress->id);
  ASSERT_TRUE(x_->WaitGone(kProgressTitle));
  const int asked = daemon_.Count(kProgress);
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kProgress) >= asked + 2; }, 20ms)) << "the polling goes on";
  daemon_.Script(kProgress, {StandInDaemon::Reply{200, R"({"status":"error","error":"disk full"})"}});
  ASSERT_TRUE(Eventually([&] {
    return FindItem(LastItems(), "dialog-text", "version update failed: disk full").has_value();
  }, 20ms));
  EXPECT_TRUE(MenuShows("Version Update (1.2.0)", true));
  EXPECT_EQ(daemon_.Count(kInstall), 2);
}

}  // namespace
}  // namespace vantle::gui
