/*
 * Builds a node's swarm from defaults and options, keeps its table of connections by peer, and
 * shuts it all down in a fixed order. AddConn checks a connection, puts it in the table, wakes
 * callers waiting for a non-limited one, runs the Connected callbacks and then starts it.
 * NewStream picks the best open connection or dials, and may wait for a non-limited one. The table
 * is an optional under connsMu_: once Shutdown has emptied it, AddConn fails and lookups find
 * nothing. Shutdown relies on references counted in AddConn to know when the connections are done.
 */
#include "p2pstack/p2p/net/swarm/swarm.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "util/blocking_pool.h"
#include "util/fair_share.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/net/swarm/dial_addrs.h"
#include "p2pstack/p2p/net/swarm/dial_ranker.h"
#include "p2pstack/p2p/net/swarm/resolve.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/p2p/net/swarm/swarm_internal.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using vantle::util::ContextPtr;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {
const Error& ErrMaxDialAttempts() {
  static const Error e = Error::New("max dial attempts exceeded");
  return e;
}
}  // namespace

void RunMustRun(std::string_view name, vantle::util::Job job) {
  if (!vantle::util::RunMustRun(vantle::util::DefaultBlockingPool(), std::move(job))) {
    SwarmLog().Debugf("{}: blocking pool refused, running on its own thread", name);
  }
}

namespace {

// Created on first use and never deleted, so jobs still running at process exit do not meet a
// destroyed object. Each peer gets 16 running jobs and 65536 (1 << 16) queued ones before Submit
// refuses.
vantle::util::FairShare& peerShares() {
  // Deep queues: these jobs must run, and a refusal costs a thread of its own.
  static auto* shares = new vantle::util::FairShare(vantle::util::DefaultBlockingPool(),
                                                    {.per_key_running = 16, .per_key_queued = 1 << 16});
  return *shares;
}

}  // namespace

// The job sits behind a shared pointer because Submit takes its callable even when it refuses; the
// second copy lets the fallback thread still run it.
void RunMustRunFor(std::string_view name, const std::string& peer, vantle::util::Job job) {
  auto shared = std::make_shared<vantle::util::Job>(std::move(job));
  if (peerShares().Submit(peer, [shared] { (*shared)(); }).ok()) return;
  SwarmLog().Debugf("{}: blocking pool refused, running on its own thread", name);
  std::thread([shared] { (*shared)(); }).detach();
}

// Options run inside New, after the defaults are set and before the dial machinery is built. Each
// one copies its captured value into the swarm, so the same Option can be applied to several
// swarms.
Option WithConnectionGater(std::shared_ptr<connmgr::ConnectionGater> gater) {
  return [gater = std::move(gater)](Swarm& s) -> Status {
    s.gater_ = gater;
    return {};
  };
}

Option WithMultiaddrResolver(std::shared_ptr<network::MultiaddrDNSResolver> resolver) {
  return [resolver = std::move(resolver)](Swarm& s) -> Status {
    s.multiaddrResolver_ = resolver;
    return {};
  };
}

Option WithMetrics(std::shared_ptr<BandwidthReporter> reporter) {
  return [reporter = std::move(reporter)](Swarm& s) -> Status {
    s.bwc_ = reporter;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tracer) {
  return [tracer = std::move(tracer)](Swarm& s) -> Status {
    s.metricsTracer_ = tracer;
    return {};
  };
}

Option WithDialRanker(network::DialRanker ranker) {
  return [ranker = std::move(ranker)](Swarm& s) -> Status {
    if (!ranker) return Error::New("swarm: dial ranker cannot be nil");
    s.dialRanker_ = ranker;
    return {};
  };
}

Option WithUDPBlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> counter) {
  return [counter = std::move(counter)](Swarm& s) -> Status {
    s.udpBHF_ = counter;
    return {};
  };
}

Option WithIPv6BlackHoleSuccessCounter(std::shared_ptr<BlackHoleSuccessCounter> counter) {
  return [counter = std::move(counter)](Swarm& s) -> Status {
    s.ipv6BHF_ = counter;
    return {};
  };
}

Option WithReadOnlyBlackHoleDetector() {
  return [](Swarm& s) -> Status {
    s.readOnlyBHD_ = true;
    return {};
  };
}

