// p2p-testnode natmap against miniupnpd in a gateway namespace.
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
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  vantle::platform::testing::NsChild natmap(net.lan(), {P2P_TESTNODE, "natmap", "udp", "4005"});
  ASSERT_TRUE(natmap.ok());
  const std::string line = natmap.ReadLine();  // discovery takes about 5 s
  ASSERT_TRUE(line.starts_with(fmt::format("{}:", kWanIP))) << line;
  const std::string port = line.substr(line.find(':') + 1, std::string::npos);
  const std::string row = fmt::format("UDP {:>5}->{}:4005", port, kNodeIP);
  EXPECT_NE(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos) << row;

  EXPECT_EQ(natmap.Terminate(), 0);
  EXPECT_EQ(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos);
}

}  // namespace
