// Provisioning end to end: an unprovisioned agent (A, "p2p-testnode agent" with the
// test controller's identity as its provision key) on the controller's LAN (C), and a
// second test controller (D) on another subnet behind C. The agent answers C's
// discovery; profiles from D's subnet, or naming D's controller, are refused; C's own
// profile over TCP 9131 is applied, after which the agent's control plane finds C on
// the LAN, reports to it, and the LAN listeners close.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "tests/e2e/controlplane/commanded_child.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace {

using vantle::e2e::CommandedChild;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

void Ip(const NetNamespace& ns, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& args : commands) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

// A test controller in `ns` listening on `addr`, accepting reports; its peer ID once
// ready, else "".
std::string StartController(const NetNamespace& ns, const std::string& dir, const std::string& name,
                            const std::string& addr, std::unique_ptr<CommandedChild>& out,
                            const std::string& flags = "") {
  ::mkdir((dir + "/" + name).c_str(), 0755);
  ::mkdir((dir + "/" + name + "/api").c_str(), 0755);
  ::mkdir((dir + "/" + name + "/api/v2").c_str(), 0755);
  ::mkdir((dir + "/" + name + "/api/v2/inventory").c_str(), 0755);
  std::ofstream(dir + "/" + name + "/api/v2/inventory/report") << R"({"reportMode":"asynchronous"})";
  out = std::make_unique<CommandedChild>(ns,
                                         std::string(TEST_CONTROLLER) + " --key " + dir + "/" + name + ".key" +
                                             " --listen /ip4/" + addr + "/udp/4001/quic-v1 --replies " + dir + "/" +
                                             name + " " + flags,
                                         dir + "/" + name + ".in");
  if (!out->ok()) return "";
  const std::string id = After(out->child().WaitFor("peer "), "peer ");
  return out->child().WaitFor("ready").empty() ? "" : id;
}

TEST(ProvisionNet, UnprovisionedAgentAnswersAndTakesOnlyItsControllersProfile) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("pra"), c("prc"), d("prd");
  ASSERT_TRUE(a.ok() && c.ok() && d.ok());
  Ip(a, {{"link", "add", "pa", "type", "veth", "peer", "name", "pc", "netns", c.name()},
         {"addr", "add", "10.83.1.1/24", "dev", "pa"},
         {"link", "set", "pa", "up"},
         {"route", "add", "default", "via", "10.83.1.2"}});
  Ip(c, {{"addr", "add", "10.83.1.2/24", "dev", "pc"},
         {"link", "set", "pc", "up"},
         {"route", "add", "224.0.0.0/4", "dev", "pc"},
         {"link", "add", "pd", "type", "veth", "peer", "name", "pe", "netns", d.name()},
         {"addr", "add", "10.83.2.1/24", "dev", "pd"},
         {"link", "set", "pd", "up"}});
  Ip(d, {{"addr", "add", "10.83.2.2/24", "dev", "pe"}, {"link", "set", "pe", "up"}, {"route", "add", "default", "via", "10.83.2.1"}});
  ASSERT_TRUE(c.Exec({"sysctl", "-w", "net.ipv4.ip_forward=1"}));

  vantle::platform::testing::TempDir dir("vantle-provnet");
  std::unique_ptr<CommandedChild> ctl, other;
  const std::string ctlID = StartController(c, dir.path(), "ctl", "10.83.1.2", ctl, "--mdns");
  ASSERT_FALSE(ctlID.empty()) << (ctl ? ctl->child().Output() : "");
  const std::string otherID = StartController(d, dir.path(), "other", "10.83.2.2", other);
  ASSERT_FALSE(otherID.empty()) << (other ? other->child().Output() : "");

  const std::string root = dir.path() + "/agent";
  NsChild agent(a, {P2P_TESTNODE, "agent", "--root", root, "--port", "0", "--tun", "10.99.0.1/24", "--provision-key",
                    ctlID});
  const std::string dataPlaneID = After(agent.WaitFor("peer "), "peer ");
  ASSERT_NE(agent.WaitFor("ready"), "") << agent.Output();

  // Discovery starts on the first tick; until then nobody answers.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    ASSERT_FALSE(ctl->Ask("discover 239.0.0.1", "discover done").empty()) << ctl->child().Output();
    answered = ctl->child().Saw("answer 10.83.1.1 ");
  }
  ASSERT_TRUE(answered) << ctl->child().Output();
  EXPECT_TRUE(ctl->child().Saw(" 203=VantleAgent 204=")) << ctl->child().Output();
  EXPECT_TRUE(ctl->child().Saw(" 207= 208= 214=" + dataPlaneID + " 215=")) << ctl->child().Output();

  const std::string mine = dir.path() + "/mine.json", foreign = dir.path() + "/foreign.json";
  std::ofstream(mine) << ctl->Ask("profile 100.100.0.2 lab-agent", "{");
  std::ofstream(foreign) << other->Ask("profile 100.100.0.3 intruder", "{");

  EXPECT_EQ(other->Ask("provision-tcp 10.83.1.1 " + mine, "provisioned "),
            "provisioned provisioning refused: source 10.83.2.2 is outside the LAN subnets");
  EXPECT_EQ(ctl->Ask("provision-tcp 10.83.1.1 " + foreign, "provisioned "),
            "provisioned provisioning refused: profile is not from the provisioning controller");
  ASSERT_EQ(ctl->Ask("provision-tcp 10.83.1.1 " + mine, "provisioned "), "provisioned ok");
  const auto provisioned = std::chrono::steady_clock::now();
  auto config = vantle::util::ReadFile(root + "/var/lib/vantle-agent/vantle-agent.yaml");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_NE(config->find("host_name: lab-agent"), std::string::npos) << *config;

  // The control plane comes up with the profile's identity, finds C by mDNS and reports.
  const std::string report = ctl->child().WaitFor("request ", std::chrono::seconds(15));
  ASSERT_NE(report.find(" POST /api/v2/inventory/report "), std::string::npos) << ctl->child().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - provisioned, std::chrono::seconds(15));
  // Connected: the LAN listeners close within 10 s of that.
  const auto reported = std::chrono::steady_clock::now();
  const auto listening = [&] {
    auto ss = a.Exec({"ss", "-Hlnut"});
    return ss && (ss->find(":9131 ") != std::string::npos || ss->find(":9998 ") != std::string::npos);
  };
  EXPECT_TRUE(vantle::util::testutil::Eventually([&] { return !listening(); }, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - reported, std::chrono::seconds(11));
}

}  // namespace
