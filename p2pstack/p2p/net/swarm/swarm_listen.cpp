// The swarm's transport registry and its listeners.
#include <fmt/format.h>

#include <algorithm>

#include "util/blocking_pool.h"
#include "util/executor.h"
#include "util/fair_share.h"
#include "util/log_limiter.h"
#include "util/log_sink.h"
#include "p2pstack/core/canonicallog/canonicallog.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/net/interfaces.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/p2p/net/swarm/swarm_internal.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {
// How long InterfaceListenAddresses may reuse its expanded list. An interface that comes or goes
// while the listeners stay the same can go unnoticed for up to this long.
constexpr vantle::util::Duration kIfaceCacheTTL = std::chrono::seconds(60);
}  // namespace

// Registers t under each code it handles or under none: all codes are checked before the first is
// stored, with transportsMu_ held exclusively across both steps. With codes {A, B} and B already
// taken, A stays free and the error names B.
Status Swarm::AddTransport(std::shared_ptr<transport::Transport> t) {
  const auto codes = t->Protocols();
  if (codes.empty()) {
    return vantle::util::Errorf("useless transport handles no protocols: {}", event::detail::DemangledName(typeid(*t)));
  }
  std::unique_lock lk(transportsMu_);
  // A null map marks a closed swarm; an empty one is an open swarm that has no transports yet.
  if (!transports_) return ErrSwarmClosed;
  std::vector<std::string> taken;
  for (int code : codes) {
    if (!transports_->contains(code)) continue;
    const auto* proto = multiaddr::ProtocolWithCode(static_cast<uint64_t>(code));
    taken.push_back(proto ? std::string(proto->name) : fmt::format("unknown ({})", code));
  }
  if (!taken.empty()) {
    return vantle::util::Errorf("transports already registered for protocol(s): {}", fmt::join(taken, ", "));
  }
  for (int code : codes) (*transports_)[code] = t;
  return {};
}

std::shared_ptr<transport::Transport> Swarm::TransportForListening(const Multiaddr& addr) {
  const auto comps = addr.Components();
  if (comps.empty()) return nullptr;
  std::shared_lock lk(transportsMu_);
  if (!transports_ || transports_->empty()) return nullptr;
  auto find = [&](uint64_t code) -> std::shared_ptr<transport::Transport> {
    auto it = transports_->find(static_cast<int>(code));
    return it == transports_->end() ? nullptr : it->second;
  };
  auto selected = find(comps.back().Code());
  for (const auto& c : comps) {
    if (auto t = find(c.Code()); t && t->Proxy()) selected = t;
  }
  return selected;
}

// Unlike listening, the choice is made by asking CanDial, except that a p2p-circuit component
// anywhere sends the address to the circuit transport alone, with no fallback if none is
// registered. If several transports can dial the address, the map's iteration order decides.
std::shared_ptr<transport::Transport> Swarm::TransportForDialing(const Multiaddr& addr) {
  auto comps = addr.Components();
  if (comps.empty()) return nullptr;
  std::shared_lock lk(transportsMu_);
  if (!transports_) return nullptr;
  if (transports_->empty()) {
    SwarmLog().Errorf("you have no transports configured");
    return nullptr;
  }
  for (const auto& c : comps) {
    if (c.Code() == multiaddr::P_CIRCUIT) {
      auto it = transports_->find(static_cast<int>(multiaddr::P_CIRCUIT));
      return it == transports_->end() ? nullptr : it->second;
    }
  }
  Multiaddr target = addr;
  if (comps.back().Code() == multiaddr::P_P2P && peer::IDFromP2PAddr(addr).ok()) {
    target = addr.SplitLast().first;
    if (target.empty()) return nullptr;
  }
  for (const auto& [code, t] : *transports_) {
    if (t->CanDial(target)) return t;
  }
  return nullptr;
}

// Tries every address and succeeds if at least one could be listened on; the failures of a partial
// success are only logged. An empty span succeeds too.
Status Swarm::Listen(std::span<const Multiaddr> addrs) {
  struct Pair {
    Multiaddr addr;
    int order;
  };
  std::vector<Pair> pairs;
  pairs.reserve(addrs.size());
  for (const auto& a : addrs) {
    auto t = TransportForListening(a);
    // An address without a transport gets order 0 and stays in the list, so that AddListenAddr
    // reports its error with the others.
    pairs.push_back({a, t ? transport::ListenOrder(*t) : 0});
  }
  // Lower orders go first, and the stable sort keeps the caller's order within a tie: a, b, c with
  // orders 1, 0, 1 are tried as b, a, c.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.order < y.order; });
  std::vector<Error> errs;
  size_t ok = 0;
  for (const auto& pr : pairs) {
    auto st = AddListenAddr(pr.addr);
    if (st.ok()) {
      ++ok;
      continue;
    }
    errs.push_back(st.error());
    const vantle::util::LogField fields[] = {{"on", pr.addr.String()}, {"error", st.error().Message()}};
    vantle::util::Log(vantle::util::LogLevel::Warn, "swarm2", "listening failed", fields);
  }
  if (ok == 0 && !addrs.empty()) {
    std::vector<std::string> texts;
    for (const auto& e : errs) texts.push_back(e.Message());
    return Error::WithCauses(fmt::format("failed to listen on any addresses: [{}]", fmt::join(texts, " ")),
                             std::move(errs));
  }
  return {};
}

