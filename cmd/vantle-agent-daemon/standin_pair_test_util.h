// Test support for tests that run two daemons in two network namespaces joined by a
// veth pair, each given the other by its standin_node section and no controller.
// Needs root; VANTLE_DAEMON_BINARY and P2P_TESTNODE are defined by the test's target.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "cmd/vantle-agent-daemon/mgmt_test_util.h"
#include "platform/testing/netns.h"
#include "util/testing/test_deadline.h"

namespace vantle::daemon::testing {

inline constexpr auto kLinkUp = std::chrono::seconds(30);
inline constexpr const char* kStandinPort = "4312";

// One agent: its namespace, root, addresses and, while it runs, its daemon.
struct StandinSide {
  StandinSide(platform::testing::NetNamespace& n, const platform::testing::TempDir& r, std::string v, std::string t)
      : ns(n), root(r), veth(std::move(v)), tunnel(std::move(t)) {}
  platform::testing::NetNamespace& ns;
  const platform::testing::TempDir& root;
  std::string veth, tunnel, id;
  Child child{};
  int port = 0;
  std::string token;
};

inline int HttpPort(const std::string& root) {
  YAML::Node rt = YAML::LoadFile(root + "/var/run/vantle-agent/vantle-agent.yaml");
  return std::stoi(rt["mgmt"]["http_port"].as<std::string>());
}

// The pair for a test fixture to hold: MakePair from its SetUp (after the root check),
// StopSides from its TearDown.
class StandinPairBase {
 protected:
  // Call under ASSERT_NO_FATAL_FAILURE.
  void MakePair() {
    ASSERT_NO_FATAL_FAILURE(pair_.Make("v86a", "10.86.0.1/24", "v86b", "10.86.0.2/24"));
    // Each side's WAN is the veth: the data plane's WAN watcher wants a default route.
    ASSERT_TRUE(pair_.a.Ip({"route", "add", "default", "via", "10.86.0.2"}));
    ASSERT_TRUE(pair_.b.Ip({"route", "add", "default", "via", "10.86.0.1"}));
    a_.id = pair_.idA;
    b_.id = pair_.idB;
  }
  void StopSides() {
    for (StandinSide* s : {&a_, &b_}) {
      if (s->child.pid > 0) (void)Stop(s->child);
    }
  }

  void WriteConfig(const StandinSide& self, const StandinSide& peer, const std::string& extra = "") {
    const std::string cfg = self.root.path() + "/var/lib/vantle-agent/vantle-agent.yaml";
    std::filesystem::create_directories(std::filesystem::path(cfg).parent_path());
    std::ofstream(cfg) << "mgmt:\n    http_port: \"0\"\n    https_port: \"0\"\n"
                       << "tunnels:\n    controlplane_port: \"0\"\n    dataplane_port: \"" << kStandinPort << "\"\n"
                       << "standin_node:\n    tunnel_ip: " << self.tunnel << "/24\n    neighbors:\n"
                       << "        - id: " << peer.id << "\n          ip_addr: " << peer.tunnel << "/24\n"
                       << "          addr: /ip4/" << peer.veth << "/udp/" << kStandinPort << "/quic-v1\n"
                       << extra;
  }

  // Starts the side's daemon and waits until its API answers; a log of an earlier run
  // is set aside first, so the waits see this run's lines.
  void Start(StandinSide& s) {
    const std::string log = LogPath(s.root.path());
    if (std::filesystem::exists(log)) std::filesystem::rename(log, log + ".before");
    s.child = SpawnArgs({"ip", "netns", "exec", s.ns.name(), VANTLE_DAEMON_BINARY}, s.root.path());
    ASSERT_TRUE(WaitForLog(s.root.path(), "[WARNING]: stand-in node record from the configuration in use", s.child))
        << ReadFile(log);
    ASSERT_TRUE(WaitForLog(s.root.path(), kStarted, s.child)) << ReadFile(log);
    s.port = HttpPort(s.root.path());
    ASSERT_TRUE(WaitForLog(s.root.path(), "Management listener bound on 127.0.0.1:" + std::to_string(s.port), s.child));
    s.token = TrayToken(s.root.path());
    ASSERT_FALSE(s.token.empty());
  }
  Ended StopSide(StandinSide& s) {
    Ended e = Stop(s.child);
    s.child = Child{};
    return e;
  }

  std::optional<nlohmann::json> Api(const StandinSide& s, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    return s.ns.Run([&] { return ApiJson(s.port, s.token, method, "/api/v1" + path, body); });
  }

  // One ping answered, tried again until the link has come up or kLinkUp passed.
  static bool LinkUp(const platform::testing::NetNamespace& from, const std::string& to) {
    const auto end = Clock::now() + kLinkUp;
    while (Clock::now() < end) {
      if (from.Exec({"ping", "-c", "1", "-W", "1", to}, std::chrono::seconds(5))) return true;
    }
    return false;
  }
  // Once the link is up, five pings, all answered.
  static bool PingsAnswer(const platform::testing::NetNamespace& from, const std::string& to) {
    if (!LinkUp(from, to)) return false;
    // A reply may take seconds on a loaded machine: -W waits for each as long.
    auto out = from.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "5", to}, std::chrono::seconds(30));
    return out && out->find(" 5 received") != std::string::npos;
  }

  // Polls `read` until it holds or the generous deadline passed.
  template <class Pred>
  static bool Within(Pred&& read) {
    return util::testutil::EventuallyWithin(kDeadline, read, std::chrono::milliseconds(200));
  }

  p2ptestnode::testing::AgentPair pair_{"d86a", "d86b"};
  StandinSide a_{pair_.a, pair_.rootA, "10.86.0.1", "10.200.86.1"};
  StandinSide b_{pair_.b, pair_.rootB, "10.86.0.2", "10.200.86.2"};
};

}  // namespace vantle::daemon::testing
