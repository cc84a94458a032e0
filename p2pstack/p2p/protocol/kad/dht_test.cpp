// Small DHTs of server-mode nodes over the in-process memory transport: look-ups
// that find a peer only a far server knows, and servers that answer nothing, garbage
// or too much.
#include <gtest/gtest.h>

#include <random>

#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/kad/kad.h"

namespace p2p::kad {
namespace {

namespace util = vantle::util;
using basichost::testing::Node;

class Net {
 public:
  struct Member {
    std::unique_ptr<Node> node;
    std::shared_ptr<DHT> dht;
  };

  Member& Add(Mode mode, util::Duration rpcTimeout = kRPCTimeout) {
    basichost::testing::NodeOptions o;
    o.memory = medium_;
    auto n = basichost::testing::NewNode(o);
    EXPECT_TRUE(n.ok());
    EXPECT_TRUE((*n)->Listen().ok());
    Options opts;
    opts.mode = mode;
    opts.rpcTimeout = rpcTimeout;
    auto d = DHT::New(*(*n)->host, opts);
    EXPECT_TRUE(d.ok());
    members_.push_back(std::make_unique<Member>(Member{std::move(*n), *d}));
    return *members_.back();
  }

  // A node that speaks the protocol with a handler of the test's.
  Node& AddRaw(network::StreamHandler handler) {
    basichost::testing::NodeOptions o;
    o.memory = medium_;
    auto n = basichost::testing::NewNode(o);
    EXPECT_TRUE((*n)->Listen().ok());
    (*n)->host->SetStreamHandler(std::string(ProtocolID), std::move(handler));
    raw_.push_back(std::move(*n));
    return *raw_.back();
  }

  static void Connect(Node& from, Node& to) {
    ASSERT_TRUE(from.host->Connect(util::Background(), to.Info()).ok());
  }

  // Until `d` has every one of `peers` in its table.
  static bool Knows(DHT& d, const std::vector<peer::ID>& peers) {
    return util::testutil::Eventually([&] {
      auto t = d.RoutingTablePeers();
      for (const auto& p : peers) {
        if (std::find(t.begin(), t.end(), p) == t.end()) return false;
      }
      return true;
    });
  }

  ~Net() {
    for (auto& m : members_) (void)m->dht->Close();
  }

 private:
  std::shared_ptr<p2p::testing::MemoryNetwork> medium_ = p2p::testing::MemoryNetwork::New();
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<Node>> raw_;
};

TEST(KadDHT, ClientModeAnswersNothing) {
  Net net;
  auto& client = net.Add(Mode::Client);
  auto& server = net.Add(Mode::Server);
  Net::Connect(*server.node, *client.node);
  // The server never takes the client in: identify shows no protocol.
  EXPECT_TRUE(Net::Knows(*client.dht, {server.node->id}));
  EXPECT_TRUE(server.dht->RoutingTablePeers().empty());
  const std::vector<network::ProtocolID> kad{std::string(ProtocolID)};
  auto s = server.node->host->NewStream(util::Background(), client.node->id, kad);
  EXPECT_FALSE(s.ok());
}

TEST(KadDHT, FindPeerThroughThreeServers) {
  Net net;
  auto& a = net.Add(Mode::Server);
  auto& b = net.Add(Mode::Server);
  auto& c = net.Add(Mode::Server);
  Net::Connect(*a.node, *b.node);
  Net::Connect(*b.node, *c.node);
  auto& target = net.Add(Mode::Client);
  Net::Connect(*target.node, *c.node);
  auto& seeker = net.Add(Mode::Client);
  Net::Connect(*seeker.node, *a.node);
  ASSERT_TRUE(Net::Knows(*seeker.dht, {a.node->id}));
  ASSERT_TRUE(Net::Knows(*a.dht, {b.node->id}));
  ASSERT_TRUE(Net::Knows(*b.dht, {c.node->id}));

  ASSERT_TRUE(seeker.dht->Bootstrap(util::Background()).ok());
  auto found = seeker.dht->FindPeer(util::Background(), target.node->id);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->ID, target.node->id);
  const auto want = target.node->Info().Addrs;
  ASSERT_FALSE(found->Addrs.empty());
  EXPECT_NE(std::find(want.begin(), want.end(), found->Addrs[0]), want.end());

  // Connected now: answered from the connection.
  ASSERT_TRUE(seeker.node->host->Connect(util::Background(), *found).ok());
  auto again = seeker.dht->FindPeer(util::Background(), target.node->id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, target.node->id);

