/*
 * Packets for peers that qualify are gathered under one mutex into a batch per peer, which leaves
 * through the sink when it is full, when its timer fires or when a flush is asked for. The state
 * sits in a shared Core, so a timer callback finds either a live Core or nothing. Sending swaps
 * the batch out but keeps the peer's entry, and with it the cached answer.
 */
#include "internal/dataPlane/forwarding/fast_path.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/outbound_constants.h"

namespace vantle::dataplane::forwarding {
bool canUseDirectStreamFastPath(const std::string& peer, const LinkSnapshot& link, PeerHooks& hooks) {
  if (link.status == "direct") return true;
  return link.status == "idle" && link.protocol == "QUIC" && hooks.HasDirectConnection(peer);
}

struct FastPath::Core : std::enable_shared_from_this<FastPath::Core> {
  struct Peer {
    PeerRef ref;
    PacketBatch batch;
    util::Timer timer;
    bool answered = false;
    bool ok = false;
    util::MonoTime checked_at{};
  };

  explicit Core(FastPathEnv e) : env(e) {}

  // Caller holds mu. The entry is made even for a peer that turns out not to qualify, since it
  // also stores that answer.
  Peer& PeerLocked(const PeerRef& ref) {
    auto it = peers.find(*ref);
    if (it != peers.end()) return *it->second;
    auto p = std::make_unique<Peer>();
    p->ref = ref;
    // A strong pointer here would form a cycle, Core to peer to timer to Core, and keep Core
    // alive.
    std::weak_ptr<Core> weak = weak_from_this();
    std::string id = *ref;
    p->timer = util::Timer(*env.timers, [weak, id] {
      if (auto self = weak.lock()) self->Flush(id);
    });
    return *peers.emplace(*ref, std::move(p)).first->second;
  }

  bool CanUseLocked(Peer& p, util::MonoTime now) {
    // Refusals are cached too, so a link change in either direction may go unnoticed until the
    // answer expires.
    if (p.answered && now - p.checked_at < kFastPathAnswerTtl) return p.ok;
    bool ok = false;
    // The hooks run with mu held and must not call back into this FastPath: the mutex is not
    // recursive.
    if (env.hooks) {
      if (auto link = env.hooks->PeerLink(*p.ref)) ok = canUseDirectStreamFastPath(*p.ref, *link, *env.hooks);
    }
    p.answered = true;
    p.ok = ok;
    p.checked_at = now;
    return ok;
  }

  // Batches are pushed while the lock is held: a timer's flush and the reader's full
  // batch for one peer would otherwise reach the send queue in either order, and one
  // flow's packets would leave out of order. A push never waits.
  void Flush(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = peers.find(id);
    if (it == peers.end()) return;
    Peer& p = *it->second;
    p.timer.Stop();
    if (p.batch.empty()) return;
    PacketBatch out;
    std::swap(out, p.batch);
    env.sink->SendBatch(p.ref, std::move(out));
  }

  FastPathEnv env;
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Peer>> peers;
};

FastPath::FastPath(FastPathEnv env) : core_(std::make_shared<Core>(env)) {}

FastPath::~FastPath() {
  std::lock_guard lk(core_->mu);
  for (auto& [id, p] : core_->peers) p->timer.Stop();
}

bool FastPath::TryTake(PktData& p) {
  // Each false return comes before the move into the batch, so the caller still owns the packet.
  if (!p || p.raw_vnet || !p.peer) return false;
  const TunnelMode mode = core_->env.mode ? core_->env.mode->load(std::memory_order_relaxed)
                                          : TunnelMode::kHighThroughput;
  if (mode == TunnelMode::kOther) return false;
  if (mode == TunnelMode::kLowLatency && !IsTcpIPv4(p.ipPacket())) return false;

  Core& c = *core_;
  const util::MonoTime now = c.env.timers->clock().Now();
  std::lock_guard lk(c.mu);
  Core::Peer& peer = c.PeerLocked(p.peer);
  if (!c.CanUseLocked(peer, now)) return false;
  peer.batch.push_back(std::move(p));
  if (peer.batch.size() < kOutboundBatchSize) {
    // Rearming on every packet would let a slow trickle postpone the flush again and again.
    if (!peer.timer.Armed()) peer.timer.Reset(now + kShortBatchWait);
    return true;
  }
  peer.timer.Stop();
  PacketBatch full;
  std::swap(full, peer.batch);
  c.env.sink->SendBatch(peer.ref, std::move(full));  // a push into the send queue, never a write
  return true;
}

void FastPath::FlushPendingBatches() {
  std::lock_guard lk(core_->mu);
  for (auto& [id, p] : core_->peers) {
    p->timer.Stop();
    if (p->batch.empty()) continue;
    PacketBatch out;
    std::swap(out, p->batch);
    core_->env.sink->SendBatch(p->ref, std::move(out));
  }
}

void FastPath::RemovePeer(const std::string& peer) {
  // Declared outside the locked scope so the peer and its packets are destroyed after mu is
  // released.
  std::unique_ptr<Core::Peer> gone;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->peers.find(peer);
    if (it == core_->peers.end()) return;
    it->second->timer.Stop();
    gone = std::move(it->second);
    core_->peers.erase(it);
  }
}

}  // namespace vantle::dataplane::forwarding