Option WithTimerService(vantle::util::TimerService& timers) {
  return [&timers](Swarm& s) -> Status {
    s.timers_ = &timers;
    return {};
  };
}

Option WithDialTimeout(vantle::util::Duration d) {
  return [d](Swarm& s) -> Status {
    s.dialTimeout_ = d;
    return {};
  };
}

Option WithResourceManager(std::shared_ptr<network::ResourceManager> rcmgr) {
  return [rcmgr = std::move(rcmgr)](Swarm& s) -> Status {
    s.rcmgr_ = rcmgr;
    return {};
  };
}

// ---- construction ----

Result<std::shared_ptr<Swarm>> Swarm::New(peer::ID local, std::shared_ptr<peerstore::Peerstore> peers,
                                          std::shared_ptr<event::Bus> bus, std::vector<Option> options) {
  // Asked for before the swarm exists, so a failure here leaves nothing to close.
  auto em = bus->Emitter(event::TypeOf<event::EvtPeerConnectednessChanged>());
  if (!em.ok()) return em.error();
  std::shared_ptr<Swarm> s(new Swarm());
  std::tie(s->ctx_, s->ctxCancel_) = vantle::util::WithCancel(vantle::util::Background());
  s->local_ = std::move(local);
  s->peers_ = std::move(peers);
  s->emitter_ = std::move(em.value());
  // The emitter asks through a weak reference: it lives inside the swarm, and the
  // swarm closes it before it goes.
  Swarm* raw = s.get();
  s->connectednessEventEmitter_ = std::make_unique<ConnectednessEmitter>(
      [raw](const peer::ID& p) { return raw->Connectedness(p); }, s->emitter_.get());
  s->multiaddrResolver_ = ResolverFromMaDNS::Default();
  s->dialRanker_ = DefaultDialRanker;
  s->udpBHF_ = BlackHoleSuccessCounter::New(100, 5, "UDP").value();
  s->ipv6BHF_ = BlackHoleSuccessCounter::New(100, 5, "IPv6").value();
  for (auto& opt : options) {
    // Close works on this half-built swarm because Shutdown needs only the context and the two
    // emitters, all set above, and never touches dsync_, limiter_ or backf_. Keep those
    // assignments ahead of this loop.
    if (auto st = opt(*s); !st.ok()) {
      (void)s->Close();
      return st.error();
    }
  }
  // Comes after the options, so it also replaces a null manager passed through
  // WithResourceManager.
  if (!s->rcmgr_) s->rcmgr_ = network::NullResourceManager::Get();

  // The swarm owns both dsync_ and limiter_, so a shared pointer in their callbacks would form a
  // cycle and keep the swarm alive for good.
  std::weak_ptr<Swarm> weak = s;
  s->dsync_ = std::make_unique<dialSync>([weak](const peer::ID& p) -> std::shared_ptr<dialRequestSink> {
    return dialWorker::New(weak.lock(), p);  // called from a dial, which holds the swarm
  });
  // The limiter, the back-off and the black-hole detector are built only now because they take the
  // timers, counters and read-only flag that options may have changed.
  dialLimiterOptions lo;
  lo.timers = s->timers_;
  // Dials hold the swarm while they run; one that starts after it went fails.
  s->limiter_ = newDialLimiter(
      [weak](const ContextPtr& ctx, const peer::ID& p, const Multiaddr& a,
             transport::DialUpdateQueue* updates) -> Result<std::shared_ptr<transport::CapableConn>> {
        auto self = weak.lock();
        if (!self) return ErrSwarmClosed;
        return self->dialAddr(ctx, p, a, updates);
      },
      lo);
  s->backf_ = std::make_unique<DialBackoff>(*s->timers_);
  s->backf_->init(s->ctx_);
  s->bhd_ = std::make_unique<blackHoleDetector>(s->udpBHF_, s->ipv6BHF_, s->metricsTracer_, s->readOnlyBHD_);
  return s;
}

// Each SwarmConn holds a shared pointer to the swarm, so this runs only after the last of them is
// gone.
Swarm::~Swarm() {
  // A swarm nobody closed still stops its emitter task, which points at it.
  if (connectednessEventEmitter_) connectednessEventEmitter_->Close();
}

std::string Swarm::String() const { return fmt::format("<Swarm {}>", local_.String()); }

