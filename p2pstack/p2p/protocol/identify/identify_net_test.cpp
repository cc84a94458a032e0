// Identify across a veth pair between two network namespaces, over QUIC: each side
// stores the other's private addresses and none of its loopback ones.
#include <gtest/gtest.h>

#include <algorithm>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "platform/testing/netns.h"

namespace p2p::identify {
namespace {

using basichost::testing::Node;
using vantle::platform::testing::NetNamespace;

std::unique_ptr<Node> NodeListeningOn(const std::vector<std::string>& addrs) {
  basichost::testing::NodeOptions o;
  o.kind = basichost::testing::Kind::QUIC;
  auto n = basichost::testing::NewNode(std::move(o));
  EXPECT_TRUE(n.ok()) << n.error().Message();
  if (!n.ok()) return nullptr;
  for (const auto& a : addrs) {
    auto st = (*n)->Listen(a);
    EXPECT_TRUE(st.ok()) << a << ": " << st.error().Message();
  }
  return std::move(*n);
}

TEST(IdentifyNet, PeersAcrossAVethPairKeepPrivateAndDropLoopbackAddresses) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace na("ida"), nb("idb");
  ASSERT_TRUE(na.ok() && nb.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "ia", "type", "veth", "peer", "name", "ib", "netns", nb.name()},
           {"addr", "add", "10.81.0.1/24", "dev", "ia"},
           {"link", "set", "ia", "up"}}) {
    auto r = na.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.81.0.2/24", "dev", "ib"},
                                                                 {"link", "set", "ib", "up"}}) {
    auto r = nb.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Sockets keep the namespace they were made in, so each node is built and listens
  // on a thread inside its own.
  std::unique_ptr<Node> a, b;
  na.Run([&] { a = NodeListeningOn({"/ip4/10.81.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1"}); });
  nb.Run([&] { b = NodeListeningOn({"/ip4/10.81.0.2/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1"}); });
  ASSERT_TRUE(a && b);
  nb.Run([&] {
    auto ctx = vantle::util::WithTimeout(nullptr, vantle::util::testutil::kSoonAfter).first;
    auto st = b->host->Connect(ctx, a->Info());
    ASSERT_TRUE(st.ok()) << st.error().Message();
  });

  // B's Connect waited for B's identification of A; A's of B runs on its own.
  (void)vantle::util::testutil::Eventually([&] { return !a->ps->Addrs(b->id).empty(); });
  for (auto [x, y] : {std::pair<Node*, Node*>{a.get(), b.get()}, {b.get(), a.get()}}) {
    const auto stored = x->ps->Addrs(y->id);
    size_t privateOnes = 0;
    for (const auto& m : stored) {
      EXPECT_FALSE(IsLoopbackAddr(m)) << m.String();
      if (IsPrivateAddr(m)) ++privateOnes;
    }
    for (const auto& l : y->swarm->ListenAddresses()) {
      if (IsLoopbackAddr(l)) continue;
      EXPECT_NE(std::find(stored.begin(), stored.end(), l), stored.end()) << l.String();
    }
    EXPECT_GE(privateOnes, 1u);
  }
}

}  // namespace
}  // namespace p2p::identify
