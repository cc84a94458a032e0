// The daemon's start in a network namespace of the test's own: tunnel state that an
// earlier run left on "dp-tun0" is removed before the daemon runs on. Needs root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vantle-agent-daemon/daemon_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace vantle::daemon::testing;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::TempDir;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DaemonNet, StaleTunnelRoutesAreRemovedAtStart) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  NetNamespace ns("dstale");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto ip = [&](std::vector<std::string> args) {
    auto r = ns.Ip(args);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::string();
  };
  // What a run that died leaves: a persistent dp-tun0 with the split default routes and
  // the IPv6 leak-protection halves.
  ip({"tuntap", "add", "dev", "dp-tun0", "mode", "tun"});
  ip({"link", "set", "dp-tun0", "up"});
  ip({"route", "add", "0.0.0.0/1", "dev", "dp-tun0"});
  ip({"route", "add", "128.0.0.0/1", "dev", "dp-tun0"});
  ip({"-6", "route", "add", "unreachable", "::/1"});
  ip({"-6", "route", "add", "unreachable", "8000::/1"});
  ASSERT_TRUE(Has(ip({"route", "show"}), "128.0.0.0/1 dev dp-tun0"));

  TempDir root("vantle-daemon");
  // `ip netns exec` execs the daemon in place, so the child's pid is the daemon's.
  Child c = SpawnArgs({"ip", "netns", "exec", ns.name(), VANTLE_DAEMON_BINARY}, root.path());
  ASSERT_TRUE(WaitForLog(root.path(), kStarted, c)) << ReadFile(LogPath(root.path()));
  std::string v4 = ip({"route", "show"});
  std::string v6 = ip({"-6", "route", "show"});
  Ended e = Stop(c);
  ASSERT_TRUE(ExitedWith(e, 0)) << e.status << e.err;

  EXPECT_FALSE(Has(v4, "dev dp-tun0")) << v4;
  EXPECT_FALSE(Has(v6, "unreachable")) << v6;
  std::string log = ReadFile(LogPath(root.path()));
  EXPECT_EQ(CountOf(log, "[WARNING]: Removed stale route: "), 4u) << log;
  EXPECT_FALSE(Has(log, "No stale routes found")) << log;
  // The clean-up ran before the daemon's later steps.
  EXPECT_LT(log.find("Removed stale route"), log.find("Device authorisation state restored")) << log;
}

}  // namespace
