// The control plane end to end: an agent (A) and the test controller (C) in two
// namespaces joined by a veth pair. The agent's controller requests travel through its
// in-process stack and "/controlplane/v1" streams, the controller reaches a server on
// the agent's management server through its proxy and controller socket, and nothing of 100.64.0.0/10
// ever leaves A's kernel although A's default route leads to C.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/controller.h"
#include "model/json.h"
#include "platform/testing/http_server.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/unix_http_server.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"
#include "tests/e2e/controlplane/cp_pair.h"

namespace {

using vantle::platform::testing::HTTPReply;
using vantle::platform::testing::HTTPTestServer;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::UnixHTTPServer;
using namespace std::chrono_literals;

TEST(ControlPlaneNet, AgentAndControllerMeetOnlyThroughThePlane) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  vantle::e2e::ControlPlanePair pair(P2P_TESTNODE, TEST_CONTROLLER, {{"ok", "hello from the controller"}});
  ASSERT_TRUE(pair.ok()) << pair.why();

  // The agent's management server: its controller socket, and its port on loopback,
  // which the controller's requests must not reach.
  const std::string runDir = pair.agentRoot() + "/var/run/vantle-agent";
  std::filesystem::create_directories(runDir);
  UnixHTTPServer controllerSocket(runDir + "/vantle-agent-ctl-http.sock", "agent management");
  ASSERT_TRUE(controllerSocket.ok());
  auto local = pair.agentNs().Run([&] {
    return std::make_unique<HTTPTestServer>("127.0.0.1", static_cast<uint16_t>(std::stoi(pair.mgmtPort())),
                                            [](const std::string&) { return HTTPReply(200, "as a local caller"); });
  });

  EXPECT_EQ(pair.Ask("http GET http://100.64.0.1:8080/ok", "http"), "http 200 hello from the controller")
      << pair.agent().Output();
  // Reports may come between; the request asked for is the one looked for.
  const auto request = [&](std::string_view tail) {
    for (std::string line = pair.controller().WaitFor("request "); !line.empty();
         line = pair.controller().WaitFor("request ")) {
      if (line.ends_with(tail)) return true;
    }
    return false;
  };
  EXPECT_TRUE(request(" GET /ok 0")) << pair.controller().Output();
  EXPECT_TRUE(pair.Ask("http POST http://100.64.0.1:8080/missing abc", "http").starts_with("http 404"))
      << pair.agent().Output();
  EXPECT_TRUE(request(" POST /missing 3")) << pair.controller().Output();

  // The controller reaches the management server through the proxy on the tunnel
  // address, which delivers to the controller socket only.
  auto curl = pair.controllerNs().Exec(
      {"curl", "-s", "--max-time", "30", "http://100.64.0.7:" + pair.mgmtPort() + "/"}, std::chrono::seconds(40));
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(*curl, "agent management");
  EXPECT_EQ(controllerSocket.connections, 1);
  EXPECT_EQ(local->connections(), 0);

  // Once the plane is off, controller requests fail at once.
  ASSERT_EQ(pair.Ask("cp disable", "cp "), "cp disabled") << pair.agent().Output();
  const auto start = std::chrono::steady_clock::now();
  const std::string failed = pair.Ask("http GET http://100.64.0.1:8080/ok", "http");
  EXPECT_TRUE(failed.starts_with("http-error ")) << failed;
  EXPECT_NE(failed.find("control plane down"), std::string::npos) << failed;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  const std::string counted = pair.KernelCounter();
  EXPECT_NE(counted.find("counter packets 0 bytes 0"), std::string::npos) << counted;
}

// A relay in the controller's namespace: its identity and its address.
struct TestRelay {
  std::unique_ptr<NsChild> child;
  std::string id, addr;
};
TestRelay StartRelay(vantle::e2e::ControlPlanePair& pair, const std::string& keyDir, int port) {
  TestRelay r;
  r.child = std::make_unique<NsChild>(
      pair.controllerNs(), std::vector<std::string>{P2P_TESTNODE, "relay",
                                                    "/ip4/10.79.1.2/udp/" + std::to_string(port) + "/quic-v1", "--key",
                                                    keyDir + "/relay" + std::to_string(port) + ".key"});
  const std::string peer = r.child->WaitFor("peer ");
  if (peer.size() > 5) r.id = peer.substr(5);
  r.addr = "/ip4/10.79.1.2/udp/" + std::to_string(port) + "/quic-v1/p2p/" + r.id;
  return r;
}

// Whether the agent's node comes to have connections to `id` (`connected`) or none,
// within a minute.
bool ConnsBecome(vantle::e2e::ControlPlanePair& pair, const std::string& id, bool connected) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if ((pair.Ask("conns " + id, "conns ") != "conns 0") == connected) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

