/*
 * Judges packets received from one peer and writes bare IP packets to the TUN device. A
 * DeliveryFilter copies the addresses, own subnets and flags it needs when it is built, so later
 * changes to them are not seen; the peer table's exact entries are looked up live and its subnets
 * read once, on first need. Filter checks source, whitelist, exit node and block flag in that
 * order and returns a verdict, leaving the write to its caller.
 */
#include "internal/dataPlane/forwarding/deliver.h"

#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/exit_plane.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/dataPlane/tun/tun.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

constexpr std::size_t kVirtioHeaderLen = 10;
constexpr uint8_t kVirtioNeedsChecksum = 0x01;
constexpr uint8_t kVirtioGsoTypeMask = 0x7f;

// Shifting a 32-bit value by 32 is undefined, so /0 is a case of its own; /24 gives 0xffffff00.
uint32_t MaskOf(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

class TunPacketWriter final : public PacketWriter {
 public:
  explicit TunPacketWriter(std::shared_ptr<tun::TUN> dev) : dev_(std::move(dev)) {}

  util::Status WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
    return dev_->Iface->WriteBatch(packets, 0).err;
  }

  // Frames are cut to the packet behind the virtio header, without copying. One that still needs a
  // checksum or segmentation is left out, as a bare packet cannot carry that request; if none
  // remain, the result is success and nothing is written.
  util::Status WriteRawBatch(std::span<const std::span<const uint8_t>> frames) override {
    std::vector<std::span<const uint8_t>> bare;
    bare.reserve(frames.size());
    for (auto f : frames) {
      if (f.size() <= kVirtioHeaderLen) continue;
      if ((f[0] & kVirtioNeedsChecksum) != 0 || (f[1] & kVirtioGsoTypeMask) != 0) continue;
      bare.push_back(f.subspan(kVirtioHeaderLen));
    }
    if (bare.empty()) return {};
    return WriteBatch(bare);
  }

 private:
  const std::shared_ptr<tun::TUN> dev_;
};

}  // namespace

std::shared_ptr<PacketWriter> NewTunPacketWriter(std::shared_ptr<tun::TUN> device) {
  return std::make_shared<TunPacketWriter>(std::move(device));
}

DeliveryFilter::DeliveryFilter(DataPlane& plane, const std::string& peer) : p_(plane), peer_(peer) {
  const std::optional<std::string> peerIP = p_.RevLookup.Load(peer_);
  if (peerIP) peerAddr_ = ParseIPv4AddressPart(*peerIP);
  {
    std::shared_lock lk(p_.CfgMux);
    ownAddr_ = ParseIPv4AddressPart(p_.Cfg.IpAddr);
    for (const std::string& s : p_.MasqueradeSubnet) {
      if (auto n = ParseIPv4Net(s)) ownSubnets_.push_back({n->first & MaskOf(n->second), MaskOf(n->second), n->second});
    }
  }
  {
    std::lock_guard lk(p_.Routes.routeToExitMu);
    if (!p_.Routes.routeToExit.empty()) {
      routeToExit_ = ParseIPv4AddressPart(p_.Routes.routeToExit);
      fromExit_ = peerAddr_ && routeToExit_ && *peerAddr_ == *routeToExit_;
      if (!p_.Routes.dns.empty()) dns_ = ParseIPv4(p_.Routes.dns);
    }
  }
  exitNode_ = p_.ExitNode.load();
  blocked_ = p_.DeviceAuthBlock.load();
}

void DeliveryFilter::LoadSubnets() {
  subnetsLoaded_ = true;
  std::shared_lock lk(p_.PktHdlPeerTableMux);
  for (const auto& [key, owner] : p_.PktHdlPeerTable) {
    auto n = ParseIPv4Net(key);
    if (!n) continue;
    // Other peers' subnets are kept too, or FromPeer could not see that a narrower one belongs to
    // someone else.
    tableSubnets_.push_back({n->first & MaskOf(n->second), MaskOf(n->second), n->second, owner == peer_});
  }
}

