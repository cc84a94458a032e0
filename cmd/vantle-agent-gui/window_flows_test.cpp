// The main window's flows against a stand-in daemon, with a sink that records every
// widget change in order.
#include "cmd/vantle-agent-gui/window_flows.h"

#include <gtest/gtest.h>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"

namespace vantle::gui {
namespace {

using testing::StandInDaemon;
using namespace std::chrono_literals;

class FlowsTest : public ::testing::Test {
 protected:
  FlowsTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options lo;
    lo.clock = &clock_;
    // Sleeping only moves the manual clock, which both objects share, so waits and time limits
    // pass without real delay.
    lo.sleep = [this](util::Duration d) { clock_.Advance(d); };
    link_ = std::make_unique<DaemonLink>(std::move(lo));
    DaemonRequests::Options o;
    o.clock = &clock_;
    o.sleep = [this](util::Duration d) { clock_.Advance(d); };
    requests_ = std::make_unique<DaemonRequests>(*link_, std::move(o));
    sink_.showProcessing = [this](const std::string& m) { events_.push_back("processing " + m); };
    sink_.hideProcessing = [this] { events_.push_back("hide"); };
    sink_.showError = [this](const std::string& t) { events_.push_back("error " + t); };
    sink_.showProfileDialog = [this](const std::string& m) { events_.push_back("profile " + m); };
    sink_.showInfo = [this](const std::string& title, const std::string& t) {
      events_.push_back("info " + title + ": " + t);
    };
    sink_.setConnectSilent = [this](bool on) { events_.push_back(std::string("switch ") + OnOffText(on)); };
    sink_.toggleLoaded = [this](const ServiceToggleState& s) {
      events_.push_back(fmt::format("toggle {} {}", OnOffText(s.enable), OnOffText(s.enableOnBoot)));
    };
    sink_.profilesLoaded = [this](const ProfileSelection& s) {
      events_.push_back(fmt::format("profiles {} current={} selected={}", s.names.size(), s.current, s.selected));
    };
  }
  // The variable belongs to the whole process, so it is cleared after each test.
  ~FlowsTest() override { ::unsetenv("XDG_STATE_HOME"); }

