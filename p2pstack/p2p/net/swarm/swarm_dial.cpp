// The outgoing side of the swarm: DialPeer and the path of one address dial from the
// dial worker to a transport (back-off check, time-out choice, the limiter, the dial).
#include <typeinfo>

#include <fmt/format.h>

#include "util/log_sink.h"
#include "p2pstack/core/canonicallog/canonicallog.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/p2p/net/swarm/swarm_internal.h"

namespace p2p::swarm {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using util::ContextPtr;
using util::Error;
using util::Result;

Result<std::shared_ptr<network::Conn>> Swarm::DialPeer(const ContextPtr& ctx, const peer::ID& p) {
  auto c = dialPeer(ctx, p);
  if (!c.ok()) return c.error();
  return std::shared_ptr<network::Conn>(std::move(c.value()));
}

Result<std::shared_ptr<SwarmConn>> Swarm::dialPeer(const ContextPtr& ctx, const peer::ID& p) {
  {
    const util::LogField fields[] = {{"from", local_.String()}, {"to", p.String()}};
    util::Log(util::LogLevel::Debug, "swarm2", "dialing peer", fields);
  }
  if (auto st = p.Validate(); !st.ok()) return st.error();
  // Checked before any lookup, gater call or dial.
  if (p == local_) return ErrDialToSelf;
  // An existing connection is returned before the gater is asked, so the gater decides on new
  // dials only.
  if (auto c = BestAcceptableConnToPeer(ctx, p)) return c;
  if (gater_ && !gater_->InterceptPeerDial(p)) {
    SwarmLog().Debugf("gater disallowed outbound connection to peer {}", p.String());
    // No address was tried, so the error list is empty. ToError puts the gater sentinel among the
    // causes, where util::Is finds it.
    return DialError(p, {}, ErrGaterDisallowedConnection).ToError();
  }
  // Limits this caller's wait, with the time-out taken from its context. Both outcomes below must
  // call cancel.
  auto [tctx, cancel] = util::WithTimeout(ctx, network::GetDialPeerTimeout(ctx), *timers_);
  auto r = dsync_->Dial(tctx, p);
  if (r.ok()) {
    cancel();
    const std::shared_ptr<SwarmConn>& c = r.value();
    // A connection to some other peer is closed and never handed to the caller.
    if (c->RemotePeer() != p) {
      (void)c->Close();
      const util::LogField fields[] = {{"authenticated", c->RemotePeer().String()}, {"expected", p.String()}};
      util::Log(util::LogLevel::Error, "swarm2", "Handshake failed to properly authenticate peer", fields);
      return Error::New("unexpected peer");
    }
    return r;
  }
  SwarmLog().Debugf("network for {} finished dialing {}", local_.String(), p.String());
  // The caller's own deadline wins over whatever the shared dial reported.
  Error out = tctx->Done() ? tctx->Err() : ctx_->Done() ? ErrSwarmClosed : r.error();
  // Must follow the choice of error: cancelling first would make tctx->Done() true and hide the
  // dial's real failure.
  cancel();
  return out;
}

// An empty Error means only that the job was handed to the limiter; the outcome arrives through
// resp. A back-off refusal is returned directly and resp is not used. Forced direct dials skip the
// back-off check.
Error Swarm::dialNextAddr(const ContextPtr& ctx, const peer::ID& p, const Multiaddr& addr, dialResponse resp) {
  if (!network::GetForceDirectDial(ctx) && backf_->Backoff(p, addr)) return ErrDialBackoff;
  limitedDial(ctx, p, addr, std::move(resp));
  return {};
}

void Swarm::limitedDial(const ContextPtr& ctx, const peer::ID& p, const Multiaddr& addr, dialResponse resp) {
  util::Duration timeout = dialTimeout_;
  // The local limit can only shorten the time-out: with 15 s in general and 5 s local, a private
  // address gets 5 s; with 20 s local it keeps 15 s.
  if (multiaddr::IsPrivateAddr(addr) && dialTimeoutLocal_ < timeout) timeout = dialTimeoutLocal_;
  dialJob job;
  job.addr = addr;
  job.peer = p;
  job.ctx = ctx;
  job.resp = std::move(resp);
  job.timeout = timeout;
  limiter_->AddDialJob(std::move(job));
}

Result<std::shared_ptr<transport::CapableConn>> Swarm::dialAddr(const ContextPtr& ctx, const peer::ID& p,
                                                                const Multiaddr& addr,
                                                                transport::DialUpdateQueue* updates) {
  if (p == local_) return ErrDialToSelf;
  // The context may have ended before this dial's turn came. Returning here, as for a missing
  // transport below, leaves the black-hole detector without a result, since the address was not
  // tried.
  if (ctx->Done()) {
    SwarmLog().Debugf("{} swarm not dialing. Context cancelled: {}. {} {}", local_.String(), ctx->Err().Message(),
                      p.String(), addr.String());
    return ctx->Err();
  }
  SwarmLog().Debugf("{} swarm dialing {} {}", local_.String(), p.String(), addr.String());
  auto t = TransportForDialing(addr);
  if (!t) return ErrNoTransport;

  // Taken before the dial so that the metrics wrapper can include the dial time.
  const util::MonoTime start = timers_->clock().Now();
  // Only a transport that implements DialUpdater receives the updates queue; for others it goes
  // unused.
  auto* du = dynamic_cast<transport::DialUpdater*>(t.get());
  auto r = du ? du->DialWithUpdates(ctx, addr, p, updates) : t->Dial(ctx, addr, p);
  // Recorded before the peer check, so an address that answers as the wrong peer still counts as
  // reachable.
  bhd_->RecordResult(addr, r.ok());
  if (!r.ok()) {
    if (metricsTracer_) metricsTracer_->FailedDialing(addr, r.error(), ctx->Cause());
    return r.error();
  }
  std::shared_ptr<transport::CapableConn> conn = std::move(r.value());
  canonicallog::LogPeerStatus(100, conn->RemotePeer(), conn->RemoteMultiaddr(),
                              {"connection_status", "established", "dir", "outbound"});
  if (metricsTracer_) {
    // The wrapper replaces conn from here on, so the close on a peer mismatch goes through it too.
    // The handshake is marked complete at once because the dial has already returned.
    auto w = wrapWithMetrics(conn, metricsTracer_, start, network::Direction::Outbound, timers_->clock());
    w->completedHandshake();
    conn = std::move(w);
  }
  if (conn->RemotePeer() != p) {
    const peer::ID got = conn->RemotePeer();
    (void)conn->Close();
    // typeid needs the object itself to name the concrete transport class; applied to the pointer
    // it would name the pointer type.
    const transport::Transport& tr = *t;
    Error err = util::Errorf("BUG in transport {}: tried to dial {}, dialed {}",
                             event::detail::DemangledName(typeid(tr)), p.String(), got.String());
    SwarmLog().Errorf("{}", err.Message());
    return err;
  }
  return conn;
}

// The callbacks capture this, so the result must not outlive the swarm.
DialAddrSources Swarm::DialSources() {
  DialAddrSources src;
  src.transport_for_dialing = [this](const Multiaddr& a) { return TransportForDialing(a); };
  src.interface_listen_addresses = [this] { return InterfaceListenAddresses(); };
  // The same detector that dialAddr feeds, so earlier dial results shape which addresses are
  // offered later.
  src.black_hole_filter = [this](std::vector<Multiaddr> addrs) { return bhd_->FilterAddrs(addrs); };
  src.gater = gater_;
  src.resolver = multiaddrResolver_;
  // Without a peerstore a peer has no known addresses, and additions are dropped.
  src.peer_addrs = [this](const peer::ID& p) { return peers_ ? peers_->Addrs(p) : std::vector<Multiaddr>{}; };
  src.add_peer_addrs = [this](const peer::ID& p, std::span<const Multiaddr> addrs, util::Duration ttl) {
    if (peers_) peers_->AddAddrs(p, addrs, ttl);
  };
  return src;
}

DialAddrs Swarm::addrsForDial(const ContextPtr& ctx, const peer::ID& p) { return AddrsForDial(ctx, DialSources(), p); }

}  // namespace p2p::swarm
