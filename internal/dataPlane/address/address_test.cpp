#include "internal/dataPlane/address/address.h"

#include <gtest/gtest.h>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"

namespace vantle::dataplane::address {
namespace {

TEST(InSubnet, Table) {
  EXPECT_TRUE(*InSubnet("10.8.0.9", "10.8.0.0/24"));
  EXPECT_FALSE(*InSubnet("10.8.0.9", "10.9.0.0/16"));
  EXPECT_TRUE(*InSubnet("fd00::5", "fd00::/64"));
  EXPECT_EQ(InSubnet("nope", "10.8.0.0/24").error().Message(), "invalid ip address");
  // A bare address without a prefix length is an error, not a /32.
  EXPECT_EQ(InSubnet("10.8.0.9", "10.8.0.0").error().Message(),
            "invalid CIDR address: 10.8.0.0");
}

TEST(Resolve, LocalNamesAndMultiaddrs) {
  // localhost comes from the hosts file: no query leaves the machine.
  EXPECT_EQ(ResolveDomainToIP("localhost").value_or("-"), "127.0.0.1");
  namespace ma = p2p::multiaddr;
  auto ip4 = ma::NewMultiaddr("/ip4/203.0.113.7/udp/4001/quic-v1");
  ASSERT_TRUE(ip4.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*ip4).value_or("-"), "203.0.113.7");
  auto ip6 = ma::NewMultiaddr("/ip6/fd00::7/tcp/1");
  ASSERT_TRUE(ip6.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*ip6).value_or("-"), "fd00::7");
  auto dns = ma::NewMultiaddr("/dns4/localhost/tcp/4001");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*dns).value_or("-"), "127.0.0.1");
  // A lone peer identity matches neither the IP nor the DNS cases, so the loop runs out and the
  // final error is returned.
  auto p2p = ma::NewMultiaddr("/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(p2p.ok());
  EXPECT_EQ(ResolveMultiaddrObjToIP(*p2p).error().Message(),
            "no IP or DNS component found in multiaddr");
}

TEST(Subnet, OfInterface) {
  EXPECT_EQ(GetSubnetForInterface("lo").value_or("-"), "127.0.0.0/8");
  EXPECT_EQ(GetSubnetForInterface("nosuch0").error().Message(),
            "failed to get interface by name: no such network interface");
}

// `remote` must be valid multiaddress text, because the parse result is dereferenced unchecked.
std::shared_ptr<p2p::testing::FakeConn> ConnTo(const p2p::peer::ID& p, std::string_view remote) {
  p2p::testing::FakeConnParams params;
  params.remote_peer = p;
  params.remote_addr = *p2p::multiaddr::NewMultiaddr(remote);
  return p2p::testing::FakeConn::New(std::move(params));
}

TEST(Conns, DirectOnlyWhenOneConnectionIsNotRelayed) {
  auto kp = p2p::crypto::GenerateEd25519Key();
  const p2p::peer::ID peer = *p2p::peer::IDFromPublicKey(*kp->pub);
  p2p::testing::FakeNetwork net;
  EXPECT_FALSE(IsDirectConn(peer, net));

  auto relayed = ConnTo(peer,
      "/ip4/203.0.113.9/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit");
  auto direct = ConnTo(peer, "/ip4/198.51.100.4/udp/4001/quic-v1");
  EXPECT_TRUE(IsRelayConn(*relayed));
  EXPECT_FALSE(IsRelayConn(*direct));

  // The relayed connection is added first, so the later true result needs a check that goes on
  // past it.
  net.AddConn(relayed);
  EXPECT_FALSE(IsDirectConn(peer, net));
  net.AddConn(direct);
  EXPECT_TRUE(IsDirectConn(peer, net));
  // Closed but still listed, as the swarm lists it until it leaves the table.
  ASSERT_TRUE(direct->Close().ok());
  // The relayed connection is still open here, so false means that the closed direct one was
  // passed over.
  EXPECT_FALSE(IsDirectConn(peer, net));
}

}  // namespace
}  // namespace vantle::dataplane::address
