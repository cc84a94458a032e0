// The tray beside a real daemon: two daemons in two namespaces that know each other
// from their standin_node sections, and the tray in A's namespace on the test's X
// server (its filesystem socket, which a network namespace does not hide). B's row
// shows a green "Direct" dot, and a red "Offline" one once B is killed and A's link
// check has failed its ping; the indicator shows A's control-plane status, offline
// without a controller. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-daemon/standin_pair_test_util.h"
#include "cmd/vantle-agent-gui/testing/tray_window.h"
#include "internal/dataPlane/forwarding/constants.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/x11/x_test.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using daemon::testing::StandinPairBase;
using gui::testing::CentreX;
using gui::testing::CentreY;
using gui::testing::FindItem;
using gui::testing::FindKind;
using nlohmann::json;
using platform::testing::Rgb;
using util::testutil::EventuallyWithin;
using util::testutil::ReadFile;

constexpr const char* kTitle = "VantleAgent";
constexpr Rgb kGreen{38, 162, 105};
constexpr Rgb kRed{237, 51, 59};
// From a daemon killed to its row's red dot: the next link check, its ping's time-out,
// and the status push and frame that follow (room for a loaded machine).
constexpr auto kOfflineWithin =
    dataplane::forwarding::kLinkCheckPeriod + dataplane::forwarding::kLinkPingTimeout + 15s;

class TrayNet : public platform::testing::XServerTest, protected StandinPairBase {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    ASSERT_NO_FATAL_FAILURE(MakePair());
    gui::testing::MakeTrayHome(home_.path());
  }
  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("tray-net");
      std::fprintf(stderr, "tray output:\n%s\ntray log:\n%s\nA's log:\n%s\n", ReadFile(home_.path() + "/app.log").c_str(),
                   ReadFile(home_.path() + "/state/vantle-agent/vantle-agent-gui.log").c_str(),
                   ReadFile(daemon::testing::LogPath(a_.root.path())).c_str());
    }
    if (tray_ > 0) {
      ::kill(tray_, SIGKILL);
      ::waitpid(tray_, nullptr, 0);
    }
    StopSides();
  }

  // The tray in A's namespace (`ip netns exec` runs it in its own place), on A's root,
  // checking the daemon every second.
  void StartTray() {
    tray_ = platform::testing::SpawnLogged(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", a_.ns.name(), TRAY_TEST},
        gui::testing::TrayEnv(server->display(), a_.root.path(), home_.path(), 1000), home_.path() + "/app.log");
    window_ = x_->WaitWindow(kTitle);
    ASSERT_TRUE(window_) << ReadFile(home_.path() + "/app.log");
  }

  std::optional<json> LastItems() const { return gui::testing::LastItems(home_.path() + "/dump.jsonl", kTitle); }
  Rgb PixelAt(const json& item) { return x_->Pixel(window_->x + CentreX(item), window_->y + CentreY(item)); }

  // B's row status dot with this tooltip, drawn in `colour`, within `limit`.
  bool RowDotIs(const std::string& tooltip, Rgb colour, std::chrono::milliseconds limit) {
    return EventuallyWithin(limit, [&] {
      const auto items = LastItems();
      const auto ip = FindItem(items, "cell", b_.tunnel);
      const auto dot = FindItem(items, "cell-dot", tooltip);
      if (!ip || !dot) return false;
      const int y = CentreY(*dot);
      const int top = (*ip)["y"].get<int>();
      return y >= top && y < top + (*ip)["h"].get<int>() && PixelAt(*dot) == colour;
    }, 50ms);
  }

  platform::testing::TempDir home_;
  std::optional<platform::testing::XWindowInfo> window_;
  pid_t tray_ = -1;
};

TEST_F(TrayNet, TheTrayFollowsTheNeighbourAndTheControlPlane) {
  WriteConfig(a_, b_);
  WriteConfig(b_, a_);
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_NO_FATAL_FAILURE(Start(b_));
  // Traffic over the tunnel: a link without any reads "idle".
  ASSERT_TRUE(LinkUp(a_.ns, b_.tunnel)) << ReadFile(daemon::testing::LogPath(a_.root.path()));

  ASSERT_NO_FATAL_FAILURE(StartTray());
  EXPECT_TRUE(RowDotIs("Direct", kGreen, 30s)) << LastItems().value_or(json()).dump();

  // No controller: the control plane reads offline, and the indicator with it, while
  // the daemon is seen running (no overlay over the table, B's row in it).
  const auto status = Api(a_, "GET", "/service/status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], false) << status->dump();
  std::optional<json> dot;
  EXPECT_TRUE(EventuallyWithin(daemon::testing::kDeadline, [&] {
    const auto items = LastItems();
    return (dot = FindItem(items, "dot", "Offline")) && PixelAt(*dot) == kRed &&
           !FindKind(items, "config-overlay") && FindItem(items, "cell", b_.tunnel);
  }, 50ms)) << LastItems().value_or(json()).dump();

  ::kill(b_.child.pid, SIGKILL);
  (void)daemon::testing::Finish(b_.child);
  b_.child = daemon::testing::Child{};
  EXPECT_TRUE(RowDotIs("Offline", kRed, kOfflineWithin)) << LastItems().value_or(json()).dump();
  EXPECT_FALSE(FindItem(LastItems(), "cell-dot", "Direct"));
}

}  // namespace
}  // namespace vantle
