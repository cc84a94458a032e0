// Controller discovery over libp2p, end to end: unprovisioned agents ("p2p-testnode
// agent --provision-key") and test controllers in namespaces.
//
// mDNS: the agent (A), its controller (C, --mdns), and in D a second controller
// (--mdns, another key) and a second unprovisioned agent, all on one bridged LAN. C
// hears A's description every 10 s and provisions A over the discovery stream; D's
// profile is refused; the second agent takes A's description for a profile and stays
// unprovisioned.
//
// Relays: the agent (A) and the controller (C) each reach a relay (R) but not each
// other; A's key is a payload naming C and R. A reserves on R, reaches C through the
// circuit with its description, and C provisions it over the same way; once A holds
// an identity its streams carry nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "p2pstack/multiformats/multibase.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "tests/e2e/controlplane/commanded_child.h"
#include "util/file.h"

namespace {

using vantle::e2e::CommandedChild;
using vantle::p2ptestnode::testing::Link;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using namespace std::chrono_literals;

void Ip(const NetNamespace& ns, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& args : commands) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

// The value of element `tag` in a "description FROM TAG=VALUE ..." line.
std::string Element(const std::string& line, int tag) {
  std::istringstream words(line);
  const std::string key = std::to_string(tag) + "=";
  for (std::string w; words >> w;) {
    if (w.starts_with(key)) return w.substr(key.size());
  }
  return "";
}

// The sender of a "description FROM ..." line.
std::string From(const std::string& line) {
  std::istringstream words(After(line, "description "));
  std::string from;
  words >> from;
  return from;
}

struct Controller {
  std::unique_ptr<CommandedChild> child;
  std::string id;
  NsChild& out() { return child->child(); }
};

// A test controller in `ns` listening on `addr` with `flags`, accepting reports; check
// `id` before use.
Controller StartController(const NetNamespace& ns, const std::string& dir, const std::string& name,
                           const std::string& addr, const std::string& flags) {
  std::filesystem::create_directories(dir + "/" + name + "/api/v2/inventory");
  std::ofstream(dir + "/" + name + "/api/v2/inventory/report") << R"({"reportMode":"asynchronous"})";
  Controller c;
  c.child = std::make_unique<CommandedChild>(ns,
                                             std::string(TEST_CONTROLLER) + " --key " + dir + "/" + name + ".key" +
                                                 " --listen /ip4/" + addr + "/udp/4001/quic-v1 --replies " + dir +
                                                 "/" + name + " " + flags,
                                             dir + "/" + name + ".in");
  if (!c.child->ok()) return c;
  const std::string id = After(c.out().WaitFor("peer "), "peer ");
  if (!c.out().WaitFor("ready").empty()) c.id = id;
  return c;
}

// A profile of `ctl` in `dir`/`name`.json; its path.
std::string ProfileFile(Controller& ctl, const std::string& dir, const std::string& name, const std::string& ip) {
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << ctl.child->Ask("profile " + ip + " " + name, "{");
  return path;
}

std::vector<std::string> AgentArgs(const std::string& root, const std::string& key, const std::string& tun) {
  return {P2P_TESTNODE, "agent", "--root", root, "--port", "0", "--tun", tun, "--provision-key", key};
}

TEST(DiscoveryNet, MDNSControllerHearsTheAgentAndProvisionsItOnTheStream) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("dma"), c("dmc"), d("dmd");
  ASSERT_TRUE(a.ok() && c.ok() && d.ok());
  // One LAN: a bridge in C with A's and D's links on it.
  Ip(c, {{"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
         {"link", "add", "ca", "type", "veth", "peer", "name", "ac", "netns", a.name()},
         {"link", "add", "cd", "type", "veth", "peer", "name", "dc", "netns", d.name()},
         {"link", "set", "ca", "master", "br0", "up"},
         {"link", "set", "cd", "master", "br0", "up"},
         {"addr", "add", "10.85.0.2/24", "dev", "br0"},
         {"link", "set", "br0", "up"},
         {"route", "add", "224.0.0.0/4", "dev", "br0"}});
  for (auto [ns, dev, addr] : {std::tuple{&a, "ac", "10.85.0.1/24"}, std::tuple{&d, "dc", "10.85.0.3/24"}}) {
    Ip(*ns, {{"addr", "add", addr, "dev", dev}, {"link", "set", dev, "up"}, {"route", "add", "224.0.0.0/4", "dev", dev}});
  }

  vantle::platform::testing::TempDir dir("vantle-mdnsdisc");
  Controller ctl = StartController(c, dir.path(), "ctl", "10.85.0.2", "--mdns");
  ASSERT_FALSE(ctl.id.empty()) << ctl.out().Output();
  Controller other = StartController(d, dir.path(), "other", "10.85.0.3", "--mdns");
  ASSERT_FALSE(other.id.empty()) << other.out().Output();

  NsChild second(d, AgentArgs(dir.path() + "/second", ctl.id, "10.99.0.2/24"));
  ASSERT_NE(second.WaitFor("ready"), "") << second.Output();
  NsChild agent(a, AgentArgs(dir.path() + "/agent", ctl.id, "10.99.0.1/24"));
  const std::string dataPlaneID = After(agent.WaitFor("peer "), "peer ");
  ASSERT_NE(agent.WaitFor("ready"), "") << agent.Output();
  const auto start = std::chrono::steady_clock::now();
  // A's next description (the second agent's come too).
  const auto nextOfA = [&](std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::string();
      const std::string line = ctl.out().WaitFor("description ", left);
      if (line.empty() || Element(line, 214) == dataPlaneID) return line;
    }
  };

