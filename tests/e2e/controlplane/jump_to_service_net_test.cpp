// Jump to service end to end: the daemon (namespace A, its control plane's records made
// by cp-store, the controller as its bootstrap peer) and the test controller (C). The
// controller reaches a local service of the agent through an entry's proxy, and the
// management API through the proxied management port, where it is the controller and
// needs no token; on the agent's own 127.0.0.1 the same request needs one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "platform/testing/http_server.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "tests/e2e/controlplane/commanded_child.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantle::platform::testing::HTTPReply;
using vantle::platform::testing::HTTPTestServer;
using vantle::platform::testing::NetNamespace;

constexpr const char* kAgentTunnel = "100.64.0.7";
constexpr const char* kMgmtPort = "8080";
constexpr int kServicePort = 2222;

std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

// `curl` in the controller's namespace: "<status> <body>", or "" when no reply came.
std::string Curl(const NetNamespace& c, const std::string& method, const std::string& url, const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-X", method, "-w", " %{http_code}", url};
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
  }
  auto r = c.Exec(argv, std::chrono::seconds(20));
  if (!r) return "";
  const auto cut = r->rfind(' ');
  return cut == std::string::npos ? "" : r->substr(cut + 1) + " " + r->substr(0, cut);
}

std::string Api(const std::string& path) { return std::string("http://") + kAgentTunnel + ":" + kMgmtPort + "/api/v1" + path; }

