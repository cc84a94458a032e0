#include "platform/ip.h"

#include <gtest/gtest.h>

namespace vantle::platform {
namespace {

TEST(IP, ParseAddresses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"10.8.0.5", "10.8.0.5"},   {"0.0.0.0", "0.0.0.0"},    {"255.255.255.255", "255.255.255.255"},
      {"fd00::1", "fd00::1"},     {"::ffff:1.2.3.4", "1.2.3.4"}, {"::", "::"},
      {"010.1.1.1", nullptr},     {"1.2.3", nullptr},        {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},     {"", nullptr},             {"a.b.c.d", nullptr},
      {"1.2.3.4 ", nullptr},      {"fe80::1%eth0", nullptr}, {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->is4());
}

TEST(IP, ParseCIDRAndContains) {
  auto c = ParseCIDR("10.8.0.5/16");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ip.String(), "10.8.0.5");
  EXPECT_EQ(c->net.String(), "10.8.0.0/16");
  EXPECT_TRUE(c->net.Contains(*ParseIP("10.8.255.1")));
  EXPECT_FALSE(c->net.Contains(*ParseIP("10.9.0.1")));
  EXPECT_FALSE(c->net.Contains(*ParseIP("fd00::1")));
  EXPECT_EQ(ParseCIDR("0.0.0.0/1")->net.String(), "0.0.0.0/1");
  EXPECT_EQ(ParseCIDR("200.1.2.3/1")->net.String(), "128.0.0.0/1");
  EXPECT_EQ(ParseCIDR("8000::1/1")->net.String(), "8000::/1");
  EXPECT_EQ(ParseCIDR("::ffff:10.1.2.3/120")->net.String(), "10.1.2.0/24");
  for (const char* bad : {"10.8.0.5", "10.8.0.5/33", "10.8.0.5/", "10.8.0.5/a", "x/8",
                          "fd00::/129", "10.0.0.0/08"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(IP, Classes) {
  EXPECT_TRUE(ParseIP("169.254.3.4")->IsLinkLocalUnicast());
  EXPECT_TRUE(ParseIP("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(ParseIP("127.0.0.2")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_TRUE(ParseIP("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(ParseIP("10.0.0.1")->IsLoopback());
  EXPECT_EQ(IPAddr::V4FromUint(0x0a000001).String(), "10.0.0.1");
}

}  // namespace
}  // namespace vantle::platform
