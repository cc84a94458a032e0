// WAN choice and interface addresses inside a namespace of the test's own.
#include <gtest/gtest.h>

#include "internal/network/wan/wan.h"
#include "platform/testing/netns.h"

namespace vantle::network {
namespace {

using platform::testing::NetNamespace;

// Gives each test its own network namespace, set up through ip commands. The readers look at the
// calling thread's namespace, so the lookups sit inside ns_->Run. Skipping in SetUp keeps the test
// body from running, so a null ns_ is not used.
class WANNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns_ = std::make_unique<NetNamespace>("wan");
    ASSERT_TRUE(ns_->ok()) << ns_->error().Message();
  }
  // ASSERT_TRUE returns from this helper alone: a failed ip command marks the test failed, but its
  // body goes on with the next step.
  void Ip(std::vector<std::string> args) {
    auto r = ns_->Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // An interface with a peer inside the namespace (veth: present on every kernel that
  // has namespaces), both ends up.
  void Link(const std::string& name) {
    Ip({"link", "add", name, "type", "veth", "peer", "name", name + "-p"});
    Ip({"link", "set", name + "-p", "up"});
    Ip({"link", "set", name, "up"});
  }
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(WANNetTest, TwoDefaultRoutesOfDifferentMetric) {
  Link("wan-a");
  Link("wan-b");
  Ip({"addr", "add", "10.10.1.2/24", "dev", "wan-a"});
  Ip({"addr", "add", "10.10.2.2/24", "dev", "wan-b"});
  Ip({"route", "add", "default", "via", "10.10.1.1", "dev", "wan-a", "metric", "200"});
  // Added second, but metric 100 beats 200, so wan-b has to win on metric and not on order.
  Ip({"route", "add", "default", "via", "10.10.2.1", "dev", "wan-b", "metric", "100"});

  ns_->Run([] {
    // The cache is shared by the whole process, so a name found by an earlier test could otherwise
    // answer here.
    InvalidateCachedWAN();
    auto wan = GetHighestPriorityWAN();
    ASSERT_TRUE(wan.ok()) << wan.error().Message();
    EXPECT_EQ(*wan, "wan-b");
    auto gw = GetDefaultGateway();
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    EXPECT_EQ(*gw, "10.10.2.1");
    EXPECT_EQ(GetInterfaceIpv4Addr("wan-b").value_or("-"), "10.10.2.2");
    EXPECT_EQ(ListenIPv4Addr("wan-b"), "10.10.2.2");
  });

  // The preferred route goes away: within the cache's life the old answer stays, a
  // wake drops it.
  Ip({"route", "del", "default", "via", "10.10.2.1", "dev", "wan-b"});
  ns_->Run([] {
    // The kernel now has only wan-a's default; wan-b comes from the cache, which holds if this
    // runs within 10 s of the first lookup.
    EXPECT_EQ(GetHighestPriorityWAN().value_or("-"), "wan-b");
    WANAfterWake();
    EXPECT_EQ(GetHighestPriorityWAN().value_or("-"), "wan-a");
    EXPECT_EQ(GetDefaultGateway().value_or("-"), "10.10.1.1");
    InvalidateCachedWAN();
  });
}

TEST_F(WANNetTest, NoDefaultRoute) {
  ns_->Run([] {
    InvalidateCachedWAN();
    EXPECT_EQ(GetHighestPriorityWAN().error().Message(), "no default route found");
    EXPECT_EQ(GetDefaultGateway().error().Message(), "no default gateway found");
  });
}

TEST_F(WANNetTest, AddressChoice) {
  Link("ll0");
  Ip({"addr", "add", "169.254.3.4/16", "dev", "ll0"});
  ns_->Run([] {
    EXPECT_EQ(GetInterfaceIpv4Addr("ll0").value_or("-"), "169.254.3.4");
    // A link-local address serves as the fallback answer above but is not routable, so the
    // listener binds the wildcard.
    EXPECT_EQ(ListenIPv4Addr("ll0"), "0.0.0.0");
  });
  Ip({"addr", "add", "192.168.1.20/24", "dev", "ll0"});
  ns_->Run([] { EXPECT_EQ(GetInterfaceIpv4Addr("ll0").value_or("-"), "192.168.1.20"); });

  Link("v6only");
  Ip({"addr", "add", "fd00::5/64", "dev", "v6only"});
  ns_->Run([] {
    EXPECT_EQ(GetInterfaceIpv4Addr("v6only").error().Message(),
              "interface v6only don't have an ipv4 address");
    EXPECT_EQ(ListenIPv4Addr("v6only"), "0.0.0.0");
  });
}

}  // namespace
}  // namespace vantle::network
