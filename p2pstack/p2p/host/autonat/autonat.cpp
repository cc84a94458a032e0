/*
 * Tracks whether the host can be dialled from outside, by asking random connected peers to dial it
 * back and turning their answers into a status. New applies the options, then returns either a
 * handle with a forced status or one over a shared Ambient state. In the ambient case, timers, bus
 * events and probe results all become jobs on one serial queue, so the loop's fields need no lock.
 * The probe timer picks a peer and hands a blocking probe to the pool; its answer comes back
 * through onResult and recordObservation. Each pass ends in afterPass, which arms the timer again.
 */
#include "p2pstack/p2p/host/autonat/autonat.h"

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <unordered_set>

#include "util/log_sink.h"
#include "util/random.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/autonat/proto.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/eventbus/emit_queue.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autonat {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using network::Reachability;

inline constexpr int maxConfidence = 3;
inline constexpr int maxPendingProbes = 6;
// Counted from the last probe, not from the event that made the next one urgent.
inline constexpr util::Duration kUrgentProbeDelay = std::chrono::seconds(2);
// The periodic pass does not probe by itself. It re-reads the addresses and arms the probe timer
// again even when no event arrives.
inline constexpr util::Duration kWakeUpPeriod = std::chrono::minutes(30);

util::TimerService& config::Timers() const { return timers ? *timers : util::DefaultTimerService(); }
util::BlockingPool& config::Pool() const { return pool ? *pool : util::DefaultBlockingPool(); }
util::Executor& config::Exec() const { return executor ? *executor : util::DefaultExecutor(); }

Option EnableService(std::shared_ptr<network::Network> dialer) {
  return [dialer](config& c) -> util::Status {
    auto own = c.host->Network();
    // Comparing the peer stores also catches a different network object that shares the host's
    // store, which the pointer comparison alone would let through.
    if (dialer == own || (dialer && own && dialer->Peerstore() == own->Peerstore())) {
      return util::Error::New("dialer should not be that of the host");
    }
    c.dialer = dialer;
    return {};
  };
}

Option WithReachability(Reachability r) {
  return [r](config& c) -> util::Status {
    // This flag makes New return the static handle, so no probe runs and the status stays at r.
    c.forceReachability = true;
    c.reachability = r;
    return {};
  };
}

Option UsingAddresses(AddrFunc f) {
  return [f](config& c) -> util::Status {
    if (!f) return util::Error::New("invalid address function supplied");
    c.addressFunc = f;
    return {};
  };
}

Option WithThrottling(int amount, util::Duration interval) {
  return [amount, interval](config& c) -> util::Status {
    c.throttleGlobalMax = amount;
    c.throttleResetPeriod = interval;
    // The jitter follows the interval: 60 s gives 15 s, the same pair as the defaults in config.
    c.throttleResetJitter = interval / 4;
    return {};
  };
}

Option WithPeerThrottling(int amount) {
  return [amount](config& c) -> util::Status {
    c.throttlePeerMax = amount;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt](config& c) -> util::Status {
    c.metricsTracer = mt;
    return {};
  };
}

Option WithSchedule(util::Duration bootDelay, util::Duration retryInterval, util::Duration refreshInterval) {
  return [=](config& c) -> util::Status {
    c.bootDelay = bootDelay;
    c.retryInterval = retryInterval;
    c.refreshInterval = refreshInterval;
    return {};
  };
}

Option WithTimeouts(util::Duration requestTimeout, util::Duration dialTimeout) {
  return [=](config& c) -> util::Status {
    c.requestTimeout = requestTimeout;
    c.dialTimeout = dialTimeout;
    return {};
  };
}

Option WithRuntime(util::TimerService* timers, util::BlockingPool* pool, util::Executor* executor) {
  // The pointers are kept without ownership, so what they point to must outlive the tracker and
  // its running probes.
  return [=](config& c) -> util::Status {
    c.timers = timers;
    c.pool = pool;
    c.executor = executor;
    return {};
  };
}

Option withProbe(ProbeFunc probe) {
  return [probe](config& c) -> util::Status {
    c.probe = probe;
    return {};
  };
}

