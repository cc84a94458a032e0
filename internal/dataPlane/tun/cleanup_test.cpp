/*
 * Pins down which words of a DNS text count as addresses, and that a device name serves as its own
 * network service. The second test needs a loopback interface called lo.
 */
#include "internal/dataPlane/tun/cleanup.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/tun/tun.h"

namespace vantle::dataplane::tun {
namespace {

TEST(ParseDNSValues, KeepsAddressesAsWritten) {
  using V = std::vector<std::string>;
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"1.1.1.1,8.8.8.8", {"1.1.1.1", "8.8.8.8"}},
      {" 1.1.1.1 , 8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
      {"[fd00::1], [fd00::2]", {"fd00::1", "fd00::2"}},
      {"FD00::0001", {"FD00::0001"}},  // not normalised
      {"There aren't any DNS Servers set on Wi-Fi.", {}},
      {"Link 2 (eth0): 10.0.0.1 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"nameserver 10.8.0.1\nnameserver 10.8.0.2\n", {"10.8.0.1", "10.8.0.2"}},
      {"dns.example.com", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDNSValues(c.in), c.want) << c.in;
}

TEST(NetworkService, IsTheInterface) {
  EXPECT_EQ(getNetworkServiceByDevice("lo").value_or("-"), "lo");
  EXPECT_EQ(getNetworkServiceByDevice("nosuch0").error().Message(),
            "no network service found for device nosuch0");
}

}  // namespace
}  // namespace vantle::dataplane::tun
