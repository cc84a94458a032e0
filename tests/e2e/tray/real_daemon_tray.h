// The fixture of the tray's end-to-end tests: the real daemon under a temporary root in
// a network namespace of its own (the toggle brings up "dp-tun0" there, not on the host),
// and the tray under the X harness started inside that namespace, so that it finds the
// daemon as it would on a host: through the root's runtime copy, token socket and
// loopback port. The X server and the session bus are reached by their socket files,
// which a namespace does not hide. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "cmd/vantle-agent-gui/testing/tray_window_test.h"
#include "platform/testing/netns.h"
#include "util/testing/files.h"

namespace vantle::e2e::testing {

class RealDaemonTray : public gui::testing::TrayWindowFixture {
 protected:
  RealDaemonTray() : TrayWindowFixture("vantle-e2e-tray", "VantleAgent") {}

  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(TrayWindowFixture::SetUp());
    ASSERT_TRUE(ns_.ok()) << ns_.error().Message();
    // A WAN with a default route, which the data plane's WAN watcher looks for: one end
    // of a veth pair whose other end stays in the namespace too.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
             {"addr", "add", "10.94.0.1/24", "dev", "wan0"},
             {"link", "set", "wan0", "up"},
             {"link", "set", "wan1", "up"},
             {"route", "add", "default", "via", "10.94.0.2"}}) {
      auto r = ns_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      SaveScreenIfFailed("e2e-tray");
      using util::testutil::ReadFile;
      std::fprintf(stderr, "tray output:\n%s\ntray log:\n%s\ndaemon log:\n%s\n",
                   ReadFile(dir_.path() + "/app.log").c_str(), ReadFile(TrayLog()).c_str(),
                   ReadFile(daemon::testing::LogPath(root_.path())).c_str());
    }
    StopTray();
    if (daemon_.pid > 0) (void)daemon::testing::Stop(daemon_);
  }

  // The daemon's configuration file, written before the start with `yaml`.
  std::string ConfigFile() const { return root_.path() + "/var/lib/vantle-agent/vantle-agent.yaml"; }
  void WriteConfig(const std::string& yaml) { ASSERT_TRUE(util::testutil::WriteFile(ConfigFile(), yaml)); }

  // Starts the daemon in the namespace, `env` ("NAME=value") added to its environment,
  // and waits until its API answers the tray's token.
  void StartDaemon(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_.name(), "/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VANTLE_DAEMON_BINARY);
    daemon_ = daemon::testing::SpawnArgs(argv, root_.path());
    ASSERT_TRUE(daemon::testing::WaitForLog(root_.path(), daemon::testing::kStarted, daemon_))
        << util::testutil::ReadFile(daemon::testing::LogPath(root_.path()));
    const std::string copy = util::testutil::ReadFile(root_.path() + "/var/run/vantle-agent/vantle-agent.yaml");
    port_ = YAML::Load(copy)["mgmt"]["http_port"].as<int>(0);
    ASSERT_GT(port_, 0) << copy;
    token_ = daemon::testing::TrayToken(root_.path());
    ASSERT_FALSE(token_.empty());
  }

  // Starts the tray in the namespace, pointed at the daemon's root, `env` added.
  void StartTrayHere(const std::vector<std::string>& env = {}) {
    auto all = gui::testing::TrayEnv(server->display(), root_.path(), dir_.path());
    all.insert(all.end(), env.begin(), env.end());
    StartTray(TRAY_TEST, std::move(all), &ns_);
  }
  void StopTray() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string TrayLog() const { return dir_.path() + "/state/vantle-agent/vantle-agent-gui.log"; }

  // The daemon's JSON reply to `method` "/api/v1<path>", asked from inside the namespace.
  std::optional<nlohmann::json> Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return ns_.Run([&] { return daemon::testing::ApiJson(port_, token_, method, "/api/v1" + path, body); });
  }

  bool Shown(const std::string& kind, const std::string& text) const {
    return gui::testing::FindItem(LastItems(), kind, text).has_value();
  }

  // Polls `pred` until it holds or the daemon tests' generous deadline (a daemon step
  // under the sanitizers on a loaded machine) has passed.
  template <class Pred>
  static bool Within(Pred&& pred) {
    const auto end = daemon::testing::Clock::now() + daemon::testing::kDeadline;
    for (;;) {
      if (pred()) return true;
      if (daemon::testing::Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  platform::testing::TempDir root_{"vantle-agent"};
  platform::testing::NetNamespace ns_{"e2etray"};
  daemon::testing::Child daemon_;
  int port_ = 0;
  std::string token_;
};

}  // namespace vantle::e2e::testing
