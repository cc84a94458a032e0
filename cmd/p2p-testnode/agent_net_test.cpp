// p2p-testnode agent in a namespace of its own: while the plane runs, dp-tun0 is up with
// the tunnel address and the overlay route goes through it; after SIGTERM both are
// gone. An empty tunnel address brings the device up with no address and no route.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <string>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::util::testutil::Eventually;

// The IPv4 addresses of dp-tun0 and whether it is up; nullopt when it does not exist.
struct Link {
  bool up = false;
  std::vector<std::string> addrs;
};
std::optional<Link> TunLink(const NetNamespace& ns) {
  auto out = ns.Ip({"-j", "addr", "show", "dev", "dp-tun0"});
  if (!out.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (!j.is_array() || j.empty()) return std::nullopt;
  Link l;
  for (const auto& f : j[0].value("flags", nlohmann::json::array())) l.up = l.up || f == "UP";
  for (const auto& a : j[0].value("addr_info", nlohmann::json::array())) {
    if (a.value("family", "") == "inet") l.addrs.push_back(a.value("local", ""));
  }
  return l;
}

// The IPv4 routes through dp-tun0.
std::vector<std::string> TunRoutes(const NetNamespace& ns) {
  std::vector<std::string> out;
  auto text = ns.Ip({"-j", "-4", "route", "show"});
  if (!text.ok()) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    if (r.value("dev", "") == "dp-tun0") out.push_back(r.value("dst", ""));
  }
  return out;
}

TEST(TestNodeAgent, TunnelAddressAndRouteWhileThePlaneRuns) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  struct Case {
    const char* tun;
    std::vector<std::string> addrs;
    std::vector<std::string> routes;
  };
  for (const Case& c : {Case{"10.1.2.3/16", {"10.1.2.3"}, {"10.1.0.0/16"}}, Case{"", {}, {}}}) {
    SCOPED_TRACE(std::string("tunnel address \"") + c.tun + "\"");
    NetNamespace ns("agt");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    vantle::platform::testing::TempDir root("vantle-agent");
    NsChild agent(ns, {P2P_TESTNODE, "agent", "--root", root.path(), "--port", "0", "--tun", c.tun});
    ASSERT_TRUE(agent.ok());
    ASSERT_NE(agent.WaitFor("ready"), "") << agent.Output();
    EXPECT_TRUE(agent.Saw("peer 12D3KooW")) << agent.Output();
    EXPECT_TRUE(agent.Saw("listen /ip4/")) << agent.Output();

    auto link = TunLink(ns);
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->up);
    EXPECT_EQ(link->addrs, c.addrs);
    EXPECT_EQ(TunRoutes(ns), c.routes);

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_NE(agent.WaitFor("disabled in "), "") << agent.Output();
    EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
    EXPECT_TRUE(Eventually([&] {
      auto l = TunLink(ns);
      return !l.has_value() || l->addrs.empty();
    }));
    EXPECT_TRUE(TunRoutes(ns).empty());
  }
}

}  // namespace
