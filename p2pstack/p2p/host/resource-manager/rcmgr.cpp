/*
 * Admits connections and streams against a tree of limited scopes and clears away scopes that are
 * no longer used. NewResourceManager applies the options and then runs start, which builds the
 * four fixed scopes, the trace and the periodic collection. Opening a connection charges the
 * per-address limiter first and then a connection scope; opening a stream charges a stream scope
 * tied to its peer's scope. Service, protocol and peer scopes are made on first use in registries
 * guarded by mx, and each lookup hands out a counted reference that the caller must give back.
 * That count, taken under the same lock, is what keeps collection from removing a scope in use.
 */
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"

#include <algorithm>
#include <chrono>

#include "p2pstack/p2p/host/resource-manager/log.h"
#include "p2pstack/p2p/host/resource-manager/scope_kinds.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

namespace p2p::rcmgr {

using network::Direction;
using vantle::platform::IPAddr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Gives a view's reference back however the function ends.
struct refGuard {
  // A plain reference, so the shared pointer it came from must be declared before the guard;
  // locals are destroyed in reverse order and the scope then outlives the release.
  resourceScope& s;
  ~refGuard() { s.DecRef(); }
};

}  // namespace

// ---- options --------------------------------------------------------------------------

Option WithTimerService(vantle::util::TimerService& timers) {
  return [&timers](resourceManager& m) -> Status {
    // Kept by address: the timer service must outlive the manager.
    m.timers = &timers;
    return {};
  };
}

Option WithTracePath(std::string path) {
  return [path = std::move(path)](resourceManager& m) -> Status {
    // Copied and not moved, so one option can be applied to several managers.
    m.tracePath = path;
    return {};
  };
}

Option WithCollectionPeriod(vantle::util::Duration period) {
  return [period](resourceManager& m) -> Status {
    // The error ends NewResourceManager before any timer is started.
    if (period <= vantle::util::Duration::zero()) return Errorf("collection period must be positive");
    m.collectionPeriod = period;
    return {};
  };
}

Option WithAllowlistedMultiaddrs(std::vector<multiaddr::Multiaddr> addrs) {
  return [addrs = std::move(addrs)](resourceManager& m) -> Status {
    // Stops at the first address that fails; those already added don't matter, because the manager
    // is then dropped.
    for (const auto& a : addrs) VTRY(m.GetAllowlist().Add(a));
    return {};
  };
}

// ---- construction and closing ------------------------------------------------------

resourceManager::resourceManager(token, std::shared_ptr<const Limiter> l)
    : limits(std::move(l)), connLimiter(newConnLimiter()), allowlist(newAllowlist()) {}

Result<std::shared_ptr<resourceManager>> NewResourceManager(std::shared_ptr<const Limiter> limits,
                                                            std::vector<Option> opts) {
  // The manager must be owned by a shared pointer, since opening a connection or stream calls
  // shared_from_this.
  auto m = std::make_shared<resourceManager>(resourceManager::token{}, std::move(limits));
  // Options come before start, which reads the timer service, trace path, period and allowlist
  // they set. If either step fails, the manager is destroyed and its destructor closes whatever
  // was built so far.
  for (auto& opt : opts) VTRY(opt(*m));
  VTRY(m->start());
  return m;
}

Status resourceManager::start() {
  // Allow-listed networks get a per-address limit of their own, as large as the
  // allow-listed system scope admits, unless a prefix limit names them already.
  std::vector<std::string> limited;
  for (bool v6 : {false, true}) {
    for (const auto& l : connLimiter->PrefixLimits(v6)) limited.push_back(l.Network.String());
  }
  for (const auto& net : allowlist->AllowedNetworks()) {
    auto prefix = vantle::platform::ParseCIDR(net.String());
    if (!prefix) {
      rcmgrLog().Debugf("failed to parse prefix from allowlist {}, {}", net.String(), prefix.error());
      // A network that can't be parsed merely goes without a limit of its own; the manager still
      // starts.
      continue;
    }
    if (std::find(limited.begin(), limited.end(), prefix->net.String()) != limited.end()) continue;
    connLimiter->addNetworkPrefixLimit(!prefix->net.ip.is4(),
                                       {prefix->net, limits->GetAllowlistedSystemLimits()->GetConnTotalLimit()});
  }

  trace = std::make_shared<rcmgr::trace>(tracePath);
  // A stats reporter is added only when none is present, so that events aren't counted by two of
  // them. It is added ahead of Start, to be in place when tracing begins.
  bool haveStats = false;
  for (const auto& r : trace->Reporters()) haveStats |= dynamic_cast<StatsTraceReporter*>(r.get()) != nullptr;
  if (!haveStats) trace->AddReporter(NewStatsTraceReporter());
  VTRY(trace->Start(limits));

  // Parents are made before their children: transient hangs below system, and the allow-listed
  // pair forms a separate tree with its own limits. The manager takes a reference of its own on
  // each of the four.
  system = newResourceScope(limits->GetSystemLimits(), {}, "system", trace, metrics);
  system->IncRef();
  transient = newResourceScope(limits->GetTransientLimits(), {system}, "transient", trace, metrics);
  transient->IncRef();
  allowlistedSystem = newResourceScope(limits->GetAllowlistedSystemLimits(), {}, "allowlistedSystem", trace, metrics);
  allowlistedSystem->IncRef();
  allowlistedTransient = newResourceScope(limits->GetAllowlistedTransientLimits(), {allowlistedSystem},
                                          "allowlistedTransient", trace, metrics);
  allowlistedTransient->IncRef();

  auto& ts = timers ? *timers : vantle::util::DefaultTimerService();
  gcQueue = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "rcmgr");
  // The pass runs through the gate, so the manager it touches is alive: Close (and
  // the destructor) wait for a pass inside and keep later ones out.
  gcTimer = vantle::util::Timer(ts, gcQueue, [gate = gate, self = this] {
    if (!gate->enter()) return;
    self->gc();
    gate->leave();
  });
  // The first pass comes one full period from now, not at once.
  gcTimer.ResetPeriodic(ts.clock().Now() + collectionPeriod, collectionPeriod);
  return {};
}

