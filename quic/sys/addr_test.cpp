/*
 * Runs a table of texts through parseAddr and checks that accepted ones print back in normal form
 * with the right family and length, then checks the wildcard test on three addresses.
 */
#include "quic/sys/addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quic {
namespace {

TEST(AddrTest, ParseAndPrint) {
  struct addrCase {
    const char* in;
    const char* out;  // nullptr: refused
    int family;
  };
  // Accepted inputs include both ends of the port range, 0 and 65535. The refused ones cover a
  // missing, empty, oversized or malformed port, IPv6 without brackets, and a host name.
  for (const auto& tc : {addrCase{"127.0.0.1:4433", "127.0.0.1:4433", AF_INET},
                         addrCase{"[::1]:443", "[::1]:443", AF_INET6}, addrCase{":0", "[::]:0", AF_INET6},
                         addrCase{"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", AF_INET6},
                         addrCase{"0.0.0.0:65535", "0.0.0.0:65535", AF_INET}, addrCase{"127.0.0.1", nullptr, 0},
                         addrCase{"127.0.0.1:65536", nullptr, 0}, addrCase{"::1:443", nullptr, 0},
                         addrCase{"example.com:443", nullptr, 0}, addrCase{"1.2.3.4:", nullptr, 0},
                         addrCase{"1.2.3.4:8x", nullptr, 0}}) {
    auto a = parseAddr(tc.in);
    if (!tc.out) {
      EXPECT_FALSE(a.ok()) << tc.in;
      continue;
    }
    ASSERT_TRUE(a.ok()) << tc.in << ": " << a.status().Message();
    EXPECT_EQ(addrString(*a), tc.out);
    EXPECT_EQ(a->ss_family, tc.family);
    EXPECT_EQ(addrLen(*a), tc.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  // A zeroed storage has family AF_UNSPEC.
  EXPECT_EQ(addrString(sockaddr_storage{}), "<nil>");
  EXPECT_TRUE(addrIsUnspecified(*parseAddr("0.0.0.0:1")));
  EXPECT_TRUE(addrIsUnspecified(*parseAddr("[::]:1")));
  EXPECT_FALSE(addrIsUnspecified(*parseAddr("127.0.0.1:1")));
}

}  // namespace
}  // namespace quic
