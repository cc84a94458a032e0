// Two daemons in two network namespaces joined by a veth pair, each given the other by
// its standin_node section and no controller: the tunnel answers pings both ways, the
// boot toggle is applied, and a SIGTERM to one takes its "dp-tun0" down and leaves the
// other's link to it offline. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "platform/testing/netns.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::daemon::testing;
using vantle::p2ptestnode::testing::AgentPair;
using vantle::platform::testing::NetNamespace;

constexpr auto kLinkUp = std::chrono::seconds(30);
constexpr const char* kPort = "4312";

struct Side {
  NetNamespace& ns;
  const vantle::platform::testing::TempDir& root;
  std::string veth, tunnel;
};

void WriteConfig(const Side& self, const Side& peer, const std::string& peerID) {
  const std::string cfg = self.root.path() + "/var/lib/vantle-agent/vantle-agent.yaml";
  fs::create_directories(fs::path(cfg).parent_path());
  std::ofstream(cfg) << "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: \"" << kPort << "\"\n"
                     << "standin_node:\n    tunnel_ip: " << self.tunnel << "/24\n    neighbors:\n"
                     << "        - id: " << peerID << "\n          ip_addr: " << peer.tunnel << "/24\n"
                     << "          addr: /ip4/" << peer.veth << "/udp/" << kPort << "/quic-v1\n";
}

// Five pings, all answered; tried again until the link has come up or kLinkUp passed.
bool PingsAnswer(const NetNamespace& from, const std::string& to) {
  const auto end = Clock::now() + kLinkUp;
  while (Clock::now() < end) {
    auto first = from.Exec({"ping", "-c", "1", "-W", "1", to}, std::chrono::seconds(5));
    if (first) break;
  }
  auto out = from.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "2", to}, std::chrono::seconds(20));
  return out && out->find(" 5 received") != std::string::npos;
}

int HttpPort(const std::string& root) {
  const std::string rt = ReadFile(root + "/var/run/vantle-agent/vantle-agent.yaml");
  const auto at = rt.find("http_port: ");
  if (at == std::string::npos) return 0;
  std::string text = rt.substr(at + 11, rt.find('\n', at) - at - 11);
  std::erase(text, '"');
  return std::atoi(text.c_str());
}

TEST(DaemonNet, TwoStandinNodesReachEachOtherAndOneStopsCleanly) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  AgentPair pair("d86a", "d86b");
  ASSERT_NO_FATAL_FAILURE(pair.Make("v86a", "10.86.0.1/24", "v86b", "10.86.0.2/24"));
  // Each side's WAN is the veth: the data plane's WAN watcher wants a default route.
  ASSERT_TRUE(pair.a.Ip({"route", "add", "default", "via", "10.86.0.2"}));
  ASSERT_TRUE(pair.b.Ip({"route", "add", "default", "via", "10.86.0.1"}));
  Side a{pair.a, pair.rootA, "10.86.0.1", "10.200.86.1"};
  Side b{pair.b, pair.rootB, "10.86.0.2", "10.200.86.2"};
  WriteConfig(a, b, pair.idB);
  WriteConfig(b, a, pair.idA);

  Child ca = SpawnArgs({"ip", "netns", "exec", pair.a.name(), VANTLE_DAEMON_BINARY}, pair.rootA.path());
  Child cb = SpawnArgs({"ip", "netns", "exec", pair.b.name(), VANTLE_DAEMON_BINARY}, pair.rootB.path());
  for (auto [root, child] : {std::pair{&pair.rootA, &ca}, std::pair{&pair.rootB, &cb}}) {
    ASSERT_TRUE(WaitForLog(root->path(), "[WARNING]: stand-in node record from the configuration in use", *child))
        << ReadFile(LogPath(root->path()));
    ASSERT_TRUE(WaitForLog(root->path(), kStarted, *child)) << ReadFile(LogPath(root->path()));
  }

  EXPECT_TRUE(PingsAnswer(pair.a, b.tunnel)) << ReadFile(LogPath(pair.rootA.path()));
  EXPECT_TRUE(PingsAnswer(pair.b, a.tunnel)) << ReadFile(LogPath(pair.rootB.path()));

  const int portA = HttpPort(pair.rootA.path()), portB = HttpPort(pair.rootB.path());
  const std::string tokenA = TrayToken(pair.rootA.path()), tokenB = TrayToken(pair.rootB.path());
  ASSERT_FALSE(tokenA.empty() || tokenB.empty());
  auto toggle = pair.a.Run([&] { return ApiJson(portA, tokenA, "GET", "/api/v1/service/toggle"); });
  ASSERT_TRUE(toggle) << "no toggle reply";
  EXPECT_EQ((*toggle)["enable"], true) << toggle->dump();
  EXPECT_EQ((*toggle)["pending"], false) << toggle->dump();

  Ended ea = Stop(ca);
  EXPECT_TRUE(ExitedWith(ea, 0)) << ea.status << ea.err;
  EXPECT_FALSE(pair.a.Ip({"link", "show", "dp-tun0"})) << "A's dp-tun0 outlived the daemon";
  // B's link to A goes offline.
  bool offline = false;
  const auto end = Clock::now() + kDeadline;
  while (!offline && Clock::now() < end) {
    auto st = pair.b.Run([&] { return ApiJson(portB, tokenB, "GET", "/api/v1/dataplane/status"); });
    if (st && (*st).contains("neighbor_status")) {
      for (const auto& n : (*st)["neighbor_status"]) {
        if (n.value("id", "") == pair.idA && n.value("status", "") == "offline") offline = true;
      }
    }
    if (!offline) ::poll(nullptr, 0, 200);
  }
  EXPECT_TRUE(offline) << ReadFile(LogPath(pair.rootB.path()));
  Ended eb = Stop(cb);
  EXPECT_TRUE(ExitedWith(eb, 0)) << eb.status << eb.err;
}

}  // namespace
