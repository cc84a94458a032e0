// The local address of a dial chosen by route, in a namespace of the test's own that
// carries 192.168.1.10 and 10.77.2.1 besides loopback: listeners on
// 192.168.1.10:4001 and 127.0.0.1:4002 dial loopback from 4002, a destination whose
// route prefers 192.168.1.10 from 4001, and one whose route prefers another address
// from an ephemeral port.
#include <gtest/gtest.h>

#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/net/reuseport/reuseport.h"
#include "platform/testing/netns.h"

namespace p2p::reuseport {
namespace {

using multiaddr::Multiaddr;
using vantle::platform::testing::NetNamespace;

Multiaddr MA(const std::string& s) { return *Multiaddr::FromString(s); }

TEST(ReuseportNet, ChoosesTheListenerOfTheRoutesPreferredSource) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace ns("rpt");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
           {"addr", "add", "192.168.1.10/24", "dev", "va"},
           {"addr", "add", "10.77.2.1/24", "dev", "va"},
           {"link", "set", "va", "up"},
           {"link", "set", "vb", "up"}}) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  ns.Run([&] {
    Transport t;
    auto specific = t.Listen(MA("/ip4/192.168.1.10/tcp/4001"));
    auto loopback = t.Listen(MA("/ip4/127.0.0.1/tcp/4002"));
    ASSERT_TRUE(specific && loopback);
    struct Row {
      std::string target;  // a plain listener there
      std::string from;    // the source the peer sees; "" for any ephemeral port
    } rows[] = {
        {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/4002"},
        {"/ip4/192.168.1.10/tcp/0", "/ip4/192.168.1.10/tcp/4001"},
        {"/ip4/10.77.2.1/tcp/0", ""},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.target);
      auto target = manet::ListenTCP(MA(row.target));
      ASSERT_TRUE(target) << target.error().Message();
      auto c = t.Dial((*target)->Multiaddr());
      ASSERT_TRUE(c) << c.error().Message();
      auto in = (*target)->Accept();
      ASSERT_TRUE(in);
      const auto seen = (*in)->RemoteMultiaddr();
      if (!row.from.empty()) {
        EXPECT_EQ(seen.String(), row.from);
      } else {
        EXPECT_EQ(*seen.ValueForProtocol(multiaddr::P_IP4), "10.77.2.1");
        EXPECT_NE(*seen.ValueForProtocol(multiaddr::P_TCP), "4001");
        EXPECT_NE(*seen.ValueForProtocol(multiaddr::P_TCP), "4002");
      }
      (void)(*c)->Close();
      (void)(*in)->Close();
      (void)(*target)->Close();
    }
    (void)(*loopback)->Close();
    // Only a specific listener left: link-local and multicast destinations are refused.
    for (const char* ip : {"169.254.1.1", "224.0.0.1"}) {
      auto c = t.Dial(MA(fmt::format("/ip4/{}/tcp/4001", ip)));
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), fmt::format("undialable IP: {}", ip));
    }
    (void)(*specific)->Close();
    // Only an unspecified listener: the same dial is attempted (and fails on its own).
    auto any = t.Listen(MA("/ip4/0.0.0.0/tcp/0"));
    ASSERT_TRUE(any);
    auto ctx = vantle::util::WithTimeout(nullptr, std::chrono::seconds(1)).first;
    auto c = t.DialContext(ctx, MA("/ip4/169.254.1.1/tcp/4001"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().find("undialable"), std::string::npos) << c.error().Message();
    (void)(*any)->Close();
  });
}

}  // namespace
}  // namespace p2p::reuseport
