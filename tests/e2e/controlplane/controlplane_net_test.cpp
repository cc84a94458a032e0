// The control plane end to end: an agent (A) and the test controller (C) in two
// namespaces joined by a veth pair. The agent's controller requests travel through its
// in-process stack and "/controlplane/v1" streams, the controller reaches a server on
// the agent's loopback through the management proxy, and nothing of 100.64.0.0/10
// ever leaves A's kernel although A's default route leads to C.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/testing/http_server.h"
#include "tests/e2e/controlplane/cp_pair.h"

namespace {

using vantle::platform::testing::HTTPReply;
using vantle::platform::testing::HTTPTestServer;

TEST(ControlPlaneNet, AgentAndControllerMeetOnlyThroughThePlane) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  vantle::e2e::ControlPlanePair pair(P2P_TESTNODE, TEST_CONTROLLER, {{"ok", "hello from the controller"}});
  ASSERT_TRUE(pair.ok()) << pair.why();

  // The agent's management interface, on its loopback.
  auto local = pair.agentNs().Run([&] {
    return std::make_unique<HTTPTestServer>("127.0.0.1", static_cast<uint16_t>(std::stoi(pair.mgmtPort())),
                                            [](const std::string&) { return HTTPReply(200, "agent management"); });
  });

  EXPECT_EQ(pair.Ask("http GET http://100.64.0.1:8080/ok", "http"), "http 200 hello from the controller")
      << pair.agent().Output();
  EXPECT_FALSE(pair.controller().WaitFor("request ").empty());
  EXPECT_TRUE(pair.controller().Saw(" GET /ok 0")) << pair.controller().Output();
  EXPECT_TRUE(pair.Ask("http POST http://100.64.0.1:8080/missing abc", "http").starts_with("http 404"))
      << pair.agent().Output();
  EXPECT_FALSE(pair.controller().WaitFor("request ").empty());
  EXPECT_TRUE(pair.controller().Saw(" POST /missing 3")) << pair.controller().Output();

  // The controller reaches the agent's loopback through the proxy on the tunnel address.
  auto curl = pair.controllerNs().Exec(
      {"curl", "-s", "--max-time", "30", "http://100.64.0.7:" + pair.mgmtPort() + "/"}, std::chrono::seconds(40));
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(*curl, "agent management");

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

}  // namespace
