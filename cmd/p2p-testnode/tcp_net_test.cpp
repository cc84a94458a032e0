// p2p-testnode over TCP in two namespaces joined by a veth pair: one listens on a
// "/tcp/" address, the other pings it.
#include <gtest/gtest.h>

#include <string>

#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

TEST(TestNodeTCP, PingsAcrossAVethPairOverTCP) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tta"), b("ttb");
  ASSERT_TRUE(a.ok() && b.ok());
  // The veth pair is made from a with its far end placed straight into b, so this loop must finish
  // before b can address tb and bring it up.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "ta", "type", "veth", "peer", "name", "tb", "netns", b.name()},
           {"addr", "add", "10.79.1.1/24", "dev", "ta"},
           {"link", "set", "ta", "up"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.79.1.2/24", "dev", "tb"},
                                                                 {"link", "set", "tb", "up"}}) {
    auto r = b.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Port 0 leaves the choice of port to the kernel, so the address given here cannot be dialled.
  // The listener's first output line carries the real port and the /p2p/ part, and that line is
  // what b pings.
  NsChild listener(a, {P2P_TESTNODE, "listen", "/ip4/10.79.1.1/tcp/0"});
  ASSERT_TRUE(listener.ok());
  const std::string addr = listener.ReadLine();
  EXPECT_TRUE(addr.starts_with("/ip4/10.79.1.1/tcp/")) << addr;
  EXPECT_NE(addr.find("/p2p/"), std::string::npos) << addr;

  auto pinged = b.Exec({P2P_TESTNODE, "ping", addr, "-c", "3"}, std::chrono::seconds(60));
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_EQ(p2ptestnode::testing::PingLines(*pinged), 3) << *pinged;
  EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

  // Stopped only after the ping has finished, since b needs the listener running until then; the
  // listener must also exit with status 0.
  EXPECT_EQ(listener.Terminate(), 0);
}

}  // namespace