resourceManager::~resourceManager() { (void)Close(); }

Status resourceManager::Close() {
  // The order matters: stop the timer, wait out a pass that is already inside, then close the
  // trace, so no pass runs with a closed trace. The trace is null if an option failed before
  // start. Later calls do nothing, and concurrent ones wait for the first. Calling this from
  // inside a pass would wait for itself forever.
  std::call_once(closed, [this] {
    gcTimer.Stop();
    gate->closeAndWait();
    if (trace) (void)trace->Close();
  });
  return {};
}

bool resourceManager::passGate::enter() {
  std::lock_guard lk(mu);
  if (closed) return false;
  // A flag is enough in place of a count because passes run on a serial queue, one at a time. A
  // caller that got false must not call leave.
  running = true;
  return true;
}

void resourceManager::passGate::leave() {
  std::lock_guard lk(mu);
  running = false;
  cv.notify_all();
}

void resourceManager::passGate::closeAndWait() {
  std::unique_lock lk(mu);
  // Set before waiting, so no new pass can enter while the lock is released in the wait.
  closed = true;
  cv.wait(lk, [&] { return !running; });
}

// ---- admission ----------------------------------------------------------------------

Result<IPAddr> ipFromValue(p2p::ByteView raw) {
  IPAddr ip = IPAddr::FromBytes(raw.data(), raw.size());
  if (!ip.valid()) return Error::New("failed to convert ip to netip.Addr");
  return ip;
}

Result<IPAddr> remoteIP(const multiaddr::Multiaddr& endpoint) {
  // The walk skips IPv6 zones and stops at the first other component, so an address counts only
  // when it leads. For example, /ip6zone/x/ip6/fe80::1/tcp/1 gives fe80::1, while
  // /dns4/host/tcp/443 gives an invalid address without an error, and such a connection skips the
  // per-address limit.
  Result<IPAddr> out = IPAddr{};
  endpoint.ForEach([&](const multiaddr::Component& c) {
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    if (c.Code() == multiaddr::P_IP4 || c.Code() == multiaddr::P_IP6) out = ipFromValue(c.RawValue());
    return false;
  });
  return out;
}

Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::OpenConnection(
    Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) {
  // A relayed connection's first IP is the relay's: counting it would let one relay's
  // circuits lock out every further peer behind it.
  if (endpoint.HasProtocol(multiaddr::P_CIRCUIT)) return openConnection(dir, usefd, endpoint, IPAddr{});
  // Malformed address bytes end the call here, before anything has been charged.
  VTRY_ASSIGN(IPAddr ip, remoteIP(endpoint));
  return openConnection(dir, usefd, endpoint, ip);
}

Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::OpenConnectionNoIP(
    Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) {
  return openConnection(dir, usefd, endpoint, IPAddr{});
}

Result<std::shared_ptr<network::ConnManagementScope>> resourceManager::openConnection(
    Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint, const IPAddr& ip) {
  // On success the address is counted, and the connection scope created next carries it so that
  // Done can give it back. On refusal there is nothing to undo.
  if (ip.valid() && !connLimiter->addConn(ip)) {
    metrics->BlockConn(dir, usefd);
    return Errorf("connections per ip limit exceeded for {}", endpoint);
  }
  auto conn = std::make_shared<connectionScope>(shared_from_this(), false, endpoint, ip);
  Status st = conn->AddConn(dir, usefd);
  // A refused connection gets a second try in the allow-listed tree. Without a valid address, as
  // for relayed endpoints, there is no second try.
  if (!st.ok() && ip.valid() && allowlist->Allowed(endpoint)) {
    conn->Done();  // forgets the address again
    // Carries no address, because the first scope's Done has already given it back and a second
    // release would be one too many.
    conn = std::make_shared<connectionScope>(shared_from_this(), true, endpoint, IPAddr{});
    st = conn->AddConn(dir, usefd);
  }
  if (!st.ok()) {
    // Releases whichever scope failed last. Metrics report the final outcome alone, so a
    // successful second try counts as allowed.
    conn->Done();
    metrics->BlockConn(dir, usefd);
    return st.error();
  }
  metrics->AllowConn(dir, usefd);
  return std::shared_ptr<network::ConnManagementScope>(conn);
}

