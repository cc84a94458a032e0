/*
 * Moves the counts of a connection or stream between scopes as its peer, protocol and service
 * become known. An attach step reserves the present count in the new scopes before it leaves
 * transient, and undoes its partial reservations on refusal; only the move off the allow-list
 * releases first. A stream takes its protocol before its service, and each attach succeeds at most
 * once and not after Done. References travel with the counts: the getters hand over one reference,
 * which becomes the edge's on success and is given back on refusal.
 */
#include "p2pstack/p2p/host/resource-manager/scope_kinds.h"

#include <algorithm>

#include <fmt/format.h>

#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/resource-manager/errors.h"

namespace p2p::rcmgr {

using network::ScopeStat;
using vantle::util::Status;

// ---- per-peer sub-scopes ------------------------------------------------------------

void peerSubScopes::remove(const std::vector<peer::ID>& dead) {
  // The owning scope calls this with its lock held. A peer that never got a sub-scope here, or is
  // listed twice, is skipped.
  for (const auto& p : dead) {
    auto it = byPeer.find(p);
    if (it == byPeer.end()) continue;
    // Finished before it leaves the map, since a stream may still share the pointer and erasing
    // alone would not end the scope.
    it->second->Done();
    byPeer.erase(it);
  }
}

// Returns a copy, in no particular order, so that the caller can use it after the owner's lock is
// released.
std::vector<peer::ID> peerSubScopes::peers() const {
  std::vector<peer::ID> out;
  out.reserve(byPeer.size());
  for (const auto& [p, s] : byPeer) out.push_back(p);
  return out;
}

// ---- service, protocol and peer scopes ----------------------------------------------

serviceScope::serviceScope(std::string name, const resourceManager& m, ScopePtr system)
    : resourceScope(m.limits->GetServiceLimits(name), {std::move(system)}, "service:" + name, m.trace, m.metrics),
      service(std::move(name)),
      limits(m.limits),
      peers(resourceScope::Name() + ".peer:") {}

// Lookup and creation happen under one lock, so two streams of the same peer cannot build two
// sub-scopes. The limiter is asked only when the sub-scope is missing. The caller owes a DecRef
// for the result unless it keeps it as an edge.
ScopePtr serviceScope::getPeerScope(const peer::ID& p) {
  std::lock_guard lk(mx);
  return peers.get(p, [&] { return limits->GetServicePeerLimits(service); }, trace, metrics);
}

void serviceScope::removePeers(const std::vector<peer::ID>& dead) {
  std::lock_guard lk(mx);
  peers.remove(dead);
}

std::vector<peer::ID> serviceScope::subScopePeers() const {
  std::lock_guard lk(mx);
  return peers.peers();
}

// The base is initialized first and reads `id` before it is moved into `proto`. The manager is
// held weakly because it owns this scope; a shared pointer would form a cycle. For an id "x" the
// sub-scopes are named "protocol:x.peer:" plus the peer.
protocolScope::protocolScope(ProtocolID id, resourceManager& m, ScopePtr system)
    : resourceScope(m.limits->GetProtocolLimits(id), {std::move(system)}, "protocol:" + id, m.trace, m.metrics),
      proto(std::move(id)),
      rcmgr(m.weak_from_this()),
      limits(m.limits),
      peers(resourceScope::Name() + ".peer:") {}

ScopePtr protocolScope::getPeerScope(const peer::ID& p) {
  std::lock_guard lk(mx);
  return peers.get(p, [&] { return limits->GetProtocolPeerLimits(proto); }, trace, metrics);
}

void protocolScope::removePeers(const std::vector<peer::ID>& dead) {
  std::lock_guard lk(mx);
  peers.remove(dead);
}

std::vector<peer::ID> protocolScope::subScopePeers() const {
  std::lock_guard lk(mx);
  return peers.peers();
}

peerScope::peerScope(peer::ID p, resourceManager& m, ScopePtr system)
    : resourceScope(m.limits->GetPeerLimits(p), {std::move(system)}, "peer:" + p.String(), m.trace, m.metrics),
      id(std::move(p)),
      rcmgr(m.weak_from_this()) {}

// ---- connections --------------------------------------------------------------------

connectionScope::connectionScope(std::shared_ptr<resourceManager> m, bool allowlisted, multiaddr::Multiaddr ep,
                                 vantle::platform::IPAddr addr)
    : resourceScope(m->limits->GetConnLimits(),
                    allowlisted ? std::vector<ScopePtr>{m->allowlistedTransient, m->allowlistedSystem}
                                : std::vector<ScopePtr>{m->transient, m->system},
                    fmt::format("conn-{}", m->nextConnId()), m->trace, m->metrics),
      isAllowlisted(allowlisted),
      rcmgr(std::move(m)),
      endpoint(std::move(ep)),
      ip(addr) {
  edgesMove();  // SetPeer moves them
}

// Null until SetPeer has succeeded.
std::shared_ptr<network::PeerScope> connectionScope::PeerScope() const {
  std::lock_guard lk(mx);
  return peerSc;
}

// Turns false for good once SetPeer finds that the peer is not allowed at this endpoint, even if
// that call then fails.
bool connectionScope::isAllowlistedNow() const {
  std::lock_guard lk(mx);
  return isAllowlisted;
}

Status connectionScope::SetPeer(const peer::ID& p) {
  std::lock_guard lk(mx);
  if (peerSc) return network::ErrConnScopeAttached;
  // A finished scope has given its edge references back; attaching it would give
  // them back twice.
  if (done) return wrapped(network::ErrScopeClosed);

  // Either pair names the edges held at this point: the connection already counts in this system
  // scope, so only transient will be swapped for the peer.
  ScopePtr system = rcmgr->system;
  ScopePtr transient = rcmgr->transient;
  if (isAllowlisted && rcmgr->allowlist->AllowedPeerAndMultiaddr(p, endpoint)) {
    system = rcmgr->allowlistedSystem;
    transient = rcmgr->allowlistedTransient;
  } else if (isAllowlisted || edges.empty()) {
    // Not allowed for this peer: it becomes a standard connection. No edges means an
    // earlier move failed half-way; the move is tried again rather than releasing
    // from scopes that hold nothing of this connection.
    isAllowlisted = false;
    VTRY(transferAllowedToStandard());
  }

  auto ps = rcmgr->getPeerScope(p);  // its reference is the connection's from now on
  const ScopeStat st = rc.stat();
  // The peer must admit the count before transient lets go. On refusal only the new reference is
  // returned, and the connection stays in transient and can be attached later.
  if (Status s = ps->ReserveForChild(st); !s.ok()) {
    ps->DecRef();
    metrics->BlockPeer(p);
    return s;
  }
  peerSc = ps;
  transient->ReleaseForChild(st);
  transient->DecRef();
  // The system edge keeps the count and reference it already had; the peer edge takes over the
  // reference from getPeerScope.
  edges = {std::move(ps), std::move(system)};
  fixEdges();  // a connection has one peer
  metrics->AllowPeer(p);
  return {};
}

// Returns the count to the allow-listed scopes, then asks the standard ones for it. On failure
// `edges` stays empty, which SetPeer reads as a move to retry; the loop below then has nothing to
// release a second time.
Status connectionScope::transferAllowedToStandard() {
  const ScopeStat st = rc.stat();
  for (auto& e : edges) {
    e->ReleaseForChild(st);
    e->DecRef();
  }
  edges.clear();

  const ScopePtr& system = rcmgr->system;
  const ScopePtr& transient = rcmgr->transient;
  VTRY(system->ReserveForChild(st));
  system->IncRef();
  // System has admitted the count by now, so a refusal by transient must take both count and
  // reference back from it.
  if (Status s = transient->ReserveForChild(st); !s.ok()) {
    system->ReleaseForChild(st);
    system->DecRef();
    return s;
  }
  transient->IncRef();
  edges = {system, transient};
  return {};
}

void connectionScope::Done() {
  std::lock_guard lk(mx);
  // Without this check a second call would remove the address from the limiter twice.
  if (done) return;
  if (ip.valid()) rcmgr->connLimiter->rmConn(ip);
  doneLocked();
}

// ---- streams ------------------------------------------------------------------------

streamScope::streamScope(std::shared_ptr<resourceManager> m, std::shared_ptr<peerScope> p)
    : resourceScope(m->limits->GetStreamLimits(p->peerID()), {p, m->transient, m->system},
                    fmt::format("stream-{}", m->nextStreamId()), m->trace, m->metrics),
      rcmgr(std::move(m)),
      peerSc(std::move(p)) {
  edgesMove();  // SetProtocol and SetService move them
}

std::shared_ptr<network::PeerScope> streamScope::PeerScope() const {
  std::lock_guard lk(mx);
  return peerSc;
}

std::shared_ptr<network::ProtocolScope> streamScope::ProtocolScope() const {
  std::lock_guard lk(mx);
  return protoSc;
}

std::shared_ptr<network::ServiceScope> streamScope::ServiceScope() const {
  std::lock_guard lk(mx);
  return svcSc;
}

ScopePtr streamScope::protocolPeerScope() const {
  std::lock_guard lk(mx);
  return peerProtoScope;
}

ScopePtr streamScope::servicePeerScope() const {
  std::lock_guard lk(mx);
  return peerSvcScope;
}

Status streamScope::SetProtocol(const ProtocolID& id) {
  std::lock_guard lk(mx);
  if (protoSc) return network::ErrStreamScopeAttached;
  if (done) return wrapped(network::ErrScopeClosed);  // its references are given back

  auto ps = rcmgr->getProtocolScope(id);
  const ScopeStat st = rc.stat();
  // Two scopes must admit the stream, the protocol and then its sub-scope for this peer. If the
  // second refuses, the first is rolled back and the stream is still in transient.
  if (Status s = ps->ReserveForChild(st); !s.ok()) {
    ps->DecRef();
    metrics->BlockProtocol(id);
    return s;
  }
  auto sub = ps->getPeerScope(peerSc->peerID());
  if (Status s = sub->ReserveForChild(st); !s.ok()) {
    ps->ReleaseForChild(st);
    ps->DecRef();
    sub->DecRef();
    metrics->BlockProtocolPeer(id, peerSc->peerID());
    return s;
  }
  // Peer and system stay edges and keep their counts, so transient alone is released.
  rcmgr->transient->ReleaseForChild(st);
  rcmgr->transient->DecRef();
  leaveTransientShare();
  edges = {peerSc, sub, ps, rcmgr->system};
  protoSc = std::move(ps);
  peerProtoScope = std::move(sub);
  metrics->AllowProtocol(id);
  return {};
}

namespace {
// Of transient's stream limit, the part one peer's unnegotiated streams may hold.
constexpr int64_t kTransientShareDivisor = 4;
}  // namespace

Status streamScope::EnterTransientShare(network::Direction dir) {
  const int slot = dir == network::Direction::Inbound ? 0 : 1;
  // A limit of 32 gives a share of 8; a limit of 3 divides to 0 and is raised to 1, so that a peer
  // can still open a stream.
  const int64_t share = std::max<int64_t>(1, rcmgr->transient->Limit()->GetStreamLimit(dir) / kTransientShareDivisor);
  auto& held = peerSc->transientStreams[slot];
  // Adding first and judging the old value gives racing streams different numbers. With a share of
  // 8, the one that reads 7 is admitted and the one that reads 8 is refused and takes its addition
  // back.
  const int64_t before = held.fetch_add(1, std::memory_order_relaxed);
  if (before >= share) {
    held.fetch_sub(1, std::memory_order_relaxed);
    return wrapped(NewErrStreamOrConnLimitExceeded(
        before, 1, share,
        vantle::util::Errorf("{}: cannot reserve transient stream: past the peer's share: {}", peerSc->Name(),
                             network::ErrLimitExceeded)));
  }
  // Recorded only after admission, so a refused stream gives nothing back when it is done.
  transientSlot.store(slot, std::memory_order_relaxed);
  return {};
}

void streamScope::leaveTransientShare() {
  // The exchange lets one caller alone see the slot, so the share is returned once even when
  // SetProtocol and Done both come here. A stream that never entered a share reads -1 and changes
  // nothing.
  const int slot = transientSlot.exchange(-1, std::memory_order_relaxed);
  if (slot >= 0) peerSc->transientStreams[slot].fetch_sub(1, std::memory_order_relaxed);
}

void streamScope::Done() {
  leaveTransientShare();
  resourceScope::Done();
}

Status streamScope::SetService(const std::string& name) {
  std::lock_guard lk(mx);
  if (svcSc) return network::ErrStreamScopeServiceAttached;
  // The edges built below include the protocol's scope and its per-peer sub-scope, which exist
  // only after SetProtocol.
  if (!protoSc) return network::ErrStreamScopeNoProtocol;
  if (done) return wrapped(network::ErrScopeClosed);

  auto ss = rcmgr->getServiceScope(name);
  const ScopeStat st = rc.stat();
  if (Status s = ss->ReserveForChild(st); !s.ok()) {
    ss->DecRef();
    metrics->BlockService(name);
    return s;
  }
  auto sub = ss->getPeerScope(peerSc->peerID());
  // As in SetProtocol, a refusal here undoes the service's reservation, and the stream keeps its
  // protocol edges.
  if (Status s = sub->ReserveForChild(st); !s.ok()) {
    ss->ReleaseForChild(st);
    ss->DecRef();
    sub->DecRef();
    metrics->BlockServicePeer(name, peerSc->peerID());
    return s;
  }
  // The counts stay in the protocol's scopes as well: nothing is released.
  edges = {peerSc, peerProtoScope, sub, protoSc, ss, rcmgr->system};
  fixEdges();  // the last move: the protocol came first
  svcSc = std::move(ss);
  peerSvcScope = std::move(sub);
  metrics->AllowService(name);
  return {};
}

}  // namespace p2p::rcmgr
