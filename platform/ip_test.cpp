/*
 * Checks address and CIDR parsing, masking, containment and the class tests against tables of
 * literal texts. Inputs go in as text through ParseIP or ParseCIDR in nearly all cases, and
 * results are compared as printed text, booleans or a mask of class bits. The tests share no
 * state, so their order does not matter.
 */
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
      // An ASSERT, because the next step dereferences the optional.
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
  // An address of the other family is outside the network, whatever its bits.
  EXPECT_FALSE(c->net.Contains(*ParseIP("fd00::1")));
  EXPECT_EQ(ParseCIDR("0.0.0.0/1")->net.String(), "0.0.0.0/1");
  // A prefix that ends inside the first byte: 200 is 11001000 in binary, and keeping one bit
  // leaves 10000000, or 128.
  EXPECT_EQ(ParseCIDR("200.1.2.3/1")->net.String(), "128.0.0.0/1");
  EXPECT_EQ(ParseCIDR("8000::1/1")->net.String(), "8000::/1");
  // The prefix of a mapped address also counts the 96 bits before the IPv4 part, so 120 becomes
  // 120 - 96 = 24.
  EXPECT_EQ(ParseCIDR("::ffff:10.1.2.3/120")->net.String(), "10.1.2.0/24");
  // Prefixes that are missing, empty, not numeric, too long for the family or written with a
  // leading zero, and one bad address.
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
  for (const char* ip : {"10.0.0.1", "8.8.8.8", "fd00::1", "2001:db8::1"}) {
    EXPECT_TRUE(ParseIP(ip)->IsGlobalUnicast()) << ip;
  }
  for (const char* ip : {"0.0.0.0", "::", "127.0.0.1", "::1", "169.254.1.1", "fe80::1", "224.0.0.1", "ff02::1",
                         "255.255.255.255"}) {
    EXPECT_FALSE(ParseIP(ip)->IsGlobalUnicast()) << ip;
  }
}

// One row per boundary of each class: the first and last address inside a block and
// the neighbours just outside it.
TEST(IP, AddressClassTable) {
  constexpr unsigned kPriv = 1;
  constexpr unsigned kDoc = 2;
  constexpr unsigned kBench = 4;
  constexpr unsigned kRes = 8;
  constexpr unsigned kPub = 16;
  constexpr unsigned kLoop = 32;
  constexpr unsigned kLink = 64;
  struct Case {
    const char* ip;
    unsigned classes;
  } cases[] = {
      {"10.0.0.0", kPriv},          {"10.255.255.255", kPriv},   {"11.0.0.0", kPub},
      {"9.255.255.255", kPub},      {"172.16.0.1", kPriv},       {"172.31.255.255", kPriv},
      {"172.32.0.0", kPub},         {"172.15.255.255", kPub},    {"192.168.1.1", kPriv},
      {"192.169.0.0", kPub},        {"100.64.0.0", kPriv},       {"100.127.255.255", kPriv},
      {"100.63.255.255", kPub},     {"100.128.0.0", kPub},       {"192.0.2.1", kDoc},
      {"198.51.100.7", kDoc},       {"203.0.113.255", kDoc},     {"203.0.114.0", kPub},
      {"198.18.0.0", kBench},       {"198.19.255.255", kBench},  {"198.20.0.0", kPub},
      {"198.17.255.255", kPub},     {"0.1.2.3", kRes},           {"192.0.0.170", kRes},
      {"192.0.1.0", kPub},          {"192.88.99.1", kRes},       {"240.0.0.1", kRes},
      {"255.255.255.255", kRes},    {"127.0.0.1", kLoop},        {"169.254.1.1", kLink},
      {"224.0.0.251", 0},           {"8.8.8.8", kPub},           {"::ffff:10.1.2.3", kPriv},
      {"fc00::1", kPriv},           {"fdff:ffff::1", kPriv},     {"fe00::1", 0},
      {"fe80::1", kLink},           {"::1", kLoop},              {"::", kRes},
      {"2001:db8::1", kDoc},        {"2001:db9::1", kPub},       {"2001:2::1", kBench},
      {"2001:2:1::1", kPub},        {"100::1", kRes},            {"100:0:0:1::1", 0},
      {"2001:10::1", kRes},         {"2001:20::1", kPub},        {"2606:4700::1111", kPub},
      {"3fff:ffff::1", kPub},       {"4000::1", 0},              {"1fff::1", 0},
      {"ff02::1", 0},               {"64:ff9b::808:808", kPub},  {"64:ff9b:1::1", kPub},
      {"64:ff9b:2::1", 0},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    unsigned got = (ip->IsPrivate() ? kPriv : 0) | (ip->IsDocumentation() ? kDoc : 0) |
                   (ip->IsBenchmarking() ? kBench : 0) | (ip->IsReserved() ? kRes : 0) |
                   (ip->IsPublic() ? kPub : 0) | (ip->IsLoopback() ? kLoop : 0) |
                   (ip->IsLinkLocalUnicast() ? kLink : 0);
    EXPECT_EQ(got, c.classes) << c.ip;
  }
  // An address without a family must not fall into a class through its zero bytes.
  EXPECT_FALSE(IPAddr().IsPublic());
  EXPECT_FALSE(IPAddr().IsPrivate());
}

}  // namespace
}  // namespace vantle::platform
