// Keys, the routing table and the reading of FIND_NODE answers.
#include <gtest/gtest.h>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/kad/kad.h"
#include "p2pstack/p2p/protocol/kad/pb/kad.pb.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::kad {
namespace {

namespace util = vantle::util;
namespace pb = ::kad::pb;

// Checks the key arithmetic, the bucket table and the FIND_NODE codec in memory, without a host or
// a network. Peers come from freshly generated Ed25519 keys, so their buckets differ from run to
// run and the table checks rely on a large sample instead of fixed identifiers. The codec cases
// strip the length prefix and pass the body to the parser, while the size-limit case goes through
// a stream pair, because that limit is applied when the prefix is read.
peer::ID NewID() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

multiaddr::Multiaddr Addr(const std::string& s) { return *multiaddr::Multiaddr::FromString(s); }

// Returns a view into `delimited`, which must be non-empty and outlive the result. A set high bit
// in a varint byte means another byte follows: 0x05 skips one byte, 0x85 0x01 skips two.
std::span<const uint8_t> Body(const std::vector<uint8_t>& delimited) {
  // Every message here is shorter than 128 bytes or starts with a two-byte length.
  const size_t skip = (delimited[0] & 0x80) ? ((delimited[1] & 0x80) ? 3 : 2) : 1;
  return std::span(delimited).subspan(skip);
}

TEST(KadKeys, DistanceAndPrefix) {
  Key a{}, b{};
  EXPECT_EQ(CommonPrefixLen(a, b), 256);
  b[0] = 0x80;
  EXPECT_EQ(CommonPrefixLen(a, b), 0);
  b[0] = 0x00;
  // Three equal bytes give 24 bits and 0x01 has seven leading zeros, so the prefix is 24 + 7 = 31.
  b[3] = 0x01;
  EXPECT_EQ(CommonPrefixLen(a, b), 31);
  // `a` is all zeros, so the XOR leaves `b` unchanged.
  EXPECT_EQ(Distance(a, b), b);
  // A peer's key is the SHA-256 of its identifier's bytes.
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(KeyOf(abc)[0], 0xba);
  EXPECT_EQ(KeyOf(abc)[31], 0xad);
}

TEST(KadRoutingTable, BucketsKeepOlderPeersAndNearestIsOrdered) {
  const peer::ID self = NewID();
  RoutingTable t(self, 2);
  EXPECT_FALSE(t.Add(self));
  std::vector<peer::ID> peers;
  // About 100 of 200 random keys differ from the own key in the first bit, so bucket 0 overflows
  // its two places and the three peers needed below are practically certain to exist.
  for (int i = 0; i < 200; ++i) peers.push_back(NewID());
  size_t added = 0;
  for (const auto& p : peers) added += t.Add(p);
  EXPECT_EQ(t.Size(), added);
  EXPECT_LT(added, peers.size());  // the near-half buckets fill up at two
  // Bucket 0 (half of all keys) keeps its first two.
  std::vector<peer::ID> first;
  // Walks the peers in the order they were added, so the first two matches are the ones bucket 0
  // took and the third is one it refused.
  for (const auto& p : peers) {
    if (CommonPrefixLen(KeyOf(self), KeyOf(p)) == 0 && first.size() < 3) first.push_back(p);
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(t.Contains(first[0]));
  EXPECT_TRUE(t.Contains(first[1]));
  EXPECT_FALSE(t.Contains(first[2]));
  EXPECT_FALSE(t.Add(first[0]));

  // The target is only a key: peers[7] need not have found a place in the table.
  const Key target = KeyOf(peers[7]);
  auto near = t.NearestPeers(target, 5);
  ASSERT_EQ(near.size(), 5u);
  for (size_t i = 1; i < near.size(); ++i) {
    // Strict order holds because distinct keys have distinct XOR distances to the same target.
    EXPECT_LT(Distance(KeyOf(near[i - 1]), target), Distance(KeyOf(near[i]), target));
  }
  EXPECT_TRUE(t.Remove(near[0]));
  EXPECT_FALSE(t.Contains(near[0]));
  EXPECT_FALSE(t.Remove(near[0]));
}

TEST(KadMessages, FindNodeRoundTrip) {
  const peer::ID a = NewID(), b = NewID();
  // The second peer has no addresses and must still come through the round trip.
  std::vector<FoundPeer> peers{{a, {Addr("/ip4/127.0.0.1/udp/4001/quic-v1")}}, {b, {}}};
  auto enc = EncodeFindNodeReply(a.bytes(), peers);
  auto got = ParseFindNodeReply(Body(enc));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, a);
  ASSERT_EQ((*got)[0].Addrs.size(), 1u);
  EXPECT_EQ((*got)[0].Addrs[0].String(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  EXPECT_EQ((*got)[1].ID, b);

  pb::Message req;
  // The temporary vectors live until the end of the full expression, so the views into them stay
  // valid during the parse.
  ASSERT_TRUE(req.ParseFromArray(Body(EncodeFindNode(b.bytes())).data(),
                                 static_cast<int>(Body(EncodeFindNode(b.bytes())).size())));
  EXPECT_EQ(req.type(), pb::Message::FIND_NODE);
  EXPECT_EQ(req.key(), std::string(b.bytes().begin(), b.bytes().end()));
}

// Answers as hostile or broken peers send them.
TEST(KadMessages, RepliesFromBrokenPeers) {
  const peer::ID good = NewID();
  auto encode = [](const pb::Message& m) {
    std::string s = m.SerializeAsString();
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  pb::Message wrongType;
  wrongType.set_type(pb::Message::GET_VALUE);
  pb::Message noType;
  pb::Message mixed;
  mixed.set_type(pb::Message::FIND_NODE);
  mixed.add_closerpeers()->set_id("not a multihash");
  auto* g = mixed.add_closerpeers();
  g->set_id(std::string(good.bytes().begin(), good.bytes().end()));
  // Dropped addresses do not count towards the cap: after this one, 16 of the 40 valid ones below
  // are still kept.
  g->add_addrs("\xff\xff garbage");
  const auto ok = Addr("/ip4/10.0.0.1/tcp/1").ToBytes();
  for (int i = 0; i < 40; ++i) g->add_addrs(std::string(ok.begin(), ok.end()));
  pb::Message many;
  many.set_type(pb::Message::FIND_NODE);
  for (int i = 0; i < 50; ++i) {
    // The same identifier 50 times: the parser does not merge duplicates, so the result is cut at
    // kMaxReplyPeers, not reduced to one.
    many.add_closerpeers()->set_id(std::string(good.bytes().begin(), good.bytes().end()));
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool ok;
    size_t peers;
  } cases[] = {
      {"garbage", {0xff, 0xff, 0xff, 0x01, 0x02}, false, 0},
      {"wrong type", encode(wrongType), false, 0},
      {"no type", encode(noType), false, 0},
      {"invalid id and addresses dropped", encode(mixed), true, 1},
      {"too many peers", encode(many), true, kMaxReplyPeers},
  };
  for (const auto& c : cases) {
    auto got = ParseFindNodeReply(c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_TRUE(util::Is(got.error(), ErrInvalidReply)) << c.name;
      continue;
    }
    EXPECT_EQ(got->size(), c.peers) << c.name;
    if (std::string(c.name) == "invalid id and addresses dropped") {
      EXPECT_EQ((*got)[0].Addrs.size(), kMaxPeerAddrs);
    }
  }
}

TEST(KadMessages, OversizedReplyIsRefusedBeforeItsBody) {
  auto [mine, theirs] = p2p::testing::FakeStream::Pair();
  // A length prefix of 64 KiB + 1, and no body.
  const uint8_t prefix[] = {0x81, 0x80, 0x04};
  ASSERT_FALSE(theirs->Write(prefix).Err);
  auto got = ReadFindNodeReply(*mine);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(util::Is(got.error(), msgio::ErrMessageTooLarge));
}

}  // namespace
}  // namespace p2p::kad