bool DeliveryFilter::FromPeer(uint32_t src) {
  // The exit passes on replies from outside hosts, so its packets may carry any source.
  if (fromExit_) return true;
  if (peerAddr_ && src == *peerAddr_) return true;
  {
    // An exact entry settles it either way. The lock ends with this block because LoadSubnets
    // takes it again, and a thread must not lock a shared_mutex it already holds.
    std::shared_lock lk(p_.PktHdlPeerTableMux);
    auto it = p_.PktHdlPeerTable.find(ipv4RouteString(src));
    if (it != p_.PktHdlPeerTable.end()) return it->second == peer_;
  }
  if (!subnetsLoaded_) LoadSubnets();
  const Subnet* best = nullptr;
  for (const Subnet& s : tableSubnets_) {
    if ((src & s.mask) == s.net && (!best || s.bits > best->bits)) best = &s;
  }
  return best && best->peers;
}

bool DeliveryFilter::ForThisNode(uint32_t dst) const {
  if (ownAddr_ && dst == *ownAddr_) return true;
  for (const Subnet& s : ownSubnets_) {
    if ((dst & s.mask) == s.net) return true;
  }
  return false;
}

void DeliveryFilter::LogDrop(std::string_view reason, uint32_t dst, std::size_t len) {
  if (p_.ReceiveDrops) p_.ReceiveDrops->logTunDrop(reason, ipv4RouteString(dst), util::ShortString(peer_), len);
}

Delivery DeliveryFilter::Filter(std::span<uint8_t> packet) {
  bytes_ += static_cast<int64_t>(packet.size());
  // The whitelist sees packets that are dropped below as well; its answer counts only for
  // destinations of this node.
  const bool allowed = p_.ReceiveWhitelist ? p_.ReceiveWhitelist->ObservePacketFromPeer(peer_, packet)
                                           : service::ObservePacketFromPeer(peer_, packet);
  // Without an IPv4 header nothing says whose the packet is.
  if (packet.size() < kIPv4MinHeader || (packet[0] >> 4) != 4) {
    LogDrop(kDropSourceNotPeer, 0, packet.size());
    return Delivery::kNotFromPeer;
  }
  const uint32_t src = Load32(packet.data() + 12);
  const uint32_t dst = Load32(packet.data() + 16);
  if (!FromPeer(src)) {
    LogDrop(kDropSourceNotPeer, dst, packet.size());
    return Delivery::kNotFromPeer;
  }
  if (!allowed && ForThisNode(dst)) {
    LogDrop(kDropWhitelistRx, dst, packet.size());
    return Delivery::kRefused;
  }
  // A packet for a subnet this node shares is the LAN sharing's, not the exit's: the
  // exit would refuse private ranges it was not told to allow.
  if (exitNode_ && !ForThisNode(dst) && handleExitNodePacketFromPeer(p_, packet, peer_, ownAddr_)) {
    return Delivery::kExitNode;
  }
  if (blocked_) return Delivery::kBlocked;
  // Replies from the configured DNS server get the exit's address as source. The packet is changed
  // in place and delivered whatever the rewrite returns.
  if (routeToExit_ && dns_ && src == *dns_) (void)RewriteDNSResponseSource(packet, *routeToExit_);
  return Delivery::kDeliver;
}

bool handleExitNodePacketFromPeer(DataPlane& plane, std::span<uint8_t> packet, const std::string& peer,
                                  std::optional<uint32_t> ownAddr) {
  // Without an own address, packets for this node could not be told from traffic to pass on, so
  // none is taken. False leaves the packet to the caller's further checks.
  if (!plane.ExitNode.load() || packet.size() < kIPv4MinHeader || !ownAddr) return false;
  if (Load32(packet.data() + 16) == *ownAddr) return false;
  switch (packet[9]) {
    case kProtoICMP:
    case kProtoTCP:
    case kProtoUDP: {
      PlaneExitView view(plane);
      return DefaultExitNode().handleExitNodePacketFromPeer(view, packet, peer);
    }
    default:
      return false;
  }
}

}  // namespace vantle::dataplane::forwarding