namespace {

// The key is the address's binary form. The explicit size keeps zero bytes inside it from cutting
// the key short.
std::string addrKey(const Multiaddr& a) {
  const auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

uint64_t trackerSeed() {
  std::array<uint8_t, 8> b{};
  (void)util::RandomBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Waits for the jobs already queued by posting a marker behind them. If the queue refuses the
// marker there is no wait. Calling this from a job of the same queue would deadlock, because the
// marker could not run until that job returned.
void waitQueue(util::SerialQueue& q) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (q.Post([done] { done->set_value(); })) f.wait();
}

class StaticAutoNAT final : public AutoNAT {
 public:
  StaticAutoNAT(Reachability r, std::unique_ptr<autoNATService> svc, std::unique_ptr<event::Emitter> em)
      : reachability_(r), service_(std::move(svc)), emitter_(std::move(em)) {}
  ~StaticAutoNAT() override { (void)Close(); }
  util::Status Close() override {
    // The exchange lets an explicit Close and the destructor both run; the later call returns
    // success without touching the emitter or the service again.
    if (closed_.exchange(true)) return {};
    (void)emitter_->Close();
    return service_ ? service_->Close() : util::Status{};
  }
  Reachability Status() const override { return reachability_; }

 private:
  Reachability reachability_;
  std::unique_ptr<autoNATService> service_;
  std::unique_ptr<event::Emitter> emitter_;
  std::atomic<bool> closed_{false};
};

// The ambient tracker's state. The loop's fields are touched only by jobs of `queue`;
// probe tasks reach the loop only by posting their result there.
struct Ambient : std::enable_shared_from_this<Ambient> {
  Ambient(std::shared_ptr<const config> c) : cfg(std::move(c)), policy(cfg->host), rng(trackerSeed()) {}

  // Must stay declared before policy, whose initializer reads cfg->host; members are initialized
  // in declaration order.
  std::shared_ptr<const config> cfg;
  dialPolicy policy;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  // Atomic because Status reads it from any thread, while recordObservation writes it on the loop.
  std::atomic<intptr_t> status{static_cast<intptr_t>(Reachability::Unknown)};
  std::atomic<bool> closed{false};
  std::unique_ptr<autoNATService> service;
  std::unique_ptr<eventbus::EmitQueue> emitReachabilityChanged;
  std::unique_ptr<event::Subscription> subscriber;
  std::shared_ptr<util::SerialQueue> queue;
  util::Timer probeTimer;
  util::Timer ticker;

  // Loop state.
  int confidence = 0;
  std::optional<util::MonoTime> lastProbe;  // unset compares as the earliest time
  // Probes submitted whose result onResult has not yet handled. tryProbe raises it and starts no
  // new probe at maxPendingProbes.
  int pendingProbes = 0;
  std::unordered_set<std::string> ourAddrs;
  // Set when a peer that speaks the protocol is identified or a peer refuses to dial; cleared at
  // the next probe. It shortens the wait only while the status is Unknown.
  bool urgentProbe = false;
  std::mt19937_64 rng;

  Reachability current() const { return static_cast<Reachability>(status.load()); }
  util::MonoTime now() const { return cfg->Timers().clock().Now(); }

  void start() {
    // The timers are members of this object, so a strong pointer in their callbacks would form a
    // cycle and keep the state alive for good.
    std::weak_ptr<Ambient> weak = shared_from_this();
    auto target = std::static_pointer_cast<util::JobTarget>(queue);
    probeTimer = util::Timer(cfg->Timers(), target, [weak] {
      if (auto s = weak.lock()) s->onProbeTimer();
    });
    ticker = util::Timer(cfg->Timers(), target, [weak] {
      if (auto s = weak.lock()) s->afterPass(false);
    });
    // An event handled during the boot delay ends it early: lastProbe is still unset, so
    // scheduleProbe answers with the current time.
    probeTimer.ResetAfter(cfg->bootDelay);
    ticker.ResetPeriodic(now() + kWakeUpPeriod, kWakeUpPeriod);
    queue->Post([self = shared_from_this()] { self->awaitEvent(); });
  }

  // Takes one event at a time and arms the next receive only after handling it, so events keep
  // their order. A failed receive or a closed tracker ends the chain and drops its strong
  // reference.
  void awaitEvent() {
    auto self = shared_from_this();
    subscriber->Out().RecvAsync(ctx, *queue, [self](util::Result<std::any> ev) {
      if (!ev || self->closed.load()) return;
      self->onEvent(*ev);
      self->awaitEvent();
    });
  }

  void onEvent(const std::any& ev) {
    if (const auto* id = std::any_cast<event::EvtPeerIdentificationCompleted>(&ev)) {
      const network::ProtocolID protos[] = {std::string(AutoNATProto)};
      auto got = cfg->host->Peerstore()->SupportsProtocols(id->Peer, protos);
      if (got && !got->empty()) urgentProbe = true;
    } else if (!std::any_cast<event::EvtLocalAddressesUpdated>(&ev)) {
      autonatLog().Errorf("unknown event type: {}", ev.type().name());
    }
    // An address update needs no branch of its own, since afterPass compares the addresses on
    // every pass.
    afterPass(false);
  }

  void onProbeTimer() {
    if (closed.load()) return;
    // Stamped even if no peer qualifies. With nobody to ask and the status Unknown, the next try
    // therefore comes a full retryInterval later instead of at once.
    lastProbe = now();
    tryProbe(choosePeer());
    urgentProbe = false;
    afterPass(true);
  }

  void onResult(const util::Error& err) {
    if (closed.load()) return;
    --pendingProbes;
    // A refusal says nothing about reachability, so status and confidence stay as they are and
    // another peer is tried soon.
    if (IsDialRefused(err)) {
      urgentProbe = true;
    } else if (!err) {
      recordObservation(Reachability::Public);
    } else if (IsDialError(err)) {
      recordObservation(Reachability::Private);
    } else {
      // Other failures, such as a timeout or a broken stream, prove neither state but still wear
      // down the confidence.
      recordObservation(Reachability::Unknown);
    }
    afterPass(false);
  }

  void afterPass(bool wasTimer) {
    if (closed.load()) return;
    // checkAddrs stands first so that it refreshes ourAddrs even below full confidence. Dropping
    // from 3 to 2 makes scheduleProbe use retryInterval, so a new address is tested after 90 s
    // rather than 15 min with the defaults.
    if (checkAddrs() && confidence == maxConfidence) confidence = maxConfidence - 1;
    if (!wasTimer) probeTimer.Stop();
    probeTimer.Reset(scheduleProbe());
  }

  // The next probe's time (never in the past).
  util::MonoTime scheduleProbe() {
    const Reachability cur = current();
    util::Duration interval = cfg->refreshInterval;
    // With the default settings and a last probe 40 s ago, an Unknown status gives a probe in 50
    // s. If it is also urgent, the 2 s have already passed and the time is raised to now.
    if (urgentProbe && cur == Reachability::Unknown) {
      interval = kUrgentProbeDelay;
    } else if (cur == Reachability::Unknown || confidence < maxConfidence) {
      interval = cfg->retryInterval;
    }
    const auto n = now();
    util::MonoTime next = lastProbe ? *lastProbe + interval : n;
    if (next < n) next = n;
    const auto delay = next - n;
    if (cfg->metricsTracer) {
      // The schedule runs on the monotonic clock, so the metric gets the same delay added to wall
      // time.
      cfg->metricsTracer->NextProbeTime(cfg->Timers().clock().WallNow() +
                                        std::chrono::duration_cast<util::WallTime::duration>(delay));
    }
    return next;
  }

  bool checkAddrs() {
    const auto addrs = cfg->addressFunc();
    bool newAddr = false;
    std::unordered_set<std::string> fresh;
    for (const auto& a : addrs) {
      const std::string k = addrKey(a);
      if (!ourAddrs.contains(k)) newAddr = true;
      if (multiaddr::IsPublicAddr(a)) fresh.insert(k);
    }
    // The set is replaced, not merged, so a public address that went away and returns counts as
    // new.
    ourAddrs = std::move(fresh);
    return newAddr;
  }

  std::optional<peer::ID> choosePeer() {
    auto peers = cfg->host->Network()->Peers();
    // A Fisher-Yates shuffle from the back: three peers draw from 0..2, 0..1 and 0..0. Stopping at
    // 1 keeps n - 1 from wrapping, and an empty list skips the loop. Taking the first suitable
    // peer afterwards gives each suitable one an equal chance.
    for (size_t n = peers.size(); n >= 1; --n) {
      std::uniform_int_distribution<size_t> d(0, n - 1);
      std::swap(peers[n - 1], peers[d(rng)]);
    }
    auto ps = cfg->host->Peerstore();
    const network::ProtocolID protos[] = {std::string(AutoNATProto)};
    for (const auto& p : peers) {
      auto got = ps->SupportsProtocols(p, protos);
      if (!got || got->empty()) continue;
      if (policy.skipPeer(ps->PeerInfo(p).Addrs)) continue;
      return p;
    }
    return std::nullopt;
  }

  void tryProbe(const std::optional<peer::ID>& p) {
    if (!p || pendingProbes >= maxPendingProbes) return;
    // Counted before the submission and taken back below if the pool refuses, since no onResult
    // will follow in that case.
    ++pendingProbes;
    auto self = shared_from_this();
    auto st = cfg->Pool().Submit([self, p = *p] {
      auto [pctx, release] = util::WithTimeout(self->ctx, self->cfg->requestTimeout, self->cfg->Timers());
      util::Status res;
      if (self->cfg->probe) {
        res = self->cfg->probe(pctx, p);
      } else {
        res = NewAutoNATClient(*self->cfg->host, self->cfg->addressFunc, self->cfg->metricsTracer)->DialBack(pctx, p);
      }
      autonatLog().Debugf("Dialback through peer {} completed: err: {}", p.String(),
                          res.ok() ? std::string("<nil>") : res.error().Message());
      release();
      // Tests the tracker's context, not the probe's own: a probe that merely timed out still
      // reports and frees its slot, while after Close the result is dropped.
      if (self->ctx->Done()) return;
      // An empty error stands for success, which onResult records as Public.
      util::Error err = res.ok() ? util::Error() : res.error();
      self->queue->Post([self, err] { self->onResult(err); });
    });
    if (!st.ok()) {
      --pendingProbes;
      autonatLog().Debugf("Dialback through peer {} completed: err: {}", p->String(), st.error().Message());
    }
  }

  void emit(Reachability r) {
    emitReachabilityChanged->Post(event::EvtLocalReachabilityChanged{r});
    if (cfg->metricsTracer) cfg->metricsTracer->ReachabilityStatus(r);
  }

  // Confidence makes a known status resist contrary answers. Four successes in a row from Unknown
  // give Public with confidence 0, 1, 2, 3. Dial errors then lower it to 2, 1, 0, and only the
  // fourth changes the status to Private.
  void recordObservation(Reachability observation) {
    const Reachability cur = current();
    switch (observation) {
      case Reachability::Public:
        if (cur == Reachability::Public) {
          confidence = std::min(confidence + 1, maxConfidence);
        } else {
          autonatLog().Debugf("NAT status is public");
          // One successful dial-back is enough to become Public, whatever confidence Private had;
          // the count starts afresh for the new status.
          confidence = 0;
          // New has already enabled the service, so Enable must accept being called while it is
          // on.
          if (service) service->Enable();
          status.store(static_cast<intptr_t>(Reachability::Public));
          emit(Reachability::Public);
        }
        break;
      case Reachability::Private:
        if (cur == Reachability::Private) {
          confidence = std::min(confidence + 1, maxConfidence);
        } else if (confidence > 0) {
          --confidence;
        } else {
          autonatLog().Debugf("NAT status is private");
          status.store(static_cast<intptr_t>(Reachability::Private));
          if (service) service->Disable();
          emit(Reachability::Private);
        }
        break;
      default:
        if (confidence > 0) {
          --confidence;
        } else {
          autonatLog().Debugf("NAT status is unknown");
          status.store(static_cast<intptr_t>(Reachability::Unknown));
          // Repeated Unknown results are not published; only leaving Public or Private is a
          // change.
          if (cur != Reachability::Unknown) {
            if (service) service->Enable();
            emit(Reachability::Unknown);
          }
        }
        break;
    }
    if (cfg->metricsTracer) cfg->metricsTracer->ReachabilityStatusConfidence(confidence);
  }
};

// The handle is separate from the state so that a probe still running after Close keeps its
// Ambient alive.
class AmbientAutoNAT final : public AutoNAT {
 public:
  explicit AmbientAutoNAT(std::shared_ptr<Ambient> a) : a_(std::move(a)) {}
  ~AmbientAutoNAT() override { (void)Close(); }

  Reachability Status() const override { return a_->current(); }

  util::Status Close() override {
    // The flag goes first so that queued jobs return early, then cancellation and the timer stops
    // end new work. The subscription, emit queue and service are closed only after the wait,
    // because a running pass may still use them.
    if (a_->closed.exchange(true)) return {};
    a_->cancel();
    a_->probeTimer.Stop();
    a_->ticker.Stop();
    waitQueue(*a_->queue);  // the loop's running pass ends before this returns
    (void)a_->subscriber->Close();
    a_->emitReachabilityChanged->Close();
    return a_->service ? a_->service->Close() : util::Status{};
  }

 private:
  std::shared_ptr<Ambient> a_;
};

}  // namespace

util::Result<std::unique_ptr<AutoNAT>> New(host::Host& h, std::vector<Option> opts) {
  auto cfg = std::make_shared<config>();
  // Set before the options run, because EnableService reads the host's network. The default
  // address function also comes first, so that UsingAddresses can replace it.
  cfg->host = &h;
  if (auto* bh = dynamic_cast<basichost::BasicHost*>(&h)) {
    cfg->addressFunc = [bh] { return bh->AllAddrs(); };
  } else {
    cfg->addressFunc = [&h] { return h.Addrs(); };
  }
  for (auto& o : opts) {
    if (auto st = o(*cfg); !st.ok()) return st.error();
  }
  auto bus = h.EventBus();
  auto em = bus->Emitter(event::TypeOf<event::EvtLocalReachabilityChanged>(), {eventbus::Stateful});
  if (!em) return em.error();

  std::unique_ptr<autoNATService> service;
  // A forced status other than Public gets no service, even with a dialer.
  if ((!cfg->forceReachability || cfg->reachability == Reachability::Public) && cfg->dialer) {
    service = std::make_unique<autoNATService>(cfg);
    service->Enable();
  }
  if (cfg->forceReachability) {
    (void)(*em)->Emit(event::EvtLocalReachabilityChanged{cfg->reachability});
    return std::unique_ptr<AutoNAT>(new StaticAutoNAT(cfg->reachability, std::move(service), std::move(*em)));
  }

  auto a = std::make_shared<Ambient>(cfg);
  std::tie(a->ctx, a->cancel) = util::WithCancel(util::Background());
  auto sub = bus->Subscribe(
      {event::TypeOf<event::EvtLocalAddressesUpdated>(), event::TypeOf<event::EvtPeerIdentificationCompleted>()},
      {eventbus::Name("autonat")});
  if (!sub) {
    (void)(*em)->Close();
    // The service is already enabled here, so a failed subscription has to close it before
    // returning.
    if (service) (void)service->Close();
    return sub.error();
  }
  a->subscriber = std::move(*sub);
  a->emitReachabilityChanged = std::make_unique<eventbus::EmitQueue>(std::move(*em), cfg->Pool());
  a->service = std::move(service);
  a->queue = util::SerialQueue::Create(cfg->Exec(), "autonat");
  // Comes last because jobs may run on another thread at once, and they use the context,
  // subscriber, emit queue and service set above.
  a->start();
  return std::unique_ptr<AutoNAT>(new AmbientAutoNAT(std::move(a)));
}

}  // namespace p2p::autonat
