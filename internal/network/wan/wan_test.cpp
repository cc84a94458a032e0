/*
 * Feeds hand-written route tables in the /proc/net/route format through the parser and checks
 * which interface and gateway the choice rules pick. The cache tests drive a WANCache with a
 * scripted table source and a hand-moved clock, so expiry is checked without waiting. The last
 * tests cover address formatting and the look-up of an interface that must not exist on the host
 * running them.
 */
#include "internal/network/wan/wan.h"

#include <gtest/gtest.h>

namespace vantle::network {
namespace {

using platform::IPv4RouteLine;
using platform::ParseProcNetRoute;

// Rows follow this header with addresses as the kernel prints them on a little-endian machine:
// 0101A8C0 is the bytes C0 A8 01 01 read backwards, 192.168.1.1.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(WAN, ChoiceFollowsMetricAndSkipsUnusableRoutes) {
  struct Case {
    const char* table;
    const char* wan;  // nullptr: none
    const char* gateway;
  } cases[] = {
      // Lower metric wins regardless of order.
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "wlan0", "192.168.2.1"},
      // A default on a link (no gateway) is the WAN, but the gateway comes from the next.
      {"tun3\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "tun3", "192.168.1.1"},
      // An unreachable default and a route that is down are not routes out.
      {"*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "eth0", "192.168.1.1"},
      // Equal metrics: the first listed.
      {"a0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
       "b0\t00000000\t0201A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "a0", "192.168.1.1"},
      {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto routes = ParseProcNetRoute(std::string(kHeader) + c.table);
    auto wan = WANFromRoutes(routes);
    auto gw = GatewayFromRoutes(routes);
    if (c.wan) {
      // value_or turns a missing answer into a plain mismatch against "-" instead of reading an
      // empty optional.
      EXPECT_EQ(wan.value_or("-"), c.wan) << c.table;
    } else {
      EXPECT_FALSE(wan) << c.table;
    }
    if (c.gateway) {
      EXPECT_EQ(gw.value_or("-"), c.gateway) << c.table;
    } else {
      EXPECT_FALSE(gw) << c.table;
    }
  }
}

TEST(WAN, CacheLivesTenSecondsAndDiesOnInvalidate) {
  // The lister and the clock capture these locals by reference, so changing table or now below
  // takes effect at the next Get.
  int listings = 0;
  std::string table = std::string(kHeader) +
                      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  WANCache cache(
      [&]() -> util::Result<std::vector<IPv4RouteLine>> {
        ++listings;
        return ParseProcNetRoute(table);
      },
      [&] { return now; });
  EXPECT_EQ(*cache.Get(), "eth0");
  // The limit is exact: at 9.999 s the stored name still answers, and one more millisecond makes
  // 10 s, which counts as expired and lists again.
  now += std::chrono::milliseconds(9999);
  EXPECT_EQ(*cache.Get(), "eth0");
  EXPECT_EQ(listings, 1);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(*cache.Get(), "eth0");
  EXPECT_EQ(listings, 2);
  cache.Invalidate();
  EXPECT_EQ(*cache.Get(), "eth0");
  EXPECT_EQ(listings, 3);

  // No default route: the error, and the cache is left as it was (empty here).
  table = kHeader;
  // The clock has not moved since the last listing, so without this the cached eth0 would hide the
  // emptied table.
  cache.Invalidate();
  auto none = cache.Get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no default route found");
}

TEST(WAN, ListerFailureIsWrapped) {
  // The prefix is put on by the lister itself; the expected text shows that Get passes the error
  // on without adding another.
  WANCache cache([]() -> util::Result<std::vector<IPv4RouteLine>> {
    return util::Errorf("failed to get route list: {}", util::Error::New("boom"));
  }, [] { return std::chrono::steady_clock::now(); });
  EXPECT_EQ(cache.Get().error().Message(), "failed to get route list: boom");
}

TEST(WAN, InttoIP4) {
  EXPECT_EQ(InttoIP4(0), "0.0.0.0");
  EXPECT_EQ(InttoIP4(0xffffffffu), "255.255.255.255");
  EXPECT_EQ(InttoIP4(0x0a000001u), "10.0.0.1");
}

TEST(WAN, MissingInterface) {
  auto r = GetInterfaceIpv4Addr("no-such-if0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no such network interface");
  // The look-up error does not reach a caller of ListenIPv4Addr: an unknown or empty name falls
  // back to the wildcard.
  EXPECT_EQ(ListenIPv4Addr("no-such-if0"), "0.0.0.0");
  EXPECT_EQ(ListenIPv4Addr(""), "0.0.0.0");
}

}  // namespace
}  // namespace vantle::network
