#include "internal/dataPlane/forwarding/exit_plane.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "util/buffer_pool.h"

namespace vantle::dataplane::forwarding {

bool PlaneExitView::IsExitNode() const { return p_.ExitNode.load(); }

std::string PlaneExitView::TunnelAddress() const { return p_.TunnelAddress(); }

std::optional<std::string> PlaneExitView::PeerOfTunnelAddress(uint32_t address) const {
  std::string peer;
  {
    std::shared_lock lk(p_.PktHdlPeerTableMux);
    auto it = p_.PktHdlPeerTable.find(ipv4RouteString(address));
    if (it == p_.PktHdlPeerTable.end()) return std::nullopt;
    peer = it->second;
  }
  // The table also holds shared subnets; only the peer's own tunnel address counts.
  auto own = p_.RevLookup.Load(peer);
  if (!own || ParseIPv4AddressPart(*own) != address) return std::nullopt;
  return peer;
}

bool PlaneExitView::PeerSharesSubnet(const std::string& peer, uint32_t address) const {
  // The longest prefix that holds the address decides, as it does on delivery: a
  // narrower subnet of another peer is that peer's.
  int bestBits = -1;
  bool bestIsPeers = false;
  std::shared_lock lk(p_.PktHdlPeerTableMux);
  for (const auto& [key, owner] : p_.PktHdlPeerTable) {
    auto n = ParseIPv4Net(key);
    if (!n) continue;
    const uint32_t mask = n->second == 0 ? 0 : ~uint32_t{0} << (32 - n->second);
    if ((address & mask) != (n->first & mask) || n->second <= bestBits) continue;
    bestBits = n->second;
    bestIsPeers = owner == peer;
  }
  return bestIsPeers;
}

void PlaneExitView::SendToPeer(const std::string& peer, std::vector<uint8_t> packet) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(packet));
  SendBatchToPeer(peer, std::move(one));
}

void PlaneExitView::SendBatchToPeer(const std::string& peer, std::vector<std::vector<uint8_t>> packets) {
  if (!p_.Out || packets.empty()) return;
  std::shared_ptr<SendQueue> queue = p_.Out->lanes.SendQueueOf(peer);
  if (!queue) return;
  PacketBatch batch;
  for (const auto& packet : packets) {
    if (packet.empty()) continue;
    util::Buffer b = util::DefaultBufferPool().Get(packet.size());
    // A batch goes whole or not at all: a TCP segment missing from it would read as loss.
    if (!b || !b.SetLen(packet.size())) return;
    std::memcpy(b.Data(), packet.data(), packet.size());
    batch.push_back(PktData(std::move(b), static_cast<uint32_t>(packet.size()), queue->peer()));
  }
  if (!batch.empty()) queue->Push(std::move(batch));
}

int PlaneExitView::TunMTU() const { return p_.TunMTU; }

std::shared_ptr<ExitPlane> ExitPlaneOf(DataPlanePtr plane) {
  if (!plane) return nullptr;
  return std::make_shared<PlaneExitView>(std::move(plane));
}

}  // namespace vantle::dataplane::forwarding
