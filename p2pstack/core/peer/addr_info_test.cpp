/*
 * Checks that addresses ending in a peer ID split into records and join back without loss, and
 * that the text and JSON forms are exact. Failure cases matter as much: a missing suffix must give
 * ErrInvalidAddr, and a refused JSON text must leave the record unchanged.
 */
#include "p2pstack/core/peer/addr_info.h"

#include <gtest/gtest.h>

namespace p2p::peer {
namespace {

using multiaddr::Multiaddr;
using vantle::util::Is;

// For literals that must parse: value() is taken without a check, so failing text belongs in a
// test that calls FromString itself.
Multiaddr MA(std::string_view s) { return Multiaddr::FromString(s).value(); }

// The three IDs cover both base58 forms: the first starts with "1" and embeds its key, the other
// two start with "Qm" and are hashes.
const std::string kX = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string kY = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string kZ = "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb";

TEST(AddrInfo, FromP2pAddr) {
  // A bare "/p2p/<id>" is valid input and must give an empty list, not a list holding one empty
  // address.
  auto only = AddrInfoFromP2pAddr(MA("/p2p/" + kX));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->ID.String(), kX);
  EXPECT_TRUE(only->Addrs.empty());

  auto quic = AddrInfoFromString("/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + kX);
  ASSERT_TRUE(quic);
  ASSERT_EQ(quic->Addrs.size(), 1u);
  EXPECT_EQ(quic->Addrs[0].String(), "/ip4/192.0.2.1/udp/4001/quic-v1");

  auto none = AddrInfoFromP2pAddr(MA("/ip4/192.0.2.1/udp/4001/quic-v1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid p2p multiaddr");
  // An address with no components at all has no last component to read and must fail in the same
  // way.
  EXPECT_FALSE(AddrInfoFromP2pAddr(Multiaddr()));

  // A relayed address keeps everything up to the destination's ID.
  auto relayed = AddrInfoFromString("/ip4/192.0.2.0/tcp/5002/p2p/" + kY + "/p2p-circuit/p2p/" + kZ);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ID.String(), kZ);
  // Only the last "p2p" component is removed. The relay's own ID, kY, sits in the middle and must
  // stay in the transport part.
  EXPECT_EQ(relayed->Addrs[0].String(), "/ip4/192.0.2.0/tcp/5002/p2p/" + kY + "/p2p-circuit");

  EXPECT_EQ(IDFromP2PAddr(MA("/ip4/1.2.3.4/tcp/1/p2p/" + kY))->String(), kY);
  EXPECT_TRUE(Is(IDFromP2PAddr(MA("/ip4/1.2.3.4/tcp/1")).error(), ErrInvalidAddr));
}

TEST(AddrInfo, SplitAddr) {
  auto [t1, id1] = SplitAddr(Multiaddr());
  EXPECT_TRUE(t1.empty());
  EXPECT_TRUE(id1.empty());
  auto [t2, id2] = SplitAddr(MA("/p2p/" + kX));
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(id2.String(), kX);
  // Without a suffix SplitAddr does not fail: it returns the input itself, and the empty ID is the
  // only sign.
  auto [t3, id3] = SplitAddr(MA("/ip4/1.2.3.4/tcp/1"));
  EXPECT_EQ(t3.String(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_TRUE(id3.empty());
}

TEST(AddrInfo, GroupsAddressesByPeer) {
  const Multiaddr a = MA("/ip4/192.0.2.1/tcp/1"), b = MA("/ip4/192.0.2.2/tcp/2"), c = MA("/ip6/::1/udp/3/quic-v1");
  // The peers arrive as X, Y, X, Z, X, so X's addresses must be gathered across the gaps while the
  // records keep the order X, Y, Z.
  std::vector<Multiaddr> in = {a.Encapsulate(MA("/p2p/" + kX)), b.Encapsulate(MA("/p2p/" + kY)),
                               c.Encapsulate(MA("/p2p/" + kX)), MA("/p2p/" + kZ), a.Encapsulate(MA("/p2p/" + kX))};
  auto infos = AddrInfosFromP2pAddrs(in);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 3u);
  EXPECT_EQ((*infos)[0].ID.String(), kX);
  EXPECT_EQ((*infos)[0].Addrs, (std::vector<Multiaddr>{a, c, a}));  // input order, duplicates kept
  EXPECT_EQ((*infos)[1].ID.String(), kY);
  EXPECT_EQ((*infos)[1].Addrs, (std::vector<Multiaddr>{b}));
  EXPECT_EQ((*infos)[2].ID.String(), kZ);
  EXPECT_TRUE((*infos)[2].Addrs.empty());

  in.push_back(a);  // no "p2p" suffix
  // The five good addresses before it do not help: one address without a suffix fails the call,
  // with no partial list.
  EXPECT_TRUE(Is(AddrInfosFromP2pAddrs(in).error(), ErrInvalidAddr));
}

TEST(AddrInfo, ToP2pAddrs) {
  AddrInfo bare{Decode(kX).value(), {}};
  auto one = AddrInfoToP2pAddrs(bare).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].String(), "/p2p/" + kX);

