/*
 * Checks the clean-up by way of address texts: MAs parses each table row's input,
 * cleanupAddressSet filters it, and Texts turns the result back into strings to compare. A second
 * test calls addrKeyAndPort and hasAddrsplosion directly to pin down the key format and what
 * counts as an explosion.
 */
#include "p2pstack/p2p/host/autorelay/addr_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace p2p::autorelay {
namespace {

using multiaddr::Multiaddr;

// Text that does not parse fails the test but is skipped, so the result can be shorter than the
// input. Callers that index [0] depend on their text parsing.
std::vector<Multiaddr> MAs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) {
    auto m = Multiaddr::FromString(t);
    EXPECT_TRUE(m.has_value()) << t;
    if (m) out.push_back(*m);
  }
  return out;
}

// Comparing strings lets a failed expectation print readable addresses.
std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// One row of the table. The rows share a single assertion, so `name` is what identifies the
// failing one.
struct CleanupCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> want;
  bool ordered;  // the result keeps the input order (no explosion was cut)
};

TEST(AddrCleanup, Table) {
  const CleanupCase cases[] = {
      {"relayed addresses only",
       {"/ip4/1.2.3.4/tcp/4001/p2p/QmZ6Yxz7HkqB5mCMqgG8UjA7hJdFxyPZ6LEDMqGmxYcwHZ/p2p-circuit",
        "/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit"},
       {},
       true},
      {"private, loopback and unclassified addresses dropped",
       {"/ip4/10.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/192.0.2.1/tcp/4001", "/memory/7",
        "/dns4/localhost/tcp/4001", "/ip4/1.2.3.4/tcp/4001"},
       {"/ip4/1.2.3.4/tcp/4001"},
       true},
      {"different keys returned unchanged and in order, even on one host",
       {"/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/1.2.3.4/tcp/4001", "/dns4/relay.example.com/tcp/443/wss",
        "/ip6/2001:4860::1/tcp/9000"},
       {"/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/1.2.3.4/tcp/4001", "/dns4/relay.example.com/tcp/443/wss",
        "/ip6/2001:4860::1/tcp/9000"},
       true},
      {"an explosion without private ports keeps the default port",
       {"/ip4/1.2.3.4/tcp/55001", "/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/55002"},
       {"/ip4/1.2.3.4/tcp/4001"},
       false},
      {"an explosion keeps the ports its private addresses use",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/55001", "/ip4/1.2.3.4/tcp/55002", "/ip4/192.168.1.5/tcp/55002"},
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/55002"},
       false},
      {"4002 is a default port too",
       {"/ip4/1.2.3.4/udp/4002/quic-v1", "/ip4/1.2.3.4/udp/60000/quic-v1"},
       {"/ip4/1.2.3.4/udp/4002/quic-v1"},
       false},
      {"an explosion with no kept port keeps the whole group",
       {"/ip4/1.2.3.4/tcp/50000", "/ip4/1.2.3.4/tcp/50001", "/ip4/10.1.1.1/tcp/4444"},
       {"/ip4/1.2.3.4/tcp/50000", "/ip4/1.2.3.4/tcp/50001"},
       false},
      {"TCP and QUIC on one port are different keys",
       {"/ip4/1.2.3.4/tcp/50000", "/ip4/1.2.3.4/udp/50000/quic-v1"},
       {"/ip4/1.2.3.4/tcp/50000", "/ip4/1.2.3.4/udp/50000/quic-v1"},
       true},
      {"an explosion in one key leaves a lone address of another key",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/55001", "/ip4/1.2.3.4/udp/55001/quic-v1",
        "/ip4/5.6.7.8/tcp/1234"},
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/55001/quic-v1", "/ip4/5.6.7.8/tcp/1234"},
       false},
  };
  for (const auto& c : cases) {
    auto got = Texts(cleanupAddressSet(MAs(c.in)));
    // A copy, because the table is const and the list may be sorted below.
    auto want = c.want;
    // The order is unspecified once an explosion was cut, so both sides are sorted; the other rows
    // also check that input order survives.
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(AddrCleanup, KeyAndPortAndExplosion) {
  // The temporary vector lives until the end of the full expression and the returned pair owns its
  // key, so nothing refers to the vector afterwards.
  auto [key, port] = addrKeyAndPort(MAs({"/ip4/192.0.2.1/udp/4001/quic-v1"})[0]);
  EXPECT_EQ(key, "/192.0.2.1/udp/quic-v1");
  EXPECT_EQ(port, 4001);
  auto [tkey, tport] = addrKeyAndPort(MAs({"/ip4/192.0.2.1/tcp/4001"})[0]);
  EXPECT_EQ(tkey, "/192.0.2.1/tcp");
  EXPECT_EQ(tport, 4001);
  // Without a tcp or udp component the port keeps its initial 0.
  EXPECT_EQ(addrKeyAndPort(MAs({"/dns4/example.com"})[0]).second, 0);

  // The same port twice under one key is no explosion.
  EXPECT_FALSE(hasAddrsplosion(MAs({"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/4001/ws"})));
  EXPECT_FALSE(hasAddrsplosion(MAs({"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/4001"})));
  // Detection compares ports only with each other, so two default ports still count as an
  // explosion, although the thinning would then keep both.
  EXPECT_TRUE(hasAddrsplosion(MAs({"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/4002"})));
}

}  // namespace
}  // namespace p2p::autorelay
