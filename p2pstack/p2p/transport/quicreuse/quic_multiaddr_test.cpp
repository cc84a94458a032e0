/*
 * Checks the two QUIC multiaddress conversions against fixed examples. One table drives parsing,
 * with rows that must give a host, port and version 1 and rows that must fail with a given text;
 * the other test builds addresses from parsed socket addresses and compares their text.
 */
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"

#include <gtest/gtest.h>

#include "quic/sys/addr.h"

namespace p2p::quicreuse {
namespace {

using multiaddr::Multiaddr;

// Dereferences the parse result unchecked, so pass only text that is a valid multiaddress, even in
// rows where the QUIC conversion must fail.
Multiaddr MA(const char* s) { return *Multiaddr::FromString(s); }

TEST(QuicMultiaddr, FromQuicMultiaddrTable) {
  struct Case {
    const char* addr;
    const char* want;  // "host:port", or the error text it must contain
    bool ok;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "127.0.0.1:4001", true},
      {"/ip6/::1/udp/4001/quic-v1/webtransport", "[::1]:4001", true},
      {"/ip4/1.2.3.4/udp/443/quic-v1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC", "1.2.3.4:443", true},
      {"/ip4/127.0.0.1/udp/4001/quic", "unknown QUIC version", false},
      {"/quic-v1", "no addr before QUIC component", false},
      {"/dns/example.com/udp/4001/quic-v1", "not a UDP address", false},
      {"/ip4/127.0.0.1/tcp/4001/quic-v1", "not a UDP address", false},
      {"/ip4/127.0.0.1/udp/4001", "unknown QUIC version", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = FromQuicMultiaddr(MA(c.addr));
    if (c.ok) {
      // ASSERT leaves the whole test at the first failure, so the dereferences below are reached
      // only with a value.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(quic::addrString(got->first), c.want);
      EXPECT_EQ(got->second, quic::protocol::Version1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
  }
}

TEST(QuicMultiaddr, ToQuicMultiaddr) {
  auto v4 = *quic::parseAddr("127.0.0.1:4001");
  auto got = ToQuicMultiaddr(v4, quic::protocol::Version1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  auto v6 = *quic::parseAddr("[::1]:4002");
  EXPECT_EQ(ToQuicMultiaddr(v6, quic::protocol::Version1)->String(), "/ip6/::1/udp/4002/quic-v1");
  // The address is the one that converted above, so only the version can cause this error.
  auto bad = ToQuicMultiaddr(v4, quic::protocol::Version2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(vantle::util::Is(bad.error(), ErrUnknownQUICVersion));
}

}  // namespace
}  // namespace p2p::quicreuse