Result<std::shared_ptr<network::StreamManagementScope>> resourceManager::OpenStream(const peer::ID& p,
                                                                                   Direction dir) {
  auto ps = getPeerScope(p);
  auto stream = std::make_shared<streamScope>(shared_from_this(), ps);
  // Released only after the stream scope exists; earlier, a collection pass could find the peer
  // unused and remove it.
  ps->DecRef();  // the stream's edge reference keeps it
  Status st = stream->AddStream(dir);
  // Runs only if the stream was admitted; if either step fails, Done below undoes what was taken.
  if (st.ok()) st = stream->EnterTransientShare(dir);
  if (!st.ok()) {
    stream->Done();
    metrics->BlockStream(p, dir);
    return st.error();
  }
  metrics->AllowStream(p, dir);
  return std::shared_ptr<network::StreamManagementScope>(stream);
}

// ---- views --------------------------------------------------------------------------

Status resourceManager::ViewPeer(const peer::ID& p, const network::ScopeFunc<network::PeerScope>& f) {
  // Creates the scope if the peer has none, so even a mere look adds an entry, which stays until a
  // collection pass finds it unused.
  auto s = getPeerScope(p);
  refGuard g{*s};
  return f(*s);
}

Status resourceManager::ViewProtocol(const ProtocolID& id, const network::ScopeFunc<network::ProtocolScope>& f) {
  auto s = getProtocolScope(id);
  refGuard g{*s};
  return f(*s);
}

Status resourceManager::ViewService(const std::string& name, const network::ScopeFunc<network::ServiceScope>& f) {
  auto s = getServiceScope(name);
  refGuard g{*s};
  return f(*s);
}

// Needs no guard, since the manager holds its own reference on the fixed scopes.
Status resourceManager::ViewSystem(const network::ScopeFunc<network::ResourceScope>& f) { return f(*system); }

Status resourceManager::ViewTransient(const network::ScopeFunc<network::ResourceScope>& f) { return f(*transient); }

// ---- registries ---------------------------------------------------------------------

std::shared_ptr<serviceScope> resourceManager::getServiceScope(const std::string& name) {
  std::lock_guard lk(mx);
  // The lookup inserts an empty slot that the next line fills. The reference is taken before the
  // lock is released, so the caller owes one DecRef. Collection doesn't erase service scopes; it
  // just drops dead peers from them.
  auto& s = svcScopes[name];
  if (!s) s = std::make_shared<serviceScope>(name, *this, system);
  s->IncRef();
  return s;
}

std::shared_ptr<protocolScope> resourceManager::getProtocolScope(const ProtocolID& id) {
  std::lock_guard lk(mx);
  auto& s = protoScopes[id];
  if (!s) s = std::make_shared<protocolScope>(id, *this, system);
  // Taken under the lock that gc holds, so the scope can't be collected between this lookup and
  // its use.
  s->IncRef();
  return s;
}

std::shared_ptr<peerScope> resourceManager::getPeerScope(const peer::ID& p) {
  std::lock_guard lk(mx);
  auto& s = peerScopes[p];
  if (!s) s = std::make_shared<peerScope>(p, *this, system);
  s->IncRef();
  return s;
}

void resourceManager::setStickyProtocol(const ProtocolID& id) {
  std::lock_guard lk(mx);
  // Works whether or not the scope exists yet, because gc checks the identifier and not the scope.
  stickyProto.insert(id);
}

void resourceManager::setStickyPeer(const peer::ID& p) {
  std::lock_guard lk(mx);
  stickyPeer.insert(p);
}

// ---- collection ---------------------------------------------------------------------

void resourceManager::gc() {
  // Held for the whole pass, so no lookup can hand out a scope between the unused check and its
  // removal.
  std::lock_guard lk(mx);
  for (auto it = protoScopes.begin(); it != protoScopes.end();) {
    if (!stickyProto.contains(it->first) && it->second->IsUnused()) {
      it->second->Done();
      it = protoScopes.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<peer::ID> dead;
  for (auto it = peerScopes.begin(); it != peerScopes.end();) {
    if (!stickyPeer.contains(it->first) && it->second->IsUnused()) {
      it->second->Done();
      // The key is copied before the erase, which destroys it.
      dead.push_back(it->first);
      it = peerScopes.erase(it);
    } else {
      ++it;
    }
  }
  if (dead.empty()) return;
  // Services and the remaining protocols keep state per peer, so what they hold for the removed
  // peers has to go too, or it would pile up.
  for (auto& [name, s] : svcScopes) s->removePeers(dead);
  for (auto& [id, s] : protoScopes) s->removePeers(dead);
}

}  // namespace p2p::rcmgr