TEST(ControlPlaneNet, ANewWANAWakeAndNewRelaysRestartOrMoveThePlane) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  vantle::e2e::ControlPlanePair pair(P2P_TESTNODE, TEST_CONTROLLER, {{"ok", "hello"}});
  ASSERT_TRUE(pair.ok()) << pair.why();
  NsChild& agent = pair.agent();
  ASSERT_EQ(agent.WaitFor("cp up "), "cp up 1") << agent.Output();

  // A second way out of A; the WAN moves to it once the watcher has recorded the first.
  ASSERT_NE(agent.WaitFor("wan tick", 30s), "") << agent.Output();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "pa2", "type", "veth", "peer", "name", "pc2", "netns", pair.controllerNs().name()},
           {"addr", "add", "10.79.2.1/24", "dev", "pa2"},
           {"link", "set", "pa2", "up"}}) {
    auto r = pair.agentNs().Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.79.2.2/24", "dev", "pc2"},
                                                                 {"link", "set", "pc2", "up"}}) {
    auto r = pair.controllerNs().Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  auto r = pair.agentNs().Ip({"route", "replace", "default", "via", "10.79.2.2", "dev", "pa2"});
  ASSERT_TRUE(r) << r.error().Message();
  // Seen at one of the next ticks (the WAN answer is cached up to 10 s).
  ASSERT_EQ(agent.WaitFor("cp up ", 60s), "cp up 2") << agent.Output();
  EXPECT_EQ(pair.Ask("http GET http://100.64.0.1:8080/ok", "http"), "http 200 hello") << agent.Output();
  // Once: two more ticks bring no other plane.
  ASSERT_NE(agent.WaitFor("wan tick", 30s), "");
  ASSERT_NE(agent.WaitFor("wan tick", 30s), "");
  EXPECT_FALSE(agent.Saw("cp up 3")) << agent.Output();

  // A wake restarts the plane once, 8 s later.
  ASSERT_EQ(::kill(agent.pid(), SIGUSR2), 0);
  ASSERT_EQ(agent.WaitFor("wake "), "wake recorded") << agent.Output();
  const auto woke = std::chrono::steady_clock::now();
  ASSERT_EQ(agent.WaitFor("cp up ", 40s), "cp up 3") << agent.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - woke, 7s);
  EXPECT_EQ(pair.Ask("http GET http://100.64.0.1:8080/ok", "http"), "http 200 hello") << agent.Output();

  // Own relays: the reservation moves from the first to the second, and the agent
  // drops its connection to the first.
  vantle::platform::testing::TempDir keys("vantle-cprelays");
  TestRelay first = StartRelay(pair, keys.path(), 4101);
  TestRelay second = StartRelay(pair, keys.path(), 4102);
  ASSERT_FALSE(first.id.empty() || second.id.empty()) << first.child->Output() << second.child->Output();
  ASSERT_EQ(pair.Ask("cp-relays " + first.addr, "cp-relays"), "cp-relays ok");
  ASSERT_NE(first.child->WaitFor("reservation ", 60s), "") << first.child->Output() << agent.Output();
  EXPECT_TRUE(ConnsBecome(pair, first.id, true)) << agent.Output();
  ASSERT_EQ(pair.Ask("cp-relays " + second.addr, "cp-relays"), "cp-relays ok");
  ASSERT_NE(second.child->WaitFor("reservation ", 60s), "") << second.child->Output() << agent.Output();
  EXPECT_TRUE(ConnsBecome(pair, first.id, false)) << agent.Output();
  EXPECT_TRUE(ConnsBecome(pair, second.id, true)) << agent.Output();
  for (auto* relay : {&first, &second}) EXPECT_EQ(relay->child->Terminate(), 0) << relay->child->Output();
}

}  // namespace

