/*
 * Moves queued packets from the flow queues to the per-peer sink, one pass at a time. A wake-up
 * starts a run of passes; each collects the flows, drains packets from them, may try some as
 * datagrams and groups the rest by peer. The pass lock guards the working vectors, which are
 * emptied between passes but keep their capacity. A filer's thread may run a pass itself in
 * low-latency mode, and a periodic timer cleans up the flow queues.
 */
#include "internal/dataPlane/forwarding/scheduler.h"

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/outbound_constants.h"
#include "util/log_sink.h"

namespace vantle::dataplane::forwarding {

TunnelMode ParseTunnelMode(std::string_view mode) {
  if (mode == "high_throughput") return TunnelMode::kHighThroughput;
  if (mode == "low_latency") return TunnelMode::kLowLatency;
  return TunnelMode::kOther;
}

FairScheduler::FairScheduler(SchedulerEnv env) : env_(env) {
  queues_.reserve(128);
  packets_.reserve(kOutboundBatchSize);
  chunks_.reserve(16);
}

void FairScheduler::Run(const util::ContextPtr& ctx) {
  while (!ctx->Done()) {
    if (!wake_.Recv(ctx)) break;
    // Passes repeat until one finds nothing. A wake-up that arrives meanwhile stays in the queue,
    // so a packet filed just after the last Collect still gets a pass.
    while (Pass(ctx)) {
    }
  }
}

// Takes one packet per flow and round, up to `limit` packets in the list, counting those already
// there. With repeat, flows holding A1 A2 A3 and B1 come out as A1 B1 A2 A3; without it, as A1 B1.
void FairScheduler::Drain(std::size_t limit, bool repeat) {
  if (limit < 1) return;
  while (packets_.size() < limit) {
    bool found = false;
    for (const FlowQueuePtr& q : queues_) {
      std::unique_lock lk(q->mu);
      PktData p;
      if (!q->ring.Pop(p)) continue;
      lk.unlock();
      packets_.push_back(std::move(p));
      found = true;
      if (packets_.size() >= limit) return;
    }
    if (!repeat || !found) return;
  }
}

bool FairScheduler::WaitShort(const util::ContextPtr& ctx) {
  util::Clock& clock = env_.timers->clock();
  if (clock.AsManual()) {
    // Timed on the manual clock: ends when a test advances it past the wait.
    auto [wait_ctx, cancel] = util::WithTimeout(ctx, kShortBatchWait, *env_.timers);
    wait_ctx->Wait();
    cancel();
  } else {
    ctx->Wait(std::chrono::steady_clock::now() + kShortBatchWait);
  }
  return !ctx->Done();
}

TunnelMode FairScheduler::Mode() const {
  return env_.mode ? env_.mode->load(std::memory_order_relaxed) : TunnelMode::kHighThroughput;
}

bool FairScheduler::Pass(const util::ContextPtr& ctx) {
  std::lock_guard lk(pass_mu_);
  if (ctx->Done()) return false;
  queues_.clear();
  env_.shards->Collect(queues_);
  return PassCollected(ctx, Mode());
}

bool FairScheduler::TryPassHere(const util::ContextPtr& ctx) {
  const TunnelMode mode = Mode();
  if (mode != TunnelMode::kLowLatency || ctx->Done()) return false;
  std::unique_lock lk(pass_mu_, std::try_to_lock);
  if (!lk) return false;  // a pass is running: it or the next one takes the packet
  queues_.clear();
  env_.shards->Collect(queues_);
  // Zero flows also ends here: another pass has already taken the packet.
  if (queues_.size() != 1) {  // a backlog is the scheduler's own
    queues_.clear();
    return false;
  }
  PassCollected(ctx, mode);
  // More than one pass's worth in that flow: the rest is the scheduler's.
  env_.shards->Collect(queues_);
  const bool left = !queues_.empty();
  queues_.clear();
  lk.unlock();
  // Done after unlocking, so the woken scheduler does not run into this pass's own lock.
  if (left) Wake();
  return true;
}

bool FairScheduler::PassCollected(const util::ContextPtr& ctx, TunnelMode mode) {
  if (queues_.empty()) return false;
  const bool repeat = mode == TunnelMode::kHighThroughput || queues_.size() == 1;
  Drain(repeat ? kOutboundBatchSize : queues_.size(), repeat);
  if (mode == TunnelMode::kHighThroughput && !packets_.empty() && packets_.size() < kOutboundBatchSize) {
    bool raw = false;
    for (const PktData& p : packets_) raw |= p.raw_vnet;
    // A single packet with a virtio-net header is enough to skip the wait.
    if (!raw) {
      if (!WaitShort(ctx)) {
        packets_.clear();
        queues_.clear();
        return false;
      }
      // Collected again because flows that were empty before the wait may hold packets now; the
      // drain then tops up the same list.
      queues_.clear();
      env_.shards->Collect(queues_);
      Drain(kOutboundBatchSize, true);
    }
  }
  queues_.clear();  // drops our references so the clean-up can free idle queues
  if (packets_.empty()) return false;
  if (mode == TunnelMode::kLowLatency && env_.datagrams) splitLowLatencyPass(packets_, *env_.datagrams);
  SendByPeer();
  // True even if every packet left as a datagram, so Run looks again for more.
  return true;
}

void splitLowLatencyPass(std::vector<PktData>& packets, DatagramSender& datagrams) {
  std::size_t kept = 0;
  for (PktData& p : packets) {
    const auto ip = p.ipPacket();
    if (!p.raw_vnet && ip.size() < kIPv4MinHeader) continue;  // released below
    if (p.raw_vnet || IsTcpIPv4(ip) || !datagrams.SendDatagram(p)) {
      // Compacts in place: for TCP, sent datagram, TCP, the third packet moves to index 1 and the
      // list shrinks to two. The check avoids moving a packet onto itself.
      if (&packets[kept] != &p) packets[kept] = std::move(p);
      ++kept;
    }
  }
  packets.resize(kept);  // releases the rest
}

void FairScheduler::SendByPeer() {
  // Group by peer in order of first appearance, keeping each peer's order; a chunk is
  // handed on as soon as it is full.
  for (PktData& p : packets_) {
    Chunk* c = nullptr;
    for (Chunk& k : chunks_) {
      if (k.peer == p.peer || (k.peer && p.peer && *k.peer == *p.peer)) {
        c = &k;
        break;
      }
    }
    if (!c) c = &chunks_.emplace_back(Chunk{p.peer, PacketBatch()});
    c->batch.push_back(std::move(p));
    if (c->batch.size() >= kOutboundBatchSize) {
      env_.sink->SendBatch(c->peer, std::move(c->batch));
      // The chunk stays listed with a fresh batch, so later packets of this peer refill it.
      c->batch = PacketBatch();
    }
  }
  packets_.clear();
  for (Chunk& k : chunks_) {
    if (!k.batch.empty()) env_.sink->SendBatch(k.peer, std::move(k.batch));
  }
  chunks_.clear();
}

FlowCleanup::FlowCleanup(FlowShards& shards, util::TimerService& timers, util::JobTarget& target)
    : timer_(timers, target, [&shards, &timers] { shards.Cleanup(timers.clock().Now()); }) {
  // The first clean-up comes one full period after construction. The callback holds `shards` and
  // `timers` by reference, so both must outlive the timer.
  timer_.ResetPeriodic(timers.clock().Now() + kFlowCleanupPeriod, kFlowCleanupPeriod);
}

}  // namespace vantle::dataplane::forwarding