// ---- connections ----

Result<std::shared_ptr<SwarmConn>> Swarm::AddConn(std::shared_ptr<transport::CapableConn> tc,
                                                  network::Direction dir) {
  const peer::ID p = tc->RemotePeer();
  network::ConnStats stat;
  // Statistics the transport already has are kept; direction and opening time are then overwritten
  // with the swarm's own values.
  if (auto* cs = dynamic_cast<network::ConnStat*>(tc.get())) stat = cs->Stat();
  stat.Stats.Direction = dir;
  stat.Stats.Opened = vantle::util::SystemClock().Now();
  auto c = std::make_shared<SwarmConn>(++nextConnID_, tc, shared_from_this(), stat);

  // The gater is asked before the connection enters the table, so a refused one causes no
  // notification and takes no reference. The caller gets the gater error even if closing fails.
  if (gater_ && !gater_->InterceptUpgraded(*c).Allow) {
    if (auto st = tc->CloseWithError(network::kConnGated); !st.ok()) {
      SwarmLog().Warnf("failed to close connection with peer {} and addr {}; err: {}", p.String(),
                  tc->RemoteMultiaddr().String(), st.error());
    }
    return ErrGaterDisallowedConnection;
  }
  if (auto key = tc->RemotePublicKey(); key && peers_) (void)peers_->AddPubKey(p, key);
  backf_->Clear(p);

  // Held from before the connection becomes visible until its Connected callbacks
  // returned. Taken before the table lock (nobody else can reach it yet), so that
  // notifyLk always comes first and the locks keep one order.
  std::unique_lock notify(c->notifyLk_);
  std::unique_lock lk(connsMu_);
  // An empty optional means Shutdown has already taken the table. Both locks are released before
  // the transport connection is closed, so the close runs with neither held.
  if (!conns_) {
    lk.unlock();
    notify.unlock();
    (void)tc->Close();
    return ErrSwarmClosed;
  }
  {
    // The stream map is created before the connection enters the table, so whoever finds it there
    // also finds a map.
    std::lock_guard slk(c->streamsMu_);
    c->streams_.emplace();
  }
  (*conns_)[p].push_back(c);
  // Counted under connsMu_, in the same critical section as the insert. Shutdown therefore either
  // finds this connection with its references counted, or has taken the table first and AddConn
  // fails; its Wait cannot slip in between.
  refs_.Add(2);
  lk.unlock();

  // connsMu_ must be free by now: the emitter's callback calls Connectedness, which takes it.
  connectednessEventEmitter_->AddConn(p);
  if (!stat.Stats.Limited) {
    // Taken only after connsMu_ is released, because WaitForDirectConn locks these two in the
    // opposite nesting. The whole list is erased after firing, so a fired waiter has nothing left
    // to remove.
    std::lock_guard dlk(directConnNotifsMu_);
    if (auto it = directConnNotifs_.find(p); it != directConnNotifs_.end()) {
      for (auto& w : it->second) {
        std::lock_guard wlk(w->mu);
        w->fired = true;
        w->cv.notify_all();
      }
      directConnNotifs_.erase(it);
    }
  }
  NotifyAll([&](network::Notifiee& n) { n.Connected(*this, c); });
  notify.unlock();
  c->Start();
  return c;
}

// Matches by address and does nothing once Shutdown has taken the table. The peer's entry goes
// with its last connection, so Peers lists no peer with an empty list.
void Swarm::RemoveConn(const SwarmConn* c) {
  std::lock_guard lk(connsMu_);
  if (!conns_) return;
  auto it = conns_->find(c->RemotePeer());
  if (it == conns_->end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [c](const auto& x) { return x.get() == c; }), v.end());
  if (v.empty()) conns_->erase(it);
}

// Null counts as not direct, which lets BestAcceptableConnToPeer pass on a failed lookup
// unchecked.
bool Swarm::IsDirectConn(const SwarmConn* c) {
  if (!c) return false;
  auto t = c->conn_->Transport();
  return t && !t->Proxy();
}