// The order is fixed: listen, register under the lock, tell the notifiees, then start accepting.
// Notifiees thus hear of the listener before its first accept is requested, and they are called
// without listenersMu_ held.
Status Swarm::AddListenAddr(const Multiaddr& addr) {
  auto t = TransportForListening(addr);
  // The lookup gives null for a closed swarm as well as for an unhandled protocol; the context
  // tells the two apart.
  if (!t) return ctx_->Done() ? ErrSwarmClosed : ErrNoTransport;
  auto lr = t->Listen(addr);
  if (!lr.ok()) return lr.error();
  std::shared_ptr<transport::Listener> l = lr.value();
  {
    std::unique_lock lk(listenersMu_);
    // The swarm may have closed while t->Listen ran without the lock. The new listener was never
    // put in the set, so it has to be closed here.
    if (!listeners_) {
      lk.unlock();
      (void)l->Close();
      return ErrSwarmClosed;
    }
    // Counts the accept chain; the matching Done is the last step of AcceptLoopEnded.
    refs_.Add(1);
    listeners_->insert(l);
    // A zero cacheEOL_ makes the next InterfaceListenAddresses call rebuild its list.
    cacheEOL_ = {};
    listenGen_.fetch_add(1, std::memory_order_release);
  }
  // The listener's own address can differ from the requested one, for instance when port 0 was
  // asked for.
  const Multiaddr bound = l->Multiaddr();
  NotifyAll([&](network::Notifiee& n) { n.Listen(*this, bound); });
  AcceptNext(std::move(l), addr, bound);
  return {};
}

// Accepts one connection and, in the callback, calls itself for the next, so a listener has one
// accept outstanding at a time. Any accept error ends the chain through AcceptLoopEnded; a closed
// listener merely does so without a log line.
void Swarm::AcceptNext(std::shared_ptr<transport::Listener> l, Multiaddr given, Multiaddr bound) {
  auto self = shared_from_this();
  // l is moved into the callback within the call below, so the call goes through this pointer; the
  // callback's own reference keeps the listener alive.
  transport::Listener* raw = l.get();
  raw->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), [self, l = std::move(l), given = std::move(given),
                                                     bound = std::move(bound)](
                                                        Result<std::shared_ptr<transport::CapableConn>> r) mutable {
    if (!r.ok()) {
      if (!vantle::util::Is(r.error(), transport::ErrListenerClosed)) {
        SwarmLog().Errorf("swarm listener for {} accept error: {}", given.String(), r.error());
      }
      // Closing the listener and the notifications may block: off the executor.
      RunMustRun("swarm listener end", [self, l, bound] { self->AcceptLoopEnded(l, bound); });
      return;
    }
    std::shared_ptr<transport::CapableConn> c = std::move(r.value());
    canonicallog::LogPeerStatus(100, c->RemotePeer(), c->RemoteMultiaddr(),
                                {"connection_status", "established", "dir", "inbound"});
    SwarmLog().Debugf("swarm listener accepted connection: {} <-> {}", c->LocalMultiaddr().String(),
                 c->RemoteMultiaddr().String());
    if (self->metricsTracer_) {
      c = wrapWithMetrics(std::move(c), self->metricsTracer_, self->timers_->clock().Now(),
                          network::Direction::Inbound, self->timers_->clock());
    }
    // Registration (gating, Connected callbacks) may be slow; it never holds up
    // accepting, and a burst of one peer's connections registers within its share,
    // the one its other work on the default pool (a host's identify, handlers) takes.
    self->refs_.Add(1);
    auto st = vantle::util::DefaultFairShare().Submit(c->RemotePeer().String(), [self, c, given] {
      auto ar = self->AddConn(c, network::Direction::Inbound);
      if (!ar.ok() && !vantle::util::Is(ar.error(), ErrSwarmClosed)) {
        const vantle::util::LogField fields[] = {{"to", given.String()}, {"error", ar.error().Message()}};
        vantle::util::Log(vantle::util::LogLevel::Warn, "swarm2", "adding connection failed", fields);
      }
      self->refs_.Done();
    });
    // After a refusal nothing will register the connection, so it is closed here and the count
    // taken above is given back. Accepting goes on either way.
    if (!st.ok()) {
      // A flooding peer's refusals come by the thousand: one line a minute per peer.
      static auto* refusals = new vantle::util::LogLimiter();
      if (auto v = refusals->Admit(c->RemotePeer().String()); v.log) {
        const vantle::util::LogField fields[] = {{"to", given.String()},
                                                 {"error", st.error().Message()},
                                                 {"suppressed", std::to_string(v.suppressed)}};
        vantle::util::Log(vantle::util::LogLevel::Warn, "swarm2", "adding connection failed", fields);
      }
      (void)c->Close();
      self->refs_.Done();
    }
    self->AcceptNext(std::move(l), std::move(given), std::move(bound));
  });
}