namespace {

using vantle::model::controller::InventoryReport;

// The report with what the host measures (or configures) blanked, as JSON text.
std::string Unmeasured(const std::string& body) {
  auto r = vantle::model::ParseJson<InventoryReport>(body);
  if (!r) return "unreadable: " + body;
  r->SN = r->SN.size() == 36 ? "SN" : "bad sn " + r->SN;
  r->Dashboard->DeviceName = r->Dashboard->IpAddress = "";
  r->Dashboard->Usage = {};
  r->Dashboard->SystemInfo.Uptime = "";
  if (r->Hardware) r->Hardware->Architecture = r->Hardware->OS = "";
  r->Network->WANs.reset();
  r->APIService->Https = "";
  r->DataPlaneService->Services.reset();
  if (r->ControlSession) r->ControlSession->ID = r->ControlSession->StartedAt = "";
  return vantle::model::ToJson(*r);
}

TEST(ControlPlaneNet, ReportsFollowTheLinkAndTheControllersReplies) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  const std::string relay = "/ip4/10.79.1.2/udp/4002/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  vantle::e2e::ControlPlanePair pair(
      P2P_TESTNODE, TEST_CONTROLLER,
      {{"api/v2/inventory/report",
        R"({"reportMode":"asynchronous","controlPlaneRelay":{"multi_addrs":[")" + relay + R"("],"rate_limit_mbps":7}})"}});
  ASSERT_TRUE(pair.ok()) << pair.why();

  // The first report: the whole document with both sections, in its key order.
  const std::string recorded = pair.controller().WaitFor("recorded ");
  ASSERT_FALSE(recorded.empty()) << pair.controller().Output();
  auto body = vantle::util::ReadFile(recorded.substr(std::string("recorded ").size()));
  ASSERT_TRUE(body.ok());
  const std::string node = R"({"ip_addr":"","id":"","device_name":"","os":"","lan":null,"exit_node":false,)"
                           R"("route_to_exit":"","dns":"","site_name":"","auth":false,"auth_timeout":0,"expire_time":"",)";
  EXPECT_EQ(Unmeasured(*body),
            R"({"sn":"SN","dashboard":{"status":"3","deviceName":"","ipAddress":"",)"
            R"("usage":{"cpu":"","memory":"","storage":""},"systemInfo":{"uptime":"","version":"1.1.10"}},)"
            R"("hardware":{"version":"","model":"VantleAgent","systemModel":"VantleAgent","architecture":"","os":""},)"
            R"("network":{"wans":null},"apiService":{"http":")" + pair.mgmtPort() + R"(","https":""},)"
            R"("dataPlane":)" + node + R"("neighbors":[],"secure_option":{"disable_dataplane_on_boot":false,)"
            R"("disable_dht":false,"disable_udp_hole_punch":false,"disable_relay_transport":false,)"
            R"("disable_mdns_discover":false}},)"
            R"("dataPlaneTraffic":{"id":"","nodeStatus":{"tunnel_ip":"","os":"","device_name":"",)"
            R"("daily_traffic":{"tx":0,"rx":0},"history_daily_traffic":{"tx":0,"rx":0},"status":false},)"
            R"("dataPlaneTrafficList":null},"dataPlaneService":{"services":null},)"
            R"("agentSubnets":null,"agentEndDevice":null,"capabilities":{"deviceMagicLinkAuth":1},)"
            R"("controlSession":{"id":"","startedAt":"","magicLinkAutoSend":false}})");

  // The reply's control-plane relays are in the agent's relay record.
  const std::string db = pair.agentRoot() + "/var/lib/vantle-agent/vantle-agent.db";
  EXPECT_TRUE(vantle::util::testutil::Eventually(
      [&] {
        auto r = pair.agentNs().Exec({"sqlite3", db, "select multi_addrs, rate_limit_mbps from control_plane_relay_addrs"});
        return r && *r == relay + "|7\n";
      },
      std::chrono::milliseconds(100)));

  EXPECT_EQ(pair.agent().WaitFor("service status direct"), "service status direct") << pair.agent().Output();

  // The controller stops answering pings: offline within two checks; back, and one
  // more report at once.
  ASSERT_TRUE(pair.SendController("ping off"));
  ASSERT_EQ(pair.controller().WaitFor("ping "), "ping off");  // and every report line before it
  EXPECT_EQ(pair.agent().WaitFor("service status offline", std::chrono::seconds(25)), "service status offline")
      << pair.agent().Output();
  ASSERT_TRUE(pair.SendController("ping on"));
  ASSERT_EQ(pair.controller().WaitFor("ping "), "ping on");
  EXPECT_EQ(pair.agent().WaitFor("service status direct", std::chrono::seconds(25)), "service status direct")
      << pair.agent().Output();
  EXPECT_FALSE(pair.controller().WaitFor("recorded ", std::chrono::seconds(5)).empty()) << pair.controller().Output();

  // With the plane off a report fails at once and nothing leaves for 100.64.0.0/10.
  ASSERT_EQ(pair.Ask("cp disable", "cp "), "cp disabled") << pair.agent().Output();
  const std::string failed = pair.Ask("report", "report");
  EXPECT_TRUE(failed.starts_with("report-error ")) << failed;
  EXPECT_NE(failed.find("control plane down"), std::string::npos) << failed;
  EXPECT_LT(std::stoi(failed.substr(std::string("report-error ").size())), 100) << failed;
  const std::string counted = pair.KernelCounter();
  EXPECT_NE(counted.find("counter packets 0 bytes 0"), std::string::npos) << counted;
}

}  // namespace
