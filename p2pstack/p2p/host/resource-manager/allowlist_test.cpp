/*
 * Checks the allow-list through Add, Remove, the two questions and toIPNet, with addresses written
 * as text. The table tests make a new list for every case, so no entry carries over. The removal
 * test keeps a single list, and its steps build on the entries left by the earlier ones.
 */
#include "p2pstack/p2p/host/resource-manager/allowlist.h"

#include <gtest/gtest.h>

#include "p2pstack/p2p/host/resource-manager/test_fixtures.h"

namespace p2p::rcmgr {
namespace {

using namespace testfix;
using multiaddr::Multiaddr;

// Text that does not parse is recorded as a failure and gives an empty address, so the error
// result is never dereferenced. EXPECT is used because a fatal assertion needs a function
// returning void.
Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::FromString(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

// A p2p component always holds a peer identifier: the address codec refuses any other
// value, so "failed to decode allowed peer" cannot be reached from an address.
TEST(Allowlist, AddRefusesWhatIsNoNetwork) {
  struct Case {
    Multiaddr addr;
    std::string error;
  } cases[] = {
      {ma("/dns4/example.com/tcp/1"), "missing ip address"},
      {ma("/ip4/192.0.2.0/ipcidr/33"), "invalid CIDR address: 192.0.2.0/33"},
  };
  for (const auto& c : cases) {
    Allowlist al;
    auto st = al.Add(c.addr);
    ASSERT_FALSE(st.ok()) << c.addr.String();
    EXPECT_EQ(st.error().Message(), c.error);
    // Remove parses with the same toIPNet, so it refuses the address before it looks for an entry.
    EXPECT_FALSE(al.Remove(c.addr).ok());
  }
}

TEST(Allowlist, Questions) {
  const std::string A = kPeerA, B = kPeerB;
  const peer::ID a = testPeer(kPeerA), b = testPeer(kPeerB);
  struct Question {
    std::optional<peer::ID> peer;  // none: Allowed
    const char* addr;
    bool want;
  };
  struct Case {
    std::vector<std::string> added;
    std::vector<Question> questions;
  } cases[] = {
      {{"/ip4/192.0.2.0/ipcidr/24/p2p/" + A},
       {{{}, "/ip4/192.0.2.9/tcp/1", true},
        {b, "/ip4/192.0.2.9/tcp/1", false},
        {a, "/ip4/192.0.2.9/tcp/1", true},
        {a, "/ip4/192.0.3.9/tcp/1", false},
        {{}, "/dns4/192.0.2.9/tcp/1", false}}},
      {{"/ip4/192.0.2.0/ipcidr/24"},
       {{b, "/ip4/192.0.2.200/udp/1/quic-v1", true},
        {{}, "/ip6/::ffff:192.0.2.9/tcp/1", true},
        {{}, "/ip6zone/eth0/ip6/::ffff:192.0.2.9", true},
        {{}, "/dns/example.com/ip4/192.0.2.9", false},
        {{}, "/ip6/2001:db8::1", false}}},
      {{"/ip6/2001:db8::/ipcidr/32", "/ip4/198.51.100.7"},
       {{{}, "/ip6/2001:db8:ffff::1/tcp/1", true},
        {{}, "/ip4/198.51.100.7/tcp/1", true},
        {{}, "/ip4/198.51.100.8/tcp/1", false},
        {{}, "/ip6/2001:db9::1/tcp/1", false}}},
      {{}, {{{}, "/ip4/127.0.0.1/tcp/1", false}, {a, "/ip4/127.0.0.1", false}}},
  };
  for (const auto& c : cases) {
    Allowlist al;
    for (const auto& e : c.added) ASSERT_TRUE(al.Add(ma(e)).ok()) << e;
    for (const auto& q : c.questions) {
      bool got = q.peer ? al.AllowedPeerAndMultiaddr(*q.peer, ma(q.addr)) : al.Allowed(ma(q.addr));
      EXPECT_EQ(got, q.want) << (c.added.empty() ? "" : c.added[0]) << " ? " << q.addr
                             << (q.peer ? " for a peer" : "");
    }
  }
}

TEST(Allowlist, RemoveTakesOneEqualEntry) {
  const std::string A = kPeerA;
  Allowlist al;
  const auto net = ma("/ip4/192.0.2.0/ipcidr/24");
  const auto probe = ma("/ip4/192.0.2.9");
  ASSERT_TRUE(al.Add(net).ok());
  // Duplicates are stored twice, so it takes two removals to close the network.
  ASSERT_TRUE(al.Add(net).ok());
  ASSERT_TRUE(al.Remove(net).ok());
  EXPECT_TRUE(al.Allowed(probe));  // one entry left
  ASSERT_TRUE(al.Remove(net).ok());
  EXPECT_FALSE(al.Allowed(probe));
  // Nothing left to remove, never added, or a peer without a list: no error.
  EXPECT_TRUE(al.Remove(net).ok());
  EXPECT_TRUE(al.Remove(ma("/ip4/10.0.0.0/ipcidr/8")).ok());
  EXPECT_TRUE(al.Remove(ma("/ip4/10.0.0.0/ipcidr/8/p2p/" + A)).ok());

  // A single address is its /32 network.
  ASSERT_TRUE(al.Add(ma("/ip4/192.0.2.7")).ok());
  ASSERT_TRUE(al.Add(ma("/ip4/192.0.2.0/ipcidr/25")).ok());
  EXPECT_TRUE(al.Remove(ma("/ip4/192.0.2.7/ipcidr/31")).ok());  // not an equal network
  ASSERT_TRUE(al.Remove(ma("/ip4/192.0.2.0/ipcidr/25")).ok());
  // With the /25 gone, only the /32 can still allow the address, which proves that the /31 did not
  // take it.
  EXPECT_TRUE(al.Allowed(ma("/ip4/192.0.2.7")));
  ASSERT_TRUE(al.Remove(ma("/ip4/192.0.2.7/ipcidr/32")).ok());
  EXPECT_FALSE(al.Allowed(ma("/ip4/192.0.2.7")));

  // A peer's entry goes only with the peer named.
  ASSERT_TRUE(al.Add(ma("/ip6/2001:db8::1/p2p/" + A)).ok());
  // Without a peer only the list open to everyone is searched; nothing matches there and the
  // result is still ok.
  ASSERT_TRUE(al.Remove(ma("/ip6/2001:db8::1")).ok());
  EXPECT_TRUE(al.Allowed(ma("/ip6/2001:db8::1")));
  // The bare IPv6 address was stored with 128 bits, so the explicit /128 for the same peer equals
  // it.
  ASSERT_TRUE(al.Remove(ma("/ip6/2001:db8::1/ipcidr/128/p2p/" + A)).ok());
  EXPECT_FALSE(al.Allowed(ma("/ip6/2001:db8::1")));
}

TEST(Allowlist, ToIPNetStopsOnceAllThreeAreKnown) {
  const std::string A = kPeerA;
  auto n = toIPNet(ma("/ip4/10.1.2.3/ipcidr/16/p2p/" + A + "/ip4/192.0.2.1"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->net.String(), "10.1.0.0/16");
  EXPECT_EQ(n->peer, testPeer(kPeerA));
  // Without all three the last IP counts.
  n = toIPNet(ma("/ip4/10.1.2.3/tcp/1/ip6/2001:db8::5"));
  ASSERT_TRUE(n);
  // No ipcidr component was given, so the network is the full 128 bits of the address.
  EXPECT_EQ(n->net.String(), "2001:db8::5/128");
  EXPECT_TRUE(n->peer.empty());
}

}  // namespace
}  // namespace p2p::rcmgr
