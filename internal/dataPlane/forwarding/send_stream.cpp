// Stream sending: the batch write with its retries, the per-peer pool and its upkeep on
// connection events, and the per-peer sender.
#include "internal/dataPlane/forwarding/send_stream.h"

#include <algorithm>
#include <vector>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/forwarding/frames.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/transport/transport.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

using StreamPtr = DataPlane::StreamPtr;
using ConnPtr = DataPlane::ConnPtr;

// Caller holds ActiveStreamsMux exclusively: drops the peer's list and counter when the
// list is empty, else keeps the counter inside it.
void FixRotationLocked(DataPlane& p, const std::string& peer,
                       std::unordered_map<std::string, std::vector<StreamPtr>>::iterator it) {
  if (it->second.empty()) {
    p.ActiveStreams.erase(it);
    p.ActiveStreamNext.erase(peer);
    return;
  }
  auto next = p.ActiveStreamNext.find(peer);
  if (next != p.ActiveStreamNext.end() && next->second >= it->second.size()) next->second = 0;
}

// Takes out of the peer's pool every stream for which `leaves` holds; returns them.
template <class Pred>
std::vector<StreamPtr> TakeStreams(DataPlane& p, const std::string& peer, Pred leaves) {
  std::vector<StreamPtr> gone;
  std::unique_lock lk(p.ActiveStreamsMux);
  auto it = p.ActiveStreams.find(peer);
  if (it == p.ActiveStreams.end()) return gone;
  auto& list = it->second;
  std::vector<StreamPtr> kept;
  kept.reserve(list.size());
  for (auto& s : list) {
    if (s && leaves(*s)) {
      p.ActiveStreamLastUsed.erase(s.get());
      gone.push_back(std::move(s));
    } else {
      kept.push_back(std::move(s));
    }
  }
  list = std::move(kept);
  FixRotationLocked(p, peer, it);
  return gone;
}

void ResetAll(const std::vector<StreamPtr>& streams) {
  for (const auto& s : streams) (void)s->Reset();
}

bool SameConn(const ConnPtr& a, const ConnPtr& b) { return a && b && a.get() == b.get(); }

}  // namespace

// ---- the pool ----

