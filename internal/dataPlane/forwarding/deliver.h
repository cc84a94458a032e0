// Delivery of packets that neighbours sent: the filter every received IPv4 packet
// passes (stream and datagram paths alike), the hand-off to the exit node, and the
// writer that puts delivered packets on the TUN device in batches.
//
// The filter decides, in this order:
//   1. the packet's bytes count for the batch (whatever the outcome);
//   2. the service whitelist observes it (ObservePacketFromPeer), so that flows are
//      tracked for every packet;
//   3. its source must belong to the sending peer P: the address resolves to P in the
//      classification table (P's tunnel address, or a subnet P shares; the longest
//      prefix wins), or P is the exit node this agent routes through, whose packets
//      come from anywhere. Otherwise "source_not_peer": a peer cannot speak for
//      another peer's address;
//   4. a packet for this node (its tunnel address or a subnet it shares) that the
//      whitelist refused is dropped ("service_whitelist");
//   5. the exit node takes TCP, UDP and ICMP for other destinations;
//   6. while the device authorisation blocks forwarding nothing is delivered;
//   7. a DNS answer from the configured DNS server gets the exit route's address as
//      its source, the address the query was sent to;
//   8. deliver.
//
// A DeliveryFilter reads the plane's settings once, when it is made: make one per
// batch. Thread safety: a filter belongs to one task; any number of filters may run at
// once. A PacketWriter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/forwarding.h"
#include "util/result.h"

namespace vantle::dataplane::tun {
class TUN;
}

namespace vantle::dataplane::forwarding {

inline constexpr std::string_view kDropSourceNotPeer = "source_not_peer";
inline constexpr std::string_view kDropWhitelistRx = "service_whitelist";

// Where delivered packets go.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Bare IPv4 packets, in order; stops at the first failure.
  virtual util::Status WriteBatch(std::span<const std::span<const uint8_t>> packets) = 0;
  // Frames of a 10-byte virtio-net header and a packet, in order.
  virtual util::Status WriteRawBatch(std::span<const std::span<const uint8_t>> frames) = 0;
};

// The TUN device as a writer. The device takes bare packets only, so a frame's header
// is dropped when it asks for nothing (no checksum completion, no segmentation), and a
// frame that asks for either is not written.
std::shared_ptr<PacketWriter> NewTunPacketWriter(std::shared_ptr<tun::TUN> device);

enum class Delivery {
  kDeliver,     // to the TUN device
  kExitNode,    // taken by the exit node
  kBlocked,     // the device authorisation forbids delivery
  kNotFromPeer, // the source is not the sending peer's
  kRefused,     // for this node, and the whitelist refused it
};

// Made per batch of received packets: it reads the plane's tables once. It holds the
// peer's text by reference (no copy per batch), so the text must outlive it.
class DeliveryFilter {
 public:
  DeliveryFilter(DataPlane& plane, const std::string& peer);
  DeliveryFilter(DataPlane& plane, std::string&& peer) = delete;

  // shouldDeliverReceivedIPPacket. May rewrite the packet (DNS answers).
  Delivery Filter(std::span<uint8_t> packet);
  // Bytes of every packet that reached Filter.
  int64_t Bytes() const { return bytes_; }

 private:
  struct Subnet {
    uint32_t net = 0;
    uint32_t mask = 0;
    int bits = 0;
    bool peers = false;  // the sending peer's
  };
  bool FromPeer(uint32_t src);
  bool ForThisNode(uint32_t dst) const;
  void LoadSubnets();
  void LogDrop(std::string_view reason, uint32_t dst, std::size_t len);

  DataPlane& p_;
  const std::string& peer_;
  int64_t bytes_ = 0;
  std::optional<uint32_t> peerAddr_;  // the sending peer's tunnel address
  bool fromExit_ = false;             // the sender is the exit node we route through
  std::optional<uint32_t> ownAddr_;
  std::vector<Subnet> ownSubnets_;
  bool exitNode_ = false;
  bool blocked_ = false;
  std::optional<uint32_t> dns_;
  std::optional<uint32_t> routeToExit_;
  // The classification table's subnets, read at the first source that is not the
  // peer's tunnel address.
  bool subnetsLoaded_ = false;
  std::vector<Subnet> tableSubnets_;
};

// The exit node's share of a peer's packet: true when one of its relays took it. Only
// with ExitNode set, for TCP, UDP and ICMP packets to an address other than this
// agent's tunnel address.
bool handleExitNodePacketFromPeer(DataPlane& plane, std::span<uint8_t> packet, const std::string& peer,
                                  std::optional<uint32_t> ownAddr);

}  // namespace vantle::dataplane::forwarding
