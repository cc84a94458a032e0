// AutoRelay across namespaces: node N reaches two relays, which a third node C also
// reaches, while N and C have no route to each other. N, told it is private, finds
// both relays, publishes two relayed addresses, and C pings N through one of them.
//
//        C ── 10.82.1.0/30 ── R1 (11.0.0.1) ── 10.81.1.0/30 ── N
//        C ── 10.82.2.0/30 ── R2 (11.0.0.2) ── 10.81.2.0/30 ── N
//
// The relays' addresses are public ones so that N advertises them; the namespaces have
// no route anywhere else, so nothing leaves them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

// A p2p-testnode child in a namespace whose standard output the test reads.
NsChild TestNode(const NetNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), P2P_TESTNODE);
  return NsChild(ns, std::move(args));
}

void Link(const NetNamespace& a, const std::string& aIf, const std::string& aAddr, const NetNamespace& b,
          const std::string& bIf, const std::string& bAddr) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", aIf, "type", "veth", "peer", "name", bIf, "netns", b.name()},
           {"addr", "add", aAddr, "dev", aIf},
           {"link", "set", aIf, "up"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", bAddr, "dev", bIf},
                                                                 {"link", "set", bIf, "up"}}) {
    auto r = b.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

void Route(const NetNamespace& ns, const std::string& dst, const std::string& via) {
  auto r = ns.Ip({"route", "add", dst, "via", via});
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(TestNodeAutoRelay, PrivateNodeIsPingedThroughARelayItFound) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace n("arn"), c("arc"), r1("ar1"), r2("ar2");
  ASSERT_TRUE(n.ok() && c.ok() && r1.ok() && r2.ok());
  ASSERT_NO_FATAL_FAILURE(Link(n, "nr1", "10.81.1.2/30", r1, "r1n", "10.81.1.1/30"));
  ASSERT_NO_FATAL_FAILURE(Link(n, "nr2", "10.81.2.2/30", r2, "r2n", "10.81.2.1/30"));
  ASSERT_NO_FATAL_FAILURE(Link(c, "cr1", "10.82.1.2/30", r1, "r1c", "10.82.1.1/30"));
  ASSERT_NO_FATAL_FAILURE(Link(c, "cr2", "10.82.2.2/30", r2, "r2c", "10.82.2.1/30"));
  ASSERT_TRUE(r1.Ip({"addr", "add", "11.0.0.1/32", "dev", "lo"}));
  ASSERT_TRUE(r2.Ip({"addr", "add", "11.0.0.2/32", "dev", "lo"}));
  ASSERT_NO_FATAL_FAILURE(Route(n, "11.0.0.1/32", "10.81.1.1"));
  ASSERT_NO_FATAL_FAILURE(Route(n, "11.0.0.2/32", "10.81.2.1"));
  ASSERT_NO_FATAL_FAILURE(Route(c, "11.0.0.1/32", "10.82.1.1"));
  ASSERT_NO_FATAL_FAILURE(Route(c, "11.0.0.2/32", "10.82.2.1"));

  NsChild relay1 = TestNode(r1, {"relay", "/ip4/11.0.0.1/udp/4001/quic-v1"});
  NsChild relay2 = TestNode(r2, {"relay", "/ip4/11.0.0.2/udp/4001/quic-v1"});
  const std::string a1 = relay1.ReadLine(), a2 = relay2.ReadLine();
  ASSERT_TRUE(a1.starts_with("/ip4/11.0.0.1/udp/4001/quic-v1/p2p/")) << a1;
  ASSERT_TRUE(a2.starts_with("/ip4/11.0.0.2/udp/4001/quic-v1/p2p/")) << a2;

  NsChild node = TestNode(n, {"--autorelay", a1, a2});
  const std::string peerLine = node.ReadLine();
  ASSERT_TRUE(peerLine.starts_with("peer ")) << peerLine;
  const std::string nodeID = peerLine.substr(5);

  std::vector<std::string> published;
  for (int lists = 0; published.size() != 2 && lists < 8; ++lists) {
    const std::string line = node.ReadLine();
    ASSERT_TRUE(line.starts_with("relay-addrs:")) << "no list with two relayed addresses: " << line;
    std::istringstream words(line.substr(12));
    published.clear();
    for (std::string w; words >> w;) published.push_back(w);
  }
  ASSERT_EQ(published.size(), 2u);
  for (const auto& a : published) EXPECT_TRUE(a.ends_with("/p2p-circuit")) << a;
  EXPECT_TRUE(published[0].starts_with(a1.substr(0, a1.find("/quic-v1/") + 8)) ||
              published[1].starts_with(a1.substr(0, a1.find("/quic-v1/") + 8)));

  // C has no route to N: only the relayed address reaches it.
  auto pinged = c.Exec({P2P_TESTNODE, "ping", published[0] + "/p2p/" + nodeID, "-c", "2"},
                       std::chrono::seconds(60));
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_EQ(p2ptestnode::testing::PingLines(*pinged), 2) << *pinged;
  EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

  EXPECT_EQ(node.Terminate(), 0);
}

}  // namespace
