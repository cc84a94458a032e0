// Release of a peer's packet-path state: its fast-path batch, its packets in the flow
// queues, its frame sequence and reorder state, and the small per-peer tables. Called
// when a peer is removed; every step skips what is absent and none fails.
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/reorder.h"

namespace vantle::dataplane::forwarding {

void DataPlane::drainFlowQueue(flowQueue& q) {
  while (q.count > 0) {
    PktPtr p = q.pop();
    cleanupPktData(p);
  }
  q.head = 0;
  q.tail = 0;
  q.lastActive = {};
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
  for (flowShard& shard : FlowShards) {
    std::unique_lock sl(shard.mu);
    for (auto it = shard.m.begin(); it != shard.m.end();) {
      flowQueue& q = *it->second;
      std::unique_lock ql(q.mu);
      if (q.count == 0) {
        ++it;
        continue;
      }
      // One pass over the ring in order: the peer's packets go, the others come back
      // in the order they had.
      const std::size_t n = q.count;
      for (std::size_t i = 0; i < n; ++i) {
        PktPtr p = q.pop();
        if (p && p->PeerId == peer) {
          cleanupPktData(p);
        } else {
          q.push(std::move(p));
        }
      }
      if (q.count > 0) {
        q.lastActive = now;
        ++it;
      } else {
        q.lastActive = {};
        ql.unlock();
        it = shard.m.erase(it);
      }
    }
  }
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
}

}  // namespace vantle::dataplane::forwarding