namespace {
// Compares in strict order: non-limited first, then direct, then number of streams. A non-limited
// proxied connection with 0 streams beats a limited direct one with 9. On a full tie the result is
// true, so in BestConnToPeer the later entry of the list wins.
bool IsBetterConn(const SwarmConn& a, const SwarmConn& b) {
  const auto sa = a.Stat(), sb = b.Stat();
  if (sa.Stats.Limited != sb.Stats.Limited) return !sa.Stats.Limited;
  const bool da = Swarm::IsDirectConn(&a), db = Swarm::IsDirectConn(&b);
  if (da != db) return da;
  return a.GetStreams().size() >= b.GetStreams().size();
}
}  // namespace

std::shared_ptr<SwarmConn> Swarm::BestConnToPeer(const peer::ID& p) {
  std::shared_lock lk(connsMu_);
  if (!conns_) return nullptr;
  auto it = conns_->find(p);
  if (it == conns_->end()) return nullptr;
  std::shared_ptr<SwarmConn> best;
  for (const auto& c : it->second) {
    // A closed connection can stay in the table until RemoveConn runs, so it has to be skipped
    // here.
    if (c->IsClosed()) continue;
    if (!best || IsBetterConn(*c, *best)) best = c;
  }
  return best;
}

std::shared_ptr<SwarmConn> Swarm::BestAcceptableConnToPeer(const ContextPtr& ctx, const peer::ID& p) {
  auto c = BestConnToPeer(p);
  if (network::GetForceDirectDial(ctx) && !IsDirectConn(c.get())) return nullptr;
  return c;
}

// The caller must hold connsMu_; shared is enough. One open non-limited connection settles the
// answer as Connected. With one closed and one open limited connection the result is Limited, and
// with only closed ones NotConnected.
network::Connectedness Swarm::ConnectednessUnlocked(const peer::ID& p) {
  if (!conns_) return network::Connectedness::NotConnected;
  auto it = conns_->find(p);
  if (it == conns_->end()) return network::Connectedness::NotConnected;
  bool any = false;
  for (const auto& c : it->second) {
    if (c->IsClosed()) continue;
    if (!c->Stat().Stats.Limited) return network::Connectedness::Connected;
    any = true;
  }
  return any ? network::Connectedness::Limited : network::Connectedness::NotConnected;
}

network::Connectedness Swarm::Connectedness(const peer::ID& p) {
  std::shared_lock lk(connsMu_);
  return ConnectednessUnlocked(p);
}

