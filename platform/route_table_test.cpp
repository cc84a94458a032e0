/*
 * Runs the parser over a fixed table and the reader over the live one. The live test asks only for
 * success, since the host's routes are not known.
 */
#include "platform/route_table.h"

#include <gtest/gtest.h>

namespace vantle::platform {
namespace {

TEST(RouteTable, ParsesProcNetRoute) {
  // Three default routes differ in flags, then comes a subnet route; the last line has two fields,
  // under the eight required, so four rows remain.
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
      "*\t00000000\t00000000\t0201\t0\t0\t10\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "garbage line\n";
  auto routes = ParseProcNetRoute(text);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].iface, "eth0");
  EXPECT_TRUE(routes[0].IsDefault());
  EXPECT_TRUE(routes[0].HasGateway());
  // Holds on a little-endian host, where 0101A8C0 is stored as C0 A8 01 01.
  EXPECT_EQ(routes[0].gateway.String(), "192.168.1.1");
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_FALSE(routes[1].HasGateway());
  // Flags 0201 are 0x0200 (reject) plus 0x0001 (up).
  EXPECT_TRUE(routes[2].Reject());
  EXPECT_FALSE(routes[3].IsDefault());
  EXPECT_EQ(routes[3].destination.String(), "192.168.1.0");
  EXPECT_EQ(routes[3].mask.String(), "255.255.255.0");
}

TEST(RouteTable, ReadsThisNamespace) {
  auto r = ReadIPv4RouteTable();
  ASSERT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace vantle::platform
