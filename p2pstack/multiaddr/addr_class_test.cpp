/*
 * Pins the address classes with a table that gives, for each address, the full set of classes it
 * belongs to. Each row is parsed, put to all five address tests, and the answers are gathered into
 * one bit set for a single comparison. The name tests are also called directly, for spellings and
 * near misses in the matching.
 */
#include "p2pstack/multiaddr/addr_class.h"

#include <gtest/gtest.h>

namespace p2p::multiaddr {
namespace {

// The address-class table: every row names the classes an address is in.
TEST(AddrClass, Table) {
  // One bit for each class, so a row can name several: kPriv | kLink6 is 2 + 16 = 18, and 0 means
  // no class.
  constexpr unsigned kLoop = 1;
  constexpr unsigned kPriv = 2;
  constexpr unsigned kPub = 4;
  constexpr unsigned kUnspec = 8;
  constexpr unsigned kLink6 = 16;
  struct Case {
    const char* addr;
    unsigned classes;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", kLoop | kPriv},
      {"/ip6/::1/udp/1/quic-v1", kLoop | kPriv},
      {"/ip4/10.1.2.3/tcp/1", kPriv},
      {"/ip4/100.64.0.9/udp/1/quic-v1", kPriv},  // the tunnel range
      {"/ip4/172.16.0.1", kPriv},
      {"/ip4/192.168.0.1", kPriv},
      {"/ip4/169.254.0.1", kPriv},
      {"/ip6/fd00::1", kPriv},
      {"/ip6/fe80::1", kPriv | kLink6},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", kPriv | kLink6},  // the zone is passed over
      {"/ip6zone/a/ip6zone/b/ip6/2606:4700::1", kPub},
      {"/ip4/0.0.0.0/tcp/0", kUnspec},
      {"/ip6/::/udp/0", kUnspec},
      {"/ip4/1.2.3.4/tcp/1", kPub},
      {"/ip6/2606:4700::1111/udp/1/quic-v1", kPub},
      {"/ip6/64:ff9b::102:304", kPub},
      {"/ip4/192.0.2.1/tcp/1", 0},  // documentation: neither private nor public
      {"/ip6/2001:db8::1", 0},
      {"/ip4/198.18.0.1", 0},
      {"/ip4/224.0.0.1", 0},
      {"/ip4/255.255.255.255", 0},
      {"/ip6/ff02::1", 0},
      {"/dns/localhost/tcp/1", kPriv},
      {"/dns4/node.localhost/tcp/1", kPriv},
      {"/dns6/LocalHost/tcp/1", kPriv},
      {"/dnsaddr/localhost.", kPriv},
      {"/dns/notlocalhost/tcp/1", kPub},
      {"/dns/localhost.example.com", kPub},
      {"/dns4/example.com/tcp/1", kPub},
      {"/dns/printer.local", 0},
      {"/dns/local", 0},
      {"/dns/router.home.arpa", 0},
      {"/dns/x.test", 0},
      {"/dns/contest", kPub},  // under ".test" only with the dot
      {"/dns/a.invalid", 0},
      {"/dns/4.3.2.1.in-addr.arpa", 0},
      {"/dns/b.ip6.arpa", 0},
      {"/dns/arpa", kPub},
      {"/tcp/1/ip4/10.0.0.1", 0},  // the first component decides
      {"/p2p-circuit", 0},
      {"/unix/tmp/a.sock", 0},
      {"/ip4/10.0.0.1/p2p-circuit/ip4/1.2.3.4", kPriv},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::FromString(c.addr);
    ASSERT_TRUE(m) << c.addr;
    // Comparing the whole set makes a row fail for a class it wrongly gains as well as for one it
    // lacks.
    unsigned got = (IsIPLoopback(*m) ? kLoop : 0) | (IsPrivateAddr(*m) ? kPriv : 0) |
                   (IsPublicAddr(*m) ? kPub : 0) | (IsIPUnspecified(*m) ? kUnspec : 0) |
                   (IsIP6LinkLocal(*m) ? kLink6 : 0);
    EXPECT_EQ(got, c.classes) << c.addr;
  }
  // A default address has no component to decide by, so it is neither private nor public.
  EXPECT_FALSE(IsPrivateAddr(Multiaddr()));
  EXPECT_FALSE(IsPublicAddr(Multiaddr()));
}

TEST(AddrClass, Names) {
  EXPECT_TRUE(IsLocalhostName("localhost"));
  // Needs all three steps: the trailing dot removed, the case folded, and the match made below the
  // domain.
  EXPECT_TRUE(IsLocalhostName("a.b.LOCALHOST."));
  // Ends in the domain's letters but has no dot before them, as "latest" has none before "test".
  EXPECT_FALSE(IsLocalhostName("xlocalhost"));
  EXPECT_FALSE(IsLocalhostName(""));
  EXPECT_TRUE(IsSpecialUseName("home.arpa"));
  EXPECT_TRUE(IsSpecialUseName("Printer.Local."));
  // Listed domains lie under "arpa", but matching runs downwards only: a parent of a listed domain
  // is not itself special.
  EXPECT_FALSE(IsSpecialUseName("arpa"));
  EXPECT_FALSE(IsSpecialUseName("latest"));
}

}  // namespace
}  // namespace p2p::multiaddr
