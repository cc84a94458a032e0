// Relay-assisted hole punching in the NAT testbed: two p2p-testnode overlay agents
// behind their routers exchange addresses through a test relay and punch a direct UDP
// path between the routers' public addresses; nft counters on the public segment show
// that pings over it bypass the relay. With one router mapping a random port per
// destination the task runs its passes and its pause and ends without a direct path.
// With --report each agent's session reporter tells the relay about the pair once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/protocol/holepunch/testing/nat_testbed.h"
#include "internal/billing/session_record.h"
#include "model/json.h"
#include "util/file.h"

namespace vantle::overlay {
namespace {

namespace ptest = platform::testing;
using p2p::holepunch::testing::NATKind;
using p2p::holepunch::testing::NATTestbed;
using namespace std::chrono_literals;

std::string Quic(const char* ip) { return std::string("/ip4/") + ip + "/udp/4001/quic-v1"; }

// A key file for p2p-testnode and the identity it holds.
std::string MakeKey(const std::string& path) {
  auto kp = p2p::crypto::GenerateEd25519Key().value();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.priv).value();
  EXPECT_TRUE(util::WriteFileAtomic(path, std::string(raw.begin(), raw.end()), 0600).ok());
  return p2p::peer::IDFromPrivateKey(*kp.priv).value().String();
}

// Counters on the public segment's bridge: packets between the two routers, and
// packets to the relay.
void AddCounters(const NATTestbed& bed) {
  const auto& pub = bed.Public();
  ASSERT_TRUE(pub.Exec({"nft", "add", "table", "bridge", "count"}).ok());
  ASSERT_TRUE(
      pub.Exec({"nft", "add", "chain", "bridge", "count", "watch", "{ type filter hook forward priority 0 ; }"}).ok());
  ASSERT_TRUE(pub.Exec({"nft", "add", "counter", "bridge", "count", "routers"}).ok());
  ASSERT_TRUE(pub.Exec({"nft", "add", "counter", "bridge", "count", "relay"}).ok());
  ASSERT_TRUE(pub.Exec({"nft", "add", "rule", "bridge", "count", "watch", "ip", "saddr", "{", NATTestbed::kPublicA, ",",
                        NATTestbed::kPublicB, "}", "ip", "daddr", "{", NATTestbed::kPublicA, ",", NATTestbed::kPublicB,
                        "}", "counter", "name", "routers"})
                  .ok());
  ASSERT_TRUE(pub.Exec({"nft", "add", "rule", "bridge", "count", "watch", "ip", "daddr", NATTestbed::kAddrR, "counter",
                        "name", "relay"})
                  .ok());
}

int64_t Packets(const NATTestbed& bed, const std::string& counter) {
  auto out = bed.Public().Exec({"nft", "list", "counter", "bridge", "count", counter});
  if (!out.ok()) return -1;
  std::smatch m;
  if (!std::regex_search(*out, m, std::regex("packets ([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct Agents {
  std::unique_ptr<ptest::NsChild> relay, a, b;
  std::string idA, idB, idR, relayAddr;
};

void MakeKeys(const std::string& dir, Agents& g) {
  g.idR = MakeKey(dir + "/r.key");
  g.idA = MakeKey(dir + "/a.key");
  g.idB = MakeKey(dir + "/b.key");
}

// R relays and forwards the exchange; A and B each name the other as their neighbour.
// Each agent names the other with its device name, "box-a" and "box-b".
void StartAgents(const NATTestbed& bed, const std::string& dir, Agents& g, const std::vector<std::string>& extraA,
                 const std::vector<std::string>& extraB, const std::vector<std::string>& extraRelay = {}) {
  std::vector<std::string> relayArgv = {P2P_TESTNODE, "relay", Quic(NATTestbed::kAddrR), "--key", dir + "/r.key",
                                        "--ident", "ok", "--exchange"};
  relayArgv.insert(relayArgv.end(), extraRelay.begin(), extraRelay.end());
  g.relay = std::make_unique<ptest::NsChild>(bed.R(), relayArgv);
  g.relayAddr = g.relay->WaitFor(Quic(NATTestbed::kAddrR));
  ASSERT_FALSE(g.relayAddr.empty()) << g.relay->Output();
  auto agent = [&](const ptest::NetNamespace& ns, const std::string& key, const std::string& neighbour,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {P2P_TESTNODE, "overlay",     "--plane",     "dp",          "--key",
                                     key,          "--port",      "4001",        "--tunnel-addr", "100.64.0.9/10",
                                     "--relay",    g.relayAddr,   "--ident",     g.relayAddr,   "--neighbor",
                                     neighbour,    "--holepunch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ptest::NsChild>(ns, argv);
  };
  g.a = agent(bed.A(), dir + "/a.key", g.idB + ",box-b", extraA);
  g.b = agent(bed.B(), dir + "/b.key", g.idA + ",box-a", extraB);
  ASSERT_FALSE(g.a->WaitFor("peer ").empty()) << g.a->Output();
  ASSERT_FALSE(g.b->WaitFor("peer ").empty()) << g.b->Output();
}

size_t Count(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = out.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Reads the child's lines until one contains `needle` (log lines start with their time).
bool WaitForText(ptest::NsChild& child, const std::string& needle, std::chrono::seconds within) {
  if (child.Saw(needle)) return true;
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (child.ReadLine(left).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The billing records a relay printed.
std::vector<billing::sessionRequest> Records(const std::string& out) {
  std::vector<billing::sessionRequest> records;
  for (size_t pos = 0; (pos = out.find("session: ", pos)) != std::string::npos;) {
    const size_t end = out.find('\n', pos);
    auto r = model::ParseJson<billing::sessionRequest>(out.substr(pos + 9, end - pos - 9));
    EXPECT_TRUE(r.ok()) << out;
    if (r.ok()) records.push_back(*r);
    pos = end;
  }
  return records;
}

// The same, as (peerId_a, peerId_b).
std::vector<std::pair<std::string, std::string>> Sessions(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& r : Records(out)) pairs.emplace_back(r.PeerIDA, r.PeerIDB);
  return pairs;
}

std::string Routes(const ptest::NetNamespace& ns) { return ns.Ip({"route", "show"}).value_or(""); }

class HolePunchViaRelayNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  }
  ptest::TempRoot root_{"vantle-hp-net"};
};

TEST_F(HolePunchViaRelayNet, TwoAgentsBehindNATPunchADirectPathThatBypassesTheRelay) {
  auto made = NATTestbed::New();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const NATTestbed& bed = **made;
  ASSERT_NO_FATAL_FAILURE(AddCounters(bed));
  const int64_t routersBefore = Packets(bed, "routers");
  // A route of the test's own in A, which the runtime must leave alone.
  ASSERT_TRUE(bed.A().Ip({"route", "add", "203.0.113.9/32", "via", "10.0.1.1"}).ok());
  Agents g;
  MakeKeys(root_.path(), g);
  // A sends all its traffic to B, a directly connected exit.
  ASSERT_NO_FATAL_FAILURE(StartAgents(bed, root_.path(), g, {"--exit-direct", g.idB, "--ping-direct", "1000"},
                                      {"--ping-direct", "5"}));

  const std::string directA = g.a->WaitFor("direct ", 120s);
  ASSERT_EQ(directA, "direct " + g.idB + " via " + g.idR) << g.a->Output() << g.relay->Output();
  const std::string directB = g.b->WaitFor("direct ", 60s);
  ASSERT_EQ(directB, "direct " + g.idA + " via " + g.idR) << g.b->Output();
  // The pings start as the punch succeeds: the routers' count runs from the start.
  const int64_t relayBefore = Packets(bed, "relay");

  // The pings run over the punched path, between the routers' public addresses.
  const std::string pingsA = g.a->WaitFor("pings direct ", 120s);
  EXPECT_TRUE(pingsA.starts_with("pings direct 1000 median-us ")) << pingsA;
  EXPECT_TRUE(pingsA.ends_with(" failures 0 via " + Quic(NATTestbed::kPublicB))) << pingsA;
  const std::string pingsB = g.b->WaitFor("pings direct ", 60s);
  EXPECT_TRUE(pingsB.ends_with(" via " + Quic(NATTestbed::kPublicA))) << pingsB;
  const int64_t relayAfter = Packets(bed, "relay"), routersAfter = Packets(bed, "routers");
  EXPECT_GE(routersAfter - routersBefore, 2000) << routersBefore << " " << routersAfter;
  EXPECT_GT(relayBefore, 0);  // the exchange and the reservations went to the relay
  // Only the agents' own few exchanges with the relay meanwhile, none of the pings.
  EXPECT_LT(relayAfter - relayBefore, 200) << relayBefore << " " << relayAfter;

  // The first task of each succeeded, and each callback ran once.
  for (auto* node : {g.a.get(), g.b.get()}) {
    const std::string out = node->Output();
    EXPECT_EQ(Count(out, "\ndirect "), 1u) << out;
    // The callback runs as a job of its own, so its line may follow the task's end; the
    // successful dial is logged within the task's pass, before the task ends.
    const auto ended = out.find("punch-ended ");
    const auto dialled = out.find("DialPeer connected successfully");
    EXPECT_NE(dialled, std::string::npos) << out;
    EXPECT_TRUE(ended == std::string::npos || ended > dialled) << out;
  }

  // A's one bypass route for B's public address, none for its private one.
  const std::string routes = Routes(bed.A());
  EXPECT_EQ(Count(routes, std::string(NATTestbed::kPublicB) + " via "), 1u) << routes;
  EXPECT_NE(routes.find(std::string(NATTestbed::kPublicB) + " via 10.0.1.1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find(NATTestbed::kAddrB), std::string::npos) << routes;
  // Gone with the runtime; the test's own route stays.
  g.a->Terminate();
  const std::string after = Routes(bed.A());
  EXPECT_EQ(after.find(std::string(NATTestbed::kPublicB) + " via"), std::string::npos) << after;
  EXPECT_NE(after.find("203.0.113.9 via 10.0.1.1"), std::string::npos) << after;
}

TEST_F(HolePunchViaRelayNet, BehindARandomPortRouterTheTaskEndsAfterItsPassesAndPause) {
  auto made = NATTestbed::New({.natA = NATKind::PortPreserving, .natB = NATKind::Symmetric});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const NATTestbed& bed = **made;
  Agents g;
  MakeKeys(root_.path(), g);
  // The pause and the dials shortened: each dial here fails whatever its bound, and
  // the pause is counted below whatever its length.
  constexpr auto kPause = 5s;
  const std::vector<std::string> shorter = {"--punch-pause", std::to_string(kPause.count()), "--punch-dial-limit",
                                            "1"};
  ASSERT_NO_FATAL_FAILURE(StartAgents(bed, root_.path(), g, shorter, shorter));
  ASSERT_FALSE(g.relay->WaitFor("exchange to " + g.idA, 60s).empty()) << g.relay->Output();
  const auto started = std::chrono::steady_clock::now();
  const std::string ended = g.a->WaitFor("punch-ended ", 420s);
  ASSERT_EQ(ended, "punch-ended " + g.idB) << g.a->Output();
  // Five passes a second apart, the first a second after the start, then the pause
  // (a second's leeway for when the test read the relay's line).
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPause + 4s);
  EXPECT_FALSE(g.a->Saw("direct " + g.idB)) << g.a->Output();
  EXPECT_FALSE(g.b->Saw("direct " + g.idA)) << g.b->Output();
}

TEST_F(HolePunchViaRelayNet, EachAgentReportsThePairOnceAndNotAgainWhenPunchedAnewWithin30Min) {
  auto made = NATTestbed::New();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const NATTestbed& bed = **made;
  Agents g;
  MakeKeys(root_.path(), g);
  ASSERT_NO_FATAL_FAILURE(StartAgents(bed, root_.path(), g, {"--report", "--device", "box-a"},
                                      {"--report", "--device", "box-b"}, {"--sessions", "accept"}));
  ASSERT_EQ(g.a->WaitFor("direct ", 120s), "direct " + g.idB + " via " + g.idR) << g.a->Output() << g.relay->Output();
  ASSERT_EQ(g.b->WaitFor("direct ", 60s), "direct " + g.idA + " via " + g.idR) << g.b->Output();
  // After the 10 s stability check and a ping, one record from each agent.
  ASSERT_FALSE(g.relay->WaitFor("session: ", 60s).empty()) << g.relay->Output() << g.a->Output();
  ASSERT_FALSE(g.relay->WaitFor("session: ", 60s).empty()) << g.relay->Output() << g.b->Output();
  auto pairs = Sessions(g.relay->Output());
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<std::string, std::string>> want = {{g.idA, g.idB}, {g.idB, g.idA}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pairs, want);
  // Each record names both devices: the agent's own and its neighbour's stored one.
  for (const auto& r : Records(g.relay->Output())) {
    EXPECT_EQ(r.HostnameA, r.PeerIDA == g.idA ? "box-a" : "box-b") << r.PeerIDA;
    EXPECT_EQ(r.HostnameB, r.PeerIDB == g.idA ? "box-a" : "box-b") << r.PeerIDB;
  }

  // The direct connection closed: the pair is punched again, and within 30 min neither
  // agent reports it again.
  ASSERT_EQ(::kill(g.a->pid(), SIGUSR1), 0);
  ASSERT_FALSE(g.a->WaitFor("closed neighbour connections", 30s).empty()) << g.a->Output();
  const std::string dup = "duplicate holepunch session detected for peers ";
  // Whichever task finds the other's new connection first ends without a dial and
  // without a success callback, so the new punch shows on the agent that dialled.
  auto repunched = [](ptest::NsChild& c) { return Count(c.Output(), "\ndirect ") >= 2; };
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (!repunched(*g.a) && !repunched(*g.b) && std::chrono::steady_clock::now() < until) {
    (void)g.a->ReadLine(200ms);
    (void)g.b->ReadLine(200ms);
  }
  ASSERT_TRUE(repunched(*g.a) || repunched(*g.b)) << g.a->Output() << g.b->Output();
  for (ptest::NsChild* c : {g.a.get(), g.b.get()}) {
    if (repunched(*c)) {
      EXPECT_TRUE(WaitForText(*c, dup, 60s)) << c->Output();
    }
    EXPECT_LE(Count(c->Output(), "\ndirect "), 2u) << c->Output();
  }
  while (!g.relay->ReadLine(1s).empty()) {  // what the relay printed meanwhile
  }
  EXPECT_EQ(Sessions(g.relay->Output()).size(), 2u) << g.relay->Output();
}

}  // namespace
}  // namespace vantle::overlay
