/*
 * Carries outbound packets between stages through bounded queues that are filled without waiting
 * for room. A packet is filed by flow ID into a ring inside one shard, and Collect gives out the
 * flow queues that hold packets. Batches travel through a SendQueue, and their emptied lists
 * return to one process-wide pool. A full ring or SendQueue drops its oldest content, while a
 * plane at its flow limit refuses the new flow.
 */
#include "internal/dataPlane/forwarding/queues.h"

#include "internal/dataPlane/forwarding/drop_log.h"

namespace vantle::dataplane::forwarding {
namespace {

const std::string kNoPeer;

// Emptied packet lists, each with room for a whole batch.
class BatchListPool {
 public:
  // Room for the full limit up front, so the push_back in Give does not allocate while the lock is
  // held.
  BatchListPool() { free_.reserve(kBatchPoolIdle); }
  std::vector<PktData> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        std::vector<PktData> v = std::move(free_.back());
        free_.pop_back();
        return v;
      }
    }
    std::vector<PktData> v;
    v.reserve(kOutboundBatchSize);
    return v;
  }
  void Give(std::vector<PktData>&& v) {
    v.clear();  // releases the packets before the lock is taken
    std::lock_guard lk(mu_);
    // When the pool is full, v is not moved from and its storage is freed with the caller's
    // vector.
    if (free_.size() < kBatchPoolIdle) free_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<PktData>> free_;
};

BatchListPool& ListPool() {
  static BatchListPool* pool = new BatchListPool();  // outlives every batch
  return *pool;
}

}  // namespace

const std::string& PktData::PeerId() const { return peer ? *peer : kNoPeer; }

