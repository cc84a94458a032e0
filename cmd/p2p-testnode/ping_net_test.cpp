// p2p-testnode in two namespaces joined by a veth pair: one listens, the other pings
// it over QUIC; SIGTERM then closes the listener cleanly.
#include <gtest/gtest.h>

#include <string>

#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

TEST(TestNodePing, PingsAcrossAVethPairOverQUIC) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tpa"), b("tpb");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "pa", "type", "veth", "peer", "name", "pb", "netns", b.name()},
           {"addr", "add", "10.79.0.1/24", "dev", "pa"},
           {"link", "set", "pa", "up"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.79.0.2/24", "dev", "pb"},
                                                                 {"link", "set", "pb", "up"}}) {
    auto r = b.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  NsChild listener(a, {P2P_TESTNODE, "listen", "/ip4/10.79.0.1/udp/0/quic-v1"});
  ASSERT_TRUE(listener.ok());
  const std::string addr = listener.ReadLine();
  EXPECT_TRUE(addr.starts_with("/ip4/10.79.0.1/udp/")) << addr;
  EXPECT_NE(addr.find("/quic-v1/p2p/"), std::string::npos) << addr;

  auto pinged = b.Exec({P2P_TESTNODE, "ping", addr, "-c", "3"}, std::chrono::seconds(60));
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_EQ(p2ptestnode::testing::PingLines(*pinged), 3) << *pinged;
  EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

  // A peer that nobody serves: the pinger fails.
  auto refused = b.Exec({P2P_TESTNODE, "ping", "/ip4/10.79.0.1/udp/9/quic-v1/p2p/" + addr.substr(addr.rfind('/') + 1)},
                        std::chrono::seconds(60));
  EXPECT_FALSE(refused);

  EXPECT_EQ(listener.Terminate(), 0);
}

}  // namespace
