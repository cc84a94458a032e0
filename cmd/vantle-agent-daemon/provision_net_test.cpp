// The daemon and a test controller in two namespaces, the daemon's provision key naming
// the controller: the controller finds it on the LAN and provisions it, the control
// plane comes up through the controller, the first inventory report arrives, and the
// tray's status WebSocket says {"status":true}. Needs root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "tests/e2e/controlplane/commanded_child.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::daemon::testing;
using vantle::e2e::CommandedChild;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::TempDir;

// Gives "" both when the prefix is missing and when nothing follows it, so an empty line from a
// wait that found nothing ends up as an empty ID, which the caller's assertion catches.
std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

TEST(DaemonProvisionNet, ProvisionedByItsControllerReportsAndSaysConnected) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("d87a"), c("d87c");
  ASSERT_TRUE(a.ok() && c.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "p87a", "type", "veth", "peer", "name", "p87c", "netns", c.name()},
           {"addr", "add", "10.87.1.1/24", "dev", "p87a"},
           {"link", "set", "p87a", "up"},
           {"route", "add", "default", "via", "10.87.1.2"}}) {
    ASSERT_TRUE(a.Ip(args));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.87.1.2/24", "dev", "p87c"},
                                                                {"link", "set", "p87c", "up"},
                                                                {"route", "add", "224.0.0.0/4", "dev", "p87c"}}) {
    ASSERT_TRUE(c.Ip(args));
  }

  TempDir dir("vantle-d87");
  const std::string replies = dir.path() + "/replies";
  fs::create_directories(replies + "/api/v2/inventory");
  // The path under the replies directory mirrors the request path. The temporary stream closes at
  // the end of the statement, so the file is complete before the controller starts.
  std::ofstream(replies + "/api/v2/inventory/report") << R"({"reportMode":"asynchronous"})";
  CommandedChild ctl(c,
                     std::string(TEST_CONTROLLER) + " --key " + dir.path() + "/ctl.key --listen /ip4/10.87.1.2/udp/4001/quic-v1" +
                         " --replies " + replies,
                     dir.path() + "/ctl.in");
  ASSERT_TRUE(ctl.ok());
  // The controller has to run first: its ID is known only from its output, and the daemon's
  // configuration needs it twice.
  const std::string ctlID = After(ctl.child().WaitFor("peer "), "peer ");
  ASSERT_FALSE(ctlID.empty() || ctl.child().WaitFor("ready").empty()) << ctl.child().Output();

  // The provision key names the controller; its node is the control plane's relay.
  const std::string root = dir.path() + "/agent";
  const std::string cfg = root + "/var/lib/vantle-agent/vantle-agent.yaml";
  fs::create_directories(fs::path(cfg).parent_path());
  std::ofstream(cfg) << "agent:\n    provision_key: " << ctlID << "\n"
                     << "mgmt:\n    http_port: \"0\"\n    https_port: \"0\"\n"
                     << "tunnels:\n    controlplane_port: \"4002\"\n    dataplane_port: \"4003\"\n"
                     << "overlay:\n    relay_addrs:\n        - /ip4/10.87.1.2/udp/4001/quic-v1/p2p/" << ctlID << "\n";
  Child daemon = SpawnArgs({"ip", "netns", "exec", a.name(), VANTLE_DAEMON_BINARY}, root);
  ASSERT_TRUE(WaitForLog(root, kStarted, daemon)) << ReadFile(LogPath(root));

  bool answered = false;
  // A round that brings no answer is repeated, up to 20 times, but one that never finishes fails
  // the test at once.
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_FALSE(ctl.Ask("discover 239.0.0.1", "discover done").empty()) << ctl.child().Output();
    answered = ctl.child().Saw("answer 10.87.1.1 ");
  }
  ASSERT_TRUE(answered) << ctl.child().Output() << ReadFile(LogPath(root));
  const std::string profile = dir.path() + "/profile.json";
  std::ofstream(profile) << ctl.Ask("profile 100.100.0.2 lab-agent", "{");
  // Waiting for the bare prefix lets a refusal come back as a line too, so the comparison shows it
  // in the failure message.
  ASSERT_EQ(ctl.Ask("provision-tcp 10.87.1.1 " + profile, "provisioned "), "provisioned ok") << ReadFile(LogPath(root));

  // The first report reaches the controller through the control plane.
  bool reported = false;
  // Requests for other paths may come first and are passed over; 30 seconds without any request
  // ends the loop.
  for (int i = 0; i < 50 && !reported; ++i) {
    const std::string line = ctl.child().WaitFor("request ", std::chrono::seconds(30));
    if (line.empty()) break;
    reported = line.find(" POST /api/v2/inventory/report ") != std::string::npos;
  }
  ASSERT_TRUE(reported) << ctl.child().Output() << ReadFile(LogPath(root));

  // The configuration asked for port "0", so the port really bound is read from the file the
  // daemon writes at run time.
  YAML::Node rt = YAML::LoadFile(root + "/var/run/vantle-agent/vantle-agent.yaml");
  const int port = std::stoi(rt["mgmt"]["http_port"].as<std::string>());
  const std::string token = TrayToken(root);
  ASSERT_FALSE(token.empty());
  // The API is on the loopback of the daemon's namespace, so the WebSocket must be opened from
  // inside it. The token's socket is reached by file path and needs no such switch.
  const bool connected = a.Run([&] {
    vantle::system::testing::TestWebSocketClient ws(static_cast<uint16_t>(port), 0,
                                                    "/api/v1/service/status/ws?token=" + token);
    if (!ws.ok()) return false;
    // Bounds each blocking receive; without it a daemon that falls silent would hang the test.
    const timeval wait{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The current status at once, then every change: a report accepted says online.
    for (int i = 0; i < 20; ++i) {
      auto msg = ws.ReadMessage();
      if (!msg) return false;
      // The text must match exactly; any other message, such as a first status of false, is
      // skipped.
      if (*msg == R"({"status":true})") return true;
    }
    return false;
  });
  // A non-fatal check, so the daemon is still stopped and its exit status examined.
  EXPECT_TRUE(connected) << ReadFile(LogPath(root));
  Ended e = Stop(daemon);
  EXPECT_TRUE(ExitedWith(e, 0)) << e.status << e.err;
}

}  // namespace
