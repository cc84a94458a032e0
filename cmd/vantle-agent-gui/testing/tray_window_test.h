// The fixtures of the tray's main-window tests (tests only, header-only for GoogleTest):
// one tray with a private home, read and clicked through its frame dump; and the same
// with a stand-in daemon.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "cmd/vantle-agent-gui/testing/tray_window.h"
#include "platform/testing/child_process.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/x11/x_test.h"

namespace vantle::gui::testing {

// A test of the tray's main window: one tray started with StartTray, killed after the
// test; LastItems, Wait, Click and ClickUntil read and click its window.
class TrayWindowFixture : public platform::testing::XServerTest {
 protected:
  TrayWindowFixture(const std::string& dirName, std::string title) : dir_(dirName), title_(std::move(title)) {}

  // Call first from the test's SetUp, under ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    MakeTrayHome(dir_.path());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts `program` with `env`, its output in "app.log", and waits for its window; with
  // `ns`, inside that network namespace (forked from a thread that has entered it).
  void StartTray(const std::string& program, std::vector<std::string> env,
                 const platform::testing::NetNamespace* ns = nullptr) {
    auto spawn = [&] { return platform::testing::SpawnLogged(program, std::move(env), dir_.path() + "/app.log"); };
    pid_ = ns ? ns->Run(spawn) : spawn();
    window_ = x_->WaitWindow(title_);
    ASSERT_TRUE(window_);
  }

  std::string Dump() const { return dir_.path() + "/dump.jsonl"; }
  std::optional<nlohmann::json> LastItems() const { return testing::LastItems(Dump(), title_); }
  std::optional<nlohmann::json> Wait(const std::string& kind, const std::string& text) const {
    return WaitItem(Dump(), title_, kind, text);
  }
  void Click(const nlohmann::json& item) { ClickItem(*x_, window_.value(), item); }
  bool ClickUntil(const std::string& kind, const std::string& text, const std::function<bool()>& done) {
    return testing::ClickUntil(*x_, window_.value(), Dump(), title_, kind, text, done);
  }

  platform::testing::TempDir dir_;
  std::optional<platform::testing::XWindowInfo> window_;
  pid_t pid_ = -1;

 private:
  std::string title_;
};

// The same with a stand-in daemon under a temporary root.
class TrayWindowTest : public TrayWindowFixture {
 protected:
  using TrayWindowFixture::TrayWindowFixture;

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
};

}  // namespace vantle::gui::testing