  // The first tick (5 s) starts the routine; its first pass follows 10 s later.
  const std::string first = nextOfA(25s);
  ASSERT_FALSE(first.empty()) << ctl.out().Output();
  const std::string node = Element(first, 208);
  EXPECT_EQ(From(first), node) << first;
  EXPECT_TRUE(node.starts_with("12D3KooW")) << first;
  EXPECT_NE(node, dataPlaneID);
  EXPECT_EQ(Element(first, 214), dataPlaneID) << first;
  EXPECT_EQ(Element(first, 203), "VantleAgent") << first;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 18s);
  const auto firstAt = std::chrono::steady_clock::now();
  EXPECT_EQ(From(nextOfA(15s)), node) << ctl.out().Output();
  EXPECT_GT(std::chrono::steady_clock::now() - firstAt, 8s);

  // The second agent found A's node too and was handed its description on a stream.
  const auto handed = std::chrono::steady_clock::now() + 15s;
  while (!second.Saw("received profile from control plane") && std::chrono::steady_clock::now() < handed) {
    (void)second.WaitFor("", 500ms);  // reads its lines as they come
  }
  EXPECT_TRUE(second.Saw("received profile from control plane")) << second.Output();

  // A controller the key does not name is refused; the key's own is applied.
  const std::string foreign = ProfileFile(other, dir.path(), "intruder", "100.100.0.3");
  const std::string mine = ProfileFile(ctl, dir.path(), "lab-agent", "100.100.0.2");
  EXPECT_EQ(other.child->Ask("provision-stream " + node + " " + foreign, "provisioned "),
            "provisioned provisioning refused: profile is not from the provisioning controller");
  ASSERT_EQ(ctl.child->Ask("provision-stream " + node + " " + mine, "provisioned "), "provisioned ok");
  auto config = vantle::util::ReadFile(dir.path() + "/agent/var/lib/vantle-agent/vantle-agent.yaml");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_NE(config->find("host_name: lab-agent"), std::string::npos) << *config;
  // The control plane comes up with the profile's identity and reports to C.
  EXPECT_NE(ctl.out().WaitFor("request ", 20s).find(" POST /api/v2/inventory/report "), std::string::npos)
      << ctl.out().Output();
  // What the second agent was sent applied nothing.
  auto secondConfig = vantle::util::ReadFile(dir.path() + "/second/var/lib/vantle-agent/vantle-agent.yaml");
  ASSERT_TRUE(secondConfig) << secondConfig.error().Message();
  EXPECT_EQ(secondConfig->find("lab-agent"), std::string::npos) << *secondConfig;
  EXPECT_FALSE(second.Saw("setup device name and write control plane P2P config successfully")) << second.Output();
}

TEST(DiscoveryNet, RelayCarriesTheDescriptionAndTheProfileBetweenUnroutedPeers) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("dra"), r("drr"), c("drc");
  ASSERT_TRUE(a.ok() && r.ok() && c.ok());
  ASSERT_NO_FATAL_FAILURE(Link(r, "ra", "10.86.1.1/24", a, "ar", "10.86.1.2/24"));
  ASSERT_NO_FATAL_FAILURE(Link(r, "rc", "10.86.2.1/24", c, "cr", "10.86.2.2/24"));
  ASSERT_FALSE(a.Ip({"route", "get", "10.86.2.2"})) << "A has no route to C";

  vantle::platform::testing::TempDir dir("vantle-relaydisc");
  NsChild relay(r, {P2P_TESTNODE, "relay", "/ip4/10.86.1.1/udp/4002/quic-v1", "/ip4/10.86.2.1/udp/4002/quic-v1",
                    "--key", dir.path() + "/relay.key"});
  const std::string relayID = After(relay.WaitFor("peer "), "peer ");
  ASSERT_TRUE(relayID.starts_with("12D3KooW")) << relay.Output();

  Controller ctl = StartController(c, dir.path(), "ctl", "10.86.2.2",
                                   "--reserve /ip4/10.86.2.1/udp/4002/quic-v1/p2p/" + relayID);
  ASSERT_FALSE(ctl.id.empty()) << ctl.out().Output();
  ASSERT_TRUE(ctl.out().Saw("reserved " + relayID)) << ctl.out().Output();  // before "ready"

  const std::string payload = R"({"provision_key":")" + ctl.id + R"(","relay_addresses":["/ip4/10.86.1.1/udp/4002/quic-v1/p2p/)" +
                              relayID + R"("]})";
  const std::string key = *p2p::multibase::EncodeRaw(
      p2p::multibase::Encoding::Base64url, p2p::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  NsChild agent(a, AgentArgs(dir.path() + "/agent", key, "10.99.0.1/24"));
  ASSERT_NE(agent.WaitFor("ready"), "") << agent.Output();

  const std::string first = ctl.out().WaitFor("description ", 30s);
  ASSERT_FALSE(first.empty()) << ctl.out().Output();
  const std::string node = Element(first, 208);
  EXPECT_EQ(From(first), node) << first;
  EXPECT_EQ(Element(first, 203), "VantleAgent") << first;

  const std::string mine = ProfileFile(ctl, dir.path(), "far-agent", "100.100.0.4");
  EXPECT_EQ(ctl.child->Ask("provision-stream " + node + " " + mine, "provisioned "), "provisioned ok");
  // With an identity stored, the next passes open the stream and write nothing (a
  // pass or two already on their way still carry the description).
  bool empty = false;
  for (int i = 0; i < 4 && !empty; ++i) empty = ctl.out().WaitFor("description ", 15s) == "description " + node;
  EXPECT_TRUE(empty) << ctl.out().Output();
}

}  // namespace
