// The control plane's clean-up after the DHT is switched off: the controller and the
// relay loop's relay peers stay connected, any other peer goes.
#include "internal/controller/controlPlane/p2p/discovery.h"

#include <gtest/gtest.h>

#include "internal/controller/controlPlane/p2p/relay.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace vantle::controlplane::overlay {
namespace {

using p2p::basichost::testing::Node;

std::unique_ptr<Node> QuicNode() {
  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  auto n = p2p::basichost::testing::NewNode(o);
  EXPECT_TRUE(n.ok());
  EXPECT_TRUE((*n)->Listen().ok());
  return std::move(*n);
}

TEST(ControlPlaneDHTResidual, KeepsTheControllerAndTheRelays) {
  auto self = QuicNode(), controller = QuicNode(), relay = QuicNode(), stranger = QuicNode();
  for (Node* n : {controller.get(), relay.get(), stranger.get()}) {
    ASSERT_TRUE(self->host->Connect(util::Background(), n->Info()).ok());
  }
  // The relay loop's current list names the relay.
  const std::string relayAddr = relay->Info().Addrs[0].String() + "/p2p/" + relay->id.String();
  (void)RelayPlane().GetActiveRelayPeerAddresses({relayAddr});
  ASSERT_EQ(RelayPlane().RelayPeers().count(relay->id), 1u);

  CloseDHTResidualPeers(self->host.get(), controller->id);

  auto connected = [&](const Node& n) {
    return self->host->Network()->Connectedness(n.id) == p2p::network::Connectedness::Connected;
  };
  EXPECT_TRUE(connected(*controller));
  EXPECT_TRUE(connected(*relay));
  EXPECT_FALSE(connected(*stranger));
  EXPECT_TRUE(self->host->Peerstore()->Addrs(stranger->id).empty());
  EXPECT_FALSE(self->host->Peerstore()->Addrs(controller->id).empty());
}

}  // namespace
}  // namespace vantle::controlplane::overlay