TEST(JumpToServiceNet, TheControllerReachesEntriesAndTheAPIThroughTheControlPlaneOnly) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("jsa"), c("jsc");
  ASSERT_TRUE(a.ok() && c.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "ja", "type", "veth", "peer", "name", "jc", "netns", c.name()},
           {"addr", "add", "10.90.1.1/24", "dev", "ja"},
           {"link", "set", "ja", "up"},
           {"route", "add", "default", "via", "10.90.1.2"}}) {
    ASSERT_TRUE(a.Ip(args));
  }
  ASSERT_TRUE(c.Ip({"addr", "add", "10.90.1.2/24", "dev", "jc"}));
  ASSERT_TRUE(c.Ip({"link", "set", "jc", "up"}));

  vantle::platform::testing::TempDir dir("vantle-jtsnet");
  fs::create_directories(dir.path() + "/replies");
  vantle::e2e::CommandedChild controller(c,
                                         std::string(TEST_CONTROLLER) + " --key " + dir.path() + "/ctl.key" +
                                             " --listen /ip4/10.90.1.2/udp/4001/quic-v1 --replies " + dir.path() +
                                             "/replies",
                                         dir.path() + "/ctl.in");
  ASSERT_TRUE(controller.ok());
  const std::string controllerID = After(controller.child().WaitFor("peer "), "peer ");
  ASSERT_FALSE(controllerID.empty() || controller.child().WaitFor("ready").empty()) << controller.child().Output();

  const std::string root = dir.path() + "/agent";
  auto stored = a.Exec({P2P_TESTNODE, "cp-store", "--root", root, "--controller", controllerID, "--dht"});
  ASSERT_TRUE(stored && stored->starts_with("agent ")) << (stored ? *stored : stored.error().Message());
  const std::string cfg = root + "/var/lib/vantle-agent/vantle-agent.yaml";
  fs::create_directories(fs::path(cfg).parent_path());
  std::ofstream(cfg) << "mgmt:\n    http_port: \"" << kMgmtPort << "\"\n    https_port: \"8443\"\n"
                     << "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: \"0\"\n"
                     << "overlay:\n    bootstrap_addrs:\n        - /ip4/10.90.1.2/udp/4001/quic-v1/p2p/" << controllerID
                     << "\n";

  // The local service the entry names, on the agent's loopback.
  auto service = a.Run([] {
    return std::make_unique<HTTPTestServer>("127.0.0.1", kServicePort, [](const std::string& req) {
      return HTTPReply(200, "echo " + req.substr(0, req.find('\r')));
    });
  });

  using namespace vantle::daemon::testing;
  Child daemon = SpawnArgs({"ip", "netns", "exec", a.name(), VANTLE_DAEMON_BINARY}, root);
  ASSERT_TRUE(WaitForLog(root, kStarted, daemon)) << ReadFile(LogPath(root));

  // The controller knows the agent's tunnel address once the agent sent it something: a
  // full save on the agent's loopback sends an inventory report at once. It restates
  // the tunnel ports in force, so no plane restarts.
  const std::string token = TrayToken(root);
  ASSERT_FALSE(token.empty());
  const std::string runtime = ReadFile(root + "/var/run/vantle-agent/vantle-agent.yaml");
  const auto port = [&](const std::string& key) {
    const auto at = runtime.find(key + ": ");
    std::string text = at == std::string::npos ? "" : runtime.substr(at + key.size() + 2, runtime.find('\n', at) - at - key.size() - 2);
    std::erase(text, '"');
    return text;
  };
  const nlohmann::json save = {{"provision_key", ""},          {"host_name", "jts-agent"},
                               {"disable_check_update", true}, {"enable_intranet_mode", false},
                               {"mgmt_port_http", kMgmtPort},  {"mgmt_port_https", "8443"},
                               {"controlplane_tun_port", port("controlplane_port")},
                               {"dataplane_tun_port", port("dataplane_port")}};
  auto saved = a.Run([&] { return ApiJson(8080, token, "POST", "/api/v1/config/", save.dump()); });
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, nlohmann::json::parse(R"({"status":true})")) << saved->dump() << "\n" << runtime;
  EXPECT_FALSE(controller.child().WaitFor("request ").empty()) << controller.child().Output();
  EXPECT_TRUE(controller.child().Saw(" POST /api/v2/inventory/report ")) << controller.child().Output();
  EXPECT_FALSE(ReadFile(LogPath(root)).find("tunnel port service restarted") != std::string::npos);

  std::string status;
  const auto until = Clock::now() + 90s;
  while (Clock::now() < until && !(status = Curl(c, "GET", Api("/service/status"))).starts_with("200 ")) {
    std::this_thread::sleep_for(1s);
  }
  std::string files;
  for (const auto& e : fs::directory_iterator(root + "/var/run/vantle-agent")) files += e.path().filename().string() + " ";
  auto verbose = c.Exec({"curl", "-sv", "--max-time", "10", Api("/service/status")}, std::chrono::seconds(20));
  ASSERT_TRUE(status.starts_with("200 ")) << status << "\n" << files << "\n"
                                          << (verbose ? *verbose : verbose.error().Message()) << "\n"
                                          << controller.child().Output() << "\n"
                                          << ReadFile(LogPath(root));

  // The controller's requests need no token: they come through the controller socket.
  EXPECT_EQ(Curl(c, "POST", Api("/jumptoservice/config"), R"({"name":"ssh","type":"ssh","port":"2222"})"),
            R"(200 {"status":true})");
  const std::string api = ReadFile(root + "/var/log/vantle-agent/vantle-agent-api.log");
  EXPECT_NE(api.find(R"(client="controller" method=POST path="/api/v1/jumptoservice/config")"), std::string::npos) << api;

  const std::string url = std::string("http://") + kAgentTunnel + ":" + std::to_string(kServicePort) + "/hello";
  EXPECT_EQ(Curl(c, "GET", url), "200 echo GET /hello HTTP/1.1");
  EXPECT_EQ(Curl(c, "DELETE", Api("/jumptoservice/config/ssh")), R"(200 {"status":true})");
  EXPECT_EQ(Curl(c, "GET", url), "") << "the entry's proxy outlived its delete";

  // The same API on the agent's loopback: a local caller needs the token.
  auto local = a.Run([] {
    vantle::webserver::testing::MgmtConn conn;
    int code = 0;
    if (conn.Connect({.port = 8080})) {
      if (auto r = conn.Do("GET", "/api/v1/service/status")) code = r->status;
    }
    return code;
  });
  EXPECT_EQ(local, 401);

  Ended end = Stop(daemon);
  EXPECT_TRUE(ExitedWith(end, 0)) << end.status << end.err;
}

}  // namespace
