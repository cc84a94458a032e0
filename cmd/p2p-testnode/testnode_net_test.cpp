// p2p-testnode natmap and listen --natmap against miniupnpd in a gateway namespace.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"
#include "platform/testing/netns.h"

namespace {

using namespace p2p::nat::testkit;

TEST(TestNodeNatMap, MapsUntilSIGTERM) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root";
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  // The daemon is built on net and declared after it, so it is destroyed first, while the network
  // still exists.
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  vantle::platform::testing::NsChild natmap(net.lan(), {P2P_TESTNODE, "natmap", "udp", "4005"});
  ASSERT_TRUE(natmap.ok());
  const std::string line = natmap.ReadLine();  // discovery takes about 5 s
  ASSERT_TRUE(line.starts_with(fmt::format("{}:", kWanIP))) << line;
  // Everything after the first colon is taken as the mapped port, so any further text on that line
  // would end up in row and the searches below would miss.
  const std::string port = line.substr(line.find(':') + 1, std::string::npos);
  // The port is right-aligned to five columns to match the listing: 4005 becomes " 4005", while
  // 40050 gets no padding.
  const std::string row = fmt::format("UDP {:>5}->{}:4005", port, kNodeIP);
  EXPECT_NE(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos) << row;

  EXPECT_EQ(natmap.Terminate(), 0);
  // The same row must be gone once the process has ended, which shows that termination removes the
  // mapping and does not leave it on the gateway.
  EXPECT_EQ(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos);
}

// The listener advertises the gateway's mapping on an "addrs:" line.
TEST(TestNodeNatMap, ListenAdvertisesTheMappedAddress) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root";
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  vantle::platform::testing::NsChild node(net.lan(),
                                          {P2P_TESTNODE, "listen", "/ip4/0.0.0.0/udp/4006/quic-v1", "--natmap"});
  ASSERT_TRUE(node.ok());
  // The port is left out because the test does not assume that the gateway maps 4006 to the same
  // external number.
  const std::string mapped = fmt::format(" /ip4/{}/udp/", kWanIP);
  std::string line;
  // Other lines are passed over, including addrs lines without the gateway's address. An empty
  // read also ends the loop, and the assertion after it turns that into a failure.
  for (;;) {
    line = node.ReadLine();
    if (line.empty() || (line.starts_with("addrs:") && line.find(mapped) != std::string::npos)) break;
  }
  ASSERT_FALSE(line.empty()) << "no addrs line with the mapping";
  EXPECT_NE(line.find(fmt::format(" /ip4/{}/udp/4006/quic-v1", kNodeIP)), std::string::npos) << line;
  EXPECT_NE(net.lan().Exec({"upnpc", "-l"})->find(fmt::format("->{}:4006", kNodeIP)), std::string::npos);
  EXPECT_EQ(node.Terminate(), 0);
}

}  // namespace