  // Returns the bodies of all matching POSTs since the fixture was built, oldest first. Clearing
  // `events_` does not shorten this list, which is why a test that runs a flow twice looks at
  // `back()`.
  std::vector<std::string> PostBodies(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) {
      if (r.method == "POST" && r.target == target) out.push_back(r.body);
    }
    return out;
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  util::ManualClock clock_;
  // Members are destroyed in reverse order, so `requests_` goes before the link it was built on,
  // and both go before the clock they point to. Keep this order.
  std::unique_ptr<DaemonLink> link_;
  std::unique_ptr<DaemonRequests> requests_;
  WindowSink sink_;
  std::vector<std::string> events_;
};

// The same route is posted to for a change and read for the state, so the scripts put the method
// in front.
constexpr const char* kToggleRoute = "/api/v1/service/toggle";

TEST_F(FlowsTest, ConnectSendsTheDaemonsConnectOnBootAndLoadsTheResult) {
  // Both values are tried, so a flow that sent a fixed connect-on-boot value would fail one round.
  for (bool onBoot : {false, true}) {
    SCOPED_TRACE(onBoot);
    events_.clear();
    daemon_.Script("POST " + std::string(kToggleRoute), {StandInDaemon::Reply{200, "{}"}});
    daemon_.Script("GET " + std::string(kToggleRoute),
                   {StandInDaemon::Reply{200, fmt::format(R"({{"enable":true,"enable_on_boot":{}}})", onBoot)}});
    RunConnectFlow(*requests_, true, onBoot, sink_);
    EXPECT_EQ(PostBodies(kToggleRoute).back(), fmt::format(R"({{"enable":true,"enable_on_boot":{}}})", onBoot));
    EXPECT_EQ(events_, (std::vector<std::string>{"processing Setting connect toggle to On...", "hide",
                                                 fmt::format("toggle On {}", OnOffText(onBoot))}));
  }
}

TEST_F(FlowsTest, AFailedConnectPutsTheSwitchBackAndASlowOneSaysSo) {
  daemon_.Script("POST " + std::string(kToggleRoute), {StandInDaemon::Reply{200, "{}"}});
  daemon_.Script("GET " + std::string(kToggleRoute),
                 {StandInDaemon::Reply{200, R"({"enable":false,"last_error":"no route"})"}});
  // The daemon accepts the POST, but the state read back is off with an error, and that decides
  // the outcome. The switch goes back to Off, the opposite of what was asked, before the error is
  // shown.
  RunConnectFlow(*requests_, true, false, sink_);
  EXPECT_EQ(events_, (std::vector<std::string>{"processing Setting connect toggle to On...", "hide", "switch Off",
                                               "error failed to set connect toggle: no route"}));

  events_.clear();
  // The state is still pending and on although Off was asked for, so the outcome stays unknown.
  // The switch is then loaded from the daemon's report, On, instead of being reversed, and an info
  // dialog takes the place of an error. The missing `enable_on_boot` reads as off.
  daemon_.Script("GET " + std::string(kToggleRoute), {StandInDaemon::Reply{200, R"({"enable":true,"pending":true})"}});
  RunConnectFlow(*requests_, false, false, sink_);
  EXPECT_EQ(events_, (std::vector<std::string>{"processing Setting connect toggle to Off...", "hide", "toggle On Off",
                                               std::string("info Connect toggle: ") + kSlowToggleText}));
}

TEST_F(FlowsTest, SwitchProfile) {
  EXPECT_EQ(SwitchProfileRefusal("", ""), "Please select a profile");
  EXPECT_EQ(SwitchProfileRefusal("default", "default"), "Already using this profile");
  EXPECT_EQ(SwitchProfileRefusal("work", "default"), std::nullopt);
  // With no profile in use, a named choice is let through.
  EXPECT_EQ(SwitchProfileRefusal("work", ""), std::nullopt);

  // The two replies serve the two switches below in turn: the first succeeds, the second is
  // refused with status 200 and `status` false.
  daemon_.Script("/api/v1/profile/use", {StandInDaemon::Reply{200, R"({"status":true})"},
                                         StandInDaemon::Reply{200, R"({"status":false,"err_message":"no such"})"}});
  daemon_.Script("GET /api/v1/profile/",
                 {StandInDaemon::Reply{200, R"({"status":true,"profiles":[{"name":"default"},
                                                {"name":"work","in_used":true}]})"}});
  daemon_.Script("GET " + std::string(kToggleRoute), {StandInDaemon::Reply{200, R"({"enable":true})"}});
  // No "processing" line is expected, since this flow only hides the overlay. `work` is the second
  // name in the list, hence selected=1.
  RunUseProfileFlow(*requests_, "work", sink_);
  EXPECT_EQ(PostBodies("/api/v1/profile/use"), std::vector<std::string>{R"({"name":"work"})"});
  EXPECT_EQ(events_, (std::vector<std::string>{"hide", "profile Switched to profile: work",
                                               "profiles 2 current=work selected=1", "toggle On Off"}));
  events_.clear();
  RunUseProfileFlow(*requests_, "gone", sink_);
  // A refused switch ends at the error: neither the profiles nor the toggle are loaded again.
  EXPECT_EQ(events_, (std::vector<std::string>{"hide", "error Failed to switch profile: no such"}));
}

TEST(WindowText, ShortPeerIDAndSelection) {
  // Eight bytes is the shortest input that is cut. The result is 4 + 3 + 4 = 11 bytes, longer than
  // the input, with its two halves meeting without overlap.
  EXPECT_EQ(ShortPeerID("12345678"), "1234...5678");
  EXPECT_EQ(ShortPeerID("12345678").size(), 11u);
  EXPECT_EQ(ShortPeerID("1234567"), "1234567");
  EXPECT_EQ(ShortPeerID(""), "");
  EXPECT_EQ(ShortPeerID("12D3KooWAbCdEfGh"), "12D3...EfGh");

  struct Case {
    std::vector<ProfileInfo> list;
    std::string current;
    int selected;
  };
  // With none in use, the first entry is selected while `current` stays empty. With both `a` and
  // `c` in use, the later one wins, giving index 2.
  const std::vector<Case> cases = {
      {{}, "", -1},
      {{{"a", "a.db", false}, {"b", "b.db", false}}, "", 0},
      {{{"a", "a.db", true}, {"b", "b.db", false}, {"c", "c.db", true}}, "c", 2},
      {{{"a", "a.db", false}, {"b", "b.db", true}}, "b", 1},
  };
  for (const auto& c : cases) {
    auto s = SelectProfiles(c.list);
    EXPECT_EQ(s.names.size(), c.list.size());
    EXPECT_EQ(s.current, c.current);
    EXPECT_EQ(s.selected, c.selected);
  }
}

}  // namespace
}  // namespace vantle::gui