// Returns a snapshot that the caller can use without the lock. Unlike BestConnToPeer it does not
// filter, so closed connections may be among the results.
std::vector<std::shared_ptr<network::Conn>> Swarm::Conns() {
  std::shared_lock lk(connsMu_);
  std::vector<std::shared_ptr<network::Conn>> out;
  if (!conns_) return out;
  for (auto& [p, v] : *conns_) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<std::shared_ptr<network::Conn>> Swarm::ConnsToPeer(const peer::ID& p) {
  std::shared_lock lk(connsMu_);
  if (!conns_) return {};
  auto it = conns_->find(p);
  if (it == conns_->end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<peer::ID> Swarm::Peers() {
  std::shared_lock lk(connsMu_);
  std::vector<peer::ID> out;
  if (!conns_) return out;
  for (auto& [p, v] : *conns_) out.push_back(p);
  return out;
}

Status Swarm::ClosePeer(const peer::ID& p) {
  // Works on a copy, because closing must not happen under connsMu_, which RemoveConn takes
  // exclusively.
  auto conns = ConnsToPeer(p);
  if (conns.empty()) return {};
  if (conns.size() == 1) return conns[0]->Close();
  std::mutex mu;
  std::vector<std::string> errs;
  std::vector<std::thread> ts;
  ts.reserve(conns.size());
  for (auto& c : conns) {
    // The connection is captured by value, while mu and errs are captured by reference; the joins
    // below keep those two alive for as long as the threads use them.
    ts.emplace_back([&, c] {
      auto st = c->Close();
      if (!st.ok()) {
        std::lock_guard lk(mu);
        errs.push_back(st.error().Message());
      }
    });
  }
  for (auto& t : ts) t.join();
  if (errs.empty()) return {};
  return vantle::util::Errorf("when disconnecting from peer {}: {}", p.String(), fmt::join(errs, ", "));
}

// ---- streams ----

void Swarm::SetStreamHandler(network::StreamHandler handler) {
  // An empty handler is stored as a null pointer, so streamh_ being null means there is none.
  // Sharing the pointer lets a caller that already fetched the old handler finish with it after a
  // replacement.
  auto h = handler ? std::make_shared<network::StreamHandler>(std::move(handler)) : nullptr;
  std::lock_guard lk(streamhMu_);
  streamh_ = std::move(h);
  streamhInline_ = false;
}

void Swarm::SetNonBlockingStreamHandler(network::StreamHandler handler) {
  auto h = handler ? std::make_shared<network::StreamHandler>(std::move(handler)) : nullptr;
  std::lock_guard lk(streamhMu_);
  streamh_ = std::move(h);
  // Set under the same lock as the handler, so a reader holding streamhMu_ never pairs a handler
  // with the other one's mode.
  streamhInline_ = true;
}

std::shared_ptr<network::StreamHandler> Swarm::StreamHandler() const {
  std::lock_guard lk(streamhMu_);
  return streamh_;
}

Result<std::shared_ptr<network::Stream>> Swarm::NewStream(const ContextPtr& ctx, const peer::ID& p) {
  SwarmLog().Debugf("[{}] opening stream to peer [{}]", local_.String(), p.String());
  // Counts dials, not rounds of the loop. If the first dial's connection closes before a stream
  // opens and no other is left, the next round raises this to 2 and ends with the max-attempts
  // error.
  int dials = 0;
  for (;;) {
    auto c = BestConnToPeer(p);
    if (!c) {
      if (network::GetNoDial(ctx)) return network::ErrNoUsableConn;
      if (++dials > 1) return ErrMaxDialAttempts();
      auto d = dialPeer(ctx, p);
      if (!d.ok()) return d.error();
      c = std::move(d.value());
    }
    if (!network::GetAllowLimitedConn(ctx) && c->Stat().Stats.Limited) {
      auto w = WaitForDirectConn(ctx, p);
      if (!w.ok()) {
        SwarmLog().Debugf("failed to get direct connection to a limited peer {}: {}", p.String(), w.error());
        return w.error();
      }
      c = w.value();
    }
    auto s = c->NewStream(ctx);
    if (s.ok()) return s;
    // Only a connection that turned out to be closed is worth another round, since BestConnToPeer
    // will then skip it. An error on a live connection goes straight to the caller.
    if (!c->conn_->IsClosed()) return s.error();
  }
}

Result<std::shared_ptr<SwarmConn>> Swarm::WaitForDirectConn(const ContextPtr& ctx, const peer::ID& p) {
  auto w = std::make_shared<Waiter>();
  {
    // Looking and registering happen under one lock. AddConn inserts into the table first and
    // takes this lock afterwards, so a new non-limited connection is either seen here or finds the
    // waiter in the list.
    std::lock_guard lk(directConnNotifsMu_);
    auto c = BestConnToPeer(p);
    if (!c) return network::ErrNoUsableConn;
    if (!c->Stat().Stats.Limited) return c;
    directConnNotifs_[p].push_back(w);
  }
  auto [dctx, cancel] = vantle::util::WithTimeout(ctx ? ctx : vantle::util::Background(),
                                                  network::GetDialPeerTimeout(ctx));
  auto wake = dctx->AfterDone([w] {
    // Locking before the notify matters: without it the context could end between the predicate
    // check and the sleep, and the wake-up would be lost.
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired || dctx->Done(); });
    fired = w->fired;
  }
  Error ctxErr = dctx->Err();
  cancel();
  if (fired) {
    // The connection that fired the waiter may have closed since, so the table is asked again
    // instead of trusting the signal.
    auto c = BestConnToPeer(p);
    if (!c) return network::ErrNoUsableConn;
    if (c->Stat().Stats.Limited) return network::ErrLimitedConnection;
    return c;
  }
  // A waiter that timed out removes itself. If AddConn erased the list in the meantime, nothing is
  // found and the context error is still returned.
  std::lock_guard lk(directConnNotifsMu_);
  if (auto it = directConnNotifs_.find(p); it != directConnNotifs_.end()) {
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), w), v.end());
    if (v.empty()) directConnNotifs_.erase(it);
  }
  return ctxErr;
}

size_t Swarm::directConnWaiters(const peer::ID& p) {
  std::lock_guard lk(directConnNotifsMu_);
  auto it = directConnNotifs_.find(p);
  return it == directConnNotifs_.end() ? 0 : it->second.size();
}