  // The second address already ends in another peer's ID, which must be kept and not replaced by
  // the record's own.
  AddrInfo two{Decode(kY).value(), {MA("/ip4/1.2.3.4/tcp/1"), MA("/dns4/example.com/tcp/2/p2p/" + kZ)}};
  auto addrs = AddrInfoToP2pAddrs(two).value();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].String(), "/ip4/1.2.3.4/tcp/1/p2p/" + kY);
  EXPECT_EQ(addrs[1].String(), "/dns4/example.com/tcp/2/p2p/" + kZ + "/p2p/" + kY);  // a second one

  EXPECT_FALSE(AddrInfoToP2pAddrs(AddrInfo{}));  // empty ID
  // Round trip through the p2p addresses.
  auto back = AddrInfosFromP2pAddrs(AddrInfoToP2pAddrs(two).value()).value();
  ASSERT_EQ(back.size(), 1u);
  // Equality holds even for the address with two IDs, because splitting removes just the suffix
  // that was appended and leaves kZ in place.
  EXPECT_EQ(back[0], two);
}

TEST(AddrInfo, TextAndJson) {
  AddrInfo info{Decode(kX).value(), {MA("/ip4/1.2.3.4/tcp/1"), MA("/ip6/::1/udp/2/quic-v1")}};
  EXPECT_EQ(info.String(), "{" + kX + ": [/ip4/1.2.3.4/tcp/1 /ip6/::1/udp/2/quic-v1]}");
  auto log = info.Loggable();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].key, "peerID");
  EXPECT_EQ(log[1].key, "addrs");

  const std::string json = info.MarshalJSON().value();
  // Compared as text, so the key order, "ID" before "Addrs", is part of what is checked.
  EXPECT_EQ(json, "{\"ID\":\"" + kX + "\",\"Addrs\":[\"/ip4/1.2.3.4/tcp/1\",\"/ip6/::1/udp/2/quic-v1\"]}");
  AddrInfo back;
  ASSERT_TRUE(back.UnmarshalJSON(json).ok());
  EXPECT_EQ(back, info);
  // A record without addresses writes an empty array, not null and not a missing key.
  EXPECT_EQ((AddrInfo{info.ID, {}}).MarshalJSON().value(), "{\"ID\":\"" + kX + "\",\"Addrs\":[]}");

  AddrInfo no_addrs;
  // Reading is more lenient than writing: "Addrs" may be missing.
  ASSERT_TRUE(no_addrs.UnmarshalJSON("{\"ID\":\"" + kY + "\"}").ok());
  EXPECT_EQ(no_addrs.ID.String(), kY);
  EXPECT_TRUE(no_addrs.Addrs.empty());

  // Every failure leaves the record as it was.
  const std::string bad[] = {
      "{\"ID\":\"not-an-id\",\"Addrs\":[]}",
      "{\"Addrs\":[\"/ip4/1.2.3.4/tcp/1\"]}",  // no ID: a record must name a peer
      "{\"ID\":\"\"}",
      "{\"ID\":\"" + kY + "\",\"Addrs\":[\"/ip4/1.2.3.4/tcp/1\",\"/bogus\"]}",
      "{\"ID\":\"" + kY + "\",\"Addrs\":[7]}",
      "{\"ID\":7}",
      "[]",
      "{",
  };
  for (const auto& j : bad) {
    // Each case starts from a fresh copy of a filled record, so a partial write would show. The
    // case with "/bogus" after a valid address catches a list changed before the failure.
    AddrInfo kept = info;
    EXPECT_FALSE(kept.UnmarshalJSON(j).ok()) << j;
    EXPECT_EQ(kept, info) << j;
  }
  AddrInfo empty;
  EXPECT_TRUE(Is(empty.UnmarshalJSON("{\"Addrs\":[]}").error(), ErrEmptyPeerID));
}

}  // namespace
}  // namespace p2p::peer
