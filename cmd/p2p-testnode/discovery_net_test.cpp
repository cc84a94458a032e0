// A small DHT of `relay --kad` servers on a namespace's loopback: an overlay node that
// holds a reservation on the last server is found by one that only knows the first.
// mDNS in two namespaces joined by a veth pair: data-plane nodes find and dial each
// other; a control-plane node dials its controller and no other node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace {

using vantle::p2ptestnode::testing::Link;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

NsChild TestNode(const NetNamespace& ns, const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "VANTLE_AGENT_ROOT=" + root, P2P_TESTNODE});
  return NsChild(ns, std::move(args));
}

TEST(TestNodeKad, FindPeerThroughThreeServers) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace ns("tkad");
  ASSERT_TRUE(ns.ok());
  vantle::platform::testing::TempDir root("vantle-kad");

  NsChild c = TestNode(ns, root.path(), {"relay", "/ip4/127.0.0.1/udp/4301/quic-v1", "--kad"});
  const std::string cAddr = c.ReadLine();
  ASSERT_FALSE(c.WaitFor("kad server").empty());
  NsChild b = TestNode(ns, root.path(), {"relay", "/ip4/127.0.0.1/udp/4302/quic-v1", "--kad", "--kad-peer", cAddr});
  const std::string bAddr = b.ReadLine();
  ASSERT_FALSE(b.WaitFor("kad server").empty());
  NsChild a = TestNode(ns, root.path(), {"relay", "/ip4/127.0.0.1/udp/4303/quic-v1", "--kad", "--kad-peer", bAddr});
  const std::string aAddr = a.ReadLine();
  ASSERT_FALSE(a.WaitFor("kad server").empty());

  NsChild target = TestNode(ns, root.path(), {"overlay", "--plane", "dp", "--key", root.path() + "/t.key", "--port",
                                              "4311", "--relay", cAddr});
  const std::string peerLine = target.WaitFor("peer ");
  ASSERT_FALSE(peerLine.empty());
  const std::string targetID = peerLine.substr(5);
  ASSERT_FALSE(target.WaitFor(cAddr.substr(cAddr.rfind('/') + 1) + " expiration").empty()) << target.Output();

  NsChild seeker = TestNode(ns, root.path(), {"overlay", "--plane", "dp", "--key", root.path() + "/s.key", "--port",
                                              "4312", "--relay", aAddr, "--find-peer", targetID});
  const std::string found = seeker.WaitFor("found ");
  ASSERT_FALSE(found.empty()) << seeker.Output();
  EXPECT_TRUE(found.starts_with("found " + targetID + " ")) << found;
  EXPECT_NE(found.find("/udp/4311/quic-v1"), std::string::npos) << found;
}

std::string PrintID(const NetNamespace& ns, const std::string& root, const std::string& key) {
  auto out = ns.Exec({"env", "VANTLE_AGENT_ROOT=" + root, P2P_TESTNODE, "overlay", "--plane", "dp", "--key", key,
                      "--print-id"});
  if (!out || !out->starts_with("peer ")) return "";
  std::string id = out->substr(5);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

TEST(TestNodeMDNS, PlanesDialWhomTheyLookFor) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tmda"), b("tmdb");
  ASSERT_TRUE(a.ok() && b.ok());
  Link(a, "vmab", "10.82.1.1/24", b, "vmba", "10.82.1.2/24");
  vantle::platform::testing::TempDir rootA("vantle-mdns-a"), rootB("vantle-mdns-b");
  const std::string ka = rootA.path() + "/a.key", kb = rootB.path() + "/b.key", kc = rootB.path() + "/c.key",
                    kd = rootB.path() + "/d.key", kx = rootA.path() + "/x.key";
  const std::string idA = PrintID(a, rootA.path(), ka), idB = PrintID(b, rootB.path(), kb),
                    idC = PrintID(b, rootB.path(), kc), idD = PrintID(b, rootB.path(), kd),
                    idX = PrintID(a, rootA.path(), kx);
  ASSERT_FALSE(idA.empty() || idB.empty() || idC.empty() || idD.empty() || idX.empty());

  {
    SCOPED_TRACE("data plane");
    NsChild na = TestNode(a, rootA.path(), {"overlay", "--plane", "dp", "--key", ka, "--port", "4321", "--mdns",
                                            "--neighbor", idB + "=100.64.0.3", "--tunnel-addr", "100.64.0.2/10"});
    NsChild nb = TestNode(b, rootB.path(), {"overlay", "--plane", "dp", "--key", kb, "--port", "4322", "--mdns",
                                            "--neighbor", idA + "=100.64.0.2", "--tunnel-addr", "100.64.0.3/10"});
    EXPECT_FALSE(na.WaitFor("link " + idB + " direct").empty()) << na.Output();
    EXPECT_FALSE(nb.WaitFor("link " + idA + " direct").empty()) << nb.Output();
  }
  {
    SCOPED_TRACE("control plane");
    // C is A's controller; D is another control-plane node on the link. C and D look
    // for a controller that is not there, so only A dials.
    NsChild nc = TestNode(b, rootB.path(), {"overlay", "--plane", "cp", "--key", kc, "--port", "4332", "--mdns",
                                            "--controller", idX});
    NsChild nd = TestNode(b, rootB.path(), {"overlay", "--plane", "cp", "--key", kd, "--port", "4333", "--mdns",
                                            "--controller", idX});
    NsChild na = TestNode(a, rootA.path(), {"overlay", "--plane", "cp", "--key", ka, "--port", "4331", "--mdns",
                                            "--controller", idC, "--neighbor", idC, "--neighbor", idD});
    EXPECT_FALSE(na.WaitFor("link " + idC + " direct").empty()) << na.Output();
    // D announces itself as well and has been seen by now; A has not dialled it.
    EXPECT_FALSE(na.Saw("link " + idD + " direct")) << na.Output();
  }
}

}  // namespace