// Whether the listener is still in the set tells who ended it: ListenClose erases before it
// closes, so a listener found here stopped by itself and still needs closing. ListenClose
// notifications go out in both cases, and Done comes last so that they have returned before the
// count drops.
void Swarm::AcceptLoopEnded(const std::shared_ptr<transport::Listener>& l, const Multiaddr& bound) {
  bool unintentional = false;
  {
    std::unique_lock lk(listenersMu_);
    if (listeners_ && listeners_->erase(l) > 0) {
      cacheEOL_ = {};
      listenGen_.fetch_add(1, std::memory_order_release);
      unintentional = true;
    }
  }
  if (unintentional) {
    (void)l->Close();
    SwarmLog().Errorf("swarm listener unintentionally closed");
  }
  NotifyAll([&](network::Notifiee& n) { n.ListenClose(*this, bound); });
  refs_.Done();
}

// Matches against each listener's own address, not the one passed to Listen. Matches leave the set
// under the lock and are closed after it is released; their accept chains then end with a
// closed-listener error and send the notifications.
void Swarm::ListenClose(std::span<const Multiaddr> addrs) {
  std::vector<std::shared_ptr<transport::Listener>> apart;
  {
    std::unique_lock lk(listenersMu_);
    if (listeners_) {
      for (auto it = listeners_->begin(); it != listeners_->end();) {
        const Multiaddr m = (*it)->Multiaddr();
        if (std::find(addrs.begin(), addrs.end(), m) != addrs.end()) {
          apart.push_back(*it);
          it = listeners_->erase(it);
        } else {
          ++it;
        }
      }
    }
    cacheEOL_ = {};
    if (!apart.empty()) listenGen_.fetch_add(1, std::memory_order_release);
  }
  for (auto& l : apart) (void)l->Close();
}

std::vector<Multiaddr> Swarm::ListenAddresses() {
  std::shared_lock lk(listenersMu_);
  std::vector<Multiaddr> out;
  if (!listeners_) return out;
  for (const auto& l : *listeners_) out.push_back(l->Multiaddr());
  return out;
}

// Serves the cached list under the shared lock while it is fresh, else rebuilds it under the
// exclusive one. A list built at 100 s is served up to and including 160 s. An error leaves
// cacheEOL_ as it was, so the next call tries again.
Result<std::vector<Multiaddr>> Swarm::InterfaceListenAddresses() {
  auto now = vantle::util::SystemClock().Now();
  {
    std::shared_lock lk(listenersMu_);
    if (cacheEOL_ != vantle::util::MonoTime{} && now <= cacheEOL_) return ifaceListenAddrs_;
  }
  std::unique_lock lk(listenersMu_);
  // Another caller may have rebuilt the list while this one waited for the lock, so both the time
  // and the expiry are read again.
  now = vantle::util::SystemClock().Now();
  if (cacheEOL_ == vantle::util::MonoTime{} || now > cacheEOL_) {
    std::vector<Multiaddr> listen;
    if (listeners_) {
      for (const auto& l : *listeners_) listen.push_back(l->Multiaddr());
    }
    std::vector<Multiaddr> expanded;
    if (!listen.empty()) {
      // A failure is an answer of its own: whoever derived something from the last
      // list must look again.
      auto ifaces = manet::InterfaceMultiaddrs();
      if (!ifaces.ok()) {
        listenGen_.fetch_add(1, std::memory_order_release);
        return ifaces.error();
      }
      auto r = manet::ResolveUnspecifiedAddresses(listen, ifaces.value());
      if (!r.ok()) {
        listenGen_.fetch_add(1, std::memory_order_release);
        return r.error();
      }
      expanded = std::move(r.value());
    }
    // A rebuild that finds the same addresses renews the expiry without a new generation, sparing
    // those who watch listenGen_ needless work.
    if (expanded != ifaceListenAddrs_) {
      ifaceListenAddrs_ = std::move(expanded);
      listenGen_.fetch_add(1, std::memory_order_release);
    }
    cacheEOL_ = now + kIfaceCacheTTL;
  }
  return ifaceListenAddrs_;
}

}  // namespace p2p::swarm
