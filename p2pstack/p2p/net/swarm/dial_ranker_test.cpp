/*
 * Checks the order and the delays that the two rankers give, the ordering by score, and the QUIC
 * test. Address texts are parsed by MAs, ranked, turned back into text and milliseconds by
 * Flatten, and compared place by place in ExpectRanked. The constants are shared by the tests and
 * differ in transport, IP family and reach. The tests keep no state between them, and need neither
 * a clock nor a network.
 */
#include "p2pstack/p2p/net/swarm/dial_ranker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "p2pstack/p2p/net/swarm/policy_test_util.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using testutil::MA;

struct Ranked {
  std::string addr;
  std::chrono::milliseconds delay;
};

std::vector<multiaddr::Multiaddr> MAs(const std::vector<std::string>& texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& t : texts) out.push_back(MA(t));
  return out;
}

// The cast to milliseconds drops any finer part, so a delay that is off by less than 1 ms would
// still compare equal.
std::vector<Ranked> Flatten(const std::vector<network::AddrDelay>& r) {
  std::vector<Ranked> out;
  for (const auto& ad : r) {
    out.push_back({ad.Addr.String(), std::chrono::duration_cast<std::chrono::milliseconds>(ad.Delay)});
  }
  return out;
}

// Position counts as well as delay, because the result is grouped and not sorted by delay: a
// public address with 0 ms may rightly stand after a private one with 30 ms.
void ExpectRanked(const std::vector<network::AddrDelay>& got, const std::vector<Ranked>& want) {
  auto g = Flatten(got);
  // A size mismatch leaves only this helper, which keeps the loop below from indexing past the end
  // of g; the calling test goes on.
  ASSERT_EQ(g.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g[i].addr, want[i].addr) << "position " << i;
    EXPECT_EQ(g[i].delay, want[i].delay) << "position " << i << " " << want[i].addr;
  }
}

const std::string kQ6 = "/ip6/2600::1/udp/4001/quic-v1";
const std::string kQ4 = "/ip4/1.2.3.4/udp/4001/quic-v1";
const std::string kT6 = "/ip6/2600::1/tcp/4001";
const std::string kT4 = "/ip4/1.2.3.4/tcp/4001";
const std::string kPrivQ4 = "/ip4/192.168.1.2/udp/4001/quic-v1";
const std::string kPrivT4 = "/ip4/192.168.1.2/tcp/4001";
// The trailing p2p-circuit makes these two relayed addresses, although the IP in front of it is a
// public one.
const std::string kRelayQ4 = "/ip4/5.6.7.8/udp/4001/quic-v1/p2p-circuit";
const std::string kRelayT4 = "/ip4/5.6.7.8/tcp/4001/p2p-circuit";
const std::string kWebRTCDirect = "/ip4/1.2.3.4/udp/4002/webrtc-direct";
const std::string kWebTransport = "/ip4/1.2.3.4/udp/4001/quic-v1/webtransport";
const std::string kDNSTCP = "/dns4/example.com/tcp/4001";

TEST(DialRanker, EmptyListGivesNothing) {
  EXPECT_TRUE(DefaultDialRanker({}).empty());
  EXPECT_TRUE(NoDelayDialRanker({}).empty());
}

// The input is sorted first because next_permutation stops after the last ordering; starting from
// the smallest one covers all 24 orders of the four addresses.
TEST(DialRanker, HappyEyeballsOverQUICAndTCPInAnyInputOrder) {
  std::vector<std::string> in = {kQ4, kQ6, kT4, kT6};
  std::sort(in.begin(), in.end());
  do {
    ExpectRanked(DefaultDialRanker(MAs(in)), {{kQ6, 0ms}, {kQ4, 250ms}, {kT6, 500ms}, {kT4, 750ms}});
    ExpectRanked(NoDelayDialRanker(MAs(in)), {{kQ6, 0ms}, {kQ4, 0ms}, {kT6, 0ms}, {kT4, 0ms}});
  } while (std::next_permutation(in.begin(), in.end()));
}

struct RankCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<Ranked> want;
};

