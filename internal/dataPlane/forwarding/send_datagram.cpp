/*
 * Sends single packets to a peer as transport datagrams and reports whether each one went. The
 * connection comes from a short-lived cache per peer, then from the peer's open streams, then from
 * the host's network. A failed send drops the cached choice and, if the packet was too large,
 * records a size limit that refuses larger packets for a while. The cache, the streams and the
 * limits each have their own lock, and none of them is held during a send.
 */
#include "internal/dataPlane/forwarding/send_datagram.h"

#include <mutex>
#include <shared_mutex>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/transport/transport.h"
#include "quic/conn/datagram_queue.h"

namespace vantle::dataplane::forwarding {

using ConnPtr = DataPlane::ConnPtr;

namespace {

p2p::transport::DatagramCapableConn* Datagrams(const ConnPtr& c) {
  return c ? dynamic_cast<p2p::transport::DatagramCapableConn*>(c.get()) : nullptr;
}

bool SameDatagramConn(const ConnPtr& a, const ConnPtr& b) { return a && b && a.get() == b.get(); }

// What the link-status refresh's drop action needs, passed by one pointer so that the
// callback fits std::function without an allocation per datagram.
struct ForgetOnSupersede {
  DataPlane& p;
  const std::string& peer;
  const ConnPtr& conn;
  void operator()() const { forgetDatagramConn(p, peer, conn); }
};

}  // namespace

bool datagramConnUsable(const ConnPtr& conn, bool relayedAllowed) {
  if (!conn || conn->IsClosed()) return false;
  return relayedAllowed || !address::IsRelayConn(*conn);
}

// Direct connections win over relayed ones whatever their age: with a direct one opened at 5 and a
// relayed one at 9, the direct one is returned. Age only decides within each kind, and a tie keeps
// the one listed first.
ConnPtr newestDatagramConn(const std::vector<ConnPtr>& conns, bool relayedAllowed) {
  ConnPtr direct, relayed;
  util::MonoTime directAt{}, relayedAt{};
  for (const ConnPtr& c : conns) {
    if (!Datagrams(c) || !datagramConnUsable(c, true)) continue;
    const util::MonoTime opened = c->Stat().Stats.Opened;
    ConnPtr& kept = address::IsRelayConn(*c) ? relayed : direct;
    util::MonoTime& at = &kept == &relayed ? relayedAt : directAt;
    if (!kept || opened > at) {
      kept = c;
      at = opened;
    }
  }
  if (direct) return direct;
  return relayedAllowed ? relayed : nullptr;
}

// Both maps change under one lock, so a reader never pairs a new connection with an old check
// time.
void rememberDatagramConn(DataPlane& p, const std::string& peer, const ConnPtr& conn, util::MonoTime t) {
  std::unique_lock lk(p.ActiveConnsMux);
  p.ActiveConns[peer] = conn;
  p.ActiveConnsCheckedAt[peer] = t;
}

void forgetDatagramConn(DataPlane& p, const std::string& peer, const ConnPtr& conn) {
  std::unique_lock lk(p.ActiveConnsMux);
  auto it = p.ActiveConns.find(peer);
  // Another thread may have cached a different connection since the caller read its own; that
  // newer choice must stay.
  if (it != p.ActiveConns.end() && !SameDatagramConn(it->second, conn)) return;
  if (it != p.ActiveConns.end()) p.ActiveConns.erase(it);
  p.ActiveConnsCheckedAt.erase(peer);
}

ConnPtr cachedDatagramConn(DataPlane& p, const std::string& peer, bool relayedAllowed, util::MonoTime now) {
  ConnPtr c;
  {
    std::shared_lock lk(p.ActiveConnsMux);
    auto it = p.ActiveConns.find(peer);
    auto at = p.ActiveConnsCheckedAt.find(peer);
    if (it == p.ActiveConns.end() || at == p.ActiveConnsCheckedAt.end()) return nullptr;
    // An older choice is looked up again, and overwritten by what that finds.
    if (now - at->second >= kDatagramConnCacheTTL) return nullptr;
    c = it->second;
  }
  if (datagramConnUsable(c, relayedAllowed)) return c;
  // Runs after the shared lock above is released, because forgetDatagramConn takes the same mutex
  // exclusively.
  forgetDatagramConn(p, peer, c);
  return nullptr;
}

// Considers direct connections only, even when the caller allows relayed ones; those are left to
// the search of the host's connections. The connections are copied out first, so they are examined
// without the streams lock.
ConnPtr streamBackedDatagramConn(DataPlane& p, const std::string& peer) {
  std::vector<ConnPtr> conns;
  {
    std::shared_lock lk(p.ActiveStreamsMux);
    auto it = p.ActiveStreams.find(peer);
    if (it == p.ActiveStreams.end()) return nullptr;
    for (const auto& s : it->second) {
      if (s) conns.push_back(s->Conn());
    }
  }
  for (const ConnPtr& c : conns) {
    if (Datagrams(c) && datagramConnUsable(c, false)) return c;
  }
  return nullptr;
}

ConnPtr datagramConnForPeer(DataPlane& p, const std::string& peer, bool relayedAllowed) {
  const util::MonoTime now = p.clock.Now();
  if (ConnPtr c = cachedDatagramConn(p, peer, relayedAllowed, now)) return c;
  if (ConnPtr c = streamBackedDatagramConn(p, peer)) {
    rememberDatagramConn(p, peer, c, now);
    return c;
  }
  auto id = p2p::peer::Decode(peer);
  auto host = p.Host;
  // A peer text that does not decode, or a plane without a host, ends the search with null.
  auto net = host && id ? host->Network() : nullptr;
  if (!net) return nullptr;
  ConnPtr c = newestDatagramConn(net->ConnsToPeer(*id), relayedAllowed);
  if (c) rememberDatagramConn(p, peer, c, now);
  return c;
}

bool datagramPayloadLimitExceeded(DataPlane& p, const std::string& peer, std::size_t size) {
  std::shared_lock lk(p.DatagramPayloadLimitsMux);
  auto it = p.DatagramPayloadLimits.find(peer);
  // With a limit of 1200, a packet of 1300 is refused until retryAt, while one of 1200 still
  // passes. After that time larger packets are tried again.
  return it != p.DatagramPayloadLimits.end() && it->second.maxPayload < size && p.clock.Now() < it->second.retryAt;
}

void rememberDatagramPayloadLimit(DataPlane& p, const std::string& peer, const util::Error& err) {
  const auto* tooLarge = err.As<quic::DatagramTooLargeError>();
  // Other errors say nothing about size. A limit of zero or less is ignored too, since a negative
  // one would turn into a huge value in the cast.
  if (!tooLarge || tooLarge->MaxDatagramPayloadSize <= 0) return;
  std::unique_lock lk(p.DatagramPayloadLimitsMux);
  p.DatagramPayloadLimits[peer] = {static_cast<std::size_t>(tooLarge->MaxDatagramPayloadSize),
                                   p.clock.Now() + kDatagramPayloadLimitHold};
}

// A success above the recorded limit disproves it: with 1200 recorded, sending 1300 erases the
// entry and sending 1000 keeps it. The shared lock serves the usual case of nothing to erase; the
// entry is looked up again under the exclusive lock because it may have changed in between.
void clearDatagramPayloadLimitOnSuccess(DataPlane& p, const std::string& peer, std::size_t size) {
  {
    std::shared_lock lk(p.DatagramPayloadLimitsMux);
    auto it = p.DatagramPayloadLimits.find(peer);
    if (it == p.DatagramPayloadLimits.end() || it->second.maxPayload >= size) return;
  }
  std::unique_lock lk(p.DatagramPayloadLimitsMux);
  auto it = p.DatagramPayloadLimits.find(peer);
  if (it != p.DatagramPayloadLimits.end() && it->second.maxPayload < size) p.DatagramPayloadLimits.erase(it);
}

// False means the packet did not go as a datagram, and splitLowLatencyPass then keeps it for the
// streams.
bool sendDatagramPkt(DataPlane& p, const PktData& pkt) {
  const auto payload = pkt.ipPacket();
  if (payload.size() < kMinDatagramPacket || payload.size() > static_cast<std::size_t>(p.TunMTU)) return false;
  const std::string& peer = pkt.PeerId();
  if (datagramPayloadLimitExceeded(p, peer, payload.size())) return false;
  for (int attempt = 0; attempt < kDatagramSendAttempts; ++attempt) {
    ConnPtr conn = datagramConnForPeer(p, peer, true);
    auto* d = Datagrams(conn);
    if (!d) return false;
    auto st = d->TrySendDatagram(payload);
    if (st) {
      p.Counters.datagramTx.fetch_add(static_cast<int64_t>(payload.size()), std::memory_order_relaxed);
      // Holds references to this attempt's `conn` and to the packet's peer, so it is valid only
      // within this iteration.
      const ForgetOnSupersede forget{p, peer, conn};
      updateLinkStatusForTransportConn(p, peer, conn, std::cref(forget));
      clearDatagramPayloadLimitOnSuccess(p, peer, payload.size());
      return true;
    }
    rememberDatagramPayloadLimit(p, peer, st.error());
    // Without this the next attempt would take the same connection from the cache; now it searches
    // again.
    forgetDatagramConn(p, peer, conn);
  }
  return false;
}

}  // namespace vantle::dataplane::forwarding