bool PacketRing::Push(PktData p) {
  bool dropped = false;
  // Also true for the first push, when both sizes are 0 and Grow makes the storage.
  if (count_ == slots_.size()) {
    if (slots_.size() < kRingSlots) {
      Grow();
    } else {
      // The freed slot is the one the new packet takes. With 8 full slots and head_ 3, slot 3 is
      // released, head_ becomes 4 and count_ 7, so the packet lands at (4 + 7) & 7 = 3.
      slots_[head_].Release();
      head_ = (head_ + 1) & (slots_.size() - 1);
      --count_;
      dropped = true;
    }
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(p);
  ++count_;
  return !dropped;
}

bool PacketRing::Pop(PktData& out) {
  if (count_ == 0) return false;
  out = std::move(slots_[head_]);
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  return true;
}

void PacketRing::Drain() {
  PktData p;
  while (Pop(p)) p.Release();
  head_ = 0;
}

// The index mask changes with the size, so the packets are laid out again from slot 0. With 4
// slots and head_ 3, the order 3, 0, 1, 2 becomes 0, 1, 2, 3.
void PacketRing::Grow() {
  std::vector<PktData> next(slots_.empty() ? kRingInitialSlots : slots_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) {
    next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
  }
  slots_.swap(next);
  head_ = 0;
}

// Most work needs only the shard's shared lock; the exclusive one is for adding a flow. p is moved
// only once a live queue is locked, so a retry still has it.
FlowShards::FileResult FlowShards::File(uint32_t id, PktData p, util::MonoTime now) {
  Shard& s = shards_[id % kFlowShards];
  for (;;) {
    FlowQueuePtr q;
    {
      std::shared_lock lk(s.mu);
      auto it = s.m.find(id);
      if (it != s.m.end()) q = it->second;
    }
    if (!q) {
      std::unique_lock lk(s.mu);
      // Looked up again, since another filer may have added the queue between the two locks.
      auto it = s.m.find(id);
      if (it != s.m.end()) {
        q = it->second;
      } else {
        // Claimed before the queue exists, so filers in other shards cannot pass the limit.
        if (count_.fetch_add(1, std::memory_order_relaxed) >= max_) {
          count_.fetch_sub(1, std::memory_order_relaxed);
          return FileResult::kFlowLimit;
        }
        q = std::make_shared<FlowQueue>();
        s.m.emplace(id, q);
      }
    }
    std::unique_lock ql(q->mu);
    if (q->retired) continue;  // the clean-up took it out meanwhile
    const bool kept_all = q->ring.Push(std::move(p));
    q->last_active = now;
    return kept_all ? FileResult::kFiled : FileResult::kFiledDroppedOldest;
  }
}

// A snapshot only: a queue may be emptied or retired before the caller gets to it, but the shared
// pointer keeps it valid.
void FlowShards::Collect(std::vector<FlowQueuePtr>& out) const {
  for (const Shard& s : shards_) {
    std::shared_lock lk(s.mu);
    for (const auto& [id, q] : s.m) {
      std::shared_lock ql(q->mu);
      if (!q->ring.Empty()) out.push_back(q);
    }
  }
}

// Finds candidates under shared locks and takes a shard exclusively only when it has some. Each
// candidate is then checked again.
std::size_t FlowShards::Cleanup(util::MonoTime now) {
  std::size_t removed = 0;
  std::vector<uint32_t> idle;
  auto is_idle = [now](const FlowQueue& q) {
    return q.ring.Empty() && now - q.last_active > kFlowIdleTimeout;
  };
  for (Shard& s : shards_) {
    idle.clear();
    {
      std::shared_lock lk(s.mu);
      for (const auto& [id, q] : s.m) {
        std::shared_lock ql(q->mu);
        if (is_idle(*q)) idle.push_back(id);
      }
    }
    if (idle.empty()) continue;
    std::unique_lock lk(s.mu);
    for (uint32_t id : idle) {
      auto it = s.m.find(id);
      if (it == s.m.end()) continue;
      FlowQueue& q = *it->second;
      std::unique_lock ql(q.mu);
      if (!is_idle(q)) continue;  // a packet was filed in between
      q.retired = true;
      // The erase may free the queue, and a mutex must not be destroyed while locked.
      ql.unlock();
      s.m.erase(it);
      count_.fetch_sub(1, std::memory_order_relaxed);
      ++removed;
    }
  }
  return removed;
}

PacketBatch::PacketBatch() : v_(ListPool().Take()) {}

PacketBatch::~PacketBatch() {
  // A moved-from batch has no storage left to give back.
  if (v_.capacity()) ListPool().Give(std::move(v_));
}

SendQueue::SendQueue(PeerRef peer, DropLog* drops, std::size_t capacity)
    : peer_(std::move(peer)), drops_(drops), capacity_(capacity ? capacity : 1) {}

SendQueue::~SendQueue() { Close(); }

void SendQueue::SetOnReady(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_ready_ = std::move(fn);
}

void SendQueue::Push(PacketBatch b) {
  util::detail::RingQueue<PacketBatch> overflow;  // oldest batches, dropped to make room
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || b.empty()) return;  // b is released on return
    // With capacity 100 and batches of 60 and 30 queued, a push of 50 drops the 60 (90 + 50 > 100)
    // and then fits (30 + 50 = 80).
    while (!q_.empty() && packets_ + b.size() > capacity_) {
      packets_ -= q_.front().size();
      overflow.push_back(q_.take_front());
    }
    // Read before the push_back, after which the queue is never empty. If room-making emptied the
    // queue, the sender is woken again.
    wake = q_.empty() && on_ready_;
    packets_ += b.size();
    q_.push_back(std::move(b));
  }
  if (!overflow.empty()) {
    // Counts batches, not packets, and logs once per push. Index 0 exists because empty batches
    // are never queued.
    dropped_.fetch_add(overflow.size(), std::memory_order_relaxed);
    if (drops_) drops_->logTunDrop(kDropSendQueueFull, "", *peer_, overflow.front()[0].plen);
  }
  // on_ready_ is set before traffic starts and never changed after, so calling it
  // outside the lock is safe.
  if (wake) on_ready_();
}

bool SendQueue::TryPop(PacketBatch& out) {
  std::lock_guard lk(mu_);
  if (q_.empty()) return false;
  packets_ -= q_.front().size();
  out = q_.take_front();
  return true;
}

void SendQueue::Close() {
  // Declared outside the lock's scope, so the packets are released after the lock is.
  util::detail::RingQueue<PacketBatch> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    left.swap(q_);
    packets_ = 0;
  }
}

std::size_t SendQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

std::size_t SendQueue::Packets() const {
  std::lock_guard lk(mu_);
  return packets_;
}

}  // namespace vantle::dataplane::forwarding
