// The stand-in node record over a real SQLite file: stored when no address is, brought
// up to date when the stored address is the section's own, left unused when another
// record (a controller's) is stored.
#include "internal/service/standin.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"

namespace vantle::service {
namespace {

namespace cfg = dataplane::cfg;

constexpr const char* kPeer1 = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kPeer2 = "12D3KooWHtYt61yFEpxYKQRhWsGhomvU3PeVcF8CnAfBwLEUJhTz";

class StandinTest : public cfg::CfgTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Peers() {
    auto list = cfg::GetPeerCfgList();
    EXPECT_TRUE(list);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : model::Items(*list)) out.emplace_back(p.Id, p.IpAddr);
    return out;
  }
  config::StandinNodeSettings Section(std::vector<config::StandinNeighbor> n) {
    return {"10.200.0.1/24", std::move(n)};
  }
  const config::StandinNeighbor one{kPeer1, "10.200.0.2/24", "/ip4/10.81.0.2/udp/4312/quic-v1"};
  const config::StandinNeighbor two{kPeer2, "10.200.0.3/24", "/ip4/10.81.0.3/udp/4312/quic-v1"};
};

TEST_F(StandinTest, StoredWithoutAnAddressAndUpdatedAsItsOwn) {
  auto none = ApplyStandinNode({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no section, nothing stored";
  auto address = StoredDataPlaneAddress();
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "");

  auto applied = ApplyStandinNode(Section({one}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  auto node = cfg::GetCfg();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->IpAddr, "10.200.0.1/24");
  EXPECT_TRUE(node->Id.starts_with("12D3KooW")) << node->Id;
  const std::string id = node->Id;
  EXPECT_EQ(Peers(), (std::vector<std::pair<std::string, std::string>>{{kPeer1, "10.200.0.2/24"}}));

  // A later start with a neighbour more and one moved: the same identity, both stored.
  config::StandinNeighbor moved = one;
  moved.IpAddr = "10.200.0.9/24";
  applied = ApplyStandinNode(Section({moved, two}));
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(cfg::GetCfg()->Id, id);
  EXPECT_EQ(Peers(), (std::vector<std::pair<std::string, std::string>>{{kPeer1, "10.200.0.9/24"},
                                                                       {kPeer2, "10.200.0.3/24"}}));
}

TEST_F(StandinTest, AnotherStoredRecordWins) {
  auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
  ASSERT_TRUE(self);
  model::dataplane::Node node;
  node.Id = self->Id;
  node.IpAddr = "100.100.0.7/24";
  ASSERT_TRUE(cfg::UpdateCfg(node));
  auto applied = ApplyStandinNode(Section({one}));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(cfg::GetCfg()->IpAddr, "100.100.0.7/24");
  EXPECT_TRUE(Peers().empty());
}

}  // namespace
}  // namespace vantle::service
