// The per-flow queues of all peers, in kFlowShardCount shards: a flow with ID f lives in
// shard f mod kFlowShardCount. Flows are keyed by ID alone, across peers; each packet
// keeps its own PeerId, so flows whose IDs collide share a queue.
//
// flowQueue is a fixed ring of kFlowQueueSize packets: a full ring drops (releases) its
// oldest packet and keeps the new one.
//
// Locks: a shard's lock guards its map; a queue's lock guards the queue. A shard's lock
// is taken before one of its queues' locks, never the reverse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "util/clock.h"
#include "internal/dataPlane/forwarding/constants.h"
#include "internal/dataPlane/forwarding/pools.h"

namespace vantle::dataplane::forwarding {

struct flowQueue {
  mutable std::shared_mutex mu;  // guards the fields below
  std::array<PktPtr, kFlowQueueSize> pkts;
  std::size_t head = 0;   // slot of the oldest packet
  std::size_t tail = 0;   // slot for the next packet
  std::size_t count = 0;  // packets held
  util::MonoTime lastActive{};  // when a packet was last filed

  // Caller holds mu. A full ring releases its oldest packet first.
  void push(PktPtr p) {
    if (count == kFlowQueueSize) (void)pop();
    pkts[tail] = std::move(p);
    tail = (tail + 1) % kFlowQueueSize;
    ++count;
  }
  // Caller holds mu. The oldest packet, or an empty handle.
  PktPtr pop() {
    if (count == 0) return {};
    PktPtr p = std::move(pkts[head]);
    head = (head + 1) % kFlowQueueSize;
    --count;
    return p;
  }
};

struct flowShard {
  mutable std::shared_mutex mu;  // guards m
  std::unordered_map<uint32_t, std::unique_ptr<flowQueue>> m;
};

using FlowShardArray = std::array<flowShard, kFlowShardCount>;

inline flowShard& ShardOfFlow(FlowShardArray& shards, uint32_t flow) {
  return shards[flow % kFlowShardCount];
}

}  // namespace vantle::dataplane::forwarding
