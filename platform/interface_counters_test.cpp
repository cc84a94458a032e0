/*
 * Tests the /proc/net/dev parser on fixture text, then the reader on the host it runs on. The
 * fixture covers padded and unpadded lines, the largest 64-bit value and a line cut short; the
 * live test relies only on a loopback interface named "lo".
 */
#include "platform/interface_counters.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantle::platform {
namespace {

TEST(InterfaceCounters, ReceiveAndTransmitBytes) {
  // dp-tun0 has no space after its colon, and its receive count is 2^64 - 1, which a signed 64-bit
  // type could not hold.
  constexpr std::string_view kNetDev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:    1200      12    0    0    0     0          0         0     1200      12    0    0    0     0       0          0\n"
      "dp-tun0:18446744073709551615 3 0 0 0 0 0 0 4096 2 0 0 0 0 0 0\n";
  auto got = ParseNetDev(kNetDev);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "lo");
  EXPECT_EQ((*got)[1].name, "dp-tun0");  // counters right after the colon
  EXPECT_EQ((*got)[1].bytes_recv, 18446744073709551615u);
  EXPECT_EQ((*got)[1].bytes_sent, 4096u);

  // Keeps both header lines, since the parser drops the first two lines whatever they hold. Three
  // counters are too few to reach the sent bytes, the ninth.
  auto cut = ParseNetDev(std::string(kNetDev.substr(0, kNetDev.find("lo:"))) + "eth0: 1 2 3\n");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(), "malformed counters line for eth0");
}

TEST(InterfaceCounters, LoopbackIsListed) {
  auto all = ReadInterfaceCounters();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const InterfaceCounters& c) { return c.name == "lo"; }));
}

}  // namespace
}  // namespace vantle::platform
