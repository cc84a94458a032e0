// Two daemons in two network namespaces joined by a veth pair, each given the other by
// its standin_node section and no controller. The tunnel answers pings both ways, the
// boot toggle is applied, and a SIGTERM to one takes its "dp-tun0" down and leaves the
// other's link to it offline. With B naming A among its administrators, A reads B's
// services and changes B's tunnel mode, also while B is down (the change reaches B
// after its restart). Needs root.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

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
using nlohmann::json;
using vantle::p2ptestnode::testing::AgentPair;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::TempDir;

constexpr auto kLinkUp = std::chrono::seconds(30);
constexpr const char* kPort = "4312";

// One agent: its namespace, root, addresses and, while it runs, its daemon.
struct Side {
  Side(NetNamespace& n, const TempDir& r, std::string v, std::string t)
      : ns(n), root(r), veth(std::move(v)), tunnel(std::move(t)) {}
  NetNamespace& ns;
  const TempDir& root;
  std::string veth, tunnel, id;
  Child child{};
  int port = 0;
  std::string token;
};

int HttpPort(const std::string& root) {
  YAML::Node rt = YAML::LoadFile(root + "/var/run/vantle-agent/vantle-agent.yaml");
  return std::stoi(rt["mgmt"]["http_port"].as<std::string>());
}

class StandinPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(pair_.Make("v86a", "10.86.0.1/24", "v86b", "10.86.0.2/24"));
    // Each side's WAN is the veth: the data plane's WAN watcher wants a default route.
    ASSERT_TRUE(pair_.a.Ip({"route", "add", "default", "via", "10.86.0.2"}));
    ASSERT_TRUE(pair_.b.Ip({"route", "add", "default", "via", "10.86.0.1"}));
    a_.id = pair_.idA;
    b_.id = pair_.idB;
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->child.pid > 0) (void)Stop(s->child);
    }
  }

  void WriteConfig(const Side& self, const Side& peer, const std::string& extra = "") {
    const std::string cfg = self.root.path() + "/var/lib/vantle-agent/vantle-agent.yaml";
    fs::create_directories(fs::path(cfg).parent_path());
    std::ofstream(cfg) << "mgmt:\n    http_port: \"0\"\n    https_port: \"0\"\n"
                       << "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: \"" << kPort << "\"\n"
                       << "standin_node:\n    tunnel_ip: " << self.tunnel << "/24\n    neighbors:\n"
                       << "        - id: " << peer.id << "\n          ip_addr: " << peer.tunnel << "/24\n"
                       << "          addr: /ip4/" << peer.veth << "/udp/" << kPort << "/quic-v1\n"
                       << extra;
  }

  // Starts the side's daemon and waits until its API answers; a log of an earlier run
  // is set aside first, so the waits see this run's lines.
  void Start(Side& s) {
    const std::string log = LogPath(s.root.path());
    if (fs::exists(log)) fs::rename(log, log + ".before");
    s.child = SpawnArgs({"ip", "netns", "exec", s.ns.name(), VANTLE_DAEMON_BINARY}, s.root.path());
    ASSERT_TRUE(WaitForLog(s.root.path(), "[WARNING]: stand-in node record from the configuration in use", s.child))
        << ReadFile(log);
    ASSERT_TRUE(WaitForLog(s.root.path(), kStarted, s.child)) << ReadFile(log);
    s.port = HttpPort(s.root.path());
    ASSERT_TRUE(WaitForLog(s.root.path(), "Management listener bound on 127.0.0.1:" + std::to_string(s.port), s.child));
    s.token = TrayToken(s.root.path());
    ASSERT_FALSE(s.token.empty());
  }
  Ended StopSide(Side& s) {
    Ended e = Stop(s.child);
    s.child = Child{};
    return e;
  }

  std::optional<json> Api(const Side& s, const std::string& method, const std::string& path,
                          const std::string& body = "") {
    return s.ns.Run([&] { return ApiJson(s.port, s.token, method, "/api/v1" + path, body); });
  }

  // Five pings, all answered; tried again until the link has come up or kLinkUp passed.
  static bool PingsAnswer(const NetNamespace& from, const std::string& to) {
    const auto end = Clock::now() + kLinkUp;
    while (Clock::now() < end) {
      if (from.Exec({"ping", "-c", "1", "-W", "1", to}, std::chrono::seconds(5))) break;
    }
    auto out = from.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "2", to}, std::chrono::seconds(20));
    return out && out->find(" 5 received") != std::string::npos;
  }

  // Polls `read` until it holds or the generous deadline passed.
  template <class Pred>
  static bool Within(Pred&& read) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      if (read()) return true;
      ::poll(nullptr, 0, 200);
    }
    return false;
  }

  AgentPair pair_{"d86a", "d86b"};
  Side a_{pair_.a, pair_.rootA, "10.86.0.1", "10.200.86.1"};
  Side b_{pair_.b, pair_.rootB, "10.86.0.2", "10.200.86.2"};
};

