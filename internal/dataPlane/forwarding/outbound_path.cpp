// The outbound path's assembly on the plane's record: joins, removals and the start of
// its tasks.
#include "internal/dataPlane/forwarding/outbound_path.h"

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/forwarding/safe_send.h"
#include "internal/dataPlane/forwarding/tun_reader.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/dataPlane/tun/tun.h"
#include "p2pstack/core/host/host.h"
#include "util/blocking_pool.h"
#include "util/executor.h"
#include "util/go.h"

namespace vantle::dataplane::forwarding {

// ---- hooks ----

std::optional<LinkSnapshot> PlanePeerHooks::PeerLink(const std::string& peer) {
  // Status and protocol are copied out of the table's entry. A peer without an entry gives
  // nullopt, which callers treat differently from a known status: the peer stage still files such
  // packets, while the fast path declines them.
  auto link = p_.LinkStatus.Load(peer);
  if (!link) return std::nullopt;
  return LinkSnapshot{link->Status, link->Protocol};
}

bool PlanePeerHooks::HasDirectConnection(const std::string& peer) {
  // The host is read once into a local, so the null test and the dereference concern the same
  // value. Without a host, or with a peer ID that does not decode, the answer is no direct
  // connection.
  auto host = p_.Host;
  auto id = p2p::peer::Decode(peer);
  return host && id && address::IsDirectConn(*id, *host);
}

void PlanePeerHooks::ClosePooledStreams(const std::string& peer) {
  std::vector<DataPlane::StreamPtr> streams;
  {
    // The lists change under one hold of the lock. ActiveStreamLastUsed is keyed by raw stream
    // pointer, so its entries must go while `streams` still keeps the streams alive; afterwards a
    // new stream could turn up at the same address.
    std::unique_lock lk(p_.ActiveStreamsMux);
    if (auto it = p_.ActiveStreams.find(peer); it != p_.ActiveStreams.end()) {
      streams = std::move(it->second);
      p_.ActiveStreams.erase(it);
    }
    p_.ActiveStreamNext.erase(peer);
    for (const auto& s : streams) p_.ActiveStreamLastUsed.erase(s.get());
  }
  if (streams.empty()) return;
  // Reset, not closed, and off the caller's thread: the caller holds its stage's lock,
  // and a stream's reset may wait for its session.
  auto reset = [streams = std::move(streams)] {
    for (const auto& s : streams) {
      if (s) (void)s->Reset();
    }
  };
  // A refused task runs right here instead, so the streams already taken from the pool are reset
  // either way.
  if (!util::DefaultBlockingPool().Submit(reset)) reset();
}

// ---- the assembly ----

namespace {

// Runs inside Outbound's constructor before `scheduler` is built, so it may only take addresses
// and references; the wake callback must not be called until construction is over.
PeerStageEnv StageEnv(DataPlane& p, Outbound& o) {
  return {.clock = &p.clock,
          .timers = &p.timers,
          .shards = &p.FlowShards,
          .hooks = &o.hooks,
          .drops = &o.drops,
          .relay_rate = &p.RelayRateLimit,
          .wake_scheduler = [&o] { o.scheduler.Wake(); }};
}

bool AllowedToPeer(const std::string& peer, std::span<const uint8_t> packet) {
  return service::IsPacketAllowedByWhitelistForPeer(peer, packet);
}

}  // namespace

// Members are built in the header's order, not this list's. `drops` and `routes` have to precede
// `classifier`, and `hooks` and `lanes` have to precede the scheduler and fast path that are given
// their addresses.
Outbound::Outbound(DataPlane& p)
    : hooks(p),
      datagrams(p),
      drops(p.clock),
      classifier(routes, AllowedToPeer, &drops),
      lanes(StageEnv(p, *this)),
      scheduler({.timers = &p.timers, .shards = &p.FlowShards, .sink = &lanes, .mode = &mode, .datagrams = &datagrams}),
      fast({.timers = &p.timers, .hooks = &hooks, .sink = &lanes, .mode = &mode}) {}

Outbound::~Outbound() {
  // The clean-up uses the plane's flow shards and *cleanupQueue by reference, so it ends before
  // the senders are stopped and the members go.
  cleanup.reset();
  std::lock_guard lk(sendersMu);
  for (auto& [peer, s] : senders) s->Stop();
}

void JoinOutboundPeer(DataPlane& p, const std::string& peer, const std::vector<std::string>& keys) {
  Outbound& o = *p.Out;
  // Removing first makes a repeated join start afresh: the old keys, pending batches, stage and
  // sender are gone before new ones appear under the same peer ID.
  RemoveOutboundPeer(p, peer);
  PeerRef ref = MakePeerRef(peer);
  for (const auto& k : keys) (void)o.routes.Set(k, ref);
  // Returns the send queue that the new sender drains. Routes are already set, so a packet
  // classified just before this line is refused by the lanes as not joined.
  auto queue = o.lanes.Join(ref, util::SerialQueue::Create(util::DefaultExecutor()));
  // A record not held by a shared_ptr (some tests) has no sender: batches wait.
  DataPlanePtr self = p.weak_from_this().lock();
  if (!self) return;
  auto sender = StreamSender::Start(self, std::move(queue), util::DefaultBlockingPool());
  std::lock_guard lk(o.sendersMu);
  o.senders[peer] = std::move(sender);
}

void RemoveOutboundPeer(DataPlane& p, const std::string& peer) {
  Outbound& o = *p.Out;
  // Routes go first so that no new packet is classified to the peer while its fast-path batch,
  // stage and queue are taken down. Each join starts with this call, so a peer that was never
  // joined must pass through harmlessly.
  o.routes.RemovePeer(peer);
  o.fast.RemovePeer(peer);
  o.lanes.Remove(peer);
  std::shared_ptr<StreamSender> sender;
  {
    std::lock_guard lk(o.sendersMu);
    if (auto it = o.senders.find(peer); it != o.senders.end()) {
      sender = std::move(it->second);
      o.senders.erase(it);
    }
  }
  // Stopped after sendersMu is released, so a slow stop does not hold up joins and removals of
  // other peers.
  if (sender) sender->Stop();
}

void StartOutboundPath(const DataPlanePtr& plane) {
  DataPlane& p = *plane;
  Outbound& o = *p.Out;
  {
    // Mode, rules and routes are copied in, each under its own lock, before a task starts, so the
    // first packet read is already judged by them.
    std::shared_lock lk(p.TunnelModeMux);
    o.mode = ParseTunnelMode(p.TunnelMode);
  }
  {
    std::shared_lock lk(p.RuleTableMux);
    o.classifier.SetRules(p.RuleTable);
  }
  {
    std::lock_guard lk(p.Routes.routeToExitMu);
    o.classifier.SetRouteToExit(p.Routes.routeToExit);
    o.classifier.SetDNS(p.Routes.dns);
    o.classifier.SetRouteSubnetToExitList(p.Routes.subnets);
  }
  // FlowCleanup receives the queue by reference, so the queue is made first and has to outlive it.
  o.cleanupQueue = util::SerialQueue::Create(util::DefaultExecutor());
  o.cleanup = std::make_unique<FlowCleanup>(p.FlowShards, p.timers, *o.cleanupQueue);

  auto exit = [](std::string line, std::string fn) {
    return util::TaskExit(std::move(line), util::LogLevel::Debug, "dataplane",
                          {{"module", "dataplane"}, {"fn", std::move(fn)}});
  };
  util::Go(p.Ctx, p.WG, exit("Exiting fair schedule", "fair_schedule"),
           [plane](const util::ContextPtr& ctx) { plane->Out->scheduler.Run(ctx); });

  platform::TunDevice* device = p.TunDev && p.TunDev->Iface ? p.TunDev->Iface->Device() : nullptr;
  // Without a device the scheduler and clean-up still run; only the reader is left out.
  if (!device) return;
  auto reader = std::make_shared<TunReader>(TunReaderEnv{
      .device = device,
      // The plane's packet pool, capped. A queue may still hold a packet after the
      // record is gone: the buffer and its count outlive the pool (see pools.h).
      .packet_pool = &p.pools.PacketPool,
      .mtu = static_cast<std::size_t>(p.TunMTU),
      .classifier = &o.classifier,
      .fast_path = &o.fast,
      .lanes = &o.lanes,
      .scheduler = &o.scheduler,
      .clock = &p.clock,
      .device_auth_block = &p.DeviceAuthBlock,
      .drops = &o.drops,
      .report_tx = [weak = std::weak_ptr<DataPlane>(plane)](const std::string& peer, int64_t bytes) {
        auto pl = weak.lock();
        if (!pl) return;
        // Does not wait: a full or closed channel loses the sample rather than stalling the
        // reader.
        if (auto q = pl->LinkStatusChan) (void)safeSendLinkStatus(*q, LinkStatusData{peer, bytes, 0}, peer);
      }});
  // The reader holds the record (and so the device) until it ends.
  util::Go(p.Ctx, p.WG, exit("Exiting pkt handler", "pkt_handler"),
           [plane, reader](const util::ContextPtr& ctx) { reader->Run(ctx); });
}

}  // namespace vantle::dataplane::forwarding