  auto missing = net.Add(Mode::Client).node->id;
  auto none = seeker.dht->FindPeer(util::Background(), missing);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(util::Is(none.error(), ErrNotFound));
}

TEST(KadDHT, NobodyToAsk) {
  Net net;
  auto& lone = net.Add(Mode::Client);
  auto st = lone.dht->Bootstrap(util::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), ErrLookupFailure));
}

// Thirty servers, each connected to two others of a ring and one random chord; the
// target bootstraps from one server; every server finds it. A client whose first contacts
// include a silent, a garbage and an oversized server finds it as well.
TEST(KadDHT, ThirtyServersAndBrokenOnes) {
  Net net;
  constexpr int kServers = 30;
  std::vector<Net::Member*> s;
  for (int i = 0; i < kServers; ++i) s.push_back(&net.Add(Mode::Server, std::chrono::seconds(2)));
  std::mt19937 rng(61);
  for (int i = 0; i < kServers; ++i) {
    Net::Connect(*s[i]->node, *s[(i + 1) % kServers]->node);
    const int j = static_cast<int>(rng() % kServers);
    if (j != i && j != (i + 1) % kServers) Net::Connect(*s[i]->node, *s[j]->node);
  }
  for (int i = 0; i < kServers; ++i) ASSERT_TRUE(Net::Knows(*s[i]->dht, {s[(i + 1) % kServers]->node->id}));
  // The target bootstraps from one server: its look-up of its own key leaves it
  // connected to the servers closest to it, which then hand it out.
  auto& target = net.Add(Mode::Client);
  Net::Connect(*target.node, *s[17]->node);
  ASSERT_TRUE(Net::Knows(*target.dht, {s[17]->node->id}));
  ASSERT_TRUE(target.dht->Bootstrap(util::Background()).ok());

  for (int i = 0; i < kServers; ++i) {
    if (i == 17) continue;
    auto found = s[i]->dht->FindPeer(util::Background(), target.node->id);
    ASSERT_TRUE(found.ok()) << "server " << i << ": " << found.error().Message();
    EXPECT_FALSE(found->Addrs.empty());
  }

  auto& silent = net.AddRaw([](std::shared_ptr<network::Stream> st) {
    // Reads the request and never answers; the asker resets the stream.
    uint8_t buf[256];
    while (!st->Read(buf).Err) {
    }
    (void)st->Reset();
  });
  auto& garbage = net.AddRaw([](std::shared_ptr<network::Stream> st) {
    uint8_t buf[256];
    (void)st->Read(buf);
    const uint8_t junk[] = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
    (void)st->Write(junk);
    (void)st->Close();
  });
  auto& oversized = net.AddRaw([](std::shared_ptr<network::Stream> st) {
    uint8_t buf[256];
    (void)st->Read(buf);
    std::vector<uint8_t> big(kMaxMessageSize + 16, 0);
    big[0] = 0x90;  // 65552 as a varint
    big[1] = 0x80;
    big[2] = 0x04;
    (void)st->Write(big);
    (void)st->Close();
  });
  auto& client = net.Add(Mode::Client, std::chrono::seconds(2));
  Net::Connect(*client.node, silent);
  Net::Connect(*client.node, garbage);
  Net::Connect(*client.node, oversized);
  Net::Connect(*client.node, *s[3]->node);
  ASSERT_TRUE(Net::Knows(*client.dht, {silent.id, garbage.id, oversized.id, s[3]->node->id}));
  auto found = client.dht->FindPeer(util::Background(), target.node->id);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_FALSE(found->Addrs.empty());
  // The broken servers, all asked in the first round, are out of the table (the
  // silent one once its reply is late or the look-up has given it up).
  EXPECT_TRUE(util::testutil::Eventually([&] {
    auto t = client.dht->RoutingTablePeers();
    return std::find(t.begin(), t.end(), garbage.id) == t.end() &&
           std::find(t.begin(), t.end(), oversized.id) == t.end() &&
           std::find(t.begin(), t.end(), silent.id) == t.end();
  }));
  auto closest = client.dht->GetClosestPeers(util::Background(), target.node->id.bytes());
  ASSERT_TRUE(closest.ok()) << closest.error().Message();
  EXPECT_FALSE(closest->empty());
}

}  // namespace
}  // namespace p2p::kad
