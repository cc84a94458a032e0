// The delivery filter over a plane record: whose sources a peer may send, the
// whitelist for packets to this node, the device-authorisation block and the DNS
// answer readdressing.
#include "internal/dataPlane/forwarding/deliver.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/dataPlane/forwarding/exit_guard.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_plane.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/receive_test_util.h"
#include "internal/dataPlane/forwarding/test_packets.h"

namespace vantle::dataplane::forwarding {
namespace {

using testing::ReceiveTest;
using testpkt::A;
using testpkt::kPeerA;
using testpkt::kPeerB;
using testpkt::kSelf;

class DeliverTest : public ReceiveTest {
 protected:
  void SetUp() override {
    ReceiveTest::SetUp();
    Join(other_, "10.0.0.3");
    Join(exit_, "10.0.0.9");
    Share(peer_, "192.168.5.0/24");
    Share(other_, "192.168.5.128/25");  // inside the peer's subnet, longer
    plane_->MasqueradeSubnet = {"172.16.1.0/24"};
    ASSERT_TRUE(only22_.RefreshOwnRules().ok());
  }

  p2p::peer::ID other_ = testing::NewPeerID();
  p2p::peer::ID exit_ = testing::NewPeerID();
  service::Whitelist only22_{{.clock = &clock_, .read_rules = [] {
                                return util::Result<service::OwnWhitelist>(Rules({"22"}));
                              }}};
};

TEST_F(DeliverTest, Verdicts) {
  struct Case {
    std::string_view name;
    const p2p::peer::ID* from;
    std::vector<uint8_t> packet;
    Delivery want;
    bool strict = false;  // the own whitelist lets only TCP port 22 in
    bool routeViaExit = false;
    bool blocked = false;
  };
  const uint32_t lanP = A(192, 168, 5, 7), lanOther = A(192, 168, 5, 200), web = A(203, 0, 113, 10);
  const Case cases[] = {
      {"the peer's tunnel address", &peer_, testpkt::Udp(kPeerA, kSelf, 1, 2), Delivery::kDeliver},
      {"a subnet the peer shares", &peer_, testpkt::Tcp(lanP, kSelf, 1, 2), Delivery::kDeliver},
      {"another peer's tunnel address", &peer_, testpkt::Udp(kPeerB, kSelf, 1, 2), Delivery::kNotFromPeer},
      {"another peer's longer subnet", &peer_, testpkt::Udp(lanOther, kSelf, 1, 2), Delivery::kNotFromPeer},
      {"the longer subnet's owner", &other_, testpkt::Udp(lanOther, kSelf, 1, 2), Delivery::kDeliver},
      {"an address nobody owns", &peer_, testpkt::Udp(web, kSelf, 1, 2), Delivery::kNotFromPeer},
      {"the same from a non-exit peer while routing via an exit", &peer_, testpkt::Udp(web, kSelf, 1, 2),
       Delivery::kNotFromPeer, false, true},
      {"any source from the exit node routed through", &exit_, testpkt::Udp(web, kSelf, 1, 2), Delivery::kDeliver,
       false, true},
      {"no IPv4 header", &peer_, std::vector<uint8_t>(12, 0x45), Delivery::kNotFromPeer},
      {"not IPv4", &peer_, [] { auto p = testpkt::Udp(kPeerA, kSelf, 1, 2); p[0] = 0x60; return p; }(),
       Delivery::kNotFromPeer},
      {"refused by the whitelist, to this node", &peer_, testpkt::Tcp(kPeerA, kSelf, 1, 80), Delivery::kRefused, true},
      {"refused, to a subnet this node shares", &peer_, testpkt::Tcp(kPeerA, A(172, 16, 1, 5), 1, 80),
       Delivery::kRefused, true},
      {"allowed by the whitelist", &peer_, testpkt::Tcp(kPeerA, kSelf, 1, 22), Delivery::kDeliver, true},
      {"refused but not for this node", &peer_, testpkt::Tcp(kPeerA, web, 1, 80), Delivery::kDeliver, true},
      {"device authorisation blocks", &peer_, testpkt::Udp(kPeerA, kSelf, 1, 2), Delivery::kBlocked, false, false,
       true},
      {"the block still drops foreign sources first", &peer_, testpkt::Udp(web, kSelf, 1, 2),
       Delivery::kNotFromPeer, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane_->ReceiveWhitelist = c.strict ? &only22_ : &openWhitelist_;
    plane_->Routes.routeToExit = c.routeViaExit ? "10.0.0.9" : "";
    plane_->DeviceAuthBlock = c.blocked;
    std::vector<uint8_t> pkt = c.packet;
    const std::string from = c.from->String();
    DeliveryFilter f(*plane_, from);
    EXPECT_EQ(f.Filter(pkt), c.want);
    EXPECT_EQ(f.Bytes(), static_cast<int64_t>(pkt.size()));  // counted whatever the verdict
  }
  EXPECT_GT(plane_->ReceiveDrops->Count(kDropSourceNotPeer), 0u);
  EXPECT_GT(plane_->ReceiveDrops->Count(kDropWhitelistRx), 0u);
}

TEST_F(DeliverTest, DnsAnswersComeFromTheAddressTheQueryWentTo) {
  const uint32_t dns = A(8, 8, 8, 8), exitAddr = A(10, 0, 0, 9);
  plane_->Routes.routeToExit = "10.0.0.9";
  plane_->Routes.dns = "8.8.8.8";
  std::vector<uint8_t> answer = testpkt::Udp(dns, kSelf, 53, 40000);
  std::vector<uint8_t> other = testpkt::Udp(dns, kSelf, 443, 40000);
  const std::string exitID = exit_.String();
  DeliveryFilter f(*plane_, exitID);
  ASSERT_EQ(f.Filter(answer), Delivery::kDeliver);
  ASSERT_EQ(f.Filter(other), Delivery::kDeliver);
  EXPECT_EQ(Load32(answer.data() + 12), exitAddr);
  EXPECT_EQ(InternetChecksum(std::span(answer).first(20)), 0);  // the header checksum holds
  EXPECT_EQ(Load32(other.data() + 12), dns);                     // not from port 53: unchanged
}

// An exit-node plane hands foreign destinations to the exit node, which refuses the
// host's own loopback (nothing leaves the host); a subnet this node shares stays the
// LAN sharing's and is delivered.
TEST_F(DeliverTest, ExitNodeTakesForeignDestinationsOnly) {
  plane_->ExitNode = true;
  const uint64_t refused = DefaultExitNode().drops().Count(kDropExitRefused);
  std::vector<uint8_t> loopback = testpkt::Udp(kPeerA, A(127, 0, 0, 1), 1000, 53);
  std::vector<uint8_t> shared = testpkt::Udp(kPeerA, A(172, 16, 1, 5), 1000, 53);
  std::vector<uint8_t> self = testpkt::Udp(kPeerA, kSelf, 1000, 53);
  const std::string peerID = peer_.String();
  DeliveryFilter f(*plane_, peerID);
  EXPECT_EQ(f.Filter(loopback), Delivery::kExitNode);
  EXPECT_EQ(DefaultExitNode().drops().Count(kDropExitRefused), refused + 1);
  EXPECT_EQ(f.Filter(shared), Delivery::kDeliver);
  EXPECT_EQ(f.Filter(self), Delivery::kDeliver);
}

// What the exit asks of the plane: whose tunnel address a source is, which peer's
// subnet holds it (the longest prefix), and replies onto the peer's send queue.
TEST_F(DeliverTest, ExitViewOfThePlane) {
  PlaneExitView view(*plane_);
  EXPECT_EQ(view.TunnelAddress(), "10.0.0.1/24");
  EXPECT_EQ(view.PeerOfTunnelAddress(kPeerA), peer_.String());
  EXPECT_EQ(view.PeerOfTunnelAddress(A(10, 0, 0, 3)), other_.String());
  EXPECT_EQ(view.PeerOfTunnelAddress(A(192, 168, 5, 7)), std::nullopt);  // a shared subnet's host
  EXPECT_EQ(view.PeerOfTunnelAddress(A(10, 0, 0, 99)), std::nullopt);
  EXPECT_TRUE(view.PeerSharesSubnet(peer_.String(), A(192, 168, 5, 7)));
  EXPECT_FALSE(view.PeerSharesSubnet(peer_.String(), A(192, 168, 5, 200)));  // the longer subnet is other's
  EXPECT_TRUE(view.PeerSharesSubnet(other_.String(), A(192, 168, 5, 200)));
  EXPECT_FALSE(view.PeerSharesSubnet(peer_.String(), kPeerA));  // a tunnel address is no subnet

  auto queue = plane_->Out->lanes.Join(MakePeerRef(peer_.String()), util::SerialQueue::Create(util::DefaultExecutor()));
  const std::vector<uint8_t> reply = testpkt::Udp(A(203, 0, 113, 10), kPeerA, 53, 1000);
  view.SendToPeer(peer_.String(), reply);
  view.SendToPeer(other_.String(), reply);  // not joined on the outbound path: dropped
  PacketBatch batch;
  ASSERT_TRUE(queue->TryPop(batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].PeerId(), peer_.String());
  const auto sent = batch[0].ipPacket();
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.end()), reply);
  EXPECT_FALSE(queue->TryPop(batch));
  plane_->Out->lanes.Remove(peer_.String());
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
