/*
 * Carries each classified outbound packet through its peer's lane and into a flow queue, pacing it
 * on relayed links. PeerLanes::Offer looks up the stage under a shared lock, then calls
 * PeerStage::Offer, which runs HandleLocked at once or parks the packet behind those already
 * waiting. ReleaseDeferred later feeds the parked packets through the same HandleLocked, so the
 * link state is judged when a packet leaves, not when it arrived. Lane changes happen under the
 * exclusive lock, and Join and Remove close the displaced lane after letting go of it.
 */
#include "internal/dataPlane/forwarding/peer_stage.h"

#include <xxhash.h>

#include <cstring>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "util/log_sink.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

std::optional<FlowKey> getFlowKey(std::span<const uint8_t> ip) {
  if (ip.size() < kIPv4MinHeader) return std::nullopt;
  FlowKey k;
  k.src = Load32(&ip[12]);
  k.dst = Load32(&ip[16]);
  k.protocol = ip[9];
  // Both ports end at byte 24, so a TCP or UDP packet of 20 to 23 bytes still gets a key, with its
  // ports left unset.
  if ((k.protocol == kProtoTCP || k.protocol == kProtoUDP) && ip.size() >= 24) {
    k.src_port = Load16(&ip[20]);
    k.dst_port = Load16(&ip[22]);
  }
  return k;
}

uint64_t FlowKey::hash() const {
  // The fields are packed by hand at fixed offsets, 4 + 4 + 2 + 2 + 1 = 13 bytes, so struct
  // padding can never reach the hash.
  uint8_t b[13];  // on the stack: hashing allocates nothing
  Store32(b, src);
  Store32(b + 4, dst);
  Store16(b + 8, src_port);
  Store16(b + 10, dst_port);
  b[12] = protocol;
  return XXH64(b, sizeof b, 0);
}

std::shared_ptr<PeerStage> PeerStage::Create(PeerRef peer, std::shared_ptr<util::SerialQueue> queue,
                                             const PeerStageEnv& env) {
  std::shared_ptr<PeerStage> s(new PeerStage(std::move(peer), std::move(queue), env));
  // The timer's job holds only a weak reference. A strong one would form a cycle, since the stage
  // owns the timer, and the stage would never be destroyed.
  std::weak_ptr<PeerStage> weak = s;
  s->timer_ = util::Timer(*env.timers, s->queue_, [weak] {
    if (auto self = weak.lock()) self->ReleaseDeferred();
  });
  return s;
}

PeerStage::PeerStage(PeerRef peer, std::shared_ptr<util::SerialQueue> queue, const PeerStageEnv& env)
    : peer_(std::move(peer)), queue_(std::move(queue)), env_(env) {}

PeerStage::~PeerStage() { Close(); }

// May run more than once: a later call swaps out an empty ring. Setting closed_ under the lock
// also covers a timer job already on its way, which sees the flag and returns. The packets are
// drained after the lock is dropped.
void PeerStage::Close() {
  PacketRing left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    std::swap(left, ring_);
    timer_.Stop();
  }
  left.Drain();
}

std::size_t PeerStage::RingCount() const {
  std::lock_guard lk(mu_);
  return ring_.Count();
}

Offered PeerStage::Offer(PktData p) {
  std::lock_guard lk(mu_);
  if (closed_) return Offered::kHeld;
  if (!ring_.Empty()) {  // packets wait for the bucket: keep their order
    ring_.Push(std::move(p));
    return Offered::kHeld;
  }
  const util::MonoTime now = env_.clock->Now();
  switch (HandleLocked(p, now)) {
    case Outcome::kFiled:
      return Offered::kFiled;
    case Outcome::kDefer: {
      // bucket_ is set here, because HandleLocked defers only after a failed take from it. The
      // wait is computed before p is moved into the ring.
      const util::Duration wait = bucket_->TimeUntil(p.plen, now);
      ring_.Push(std::move(p));
      // A ring that holds packets relies on this timer, because later offers only append and do
      // not arm it.
      timer_.Reset(now + wait);
      return Offered::kHeld;
    }
    case Outcome::kDone:
      break;
  }
  return Offered::kHeld;
}

void PeerStage::ReleaseDeferred() {
  bool filed = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The front packet stays in the ring while it is handled, so one that must wait again keeps
    // its place. If the link has left the relay, the whole backlog passes in this one run.
    while (PktData* front = ring_.Front()) {
      const util::MonoTime now = env_.clock->Now();
      const Outcome o = HandleLocked(*front, now);
      if (o == Outcome::kDefer) {
        timer_.Reset(now + bucket_->TimeUntil(front->plen, now));
        break;
      }
      filed |= o == Outcome::kFiled;
      PktData done;
      ring_.Pop(done);  // already filed or dropped: an empty slot
    }
  }
  // The wake-up comes after the lock is released, so the callback never runs under mu_.
  if (filed && env_.wake_scheduler) env_.wake_scheduler();
}

void PeerStage::RefreshLinkLocked(util::MonoTime now) {
  // An empty status is never treated as cached: a peer with no entry is looked up again for every
  // packet, so a new entry takes effect at once.
  if (!status_.empty() && now <= next_read_) return;
  next_read_ = now + kLinkStatusRefresh;
  std::optional<LinkSnapshot> link = env_.hooks ? env_.hooks->PeerLink(*peer_) : std::nullopt;
  std::string status = link ? std::move(link->status) : std::string();
  if (status == status_) return;
  status_ = std::move(status);
  if (status_ == "relay") bucket_.reset();  // a new relayed period starts with a full bucket
}

