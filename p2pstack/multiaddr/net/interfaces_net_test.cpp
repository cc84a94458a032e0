// Expansion of wildcard listen addresses over the interfaces of a namespace of the
// test's own with two veth pairs.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2pstack/multiaddr/net/interfaces.h"
#include "platform/testing/netns.h"

namespace p2p::manet {
namespace {

using multiaddr::Multiaddr;
namespace ptest = vantle::platform::testing;

// Runs the expansion on addresses the kernel reports rather than on a fixed list, so it also
// covers InterfaceMultiaddrs.
TEST(InterfacesNetTest, WildcardListenAddressesExpandToTheNamespacesInterfaces) {
  if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  ptest::NetNamespace ns("mif");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  // The links must exist before addresses are put on them. `nodad` skips duplicate address
  // detection, so fd77::1 is usable at once. Both ends of each pair are brought up, because a veth
  // has a carrier only while its peer is up too.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
           {"link", "add", "vc", "type", "veth", "peer", "name", "vd"},
           {"addr", "add", "10.77.1.1/24", "dev", "va"},
           {"addr", "add", "10.77.2.1/24", "dev", "vc"},
           {"addr", "add", "fd77::1/64", "dev", "vc", "nodad"},
           {"link", "set", "va", "up"}, {"link", "set", "vb", "up"},
           {"link", "set", "vc", "up"}, {"link", "set", "vd", "up"}}) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // InterfaceMultiaddrs sees the namespace of the calling thread, so it is called inside Run.
  ns.Run([&] {
    auto ifaces = InterfaceMultiaddrs();
    ASSERT_TRUE(ifaces.ok()) << ifaces.error().Message();
    std::vector<Multiaddr> listen = {*Multiaddr::FromString("/ip4/0.0.0.0/tcp/4001"),
                                     *Multiaddr::FromString("/ip6/::/udp/4001/quic-v1"),
                                     *Multiaddr::FromString("/ip4/10.77.1.1/tcp/5")};
    auto r = ResolveUnspecifiedAddresses(listen, *ifaces);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.String());
    // Sorted because the interfaces come in the kernel's order, which the test does not fix.
    std::sort(got.begin(), got.end());
    // The veths' own link-local IPv6 addresses are listed but never announced.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/ip4/10.77.1.1/tcp/4001", "/ip4/10.77.1.1/tcp/5", "/ip4/10.77.2.1/tcp/4001",
                       "/ip4/127.0.0.1/tcp/4001", "/ip6/::1/udp/4001/quic-v1",
                       "/ip6/fd77::1/udp/4001/quic-v1"}));
  });
}

}  // namespace
}  // namespace p2p::manet
