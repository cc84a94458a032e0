/*
 * Checks the wildcard expansion against a fixed interface list, so that order and filtering can be
 * compared exactly as text. A table of cases that succeed is followed by one that must fail.
 */
#include "p2pstack/multiaddr/net/interfaces.h"

#include <gtest/gtest.h>

namespace p2p::manet {
namespace {

using multiaddr::Multiaddr;

// Dereferences each parse result unchecked, so the texts must be valid multiaddresses.
std::vector<Multiaddr> Addrs(std::vector<std::string> texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(*Multiaddr::FromString(t));
  return out;
}

TEST(InterfacesTest, UnspecifiedListenAddressesExpandPerFamilyWithoutLinkLocal) {
  // The families are interleaved and a link-local address sits between two usable IPv6 ones, so
  // the results show the filtering and that interface order is kept.
  const auto ifaces = Addrs({"/ip4/127.0.0.1", "/ip6/::1", "/ip4/10.0.0.5", "/ip6/fe80::1", "/ip6/fd00::5"});
  const struct {
    std::vector<std::string> listen;
    std::string want;
  } cases[] = {
      {{"/ip4/0.0.0.0/tcp/4001"}, "[/ip4/127.0.0.1/tcp/4001 /ip4/10.0.0.5/tcp/4001]"},
      {{"/ip6/::/udp/4001/quic-v1"}, "[/ip6/::1/udp/4001/quic-v1 /ip6/fd00::5/udp/4001/quic-v1]"},
      {{"/ip4/10.0.0.9/tcp/1", "/ip4/0.0.0.0/tcp/2"},
       "[/ip4/10.0.0.9/tcp/1 /ip4/127.0.0.1/tcp/2 /ip4/10.0.0.5/tcp/2]"},
      {{"/dns4/example.com/tcp/1"}, "[/dns4/example.com/tcp/1]"},
      // Only an address that starts with its IP is expanded.
      {{"/ip6zone/eth0/ip6/::/tcp/1"}, "[/ip6zone/eth0/ip6/::/tcp/1]"},
  };
  for (const auto& c : cases) {
    auto r = ResolveUnspecifiedAddresses(Addrs(c.listen), ifaces);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(multiaddr::ListString(*r), c.want);
  }

  // No interface of the family: nothing results, which fails.
  auto none = ResolveUnspecifiedAddresses(Addrs({"/ip6/::/tcp/1"}), Addrs({"/ip4/10.0.0.5", "/ip6/fe80::1"}));
  // One interface has the wrong family and the other is link-local, so both filters are exercised.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "failed to resolve unspecified addresses: [/ip6/::/tcp/1]");
}

}  // namespace
}  // namespace p2p::manet
