// The queues of the outbound packet path and what travels through them.
//
// PktData is one packet with its pooled buffer; it is move-only, so exactly one stage
// holds it at a time, and dropping it (destruction or Release) returns the buffer and
// its share of the packet pool's cap.
// PacketRing is the ring of a peer (packets its relay bucket holds back) and of a flow:
// at most kRingSlots packets, a push into a full ring drops the oldest. Its storage
// starts small and doubles on demand, so the many idle flows cost little.
// FlowShards holds the flow queues of a plane in kFlowShards shards keyed by flow ID.
// PacketBatch is a list of packets handed from a stage to a peer's SendQueue, the
// bounded hand-over to the peer's sender, which drops its oldest batches when full.
//
// Thread safety: PktData, PacketRing and PacketBatch are values with one owner. A
// FlowQueue is guarded by its own lock; FlowShards, SendQueue and the batch-list pool
// are safe from any thread. Lock order: a shard's lock before a queue's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/outbound_constants.h"
#include "internal/dataPlane/forwarding/pools.h"
#include "util/buffer_pool.h"
#include "util/clock.h"
#include "util/ring_queue.h"

namespace vantle::dataplane::forwarding {

class DropLog;

// A peer's ID, shared by every packet to that peer (copying it allocates nothing).
using PeerRef = std::shared_ptr<const std::string>;
inline PeerRef MakePeerRef(std::string id) {
  return std::make_shared<const std::string>(std::move(id));
}

struct PktData {
  PktData() = default;
  PktData(util::Buffer b, uint32_t len, PeerRef p, bool raw = false)
      : buf(std::move(b)), peer(std::move(p)), plen(len), raw_vnet(raw) {}
  PktData(PktData&&) noexcept = default;
  PktData& operator=(PktData&&) noexcept = default;
  PktData(const PktData&) = delete;
  PktData& operator=(const PktData&) = delete;

  // The packet pool's count of buf when it came from a capped pool; declared first, so
  // that it is given back only after buf.
  PoolCharge charge;
  util::Buffer buf;  // holds the packet in its first plen bytes
  PeerRef peer;
  uint32_t plen = 0;
  bool raw_vnet = false;  // starts with a virtio-net header

  explicit operator bool() const { return static_cast<bool>(buf); }
  std::span<uint8_t> Packet() const {
    return buf ? std::span<uint8_t>(buf.Data(), plen) : std::span<uint8_t>();
  }
  // The IP packet itself (without a virtio-net header); empty when there is none.
  std::span<uint8_t> ipPacket() const {
    if (!buf || plen == 0) return {};
    if (!raw_vnet) return Packet();
    if (plen <= kVirtioNetHeaderLen) return {};
    return Packet().subspan(kVirtioNetHeaderLen);
  }
  const std::string& PeerId() const;
  void Release() { *this = PktData(); }
};

class PacketRing {
 public:
  // Stores p; false when the ring was full and its oldest packet was dropped for it.
  bool Push(PktData p);
  bool Pop(PktData& out);
  PktData* Front() { return count_ ? &slots_[head_] : nullptr; }
  std::size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // Releases every packet.
  void Drain();
  // Releases the packets for which pred is true; the others keep their order.
  template <class Pred>
  std::size_t RemoveIf(Pred pred) {
    std::size_t n = count_, removed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      PktData p;
      Pop(p);
      if (pred(static_cast<const PktData&>(p))) {
        ++removed;
      } else {
        Push(std::move(p));
      }
    }
    return removed;
  }

 private:
  void Grow();
  std::vector<PktData> slots_;  // size 0 or a power of two up to kRingSlots
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct FlowQueue {
  std::shared_mutex mu;
  PacketRing ring;
  util::MonoTime last_active{};
  bool retired = false;  // taken out of its shard; a filer that sees it looks again
};
using FlowQueuePtr = std::shared_ptr<FlowQueue>;

// The addresses, ports and protocol a flow is known by.
struct FlowKey {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t protocol = 0;
  // xxHash64 (seed 0) of the 13 bytes src, dst, src_port, dst_port, protocol.
  uint64_t hash() const;
  uint32_t id() const { return static_cast<uint32_t>(hash()); }
};
// Nothing below 20 bytes. Ports are read at bytes 20-23 for TCP and UDP packets of at
// least 24 bytes, whatever the header length; otherwise they are 0.
std::optional<FlowKey> getFlowKey(std::span<const uint8_t> ip);

class FlowShards {
 public:
  enum class FileResult { kFiled, kFiledDroppedOldest, kFlowLimit };