TEST(DialRanker, DefaultRankerTable) {
  // These three differ only in port, which is the low part of the score, so a, b, c is their
  // ranked order whatever order they are given in.
  const std::string q6a = "/ip6/2600::1/udp/1000/quic-v1";
  const std::string q6b = "/ip6/2600::1/udp/2000/quic-v1";
  const std::string q6c = "/ip6/2600::1/udp/3000/quic-v1";
  const RankCase cases[] = {
      {"an IPv4 QUIC address moves behind the first of three IPv6 ones, and later ones wait twice",
       {q6c, q6b, kQ4, q6a},
       {{q6a, 0ms}, {kQ4, 250ms}, {q6b, 500ms}, {q6c, 500ms}}},
      {"IPv6 QUIC only: no happy eyeballs, no doubling", {q6c, q6a, q6b}, {{q6a, 0ms}, {q6b, 250ms}, {q6c, 250ms}}},
      {"private QUIC and TCP on a LAN", {kPrivT4, kPrivQ4}, {{kPrivQ4, 0ms}, {kPrivT4, 30ms}}},
      {"a private and a public QUIC address both go at once",
       {kQ4, kPrivT4, kPrivQ4},
       {{kPrivQ4, 0ms}, {kPrivT4, 30ms}, {kQ4, 0ms}}},
      {"a relay waits 500 ms behind a direct address", {kRelayQ4, kQ4}, {{kQ4, 0ms}, {kRelayQ4, 500ms}}},
      {"relays alone go at once", {kRelayT4, kRelayQ4}, {{kRelayQ4, 0ms}, {kRelayT4, 250ms}}},
      {"private addresses do not hold relays back", {kRelayQ4, kPrivQ4}, {{kPrivQ4, 0ms}, {kRelayQ4, 0ms}}},
      {"WebRTC-direct waits 1 s behind QUIC", {kWebRTCDirect, kQ4}, {{kQ4, 0ms}, {kWebRTCDirect, 1000ms}}},
      {"WebTransport takes QUIC delays but comes after plain QUIC",
       {kT4, kWebTransport, kQ4},
       {{kQ4, 0ms}, {kWebTransport, 250ms}, {kT4, 500ms}}},
      {"an address of no known kind comes 1 s after the last ranked one",
       {kDNSTCP, kT4, kQ4},
       {{kQ4, 0ms}, {kT4, 250ms}, {kDNSTCP, 1250ms}}},
      {"alone it gets 1 s", {kDNSTCP}, {{kDNSTCP, 1000ms}}},
  };
  // The expected delays add up along a list. In the DNS case TCP follows QUIC at 250 ms and the
  // unknown kind comes 1000 ms after that, hence 1250 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRanked(DefaultDialRanker(MAs(c.in)), c.want);
  }
}

TEST(DialRanker, ScoreOrdersTransportsAndFamilies) {
  const std::vector<std::string> ordered = {
      "/ip6/2600::1/udp/4001/quic-v1",
      "/ip6/2600::1/udp/4001/quic",
      "/ip4/1.2.3.4/udp/1/quic-v1",
      "/ip4/1.2.3.4/udp/4001/quic-v1",
      "/ip4/1.2.3.4/udp/4001/quic",
      "/ip6/2600::1/udp/4001/quic-v1/webtransport",
      "/ip4/1.2.3.4/udp/4001/quic-v1/webtransport",
      "/ip6/2600::1/tcp/4001",
      "/ip4/1.2.3.4/tcp/4001",
      "/ip4/1.2.3.4/tcp/4001/ws",
      "/ip4/1.2.3.4/udp/4002/webrtc-direct",
      "/ip4/1.2.3.4/udp/4003",
  };
  // Neighbours may tie here, since only a falling score is an error; the port rule is checked
  // strictly below.
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LE(score(MA(ordered[i - 1])), score(MA(ordered[i]))) << ordered[i - 1] << " vs " << ordered[i];
  }
  EXPECT_LT(score(MA(ordered[2])), score(MA(ordered[3])));  // lower port first
  EXPECT_TRUE(isQUICAddr(MA(kWebTransport)));
  EXPECT_FALSE(isQUICAddr(MA(kWebRTCDirect)));
}

}  // namespace
}  // namespace p2p::swarm
