// Initialising a plane in a namespace of the test's own: a tunnel port that is not a
// number fails before any node exists, with the device made and closable.
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/tun/tun.h"
#include "platform/testing/netns.h"

namespace vantle::dataplane::forwarding {
namespace {

class DataPlaneInitNetTest : public cfg::CfgTest {};

TEST_F(DataPlaneInitNetTest, ANonNumericTunnelPortFailsBeforeANodeExists) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("dpi");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  config::ConfigOutput c = config::VANTLEAGENTCFG();
  c.DataPlaneTunPort = "abc";
  config::UpdateVantleAgentCfg(c);
  auto plane = NewDataPlane();
  ASSERT_TRUE(plane.ok()) << plane.error().Message();
  DataPlane& p = **plane;
  util::Status st = ns.Run([&] { return DataPlaneInit(p); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "error creating LibP2P Node: invalid tunnel port \"abc\"");
  EXPECT_EQ(p.Host, nullptr);
  ASSERT_NE(p.TunDev, nullptr);
  EXPECT_EQ(DataPlaneTunName(), "dp-tun0");
  EXPECT_TRUE(ns.Ip({"link", "show", "dev", "dp-tun0"}).ok());
  ns.Run([&] { (void)p.TunDev->Close(); });
  EXPECT_FALSE(ns.Ip({"link", "show", "dev", "dp-tun0"}).ok());
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
