// The exit node's view of a data-plane record: the questions the exit asks about a
// packet's sender answered from the record's tables, and replies queued on the
// peer's stream path.
//
// Thread safety: any thread; each call takes the record's locks briefly and never
// waits on the network.
#pragma once

#include <memory>

#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/forwarding.h"

namespace vantle::dataplane::forwarding {

class PlaneExitView final : public ExitPlane {
 public:
  // A view for the length of one call; the record must outlive it.
  explicit PlaneExitView(DataPlane& plane) : p_(plane) {}
  // A view that holds the record (the running plane's, handed to the exit's replies).
  explicit PlaneExitView(DataPlanePtr plane) : keep_(std::move(plane)), p_(*keep_) {}

  bool IsExitNode() const override;
  std::string TunnelAddress() const override;
  std::optional<std::string> PeerOfTunnelAddress(uint32_t address) const override;
  bool PeerSharesSubnet(const std::string& peer, uint32_t address) const override;
  // Onto the peer's send queue, whose sender writes it on the peer's streams; a full
  // queue drops its oldest batches, a peer that is not joined drops the packet.
  void SendToPeer(const std::string& peer, std::vector<uint8_t> packet) override;
  // The packets as one batch on that queue, whole and in order.
  void SendBatchToPeer(const std::string& peer, std::vector<std::vector<uint8_t>> packets) override;
  int TunMTU() const override;

 private:
  const DataPlanePtr keep_;
  DataPlane& p_;
};

// The view of `plane`; null for null.
std::shared_ptr<ExitPlane> ExitPlaneOf(DataPlanePtr plane);

}  // namespace vantle::dataplane::forwarding
