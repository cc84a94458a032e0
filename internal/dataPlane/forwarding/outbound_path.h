// The outbound path of a running plane, put together: the TUN reader classifies each
// packet to a joined peer and hands it to the direct fast path or the peer's stage;
// stages file packets into the flow queues, which the fair scheduler drains into the
// peers' send queues; each joined peer's StreamSender writes its batches on the
// peer's streams. The flow clean-up removes idle flow queues.
//
// Life: Outbound is made with the record (nothing runs); a join adds the peer's
// classification keys, stage, send queue and sender, a removal takes them away;
// StartOutboundPath starts the reader, the scheduler and the clean-up, each bound to
// the plane's context. The reader ends when the device closes, as it does when the
// plane stops.
//
// Thread safety: joins, removals and the tasks may run at once; every member guards
// itself. The hooks read the plane's link-status table and node without blocking.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/fast_path.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/send_datagram.h"
#include "internal/dataPlane/forwarding/send_stream.h"

namespace vantle::dataplane::forwarding {

// What the stages ask of the plane: the peer's link-status entry, its connections and
// its pool.
class PlanePeerHooks final : public PeerHooks {
 public:
  explicit PlanePeerHooks(DataPlane& p) : p_(p) {}
  std::optional<LinkSnapshot> PeerLink(const std::string& peer) override;
  bool HasDirectConnection(const std::string& peer) override;
  void ClosePooledStreams(const std::string& peer) override;

 private:
  DataPlane& p_;
};

struct Outbound {
  explicit Outbound(DataPlane& p);
  ~Outbound();

  PlanePeerHooks hooks;
  PlaneDatagramSender datagrams;  // the scheduler's in "low_latency" mode
  DropLog drops;
  std::atomic<TunnelMode> mode{TunnelMode::kHighThroughput};
  PeerRouteTable routes;  // tunnel addresses and shared subnets of the joined peers
  Classifier classifier;
  PeerLanes lanes;
  FairScheduler scheduler;
  FastPath fast;

  std::mutex sendersMu;
  std::unordered_map<std::string, std::shared_ptr<StreamSender>> senders;  // guarded by sendersMu
  std::shared_ptr<util::SerialQueue> cleanupQueue;
  std::unique_ptr<FlowCleanup> cleanup;  // from StartOutboundPath on
};

// The peer's classification keys (tunnel address, shared subnets), stage, send queue
// and sender; a peer joined again gets fresh ones.
void JoinOutboundPeer(DataPlane& p, const std::string& peer, const std::vector<std::string>& keys);
// Takes all of it away again, releasing the packets it holds.
void RemoveOutboundPeer(DataPlane& p, const std::string& peer);
// Starts the TUN reader, the fair scheduler and the flow clean-up.
void StartOutboundPath(const DataPlanePtr& p);

}  // namespace vantle::dataplane::forwarding
