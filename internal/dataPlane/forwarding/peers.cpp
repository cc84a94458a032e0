// Joining and removing peers, and the end of a link at its stored end date.
#include "internal/dataPlane/forwarding/peers.h"

#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/forwarding/capabilities.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/receive_datagram.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "util/blocking_pool.h"
#include "util/duration.h"
#include "util/time_text.h"

namespace vantle::dataplane::forwarding {

namespace {

logger::Entry ExpiryLog() {
  return logger::With({{"module", "dataplane"}, {"fn", "set_disable_link_timer"}});
}

// What a joined peer holds in the tables, as a record that RemoveJoinedPeer undoes.
md::PeerCfg JoinedRecord(DataPlane& p, const std::string& id) {
  md::PeerCfg rec;
  rec.Id = id;
  // This is the bare address that NewJoinedPeer stored, without a prefix. TunnelIPv4 accepts that
  // form too, so the removal arrives at the same key.
  rec.IpAddr = p.RevLookup.Load(id).value_or("");
  std::shared_lock lk(p.PktHdlPeerTableMux);
  for (const auto& [key, owner] : p.PktHdlPeerTable) {
    if (owner != id || key.find('/') == std::string::npos) continue;
    if (!rec.LAN.empty()) rec.LAN += ",";
    rec.LAN += key;
  }
  return rec;
}

// Empties and forgets the peer's queue, taking the map lock first and the queue's own lock inside
// it. The inner scope ends before the erase, since erasing may destroy the queue together with its
// mutex.
void DropFlowQueue(DataPlane& p, const std::string& peer) {
  std::unique_lock lk(p.PktHandlerQueueMux);
  auto it = p.PktHandlerQueue.find(peer);
  if (it == p.PktHandlerQueue.end()) return;
  {
    std::unique_lock ql(it->second->mu);
    DataPlane::drainFlowQueue(*it->second);
  }
  p.PktHandlerQueue.erase(it);
}

// The pooled streams are closed, and then every connection to the peer: a peer that
// had none keeps its connections.
void CloseStreamsAndConns(DataPlane& p, const std::string& peer) {
  std::vector<DataPlane::StreamPtr> streams;
  bool pooled = false;
  {
    // The streams leave the tables under the lock but are closed after its release, so no Close
    // runs while ActiveStreamsMux is held. ActiveStreamLastUsed is keyed by stream address, which
    // stays valid here because `streams` still holds the pointers.
    std::unique_lock lk(p.ActiveStreamsMux);
    if (auto it = p.ActiveStreams.find(peer); it != p.ActiveStreams.end()) {
      pooled = true;
      streams = std::move(it->second);
      p.ActiveStreams.erase(it);
    }
    p.ActiveStreamNext.erase(peer);
    for (const auto& s : streams) p.ActiveStreamLastUsed.erase(s.get());
  }
  if (pooled) {
    for (const auto& s : streams) {
      if (s) (void)s->Close();
    }
    auto id = p2p::peer::Decode(peer);
    auto net = p.Host ? p.Host->Network() : nullptr;
    if (id && net) (void)net->ClosePeer(*id);
  }
  // This step does not depend on pooled streams: a connection in ActiveConns is closed either way.
  // It is copied out first so that Close runs without the lock, and its entries are erased
  // afterwards.
  DataPlane::ConnPtr conn;
  {
    std::shared_lock lk(p.ActiveConnsMux);
    if (auto it = p.ActiveConns.find(peer); it != p.ActiveConns.end()) conn = it->second;
  }
  if (!conn) return;
  (void)conn->Close();
  std::unique_lock lk(p.ActiveConnsMux);
  p.ActiveConns.erase(peer);
  p.ActiveConnsCheckedAt.erase(peer);
}

// The link's end: stored with status false, the peer removed, Peers read again.
void EndLink(DataPlane& p, const std::string& peer) {
  auto log = ExpiryLog();
  log.Warn("Link expired, disabling link");
  auto rec = cfg::GetPeerCfg(peer);
  if (!rec) {
    ExpiryLog().WithError(rec.error()).Debug("Failed to stop peer configuration");
    return;
  }
  const md::PeerCfg& r = *rec;
  // Passes the stored fields back, the end date included, with the status set to false. When the
  // write fails, the peer stays joined.
  if (auto st = cfg::SetupPeer2Cfg(cfg::kModeEdit, r.Id.empty() ? peer : r.Id, r.IpAddr, r.DeviceName, r.ExitNode,
                                   r.OS, cfg::LanText(r.LAN), r.RouteToExit, r.SiteName, r.ExpireTime, false);
      !st) {
    ExpiryLog().WithError(st.error()).Debug("Failed to stop peer configuration");
    return;
  }
  // `r` was read before the edit, so its Status is the old one: a link already stored as disabled
  // is not removed a second time.
  if (r.Status) (void)RemoveJoinedPeer(p, r);
  // The list is read before CfgMux is taken, so the lock covers the assignment alone. A failed
  // read keeps the old Peers; a read that finds no list leaves it empty.
  auto peers = cfg::GetPeerCfgList();
  if (!peers) return;
  std::unique_lock lk(p.CfgMux);
  p.Peers = peers->value_or(std::vector<md::PeerCfg>());
}

}  // namespace

JoinResult NewJoinedPeer(DataPlane& p, const md::PeerCfg& peer) {
  JoinResult r;
  r.subnets = LANSubnets(peer.LAN);
  const std::string a = TunnelIPv4(peer.IpAddr);
  // One wake queue per peer: a second join replaces the first.
  if (p.RevLookup.Load(peer.Id)) (void)RemoveJoinedPeer(p, JoinedRecord(p, peer.Id));

  // Stored before the ID is decoded, so a join that fails further down is still noticed by the
  // next join of this ID and cleaned up first.
  p.RevLookup.Store(peer.Id, a);
  auto id = p2p::peer::Decode(peer.Id);
  if (!id) {
    r.status = id.error();
    return r;
  }
  p.PeerTable.Store(a, *id);
  {
    std::unique_lock lk(p.PktHdlPeerTableMux);
    p.PktHdlPeerTable[a] = peer.Id;
  }
  md::LinkStatus link;
  link.Status = std::string(kStatusOffline);
  SetupLinkStatus(p, "add", peer.Id, link);

  auto wake = std::make_shared<WakeChan>(kWakeChanCapacity);
  {
    // The closed flag is checked under the same lock as the insert, so no queue is added after a
    // shutdown that sets it under this lock. The failure returns before the subnets are mapped,
    // leaving just the tunnel address in the tables.
    std::unique_lock lk(p.PktHandlerChansMux);
    if (p.PktHandlerChansClosed) {
      r.status = util::Errorf("dataplane is shutting down, cannot join peer {}", peer.Id);
      return r;
    }
    p.PktHandlerChans[peer.Id] = wake;
  }
  // The peer's outbound stage runs inline on the TUN reader, its sender on the
  // blocking pool.
  std::vector<std::string> keys{a};
  keys.insert(keys.end(), r.subnets.begin(), r.subnets.end());
  JoinOutboundPeer(p, peer.Id, keys);
  TunnelMode mode;
  {
    std::shared_lock lk(p.TunnelModeMux);
    mode = ParseTunnelMode(p.TunnelMode);
  }
  // Before the node exists (the joins of DataPlaneInit) Run starts it instead.
  if (p.Host && mode != TunnelMode::kOther) startDatagramHandler(p, peer.Id);

  for (const auto& s : r.subnets) {
    p.PeerTable.Store(s, *id);
    std::unique_lock lk(p.PktHdlPeerTableMux);
    p.PktHdlPeerTable[s] = peer.Id;
  }
  // Must follow the table updates: for an end date already passed this ends the link at once, and
  // that removal has to find the address, wake queue and subnets in place. Table entries written
  // after it would outlive the removal.
  SetDisableLinkTimer(p, peer.Id);
  primeRawVNetStreamSupport(p, peer.Id);
  primeIPBatchStreamSupport(p, peer.Id);
  primeIPDatagramSupport(p, peer.Id);
  return r;
}

util::Status RemoveJoinedPeer(DataPlane& p, const md::PeerCfg& peer) {
  std::lock_guard routes(p.Routes.subnetRouteMu);
  const std::vector<std::string> subnets = LANSubnets(peer.LAN);
  const std::string a = TunnelIPv4(peer.IpAddr);

  p.RevLookup.Delete(peer.Id);
  p.PeerTable.Delete(a);
  {
    std::unique_lock lk(p.PktHdlPeerTableMux);
    p.PktHdlPeerTable.erase(a);
  }
  DropFlowQueue(p, peer.Id);
  RemoveOutboundPeer(p, peer.Id);
  p.cleanupPeerRuntimeState(peer.Id);
  SetupLinkStatus(p, "remove", peer.Id);

  // Taken out of the table under the lock and closed after it, so new look-ups no longer find the
  // queue and those still sharing it see it closed.
  std::shared_ptr<WakeChan> wake;
  {
    std::unique_lock lk(p.PktHandlerChansMux);
    if (auto it = p.PktHandlerChans.find(peer.Id); it != p.PktHandlerChans.end()) {
      wake = std::move(it->second);
      p.PktHandlerChans.erase(it);
    }
  }
  if (wake) wake->Close();
  stopDatagramHandler(p, peer.Id);

  CloseStreamsAndConns(p, peer.Id);

  for (const auto& s : subnets) {
    p.PeerTable.Delete(s);
    std::unique_lock lk(p.PktHdlPeerTableMux);
    p.PktHdlPeerTable.erase(s);
  }
  // Needs a device and at least one subnet. The result is dropped, so a route that could not be
  // removed does not fail the removal.
  if (p.TunDev && !subnets.empty()) (void)p.TunDev->SetRoute("remove", subnets);
  return {};
}

void SetDisableLinkTimer(DataPlane& p, const std::string& peer) {
  {
    // The old timer is stopped before the stored date is read, so a peer whose end date was
    // cleared returns below with nothing armed.
    std::unique_lock lk(p.CfgMux);
    if (auto it = p.PeerToTimer.find(peer); it != p.PeerToTimer.end() && it->second) it->second.Stop();
  }
  auto log = ExpiryLog();
  const cfg::LinkExpiry expiry = cfg::CheckLinkExpireTime(peer, p.clock);
  // A default WallTime stands for "no end date".
  if (expiry.end == util::WallTime{}) {
    log.Debug("No expire time set for link");
    return;
  }
  if (expiry.expired) {
    EndLink(p, peer);
    return;
  }
  const auto left = std::chrono::duration_cast<util::Duration>(expiry.end - p.clock.WallNow());
  log.Debugf("Setting disable link timer for peer {}, expire time: {}, duration: {}", peer,
             util::FormatLocalTime(expiry.end, ' ', false), util::FormatDuration(std::chrono::floor<std::chrono::seconds>(left)));
  // The expiry's work reads the database and removes the peer: a blocking-pool job.
  std::weak_ptr<DataPlane> weak = p.weak_from_this();
  // The plane owns this timer through PeerToTimer, so the callback holds the plane weakly; a
  // strong pointer would form a cycle that keeps it alive. The job locks it for its own run and
  // does nothing once the plane is gone.
  util::Timer timer(p.timers, [weak, peer] {
    auto job = [weak, peer] {
      auto plane = weak.lock();
      if (!plane) return;
      // The timer fires at the end date itself, which counts as passed.
      const cfg::LinkExpiry e = cfg::CheckLinkExpireTime(peer, plane->clock);
      if (e.end != util::WallTime{} && e.end <= plane->clock.WallNow()) {
        EndLink(*plane, peer);
      } else {
        ExpiryLog().Debugf("Link of peer {} not expired at its timer; its end date is armed again at its next join",
                           peer);
      }
    };
    // When the pool refuses the job, the link stays up with no timer armed until
    // SetDisableLinkTimer runs for the peer again.
    if (auto st = util::DefaultBlockingPool().Submit(job); !st) {
      ExpiryLog().WithError(st.error()).Warn("Failed to schedule the link expiry check");
    }
  });
  timer.ResetAfter(left);
  std::unique_lock lk(p.CfgMux);
  p.PeerToTimer[peer] = std::move(timer);
}

}  // namespace vantle::dataplane::forwarding