  explicit FlowShards(std::size_t max_flows = kMaxFlowQueues) : max_(max_flows) {}

  // Files p into the queue of flow `id`, made when missing. kFlowLimit (p released)
  // when the flow is new and the plane already holds max_flows queues.
  FileResult File(uint32_t id, PktData p, util::MonoTime now);
  // Appends the queues that hold packets, shard by shard.
  void Collect(std::vector<FlowQueuePtr>& out) const;
  // Removes the queues that are empty and were last filed more than kFlowIdleTimeout
  // before now; returns how many.
  std::size_t Cleanup(util::MonoTime now);
  std::size_t FlowCount() const { return count_.load(std::memory_order_relaxed); }

  // Runs fn(queue) for every queue with the shard's lock and the queue's lock held
  // exclusively; queues that fn leaves empty are removed.
  template <class Fn>
  void ForEachQueueExclusive(Fn fn) {
    for (auto& s : shards_) {
      std::unique_lock sl(s.mu);
      for (auto it = s.m.begin(); it != s.m.end();) {
        // Held here, so that the erasure below never frees the queue under its lock.
        const FlowQueuePtr held = it->second;
        FlowQueue& q = *held;
        std::unique_lock ql(q.mu);
        fn(q);
        if (q.ring.Empty()) {
          q.retired = true;
          ql.unlock();
          it = s.m.erase(it);
          count_.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint32_t, FlowQueuePtr> m;
  };
  std::array<Shard, kFlowShards> shards_;
  std::atomic<std::size_t> count_{0};
  const std::size_t max_;
};

// A list of packets on its way to one peer's sender. Its storage comes from a
// process-wide pool of emptied lists and goes back there, so steady traffic
// allocates no lists.
class PacketBatch {
 public:
  PacketBatch();
  ~PacketBatch();
  PacketBatch(PacketBatch&& o) noexcept : v_(std::move(o.v_)) {}
  PacketBatch& operator=(PacketBatch&& o) noexcept {
    PacketBatch tmp(std::move(o));
    v_.swap(tmp.v_);
    return *this;
  }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  void push_back(PktData p) { v_.push_back(std::move(p)); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  PktData& operator[](std::size_t i) { return v_[i]; }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  std::vector<PktData>& packets() { return v_; }

 private:
  std::vector<PktData> v_;
};

// The peer's bounded queue of batches between the stages that never wait (the TUN
// reader's fast path, the scheduler) and the peer's sender, which pulls with TryPop
// when it can write. It holds at most `capacity` packets: a push beyond drops the
// oldest batches until the new one fits ("send_queue_full").
class SendQueue {
 public:
  SendQueue(PeerRef peer, DropLog* drops, std::size_t capacity = kPeerSendQueuePackets);
  ~SendQueue();

  // Called without the queue's lock after a push into an empty queue: the sender's
  // wake-up. It must not block. Set before packets flow.
  void SetOnReady(std::function<void()> fn);
  // Never blocks. After Close the batch is released.
  void Push(PacketBatch b);
  bool TryPop(PacketBatch& out);
  // Releases what is queued; later pushes are released at once.
  void Close();

  const PeerRef& peer() const { return peer_; }
  std::size_t Size() const;     // batches
  std::size_t Packets() const;  // packets in them
  uint64_t DroppedBatches() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const PeerRef peer_;
  DropLog* const drops_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  util::detail::RingQueue<PacketBatch> q_;  // guarded by mu_
  std::size_t packets_ = 0;                 // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::function<void()> on_ready_;
  std::atomic<uint64_t> dropped_{0};
};

// Where the stages hand a peer's batches (the plane's per-peer send queues).
class BatchSink {
 public:
  // Never blocks; a batch for a peer without a send queue is released.
  virtual void SendBatch(const PeerRef& peer, PacketBatch batch) = 0;

 protected:
  ~BatchSink() = default;
};

}  // namespace vantle::dataplane::forwarding