TEST_F(StandinPair, ReachEachOtherAndOneStopsCleanly) {
  WriteConfig(a_, b_);
  WriteConfig(b_, a_);
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_NO_FATAL_FAILURE(Start(b_));

  EXPECT_TRUE(PingsAnswer(a_.ns, b_.tunnel)) << ReadFile(LogPath(a_.root.path()));
  EXPECT_TRUE(PingsAnswer(b_.ns, a_.tunnel)) << ReadFile(LogPath(b_.root.path()));

  auto toggle = Api(a_, "GET", "/service/toggle");
  ASSERT_TRUE(toggle) << "no toggle reply";
  EXPECT_EQ((*toggle)["enable"], true) << toggle->dump();
  EXPECT_EQ((*toggle)["pending"], false) << toggle->dump();

  Ended ea = StopSide(a_);
  EXPECT_TRUE(ExitedWith(ea, 0)) << ea.status << ea.err;
  EXPECT_FALSE(a_.ns.Ip({"link", "show", "dp-tun0"})) << "A's dp-tun0 outlived the daemon";
  const bool offline = Within([&] {
    auto st = Api(b_, "GET", "/dataplane/status");
    if (!st || !st->contains("neighbor_status")) return false;
    for (const auto& n : (*st)["neighbor_status"]) {
      if (n.value("id", "") == a_.id && n.value("status", "") == "offline") return true;
    }
    return false;
  });
  EXPECT_TRUE(offline) << ReadFile(LogPath(b_.root.path()));
}

TEST_F(StandinPair, AdministratorChangesTheNeighbourAlsoWhileItIsDown) {
  WriteConfig(a_, b_);
  WriteConfig(b_, a_, "agent_to_agent:\n    admin_peers:\n        - " + a_.id + "\n");
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_NO_FATAL_FAILURE(Start(b_));
  ASSERT_TRUE(PingsAnswer(a_.ns, b_.tunnel)) << ReadFile(LogPath(a_.root.path()));

  auto services = Api(a_, "GET", "/dataplane/services/list/" + b_.id);
  ASSERT_TRUE(services);
  EXPECT_EQ((*services)["status"], true) << services->dump();

  auto mode = [&](const Side& reader) {
    auto m = Api(reader, "GET", "/dataplane/tunnelmode/" + b_.id);
    return m ? m->value("mode", "") : std::string();
  };
  auto set = Api(a_, "POST", "/dataplane/tunnelmode/" + b_.id, R"({"mode":"high_throughput"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (json{{"status", true}})) << set->dump();
  EXPECT_EQ(mode(b_), "high_throughput") << "B's own stored mode";

  // B down: the change is queued and answered as such; it reaches B once B is back.
  Ended eb = StopSide(b_);
  ASSERT_TRUE(ExitedWith(eb, 0)) << eb.status << eb.err;
  set = Api(a_, "POST", "/dataplane/tunnelmode/" + b_.id, R"({"mode":"low_latency"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (json{{"status", true}, {"pending", true}})) << set->dump();
  ASSERT_NO_FATAL_FAILURE(Start(b_));
  EXPECT_TRUE(Within([&] { return mode(b_) == "low_latency"; })) << ReadFile(LogPath(a_.root.path()));

  auto route = Api(a_, "POST", "/dataplane/routetoexit/config/" + a_.id,
                   R"({"enable":false,"exit_node":{"ip":"10.0.0.2/24"}})");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["status"], true) << route->dump();
  auto stored = Api(a_, "GET", "/dataplane/routetoexit/config/" + a_.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["exit_node"]["ip"], "10.0.0.2") << stored->dump();
}

}  // namespace
