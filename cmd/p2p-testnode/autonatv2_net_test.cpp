// AutoNAT v2 end to end. A router R joins server S, client C and peer P on public links
// and N on a private one that it masquerades with nftables. The "public" addresses exist
// only inside the test's namespaces, which have no route out.
//
// S serves with a UDP black-hole window of one outcome that needs one success: its
// connection to P opens the window (a dialer that only reads the counter refuses UDP
// while it is still probing), and the last dial back counted, N's failed one, would
// block it. C asks about the address its connection comes from (Public, no dial data)
// and about its second address (dial data first, then Public); both dial backs come
// from S's dialer, not from S's listening socket. N asks about R's address (the one S
// observes): Private. Closed, S keeps no socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

NsChild TestNode(const NetNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), P2P_TESTNODE);
  return NsChild(ns, std::move(args));
}

void IpOk(const NetNamespace& ns, std::vector<std::string> args) {
  auto r = ns.Ip(args);
  ASSERT_TRUE(r) << ns.name() << ": " << r.error().Message();
}

void ExecOk(const NetNamespace& ns, std::vector<std::string> argv) {
  auto r = ns.Exec(argv);
  ASSERT_TRUE(r) << ns.name() << ": " << r.error().Message();
}

// Every line of `out` that starts with `prefix`.
std::vector<std::string> LinesWith(const std::string& out, std::string_view prefix) {
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(pos, end - pos);
    if (l.starts_with(prefix)) got.push_back(std::move(l));
    pos = end + 1;
  }
  return got;
}

// Reads the child's lines until `prefix` comes; the whole output so far.
std::string Drain(NsChild& c, std::string_view prefix) {
  (void)c.WaitFor(prefix);
  return c.Output();
}

TEST(AutoNATv2Net, ServerDialsBackFromItsOwnNode) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace r("a2r"), s("a2s"), c("a2c"), n("a2n"), p("a2p");
  ASSERT_TRUE(r.ok() && s.ok() && c.ok() && n.ok() && p.ok());
  struct Link {
    const NetNamespace& ns;
    std::string rIf, rAddr, nsAddr, gw;
  };
  const Link links[] = {{s, "r-s", "11.0.1.1/24", "11.0.1.2/24", "11.0.1.1"},
                        {c, "r-c", "11.0.2.1/24", "11.0.2.2/24", "11.0.2.1"},
                        {n, "r-n", "10.0.3.1/24", "10.0.3.2/24", "10.0.3.1"},
                        {p, "r-p", "11.0.4.1/24", "11.0.4.2/24", "11.0.4.1"}};
  for (const auto& l : links) {
    IpOk(r, {"link", "add", l.rIf, "type", "veth", "peer", "name", "eth0", "netns", l.ns.name()});
    IpOk(r, {"addr", "add", l.rAddr, "dev", l.rIf});
    IpOk(r, {"link", "set", l.rIf, "up"});
    IpOk(l.ns, {"addr", "add", l.nsAddr, "dev", "eth0"});
    IpOk(l.ns, {"link", "set", "eth0", "up"});
    IpOk(l.ns, {"route", "add", "default", "via", l.gw});
  }
  // C's second address comes after the first, so connections leave from the first.
  IpOk(c, {"addr", "add", "11.0.2.3/24", "dev", "eth0"});
  ExecOk(r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  ExecOk(r, {"nft", "add", "table", "ip", "nat"});
  ExecOk(r, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
  ExecOk(r, {"nft", "add", "rule", "ip", "nat", "post", "ip", "saddr", "10.0.3.0/24", "oifname", "!=", "r-n",
             "masquerade"});

  NsChild peer = TestNode(p, {"listen", "/ip4/11.0.4.2/udp/4004/quic-v1"});
  const std::string pAddr = peer.WaitFor("/ip4/11.0.4.2/");
  ASSERT_FALSE(pAddr.empty()) << peer.Output();

  NsChild server = TestNode(s, {"listen", "/ip4/11.0.1.2/udp/4001/quic-v1", "--autonatv2", "--udp-blackhole", "1",
                                "1", "--connect", pAddr, "--ping-every", "1s"});
  const std::string sAddr = server.WaitFor("/ip4/11.0.1.2/");
  ASSERT_FALSE(sAddr.empty()) << server.Output();
  const std::string sID = sAddr.substr(sAddr.rfind('/') + 1);
  // Connected to P: S's UDP window holds one success.
  ASSERT_FALSE(server.WaitFor("ping ").empty()) << server.Output();

  const std::string first = "/ip4/11.0.2.2/udp/4002/quic-v1", second = "/ip4/11.0.2.3/udp/4002/quic-v1";
  NsChild client = TestNode(c, {"autonatv2", sAddr, first, second, "--listen", first, second});
  const std::string out = Drain(client, "result " + second);
  (void)client.Terminate();
  const auto results = LinesWith(out, "result ");
  EXPECT_EQ(results, (std::vector<std::string>{"result " + first + " Public OK", "result " + second + " Public OK"}))
      << out;
  // Dial data only for the address on the other IP, and before its dial back.
  const auto data = LinesWith(out, "log sending ");
  ASSERT_EQ(data.size(), 1u) << out;
  EXPECT_NE(data[0].find("bytes of dial data to " + sID + " for " + second), std::string::npos) << data[0];
  EXPECT_GT(out.find(data[0]), out.find("result " + first));
  // Both dial backs: another identity than S's, from S's IP but not S's listening port.
  const auto inbound = LinesWith(out, "inbound ");
  ASSERT_EQ(inbound.size(), 2u) << out;
  for (const auto& l : inbound) {
    EXPECT_EQ(l.find(sID), std::string::npos) << l;
    EXPECT_NE(l.find(" /ip4/11.0.1.2/udp/"), std::string::npos) << l;
    EXPECT_EQ(l.find("/udp/4001/"), std::string::npos) << l;
  }

  const std::string routerAddr = "/ip4/11.0.1.1/udp/4003/quic-v1";
  NsChild nat = TestNode(n, {"autonatv2", sAddr, routerAddr, "--listen", "/ip4/10.0.3.2/udp/4003/quic-v1"});
  EXPECT_EQ(nat.WaitFor("result "), "result " + routerAddr + " Private E_DIAL_ERROR") << nat.Output();
  (void)nat.Terminate();
  EXPECT_FALSE(nat.Saw("dial data")) << nat.Output();


  // Neither the failed nor the successful dial backs moved S's counter; the closed node
  // left no socket (its dialer's included).
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(server.WaitFor("blackhole "), "blackhole UDP Allowed 1.00") << server.Output();
  EXPECT_EQ(server.WaitFor("closed "), "closed sockets 0") << server.Output();
  EXPECT_EQ(peer.Terminate(), 0);
}

}  // namespace
