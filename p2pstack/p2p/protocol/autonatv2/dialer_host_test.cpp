// The component with the node assembly's dialer: a blank host over the dial-back
// network of its own identity and QUIC sockets, nodes on QUIC over loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/host/autonat/dialer.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/blank/blank_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"

namespace p2p::autonatv2 {
namespace {

namespace util = vantle::util;

struct QuicNode {
  std::unique_ptr<basichost::testing::Node> node;
  std::shared_ptr<blankhost::BlankHost> dialer;
  std::unique_ptr<AutoNAT> an;
  QuicNode() {
    basichost::testing::NodeOptions o;
    o.kind = basichost::testing::Kind::QUIC;
    node = std::move(*basichost::testing::NewNode(o));
    EXPECT_TRUE(node->Listen().ok());
    auto net = autonat::NewDialBackDialer({});
    EXPECT_TRUE(net.ok());
    dialer = blankhost::NewBlankHost(*net);
    EXPECT_TRUE(dialer);
    auto s = defaultSettings();
    s.allowPrivateAddrs = true;  // loopback stands in for public addresses here
    s.amplificatonAttackPreventionDialWait = util::Duration::zero();
    an = std::move(*AutoNAT::New({node->host, dialer, nullptr, nullptr, nullptr, s}));
    EXPECT_TRUE(an->Start().ok());
  }
};

TEST(AutoNATv2DialerHost, DialBackFromTheDialersOwnSocket) {
  QuicNode s, c;
  std::mutex mu;
  std::vector<std::pair<peer::ID, multiaddr::Multiaddr>> inbound;  // who connected to C, from where
  auto nb = std::make_shared<network::NotifyBundle>();
  nb->ConnectedF = [&](network::Network&, const std::shared_ptr<network::Conn>& conn) {
    std::lock_guard lk(mu);
    inbound.emplace_back(conn->RemotePeer(), conn->RemoteMultiaddr());
  };
  c.node->host->Network()->Notify(nb);
  ASSERT_TRUE(c.node->host->Connect(util::Background(), s.node->Info()).ok());
  const auto until = util::testutil::Soon();
  while (c.an->Candidates().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(c.an->Candidates(), std::vector<peer::ID>{s.node->id});

  const auto mine = c.node->Info().Addrs.front();
  auto res = c.an->GetReachability(util::Background(), {{mine, true}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Reachability, network::Reachability::Public);
  EXPECT_EQ(res->Addr, mine);
  // The dial back was a connection of the dialer's identity, gone again; the server's
  // own connection to the client stayed the only one.
  EXPECT_NE(s.dialer->ID(), s.node->id);
  EXPECT_TRUE(s.dialer->Network()->ConnsToPeer(c.node->id).empty());
  EXPECT_TRUE(s.dialer->Peerstore()->Addrs(c.node->id).empty());
  // The client learns of the dial back's close a moment after the dialer closed it.
  EXPECT_TRUE(util::testutil::Eventually([&] {
    for (const auto& conn : c.node->host->Network()->Conns()) {
      if (conn->RemotePeer() != s.node->id) return false;
    }
    return true;
  }));
  {
    std::lock_guard lk(mu);
    const auto serverAt = s.node->Info().Addrs.front();
    bool dialBackSeen = false;
    for (const auto& [p, from] : inbound) {
      if (p != s.dialer->ID()) continue;
      dialBackSeen = true;
      EXPECT_NE(from, serverAt);  // not the server's listening socket
    }
    EXPECT_TRUE(dialBackSeen);
  }
  c.node->host->Network()->StopNotify(nb);
  c.an->Close();
  s.an->Close();
}

}  // namespace
}  // namespace p2p::autonatv2