// ---- notifications ----

void Swarm::Notify(std::shared_ptr<network::Notifiee> n) {
  std::unique_lock lk(notifsMu_);
  notifs_.insert(std::move(n));
}

// NotifyAll holds notifsMu_ shared while callbacks run, so this waits for a round in progress, and
// afterwards the notifiee gets no more calls from NotifyAll. For the same reason a call from
// inside a callback would deadlock.
void Swarm::StopNotify(const std::shared_ptr<network::Notifiee>& n) {
  std::unique_lock lk(notifsMu_);
  notifs_.erase(n);
}

template <class F>
void Swarm::NotifyAll(F&& f) {
  std::shared_lock lk(notifsMu_);
  for (const auto& n : notifs_) f(*n);
}

// ---- dial filters ----

bool Swarm::CanDial(const peer::ID& p, const Multiaddr& addr) { return swarm::CanDial(DialSources(), p, addr); }

// ---- shutdown ----

Status Swarm::Close() {
  {
    std::unique_lock lk(closeMu_);
    // The first caller does the work; later or concurrent ones wait until it has finished and also
    // return success. Shutdown runs without closeMu_, so they can reach this wait.
    if (closing_) {
      closeCv_.wait(lk, [&] { return closed_; });
      return {};
    }
    closing_ = true;
  }
  Shutdown();
  std::lock_guard lk(closeMu_);
  closed_ = true;
  closeCv_.notify_all();
  return {};
}

void Swarm::Shutdown() {
  // Cancelled first, so code watching Done() hears of the shutdown before the tables are emptied.
  ctxCancel_();
  std::set<std::shared_ptr<transport::Listener>> listeners;
  {
    std::unique_lock lk(listenersMu_);
    if (listeners_) listeners = std::move(*listeners_);
    listeners_.reset();
    listenGen_.fetch_add(1, std::memory_order_release);
  }
  std::unordered_map<peer::ID, std::vector<std::shared_ptr<SwarmConn>>> conns;
  {
    std::unique_lock lk(connsMu_);
    if (conns_) conns = std::move(*conns_);
    conns_.reset();
  }
  // One reference per listener, added before any job is queued. The jobs use this, and Wait below
  // must not return while one is still running.
  refs_.Add(static_cast<int64_t>(listeners.size()));
  for (const auto& l : listeners) {
    RunMustRun("swarm listener close", [this, l] {
      if (auto st = l->Close(); !st.ok() && !vantle::util::Is(st.error(), transport::ErrListenerClosed)) {
        SwarmLog().Errorf("error when shutting down listener: {}", st.error());
      }
      refs_.Done();
    });
  }
  for (auto& [p, v] : conns) {
    for (auto& c : v) {
      // Needs no extra reference, as AddConn took them for the connection. Keying by peer means a
      // peer with 40 connections has at most 16 closing at once here, leaving room for other
      // peers.
      RunMustRunFor("swarm connection close", c->RemotePeer().String(), [c] {
        if (auto st = c->Close(); !st.ok()) SwarmLog().Errorf("error when shutting down connection: {}", st.error());
      });
    }
  }
  // Drops this function's own pointers before the wait, so they do not keep closed connections
  // alive.
  conns.clear();
  refs_.Wait();
  // Closed after the wait, so changes caused by the closing connections can still be reported. It
  // goes before emitter_, because it publishes through a raw pointer to it.
  connectednessEventEmitter_->Close();
  (void)emitter_->Close();

  std::map<int, std::shared_ptr<transport::Transport>> transports;
  {
    std::unique_lock lk(transportsMu_);
    if (transports_) transports = std::move(*transports_);
    transports_.reset();
  }
  // The registry may hold one transport under several codes; the set makes sure it is closed once.
  // Transports come last, when the connections and listeners counted in refs_ are finished.
  std::set<std::shared_ptr<transport::Transport>> distinct;
  for (auto& [code, t] : transports) distinct.insert(t);
  std::vector<std::thread> ts;
  for (const auto& t : distinct) {
    ts.emplace_back([t] {
      if (auto st = t->Close(); !st.ok()) {
        SwarmLog().Errorf("error when closing down transport {}: {}", event::detail::DemangledName(typeid(*t)), st.error());
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace p2p::swarm
