// Release of a peer's packet-path state: its fast-path batch, its packets in the flow
// queues, its frame sequence and reorder state, and the small per-peer tables. Called
// when a peer is removed; every step skips what is absent and none fails.
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/reorder.h"

namespace vantle::dataplane::forwarding {

void DataPlane::drainFlowQueue(FlowQueue& q) {
  q.ring.Drain();
  q.last_active = {};
}

void DataPlane::cleanupPeerBatches(const std::string& peer) {
  std::vector<PktPtr> batch;
  {
    std::lock_guard lk(PktBatchesMux);
    auto it = PktBatches.find(peer);
    if (it == PktBatches.end()) return;
    batch = std::move(it->second);
    PktBatches.erase(it);
  }
  // Released after unlocking: the pools take their own locks.
  batch.clear();
}

void DataPlane::cleanupPeerFlowShards(const std::string& peer) {
  const util::MonoTime now = clock.Now();
  // The peer's packets go; the others keep their order, and queues left empty go too.
  FlowShards.ForEachQueueExclusive([&](FlowQueue& q) {
    if (q.ring.RemoveIf([&](const PktData& p) { return p.peer && *p.peer == peer; }) > 0 && !q.ring.Empty()) {
      q.last_active = now;
    }
  });
}

void DataPlane::resetRawFrameReorder(const std::string& peer) {
  if (RawFrameReorderStates) RawFrameReorderStates->Reset(peer);
}

void DataPlane::cleanupRawFrameState(const std::string& peer) {
  {
    std::lock_guard lk(RawFrameSeqMux);
    RawFrameSeq.erase(peer);
  }
  resetRawFrameReorder(peer);
}

void DataPlane::cleanupPeerRuntimeState(const std::string& peer) {
  cleanupPeerBatches(peer);
  cleanupPeerFlowShards(peer);
  cleanupRawFrameState(peer);
  {
    // The refresh times are kept per peer and kind of connection.
    std::lock_guard lk(TrafficStatusMux);
    TrafficStatusLast.erase(peer + "|direct");
    TrafficStatusLast.erase(peer + "|relay");
  }
  {
    std::lock_guard lk(PeerTrafficLastMux);
    PeerTrafficLast.erase(peer);
  }
  TrafficStatusAttemptLast.Delete(peer);
  {
    // Streams still open keep the queue they run on.
    std::lock_guard lk(ReceiveQueuesMux);
    ReceiveQueues.erase(peer);
  }
  util::Timer flush;
  {
    std::lock_guard lk(PktBatchesMux);
    if (auto it = PktBatchTimers.find(peer); it != PktBatchTimers.end()) {
      flush = std::move(it->second);
      PktBatchTimers.erase(it);
    }
    PktBatches.erase(peer);
  }
  // Stopped outside the lock, which the flush itself takes.
  if (flush) flush.Stop();
  {
    std::lock_guard lk(StreamWriteLocksMux);
    StreamWriteLocks.erase(peer);
  }
  util::Timer expiry;
  {
    std::unique_lock lk(CfgMux);
    if (auto it = PeerToTimer.find(peer); it != PeerToTimer.end()) {
      expiry = std::move(it->second);
      PeerToTimer.erase(it);
    }
  }
  if (expiry) expiry.Stop();
  {
    std::unique_lock lk(RawVNetStreamSupportMux);
    RawVNetStreamSupport.erase(peer);
    IPBatchStreamSupport.erase(peer);
    IPDatagramSupport.erase(peer);
  }
  std::unique_lock lk(DatagramPayloadLimitsMux);
  DatagramPayloadLimits.erase(peer);
}

}  // namespace vantle::dataplane::forwarding
