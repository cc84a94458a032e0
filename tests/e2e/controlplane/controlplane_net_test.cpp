// The control plane end to end: an agent (A) and the test controller (C) in two
// namespaces joined by a veth pair. The agent's controller requests travel through its
// in-process stack and "/controlplane/v1" streams, the controller reaches a server on
// the agent's loopback through the management proxy, and nothing of 100.64.0.0/10
// ever leaves A's kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/testing/http_server.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace {

using vantle::platform::testing::HTTPReply;
using vantle::platform::testing::HTTPTestServer;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
}

// A writer for the agent's standard input (a FIFO the agent's shell opens).
class Commands {
 public:
  explicit Commands(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY)) {}
  ~Commands() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(const std::string& line) {
    const std::string l = line + "\n";
    return fd_ >= 0 && ::write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

 private:
  int fd_;
};

TEST(ControlPlaneNet, AgentAndControllerMeetOnlyThroughThePlane) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("cpa"), c("cpc");
  ASSERT_TRUE(a.ok() && c.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "pa", "type", "veth", "peer", "name", "pc", "netns", c.name()},
           {"addr", "add", "10.79.1.1/24", "dev", "pa"},
           {"link", "set", "pa", "up"},
           // A's host network would carry 100.64.0.0/10 to C: only the counter below
           // tells that none of it went that way.
           {"route", "add", "default", "via", "10.79.1.2"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"addr", "add", "10.79.1.2/24", "dev", "pc"}, {"link", "set", "pc", "up"}}) {
    auto r = c.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  TempDir dir("vantle-cpnet");
  const std::string rules = dir.path() + "/rules.nft";
  WriteText(rules,
            "table inet cpguard {\n"
            "  chain out { type filter hook output priority 0; ip daddr 100.64.0.0/10 counter; }\n"
            "}\n");
  auto nft = a.Exec({"nft", "-f", rules});
  ASSERT_TRUE(nft) << nft.error().Message();

  const std::string replies = dir.path() + "/replies";
  ASSERT_EQ(::mkdir(replies.c_str(), 0755), 0);
  WriteText(replies + "/ok", "hello from the controller");

  NsChild controller(c, {TEST_CONTROLLER, "--key", dir.path() + "/ctl.key", "--listen",
                         "/ip4/10.79.1.2/udp/4001/quic-v1", "--replies", replies});
  ASSERT_TRUE(controller.ok());
  const std::string ctlID = After(controller.WaitFor("peer "), "peer ");
  ASSERT_FALSE(ctlID.empty()) << controller.Output();
  ASSERT_FALSE(controller.WaitFor("ready").empty()) << controller.Output();

  const std::string root = dir.path() + "/agent";
  auto stored = a.Exec({P2P_TESTNODE, "cp-store", "--root", root, "--controller", ctlID});
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_TRUE(stored->starts_with("agent ")) << *stored;

  const std::string fifo = dir.path() + "/agent.in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  NsChild agent(a, {"/bin/sh", "-c",
                    std::string("exec ") + P2P_TESTNODE + " cp-agent --root " + root +
                        " --controller-addr /ip4/10.79.1.2/udp/4001/quic-v1/p2p/" + ctlID + " < " + fifo});
  ASSERT_TRUE(agent.ok());
  Commands commands(fifo);
  const std::string mgmtPort = After(agent.WaitFor("mgmt-port "), "mgmt-port ");
  ASSERT_FALSE(mgmtPort.empty()) << agent.Output();
  ASSERT_EQ(agent.WaitFor("cp "), "cp enabled") << agent.Output();

  // The agent's management interface, on its loopback.
  auto local = a.Run([&] {
    return std::make_unique<HTTPTestServer>("127.0.0.1", static_cast<uint16_t>(std::stoi(mgmtPort)),
                                            [](const std::string&) { return HTTPReply(200, "agent management"); });
  });

  ASSERT_TRUE(commands.Send("http GET http://100.64.0.1:8080/ok"));
  EXPECT_EQ(agent.WaitFor("http"), "http 200 hello from the controller") << agent.Output();
  EXPECT_FALSE(controller.WaitFor("request ").empty());
  EXPECT_TRUE(controller.Saw(" GET /ok 0")) << controller.Output();
  ASSERT_TRUE(commands.Send("http GET http://100.64.0.1:8080/missing"));
  EXPECT_TRUE(agent.WaitFor("http").starts_with("http 404")) << agent.Output();

  // The controller reaches the agent's loopback through the proxy on the tunnel address.
  auto curl = c.Exec({"curl", "-s", "--max-time", "30", "http://100.64.0.7:" + mgmtPort + "/"}, std::chrono::seconds(40));
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(*curl, "agent management");

  // Once the plane is off, controller requests fail at once.
  ASSERT_TRUE(commands.Send("cp disable"));
  ASSERT_EQ(agent.WaitFor("cp "), "cp disabled") << agent.Output();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands.Send("http GET http://100.64.0.1:8080/ok"));
  const std::string failed = agent.WaitFor("http");
  EXPECT_TRUE(failed.starts_with("http-error ")) << failed;
  EXPECT_NE(failed.find("control plane down"), std::string::npos) << failed;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  auto counted = a.Exec({"nft", "list", "chain", "inet", "cpguard", "out"});
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_NE(counted->find("counter packets 0 bytes 0"), std::string::npos) << *counted;
}

}  // namespace