std::shared_ptr<std::mutex> peerStreamWriteLock(DataPlane& p, const std::string& peer) {
  std::lock_guard lk(p.StreamWriteLocksMux);
  auto& lock = p.StreamWriteLocks[peer];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

StreamPtr selectStreamForPeer(DataPlane& p, const std::string& peer) {
  std::unique_lock lk(p.ActiveStreamsMux);
  auto it = p.ActiveStreams.find(peer);
  if (it == p.ActiveStreams.end() || it->second.empty()) return nullptr;
  std::size_t& next = p.ActiveStreamNext[peer];
  StreamPtr s = it->second[next % it->second.size()];
  ++next;
  p.ActiveStreamLastUsed[s.get()] = p.clock.Now();
  return s;
}

void addActiveStream(DataPlane& p, const std::string& peer, const StreamPtr& s) {
  {
    std::unique_lock lk(p.ActiveStreamsMux);
    if (!p.Ctx->Done()) {
      p.ActiveStreams[peer].push_back(s);
      p.ActiveStreamLastUsed[s.get()] = p.clock.Now();
      return;
    }
  }
  // The plane is going down: its pool is emptied and must stay empty.
  (void)s->Reset();
}

void removeActiveStream(DataPlane& p, const std::string& peer, const StreamPtr& s) {
  std::unique_lock lk(p.ActiveStreamsMux);
  p.ActiveStreamLastUsed.erase(s.get());
  auto it = p.ActiveStreams.find(peer);
  if (it == p.ActiveStreams.end()) return;
  if (auto pos = std::find(it->second.begin(), it->second.end(), s); pos != it->second.end()) {
    it->second.erase(pos);
  }
  FixRotationLocked(p, peer, it);
}

util::Result<StreamPtr> newTransportStream(DataPlane& p, const std::string& peer) {
  VTRY_ASSIGN(auto id, p2p::peer::Decode(peer));
  auto host = p.Host;
  if (!host) return util::Error::New("dataplane node is not running");
  auto [ctx, cancel] = util::WithTimeout(p.Ctx, kStreamOpenTimeout);
  bool relayOff = false;
  {
    std::shared_lock lk(p.CfgMux);
    relayOff = p.SecureOption.DisableRelayTransport;
  }
  if (!relayOff) ctx = p2p::network::WithAllowLimitedConn(ctx, std::string(kDataPlaneProtocol));
  const p2p::network::ProtocolID protos[] = {p2p::network::ProtocolID(kDataPlaneProtocol)};
  auto s = host->NewStream(ctx, id, protos);
  cancel();
  return s;
}

// ---- writing ----

util::Status writeWithDeadline(p2p::network::Stream& s, std::span<const uint8_t> bytes, util::Clock& clock) {
  VTRY(s.SetWriteDeadline(clock.Now() + kStreamWriteTimeout));
  auto r = s.Write(bytes);
  (void)s.SetWriteDeadline(util::MonoTime{});
  if (!r.Err) return {};
  return r.Err;
}

void sendStreamBatchPkts(DataPlane& p, const std::string& peer, std::span<const PktData> pkts) {
  auto lock = peerStreamWriteLock(p, peer);
  std::lock_guard wl(*lock);

  StreamPtr stream = selectStreamForPeer(p, peer);
  bool pooled = static_cast<bool>(stream);
  if (!stream) {
    auto opened = newTransportStream(p, peer);
    if (!opened) return;  // unreachable now: the batch is lost
    stream = std::move(*opened);
  }
  // This platform reads no virtio-net frames from its device, so every batch goes as
  // IP packets: one IP batch once the peer reads them, else plain frames.
  const bool ipBatch = peerIPBatchStreamConfirmed(p, peer);
  // Until the peer is confirmed, each batch checks again, which starts a probe when
  // one is due; this batch goes plain.
  if (!ipBatch) (void)peerSupportsIPBatchStream(p, peer, p.clock.Now());
  const EncodedBatch enc = EncodeStreamBatch(pkts, ipBatch, p.pools.BatchBufPool, util::ShortString(peer));
  if (enc.Empty()) {
    if (!pooled) (void)stream->Close();
    return;
  }
  for (int attempt = 0;; ++attempt) {
    if (writeWithDeadline(*stream, enc.Bytes(), p.clock)) {
      p.Counters.streamTx.fetch_add(static_cast<int64_t>(enc.Bytes().size()), std::memory_order_relaxed);
      // Pooled before the link-status refresh, which drops a relayed stream that a
      // direct connection has superseded: admitted after it, the dropped stream would
      // stay pooled.
      if (!pooled) addActiveStream(p, peer, stream);
      updateLinkStatusForTransportStream(p, peer, stream);
      return;
    }
    // Part of the bytes may be out: the reader must see the stream break, not end.
    (void)stream->Reset();
    if (pooled) removeActiveStream(p, peer, stream);
    if (attempt == kStreamWriteRetries) return;
    auto opened = newTransportStream(p, peer);
    if (!opened) return;
    stream = std::move(*opened);
    pooled = false;
  }
}

// ---- connection events ----

void replaceConnectedTransportState(DataPlane& p, const std::string& peer, const ConnPtr& conn) {
  if (!conn) return;
  const bool relayed = address::IsRelayConn(*conn);
  std::vector<ConnPtr> toClose;
  // A stream stays on the new connection, or on a direct one while the new one is
  // relayed; a stream without a connection is left for its next write to find out.
  auto gone = TakeStreams(p, peer, [&](p2p::network::Stream& s) {
    ConnPtr c = s.Conn();
    if (!c) return false;
    if (SameConn(c, conn) || (relayed && !address::IsRelayConn(*c))) return false;
    if (std::none_of(toClose.begin(), toClose.end(), [&](const ConnPtr& x) { return SameConn(x, c); })) {
      toClose.push_back(c);
    }
    return true;
  });
  ResetAll(gone);
  for (const auto& c : toClose) (void)c->Close();

  if (auto dc = std::dynamic_pointer_cast<p2p::transport::DatagramCapableConn>(conn); dc && dc->MaxDatagramSize() > 0) {
    std::unique_lock lk(p.ActiveConnsMux);
    auto it = p.ActiveConns.find(peer);
    const bool keepDirect = relayed && it != p.ActiveConns.end() && it->second && !address::IsRelayConn(*it->second);
    if (!keepDirect) {
      p.ActiveConns[peer] = conn;
      p.ActiveConnsCheckedAt[peer] = p.clock.Now();
    }
  }
  invalidatePeerTransportCapabilities(p, peer);
}

void dropDisconnectedTransportState(DataPlane& p, const std::string& peer, const ConnPtr& conn) {
  if (!conn) return;
  ResetAll(TakeStreams(p, peer, [&](p2p::network::Stream& s) { return SameConn(s.Conn(), conn); }));
  {
    std::unique_lock lk(p.ActiveConnsMux);
    if (auto it = p.ActiveConns.find(peer); it != p.ActiveConns.end() && SameConn(it->second, conn)) {
      p.ActiveConns.erase(it);
      p.ActiveConnsCheckedAt.erase(peer);
    }
  }
  invalidatePeerTransportCapabilities(p, peer);
}

void invalidatePeerTransportCapabilities(DataPlane& p, const std::string& peer) {
  {
    std::unique_lock lk(p.RawVNetStreamSupportMux);
    p.RawVNetStreamSupport.erase(peer);
    p.IPBatchStreamSupport.erase(peer);
    p.IPDatagramSupport.erase(peer);
    p.RawVNetReadModeUntil = util::MonoTime{};
  }
  std::lock_guard lk(p.DatagramPayloadLimitsMux);
  p.DatagramPayloadLimits.erase(peer);
}

// ---- the per-peer sender ----

std::shared_ptr<StreamSender> StreamSender::Start(const DataPlanePtr& plane, std::shared_ptr<SendQueue> queue,
                                                  util::BlockingPool& pool) {
  std::shared_ptr<StreamSender> s(new StreamSender(plane, std::move(queue), pool));
  std::weak_ptr<StreamSender> weak = s;
  s->queue_->SetOnReady([weak] {
    if (auto self = weak.lock()) self->Wake();
  });
  s->Wake();  // batches pushed before the wake-up was set
  return s;
}

void StreamSender::Stop() { queue_->Close(); }

void StreamSender::Wake() {
  if (queue_->Size() == 0) return;
  if (!busy_.exchange(true, std::memory_order_acq_rel)) Submit();
}

void StreamSender::Submit() {
  auto self = shared_from_this();
  if (pool_.Submit([self] { self->SendOne(); })) return;
  // The pool is saturated: what waits is dropped rather than held without a writer,
  // since no later push into a non-empty queue would wake this sender again.
  PacketBatch b;
  while (queue_->TryPop(b)) b = PacketBatch();
  busy_.store(false, std::memory_order_release);
  Wake();
}

void StreamSender::SendOne() {
  PacketBatch b;
  if (queue_->TryPop(b)) {
    if (auto plane = plane_.lock()) sendStreamBatchPkts(*plane, *queue_->peer(), b.packets());
    b = PacketBatch();
  }
  if (queue_->Size() > 0) {
    Submit();
    return;
  }
  busy_.store(false, std::memory_order_release);
  // A push between the last look and the flag's clearing saw the sender busy.
  Wake();
}

}  // namespace vantle::dataplane::forwarding