// Consumes p on kDone and kFiled but leaves it intact on kDefer, so the caller can keep it in the
// ring. Any status other than "relay" or "offline", the empty one included, goes straight to
// filing.
PeerStage::Outcome PeerStage::HandleLocked(PktData& p, util::MonoTime now) {
  auto key = getFlowKey(p.ipPacket());
  if (!key) {
    p.Release();
    return Outcome::kDone;
  }
  RefreshLinkLocked(now);
  if (status_ == "relay") {
    int64_t rate = env_.relay_rate ? env_.relay_rate->load(std::memory_order_relaxed) : 0;
    if (rate <= 0) rate = kDefaultRelayRate;
    // A changed rate replaces the bucket, so the new one starts full at the new size.
    if (!bucket_ || bucket_->Rate() != rate) bucket_.emplace(rate, rate, now);
    // Such a packet could never be paid for and would block the ring's front for good. With a rate
    // of 1000, 1001 bytes are dropped; of two 600-byte packets in a row, the first leaves 400
    // tokens and the second waits about 200 ms for the missing 200.
    if (p.plen > static_cast<uint64_t>(bucket_->Burst())) {
      p.Release();
      return Outcome::kDone;
    }
    if (!bucket_->TryTake(p.plen, now)) return Outcome::kDefer;
  } else if (status_ == "offline") {
    if (env_.hooks) env_.hooks->ClosePooledStreams(*peer_);
    p.Release();
    return Outcome::kDone;
  }
  // Read before the move below, since the drop log still needs the length afterwards.
  const uint32_t len = p.plen;
  switch (env_.shards->File(key->id(), std::move(p), now)) {
    case FlowShards::FileResult::kFlowLimit:
      if (env_.drops) env_.drops->logTunDrop(kDropFlowLimit, ipv4RouteString(key->dst), *peer_, len);
      return Outcome::kDone;
    case FlowShards::FileResult::kFiled:
    case FlowShards::FileResult::kFiledDroppedOldest:
      break;
  }
  return Outcome::kFiled;
}

namespace {

void LogLane(std::string_view what, const std::string& peer) {
  const util::LogField fields[] = {{"module", "dataplane"}, {"fn", "pkt_handler_for_peer"}};
  util::Log(util::LogLevel::Debug, "dataplane", fmt::format("{}: {}", what, util::ShortString(peer)),
            fields);
}

}  // namespace

PeerLanes::~PeerLanes() {
  std::unique_lock lk(mu_);
  for (auto& [id, lane] : lanes_) {
    // Others may still hold these shared pointers, so dropping the map alone would not stop the
    // lanes.
    lane.stage->Close();
    lane.send->Close();
  }
}

std::shared_ptr<SendQueue> PeerLanes::Join(const PeerRef& peer,
                                           std::shared_ptr<util::SerialQueue> queue) {
  Lane lane{PeerStage::Create(peer, std::move(queue), env_),
            std::make_shared<SendQueue>(peer, env_.drops)};
  Lane old;
  {
    std::unique_lock lk(mu_);
    auto& slot = lanes_[*peer];
    old = std::move(slot);
    slot = lane;
  }
  // Both pointers are null on a peer's first join.
  if (old.stage) old.stage->Close();
  if (old.send) old.send->Close();
  LogLane("starting packet handler for peer", *peer);
  return lane.send;
}

void PeerLanes::Remove(const std::string& peer) {
  Lane old;
  {
    std::unique_lock lk(mu_);
    auto it = lanes_.find(peer);
    if (it == lanes_.end()) return;
    old = std::move(it->second);
    lanes_.erase(it);
  }
  old.stage->Close();
  old.send->Close();
  LogLane("Exiting packet handler for peer", peer);
}

Offered PeerLanes::Offer(PktData p) {
  std::shared_ptr<PeerStage> stage;
  {
    std::shared_lock lk(mu_);
    auto it = lanes_.find(p.PeerId());
    if (it != lanes_.end()) stage = it->second.stage;
  }
  if (!stage) {
    if (env_.drops) env_.drops->logTunDrop(kDropPeerChannelNotFound, "", p.PeerId(), p.plen);
    return Offered::kNotJoined;
  }
  // The copied pointer keeps the stage alive without the map lock. If Remove closes it in between,
  // the stage reports kHeld and nothing is filed.
  return stage->Offer(std::move(p));
}

std::shared_ptr<SendQueue> PeerLanes::SendQueueOf(const std::string& peer) const {
  std::shared_lock lk(mu_);
  auto it = lanes_.find(peer);
  return it == lanes_.end() ? nullptr : it->second.send;
}

std::shared_ptr<PeerStage> PeerLanes::StageOf(const std::string& peer) const {
  std::shared_lock lk(mu_);
  auto it = lanes_.find(peer);
  return it == lanes_.end() ? nullptr : it->second.stage;
}

void PeerLanes::SendBatch(const PeerRef& peer, PacketBatch batch) {
  if (!peer) return;
  std::shared_ptr<SendQueue> q = SendQueueOf(*peer);
  if (q) q->Push(std::move(batch));
}

}  // namespace vantle::dataplane::forwarding
