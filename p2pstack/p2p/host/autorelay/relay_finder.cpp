/*
 * Holds reservations with a number of relays and publishes the circuit addresses that result.
 * Peers from the peer source are checked and become candidates, candidates are tried until enough
 * reservations are held, and reservations are refreshed before they end. Three serial queues
 * (main, candidates, connect) each own their task's state without locks, while blocking calls go
 * to the pool through submit and post their results back to a queue. The relay and candidate
 * tables are shared between the tasks and guarded by relayMx_ and candidateMx_. Start posts one
 * start step to each queue; Stop cancels the context and waits for everything counted in
 * refCount_.
 */
#include "p2pstack/p2p/host/autorelay/relay_finder.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <variant>

#include "util/random.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/autorelay/addr_cleanup.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autorelay {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using util::Error;
using util::MonoTime;
using util::Result;
using util::Status;

const util::Logger& log() {
  static const auto* l = new util::Logger("autorelay");
  return *l;
}

const Error& errNotPublicNode = Error::Sentinel("not a public node");
const Error& errProtocolNotSupported = Error::Sentinel("doesn't speak circuit v2");
const Error& errNoPeerSource = Error::Sentinel(
    "Can not create a new relayFinder. Need a Peer Source fn or a list of static relays. Refer to the "
    "documentation of the node setting `EnableAutoRelay`");

// The state of one span from Start to Stop. Callbacks capture the run they were made for and
// compare it with mainRun_, candRun_ or connRun_, so one that arrives late does nothing to a later
// run.
struct relayFinder::run {
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  // The peer-source rate limiter: the main task puts a token in at most once per
  // minInterval, the candidate loop takes one before each call of the peer source.
  util::Chan<std::monostate> rateLimiter{1};
};

namespace {

// Sorted bytewise by their encoding, a shorter prefix first.
bool areSortedAddrsDifferent(const std::vector<Multiaddr>& a, const std::vector<Multiaddr>& b) {
  // The comparison goes position by position, so both lists must be in the same order;
  // getCircuitAddrs sorts them.
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return true;
  }
  return false;
}

std::mt19937_64 shuffleGenerator() {
  std::array<uint8_t, 8> seed{};
  (void)util::RandomBytes(seed);
  uint64_t s = 0;
  // The first byte ends up highest: bytes 01 02 followed by six zeros give 0x0102000000000000.
  for (auto b : seed) s = (s << 8) | b;
  return std::mt19937_64(s);
}

}  // namespace

// ---- Creation, Start, Stop ----

Result<std::shared_ptr<relayFinder>> relayFinder::newRelayFinder(std::shared_ptr<host::Host> h, const config& conf) {
  // Refused here so that candOnToken can call the peer source without checking it.
  if (!conf.peerSource) return errNoPeerSource;
  std::shared_ptr<relayFinder> rf(new relayFinder());
  rf->host_ = std::move(h);
  // For any other kind of host ids_ stays null, and tryNode then skips the wait for
  // identification.
  if (auto* bh = dynamic_cast<basichost::BasicHost*>(rf->host_.get())) rf->ids_ = bh->IDService();
  rf->conf_ = conf;
  rf->timers_ = conf.clock ? conf.clock : &util::DefaultTimerService();
  rf->executor_ = conf.executor ? conf.executor : &util::DefaultExecutor();
  rf->pool_ = conf.pool ? conf.pool : &util::DefaultBlockingPool();
  // The default reserve call reads the same clock as the finder's timers, so under a manual clock
  // the two agree about expiry.
  rf->reserve_ = conf.reserve ? conf.reserve : DefaultReserve(&rf->timers_->clock());
  rf->metricsTracer_ = wrappedMetricsTracer(conf.metricsTracer);
  auto em = rf->host_->EventBus()->Emitter(event::TypeOf<event::EvtAutoRelayAddrsUpdated>(), {eventbus::Stateful});
  if (!em) return em.error();
  rf->emits_ = std::make_unique<eventbus::EmitQueue>(
      std::move(*em), *rf->pool_, [](const std::any& ev, const util::Error& err) {
        log().Errorf("failed to emit event.EvtAutoRelayAddrs with RelayAddrs {} error={}",
                     multiaddr::ListString(std::any_cast<const event::EvtAutoRelayAddrsUpdated&>(ev).RelayAddrs),
                     err.Message());
      });
  // Taken at creation and not in Start, so stopping and starting again does not renew the boot
  // delay that maybeConnectToRelay measures.
  rf->bootTime_ = rf->clock().Now();
  rf->mainQ_ = util::SerialQueue::Create(*rf->executor_, "autorelay main");
  rf->candQ_ = util::SerialQueue::Create(*rf->executor_, "autorelay candidates");
  rf->connQ_ = util::SerialQueue::Create(*rf->executor_, "autorelay connect");
  return rf;
}

relayFinder::~relayFinder() = default;  // emits_ closes its emitter

// Uses runMu_ and not ctxCancelMx_, because Stop holds the latter while it waits; running() can
// thus still answer during a Stop.
std::shared_ptr<relayFinder::run> relayFinder::currentRun() {
  std::lock_guard<std::mutex> lk(runMu_);
  return run_;
}

Status relayFinder::Start() {
  std::lock_guard<std::mutex> lk(ctxCancelMx_);
  // run_ is cleared at the end of Stop, so a second Start is refused until the earlier run has
  // fully wound down.
  if (run_) return Error::New("relayFinder already running");
  log().Debugf("starting relay finder");
  initMetrics();
  auto r = std::make_shared<run>();
  std::tie(r->ctx, r->cancel) = util::WithCancel(util::Background());
  {
    std::lock_guard<std::mutex> rl(runMu_);
    run_ = r;
  }
  auto self = shared_from_this();
  // One count for each task, given back by mainStop, candStop and connStop. Counting here and not
  // in the posted steps means that a Stop right after Start cannot find zero and return early.
  refCount_.Add(3);
  mainQ_->Post([self, r] { self->mainStart(r); });
  candQ_->Post([self, r] { self->candStart(r); });
  connQ_->Post([self, r] { self->connStart(r); });
  // Registered after the start steps are posted, so in each queue the stop step comes behind its
  // start step.
  r->ctx->AfterDone([self, r] {
    self->mainQ_->Post([self, r] { self->mainStop(r); });
    self->candQ_->Post([self, r] { self->candStop(r); });
    self->connQ_->Post([self, r] { self->connStop(r); });
  }).Release();
  return {};
}

// Blocks until the three tasks and all submitted jobs have ended. It must not be called from one
// of the finder's queues or jobs, as it would then wait for itself.
Status relayFinder::Stop() {
  std::lock_guard<std::mutex> lk(ctxCancelMx_);
  log().Debugf("stopping relay finder");
  if (run_) run_->cancel();
  refCount_.Wait();
  emits_->WaitIdle();  // lists the run published are out before Stop returns
  {
    std::lock_guard<std::mutex> rl(runMu_);
    run_.reset();
  }
  resetMetrics();
  return {};
}

// Relays and candidates survive a Stop, so the entries carried over are counted as opened and
// added again. A relay kept across a restart adds 1 to closed in resetMetrics and 1 to opened
// here, which keeps the difference of the two totals equal to what is held.
void relayFinder::initMetrics() {
  metricsTracer_.DesiredReservations(conf_.desiredRelays);
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    metricsTracer_.ReservationOpened(static_cast<int>(relays_.size()));
  }
  std::lock_guard<std::mutex> lk(candidateMx_);
  metricsTracer_.CandidateAdded(static_cast<int>(candidates_.size()));
}

void relayFinder::resetMetrics() {
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    metricsTracer_.ReservationEnded(static_cast<int>(relays_.size()));
  }
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    metricsTracer_.CandidateRemoved(static_cast<int>(candidates_.size()));
  }
  metricsTracer_.RelayAddressCount(0);
  metricsTracer_.ScheduledWorkUpdated(scheduledWorkTimes{});
}

util::WallTime relayFinder::wallAt(MonoTime t) const {
  // Shifts the wall time by the distance from now on the monotonic clock: if it is 12:00:00 and t
  // lies 30 seconds ahead, the result is 12:00:30.
  return clock().WallNow() + std::chrono::duration_cast<util::WallTime::duration>(t - clock().Now());
}

// Runs a blocking job on the pool and keeps Stop waiting until it has finished. The count is taken
// before the job is handed over, so it cannot reach zero while the job is still queued.
void relayFinder::submit(util::Job job) {
  refCount_.Add();
  auto st = pool_->Submit([self = shared_from_this(), job = std::move(job)]() mutable {
    job();
    self->refCount_.Done();
  });
  if (!st.ok()) {
    // A refused job never reaches its own Done, so its count is given back here.
    log().Warnf("autorelay work not started: {}", st.error().Message());
    refCount_.Done();
  }
}

// ---- Notifications ----

void relayFinder::notifyNewCandidate() {
  // Only the call that turns the flag from false to true posts a wake-up, so five calls before the
  // queue gets round to it cost one post. The other notifications work the same way.
  if (!candidateFound_.exchange(true)) mainQ_->Post([self = shared_from_this()] { self->mainWake(); });
}
void relayFinder::notifyRelayReservationUpdated() {
  if (!relayReservationUpdated_.exchange(true)) mainQ_->Post([self = shared_from_this()] { self->mainWake(); });
}
void relayFinder::notifyTriggerRunScheduledWork() {
  if (!triggerRunScheduledWork_.exchange(true)) mainQ_->Post([self = shared_from_this()] { self->mainWake(); });
}
void relayFinder::notifyMaybeConnectToRelay() {
  if (!maybeConnectToRelayTrigger_.exchange(true)) connQ_->Post([self = shared_from_this()] { self->connWake(); });
}
void relayFinder::notifyMaybeNeedNewCandidates() {
  if (!maybeRequestNewCandidates_.exchange(true)) {
    candQ_->Post([self = shared_from_this()] {
      // Without a current run the flag stays set and later calls post nothing; candStart clears it
      // and takes a step anyway.
      if (self->candRun_ && self->maybeRequestNewCandidates_.exchange(false)) self->candStep();
    });
  }
}

// ---- Main task ----

void relayFinder::mainStart(const std::shared_ptr<run>& r) {
  mainRun_ = r;
  refreshInFlight_ = refreshOverdue_ = false;
  const MonoTime now = clock().Now();
  // The finder owns the timers, so a strong pointer in their callbacks would form a cycle and keep
  // the finder alive.
  std::weak_ptr<relayFinder> weak = weak_from_this();
  bootDelayTimer_ = util::Timer(*timers_, mainQ_, [weak, r] {
    auto self = weak.lock();
    if (self && self->mainRun_ == r) self->notifyMaybeConnectToRelay();
  });
  // maybeConnectToRelay may have turned back for want of candidates during the boot delay; this
  // prompts another try once the delay is over.
  bootDelayTimer_.Reset(now + conf_.bootDelay);

  // The longest pause between two rounds of scheduled work.
  util::Duration lfi = conf_.minInterval;
  // With the defaults of 30 seconds, 1 hour and 30 minutes this arrives at 1 hour. The refresh
  // interval then sets the lower bound.
  if (conf_.backoff > lfi || lfi == util::Duration::zero()) lfi = conf_.backoff;
  if (conf_.maxCandidateAge > lfi || lfi == util::Duration::zero()) lfi = conf_.maxCandidateAge;
  leastFrequentInterval_ = std::max(lfi, kRsvpRefreshInterval);

  sched_.nextRefresh = now + kRsvpRefreshInterval;
  sched_.nextBackoff = now + conf_.backoff;
  sched_.nextOldCandidateCheck = now + conf_.maxCandidateAge;
  // Already in the past, so the strict comparison in runScheduledWork lets the first round hand
  // out a token at once.
  sched_.nextAllowedCallToPeerSource = now - std::chrono::seconds(1);

  // Subscribed before anything is scheduled, so no disconnection after the start is
  // missed.
  watchDisconnects(r);
  schedTimer_ = util::Timer(*timers_, mainQ_, [weak, r] {
    auto self = weak.lock();
    if (self && self->mainRun_ == r) self->armSchedule(self->runScheduledWork(self->schedDeadline_));
  });
  // This first round puts the token in place that the candidate loop needs for its first call of
  // the peer source.
  armSchedule(runScheduledWork(now));

  updateAddrs();
  // Takes up flags that were raised while no run was active.
  mainWake();
}

// A real timer set in the past fires at once; so does this one.
void relayFinder::armSchedule(MonoTime t) {
  while (t <= clock().Now()) t = runScheduledWork(t);
  // The loop above runs each missed round at its own due time, so a clock moved ahead by several
  // intervals does not skip any. The deadline is stored because the timer callback passes it on as
  // the round's time in place of the current time.
  schedDeadline_ = t;
  schedTimer_.Reset(t);
}

void relayFinder::mainStop(const std::shared_ptr<run>& r) {
  if (mainRun_ != r) return;
  bootDelayTimer_.Stop();
  schedTimer_.Stop();
  // Replacing the timers drops their callbacks, and with them the references to the ended run.
  bootDelayTimer_ = util::Timer();
  schedTimer_ = util::Timer();
  if (connSub_) (void)connSub_->Close();
  connSub_.reset();
  mainRun_.reset();
  refCount_.Done();
}

void relayFinder::mainWake() {
  if (!mainRun_) return;  // the flags wait for the next start
  if (candidateFound_.exchange(false)) notifyMaybeConnectToRelay();
  if (relayReservationUpdated_.exchange(false)) updateAddrs();
  // The returned time is not used: the timer keeps the deadline that armSchedule gave it.
  if (triggerRunScheduledWork_.exchange(false)) (void)runScheduledWork(clock().Now());
}

// Runs what is due at `now` and returns the time of the next round, which lies after `now` and
// normally no further off than leastFrequentInterval_. An item is due only when `now` is strictly
// past its time, and it then sets its own next time.
MonoTime relayFinder::runScheduledWork(MonoTime now) {
  MonoTime nextTime = now + leastFrequentInterval_;
  // A pass still running holds the next one back until it has ended, as if the
  // main task had waited for it.
  if (now > sched_.nextRefresh) {
    if (refreshInFlight_) {
      refreshOverdue_ = true;
    } else {
      sched_.nextRefresh = now + kRsvpRefreshInterval;
      startRefresh(now);
    }
  }
  if (now > sched_.nextBackoff) sched_.nextBackoff = clearBackoff(now);
  if (now > sched_.nextOldCandidateCheck) sched_.nextOldCandidateCheck = clearOldCandidates(now);
  if (now > sched_.nextAllowedCallToPeerSource) {
    // The slot holds one token, so this fails while an earlier one is unused. The allowed time
    // then stays in the past and is left out of nextTime, since armSchedule would otherwise loop
    // on it; candOnQueue triggers a new round after a token has been spent.
    if (mainRun_->rateLimiter.TrySend(std::monostate{})) {
      sched_.nextAllowedCallToPeerSource = now + conf_.minInterval;
      nextTime = std::min(nextTime, sched_.nextAllowedCallToPeerSource);
    }
  } else {
    nextTime = std::min(nextTime, sched_.nextAllowedCallToPeerSource);
  }
  // The time of an overdue refresh has already passed and would make the timer fire again and
  // again. The end of the running pass starts the next round instead.
  if (!refreshOverdue_) nextTime = std::min(nextTime, sched_.nextRefresh);
  nextTime = std::min({nextTime, sched_.nextBackoff, sched_.nextOldCandidateCheck});
  // An item due exactly at `now` did not run because of the strict comparison; one nanosecond
  // later it will.
  if (nextTime == now) nextTime += std::chrono::nanoseconds(1);
  metricsTracer_.ScheduledWorkUpdated(scheduledWorkTimes{
      wallAt(sched_.nextAllowedCallToPeerSource), wallAt(sched_.nextRefresh), wallAt(sched_.nextBackoff),
      wallAt(sched_.nextOldCandidateCheck)});
  return nextTime;
}

// Starts one refresh per reservation that ends within the slack; the main task hears
// the outcome once all of them have ended. A pass still running skips this one.
void relayFinder::startRefresh(MonoTime now) {
  if (refreshInFlight_) return;
  const util::WallTime horizon = wallAt(now) + kRsvpExpirationSlack;
  std::vector<peer::ID> due;
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    for (const auto& [p, rsvp] : relays_) {
      // Written as a negation so that a reservation ending exactly at the horizon is due as well.
      if (!(rsvp.Expiration > horizon)) due.push_back(p);
    }
  }
  if (due.empty()) return;
  refreshInFlight_ = true;
  // Shared by the jobs of one pass, which may end on different pool threads in any order.
  struct pass {
    std::atomic<int> left;
    std::atomic<bool> failed{false};
  };
  auto ps = std::make_shared<pass>();
  ps->left = static_cast<int>(due.size());
  auto r = mainRun_;
  auto self = shared_from_this();
  for (const auto& p : due) {
    submit([self, r, ps, p] {
      Status err = self->refreshRelayReservation(r->ctx, p);
      self->metricsTracer_.ReservationRequestFinished(true, err.ok() ? Error() : err.error());
      if (!err.ok()) ps->failed = true;
      // fetch_sub returns the value before the subtraction: three jobs see 3, 2 and 1, and the one
      // that sees 1 is the last and reports for the whole pass.
      if (ps->left.fetch_sub(1) == 1) {
        self->mainQ_->Post([self, r, ps] {
          self->refreshInFlight_ = false;
          if (self->mainRun_ != r) return;
          // A successful refresh leaves the set of relays as it was, so only a failure calls for a
          // new address list.
          if (ps->failed) self->notifyRelayReservationUpdated();
          // Makes up for the refresh that runScheduledWork held back, and arms the timer anew with
          // the refresh time included.
          if (self->refreshOverdue_) {
            self->refreshOverdue_ = false;
            self->armSchedule(self->runScheduledWork(self->clock().Now()));
          }
        });
      }
    });
  }
}

Status relayFinder::refreshRelayReservation(const util::ContextPtr& ctx, const peer::ID& p) {
  peer::AddrInfo ai;
  ai.ID = p;
  // Called before the lock is taken, because the request may block and the other tasks need
  // relayMx_ meanwhile.
  auto rsvp = reserve_(ctx, *host_, ai);
  bool wasPresent = false;
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    if (!rsvp) {
      log().Debugf("failed to refresh relay slot reservation relay={} error={}", p, rsvp.error().Message());
      // The peer may have disconnected during the request, in which case onConnectedness has
      // already removed it and counted its end. The erase count keeps that end from being counted
      // twice.
      wasPresent = relays_.erase(p) > 0;
      host_->ConnManager()->Unprotect(p, kAutoRelayTag);
    } else {
      log().Debugf("refreshed relay slot reservation relay={}", p);
      relays_[p] = *rsvp;
    }
  }
  if (!rsvp) {
    if (wasPresent) metricsTracer_.ReservationEnded(1);
    return rsvp.error();
  }
  return {};
}

// Drops expired entries and returns when the next one expires, or one full backoff from now if
// none is left. With a backoff of 1 hour, an attempt at 10:00 is kept at 10:40, giving 11:00 as
// the next time, and removed at 11:00.
MonoTime relayFinder::clearBackoff(MonoTime now) {
  MonoTime next = now + conf_.backoff;
  std::lock_guard<std::mutex> lk(candidateMx_);
  for (auto it = backoff_.begin(); it != backoff_.end();) {
    const MonoTime expiry = it->second + conf_.backoff;
    if (expiry > now) {
      next = std::min(next, expiry);
      ++it;
    } else {
      log().Debugf("removing backoff for node id={}", it->first);
      it = backoff_.erase(it);
    }
  }
  return next;
}

MonoTime relayFinder::clearOldCandidates(MonoTime now) {
  MonoTime next = now + conf_.maxCandidateAge;
  bool deleted = false;
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      const MonoTime expiry = it->second.added + conf_.maxCandidateAge;
      // selectCandidates uses the same boundary, so a candidate whose age equals the limit is too
      // old in both places.
      if (expiry > now) {
        next = std::min(next, expiry);
        ++it;
      } else {
        log().Debugf("deleting candidate due to age id={}", it->first);
        it = candidates_.erase(it);
        metricsTracer_.CandidateRemoved(1);
        deleted = true;
      }
    }
  }
  // The removals may have brought the table below minCandidates, so the candidate loop has to look
  // again.
  if (deleted) notifyMaybeNeedNewCandidates();
  return next;
}

std::vector<Multiaddr> relayFinder::getCircuitAddrs() {
  std::vector<Multiaddr> raddrs;
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    for (const auto& [p, _] : relays_) {
      const auto addrs = cleanupAddressSet(host_->Peerstore()->Addrs(p));
      auto circuit = Multiaddr::FromString(fmt::format("/p2p/{}/p2p-circuit", p.String()));
      if (!circuit) continue;
      // An address A of relay P becomes A/p2p/P/p2p-circuit, the address at which this node is
      // reached through that relay.
      for (const auto& a : addrs) raddrs.push_back(a.Encapsulate(*circuit));
    }
  }
  // Sorting makes the result independent of the order of the relay table, so an unchanged set
  // compares equal in updateAddrs. It also has to come before the cut below, so that the same
  // addresses survive each time.
  std::stable_sort(raddrs.begin(), raddrs.end(),
                   [](const Multiaddr& a, const Multiaddr& b) { return a < b; });
  if (raddrs.size() > kMaxRelayAddrs) raddrs.resize(kMaxRelayAddrs);
  return raddrs;
}

// Runs on the main queue only, which is why circuitAddrs_ needs no lock. An unchanged list is
// neither counted nor emitted.
void relayFinder::updateAddrs() {
  auto addrs = getCircuitAddrs();
  const bool changed = areSortedAddrsDifferent(addrs, circuitAddrs_);
  circuitAddrs_ = addrs;
  if (!changed) return;
  log().Debugf("relay addresses updated addrs={}", multiaddr::ListString(addrs));
  metricsTracer_.RelayAddressUpdated();
  metricsTracer_.RelayAddressCount(static_cast<int>(addrs.size()));
  emit(std::move(addrs));
}

// Emitting may wait for a slow subscriber, so it runs on the pool, one list after
// another in the order the main task computed them.
void relayFinder::emit(std::vector<Multiaddr> addrs) {
  emits_->Post(event::EvtAutoRelayAddrsUpdated{std::move(addrs)});
}

void relayFinder::watchDisconnects(const std::shared_ptr<run>& r) {
  auto sub = host_->EventBus()->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()},
                                          {eventbus::Name("autorelay (relay finder)"), eventbus::BufSize(32)});
  if (!sub) {
    // The run goes on without these events; a lost relay is then dropped only when its refresh
    // fails.
    log().Errorf("failed to subscribe to the EvtPeerConnectednessChanged");
    return;
  }
  connSub_ = std::move(*sub);
  // Receives one event at a time on the main queue and arms itself again after handling it, so
  // events are handled in order. A static function in a local struct can name itself inside the
  // callback, which a plain lambda cannot.
  struct receiver {
    static void arm(std::shared_ptr<relayFinder> self, std::shared_ptr<run> r) {
      if (!self->connSub_ || self->mainRun_ != r) return;
      self->connSub_->Out().RecvAsync(r->ctx, *self->mainQ_, [self, r](Result<std::any> ev) {
        if (self->mainRun_ != r) return;
        if (!ev) {  // the subscription closed
          if (self->connSub_) (void)self->connSub_->Close();
          self->connSub_.reset();
          return;
        }
        self->onConnectedness(*ev);
        arm(self, r);
      });
    }
  };
  receiver::arm(shared_from_this(), r);
}

void relayFinder::onConnectedness(const std::any& ev) {
  // The pointer form of any_cast yields null for another type where the reference form would
  // throw.
  const auto* e = std::any_cast<event::EvtPeerConnectednessChanged>(&ev);
  if (e == nullptr || e->Connectedness != network::Connectedness::NotConnected) return;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    // Disconnections of peers that are not relays erase nothing and end here.
    if (relays_.erase(e->Peer) > 0) {
      log().Debugf("disconnected from relay id={}", e->Peer);
      dropped = true;
      notifyMaybeConnectToRelay();
      notifyMaybeNeedNewCandidates();
    }
  }
  if (dropped) {
    notifyRelayReservationUpdated();
    metricsTracer_.ReservationEnded(1);
  }
}

// ---- Candidate loop ----

void relayFinder::candStart(const std::shared_ptr<run>& r) {
  candRun_ = r;
  peerQueue_.reset();
  waitingToken_ = callInFlight_ = recvPending_ = draining_ = false;
  checksInFlight_ = 0;
  maybeRequestNewCandidates_ = false;
  candStep();
}

void relayFinder::candStop(const std::shared_ptr<run>& r) {
  if (candRun_ != r) return;
  metricsTracer_.CandidateLoopState(candidateLoopState::stopped);
  candRun_.reset();
  peerQueue_.reset();
  refCount_.Done();
}

// Decides what the candidate loop waits for next: a token if there is no queue and too few
// candidates, a trigger if there are enough, or the next peer if a queue is open. It is called
// after many kinds of event, so waitingToken_ and recvPending_ make a repeated call harmless by
// allowing one outstanding wait of each sort.
void relayFinder::candStep() {
  if (!candRun_ || callInFlight_) return;
  size_t n;
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    n = candidates_.size();
  }
  // With the default minimum of 4, three candidates lead to a new call of the peer source and four
  // do not.
  if (!peerQueue_ && n < static_cast<size_t>(conf_.minCandidates)) {
    metricsTracer_.CandidateLoopState(candidateLoopState::peerSourceRateLimited);
    if (waitingToken_) return;
    waitingToken_ = true;
    auto self = shared_from_this();
    auto r = candRun_;
    r->rateLimiter.RecvAsync(r->ctx, *candQ_, [self, r](Result<std::monostate> tok) {
      if (self->candRun_ != r) return;
      self->waitingToken_ = false;
      self->candOnToken(tok.has_value() ? Status() : Status(tok.error()));
    });
    return;
  }
  metricsTracer_.CandidateLoopState(peerQueue_ ? candidateLoopState::waitingOnPeerChan
                                               : candidateLoopState::waitingForTrigger);
  if (!peerQueue_ || recvPending_ || draining_) return;
  recvPending_ = true;
  auto self = shared_from_this();
  auto r = candRun_;
  auto q = peerQueue_;
  q->RecvAsync(r->ctx, *candQ_, [self, r, q](Result<peer::AddrInfo> pi) {
    // Also drops a peer from a queue that has been given up since the receive was armed.
    if (self->candRun_ != r || self->peerQueue_ != q) return;
    self->recvPending_ = false;
    self->candOnPeer(std::move(pi));
  });
}

void relayFinder::candOnToken(Status st) {
  if (!st.ok()) return;  // the context ended; candStop follows
  // Keeps candStep idle until candOnQueue brings the result, so calls of the peer source do not
  // overlap.
  callInFlight_ = true;
  auto self = shared_from_this();
  auto r = candRun_;
  submit([self, r] {
    auto q = self->conf_.peerSource(r->ctx, self->conf_.maxCandidates);
    self->candQ_->Post([self, r, q] {
      if (self->candRun_ != r) return;
      self->candOnQueue(q);
    });
  });
}

void relayFinder::candOnQueue(std::shared_ptr<util::Chan<peer::AddrInfo>> q) {
  callInFlight_ = false;
  if (!q) {  // a source that gave nothing: as a queue already closed
    // The token is spent, so this step waits for a new one, and a source that keeps giving nothing
    // is not called in a tight loop.
    candStep();
    return;
  }
  peerQueue_ = std::move(q);
  // The token slot is empty again; this round refills it if minInterval has passed.
  notifyTriggerRunScheduledWork();
  candStep();
}

void relayFinder::candOnPeer(Result<peer::AddrInfo> res) {
  if (!res) {
    // A receive fails when the run ends as well as when the queue closes. In the first case
    // candStop does the clearing up.
    if (candRun_->ctx->Done()) return;
    candQueueClosed();
    return;
  }
  const peer::AddrInfo pi = std::move(*res);
  log().Debugf("found node id={}", pi.ID);
  size_t n;
  std::optional<MonoTime> lastAttempt;
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    // Only a snapshot: checks already running may still add candidates, so handleNewNode tests the
    // limit again under the lock.
    n = candidates_.size();
    if (auto it = backoff_.find(pi.ID); it != backoff_.end()) lastAttempt = it->second;
  }
  // Being in the table is enough to skip the peer; clearBackoff removes entries whose time is up.
  if (lastAttempt) {
    log().Debugf("skipping node that we recently failed to obtain a reservation with id={} last attempt={}s",
                 pi.ID, std::chrono::duration_cast<std::chrono::seconds>(clock().Now() - *lastAttempt).count());
  } else if (n >= static_cast<size_t>(conf_.maxCandidates)) {
    log().Debugf("skipping node. Already have enough candidates id={} num={} max={}", pi.ID, n,
                 conf_.maxCandidates);
  } else {
    ++checksInFlight_;
    auto self = shared_from_this();
    auto r = candRun_;
    submit([self, r, pi] {
      const bool added = self->handleNewNode(r->ctx, pi);
      if (added) self->notifyNewCandidate();
      self->candQ_->Post([self, r, added] {
        // candStart sets the counter back to zero, so a check left over from an earlier run must
        // not lower it.
        if (self->candRun_ == r) self->candOnCheckDone(added);
      });
    });
  }
  // The next peer is asked for without waiting for this check, so several checks can run side by
  // side.
  candStep();
}

void relayFinder::candOnCheckDone(bool) {
  --checksInFlight_;
  // The queue had closed earlier and this was its last check, so the loop may now judge whether it
  // needs more candidates.
  if (draining_ && checksInFlight_ == 0) {
    draining_ = false;
    peerQueue_.reset();
    candStep();
  }
}

void relayFinder::candQueueClosed() {
  // The queue is kept until its checks have ended. Dropping it at once would let candStep count
  // too few candidates and ask the source again while, say, two peers were still being checked.
  if (checksInFlight_ > 0) {
    draining_ = true;
    return;
  }
  peerQueue_.reset();
  candStep();
}

// ---- Checks ----

bool relayFinder::usingRelay(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(relayMx_);
  return relays_.contains(p);
}

// Returns true only if the peer entered the candidate table. It runs on the pool, since connecting
// and identifying may take up to kNodeCheckTimeout.
bool relayFinder::handleNewNode(const util::ContextPtr& parent, const peer::AddrInfo& pi) {
  if (usingRelay(pi.ID)) return false;
  auto [ctx, cancel] = util::WithTimeout(parent, kNodeCheckTimeout, *timers_);
  auto supported = tryNode(ctx, pi);
  cancel();
  if (!supported) {
    log().Debugf("node {} not accepted as a candidate: {}", pi.ID, supported.error().Message());
    // Only a peer found to lack the protocol counts as unsupported; failed connections and
    // timeouts appear in neither series.
    if (util::Is(supported.error(), errProtocolNotSupported)) metricsTracer_.CandidateChecked(false);
    return false;
  }
  metricsTracer_.CandidateChecked(true);
  std::lock_guard<std::mutex> lk(candidateMx_);
  // At most maxCandidates entries: a check that ends with the table full is dropped.
  if (candidates_.size() >= static_cast<size_t>(conf_.maxCandidates)) return false;
  log().Debugf("node supports relay protocol peer={} supports circuit v2={}", pi.ID, *supported);
  addCandidate(candidate{clock().Now(), *supported, pi});
  return true;
}

Result<bool> relayFinder::tryNode(const util::ContextPtr& ctx, const peer::AddrInfo& pi) {
  if (auto st = host_->Connect(ctx, pi); !st.ok()) {
    return util::Errorf("error connecting to relay {}: {}", pi.ID, st.error());
  }
  const auto conns = host_->Network()->ConnsToPeer(pi.ID);
  for (const auto& c : conns) {
    // A connection through another relay does not show that the peer can be reached directly, so a
    // single one rules it out.
    if (c->RemoteMultiaddr().HasProtocol(multiaddr::P_CIRCUIT)) return errNotPublicNode;
  }
  if (ids_) {
    // One slot is enough: the first connection to finish identification fills it and later signals
    // are dropped. It is shared because such signals can still arrive after this method has
    // returned.
    auto ready = std::make_shared<util::Chan<std::monostate>>(1);
    for (const auto& c : conns) {
      auto sig = ids_->IdentifyWait(c);
      if (!sig) continue;
      sig->RecvAsync(ctx, *executor_, [ready](Result<std::monostate>) { (void)ready->TrySend(std::monostate{}); });
    }
    auto got = ready->Recv(ctx);
    // Tested before the result, because the end of the context can also complete the pending waits
    // and fill `ready`, which would look like a finished identification.
    if (ctx->Done()) return ctx->Err();
    if (!got) return got.error();
  }
  const network::ProtocolID hop[] = {network::ProtocolID(kProtoIDv2Hop)};
  // The peerstore learns a peer's protocols through identification, hence the wait above.
  auto protos = host_->Peerstore()->SupportsProtocols(pi.ID, hop);
  if (!protos) {
    return util::Errorf("error checking relay protocol support for peer {}: {}", pi.ID, protos.error());
  }
  if (protos->empty()) return errProtocolNotSupported;
  return true;
}

// The caller holds candidateMx_, as for removeCandidate. Replacing an entry renews its data and
// age but is not counted as an addition.
void relayFinder::addCandidate(candidate c) {
  const peer::ID id = c.ai.ID;
  auto [it, inserted] = candidates_.insert_or_assign(id, std::move(c));
  (void)it;
  if (inserted) metricsTracer_.CandidateAdded(1);
}

void relayFinder::removeCandidate(const peer::ID& p) {
  if (candidates_.erase(p) > 0) metricsTracer_.CandidateRemoved(1);
}

// ---- Connection task ----

void relayFinder::connStart(const std::shared_ptr<run>& r) {
  connRun_ = r;
  connectInFlight_ = false;
  // Takes up a trigger raised before this run began.
  connWake();
}

void relayFinder::connStop(const std::shared_ptr<run>& r) {
  if (connRun_ != r) return;
  connRun_.reset();
  refCount_.Done();
}

// Allows one attempt at a time. A trigger that arrives during an attempt stays in its flag, and
// the wake-up at the end of the attempt finds it there, so it is not lost.
void relayFinder::connWake() {
  if (!connRun_ || connectInFlight_) return;
  if (!maybeConnectToRelayTrigger_.exchange(false)) return;
  connectInFlight_ = true;
  auto self = shared_from_this();
  auto r = connRun_;
  submit([self, r] {
    self->maybeConnectToRelay(r->ctx);
    self->connQ_->Post([self, r] {
      self->connectInFlight_ = false;
      if (self->connRun_ == r) self->connWake();
    });
  });
}

// The caller holds candidateMx_. The result is a copy, because the attempts that follow run
// without the lock while the table may change.
std::vector<candidate> relayFinder::selectCandidates() {
  const MonoTime now = clock().Now();
  std::vector<candidate> out;
  for (const auto& [_, c] : candidates_) {
    if (c.added + conf_.maxCandidateAge > now) out.push_back(c);
  }
  // One generator for each thread, since pool threads may call this and a shared generator would
  // need a lock.
  static thread_local std::mt19937_64 gen = shuffleGenerator();
  std::shuffle(out.begin(), out.end(), gen);
  return out;
}

void relayFinder::maybeConnectToRelay(const util::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lk(relayMx_);
    if (relays_.size() == static_cast<size_t>(conf_.desiredRelays)) return;
  }
  std::vector<candidate> selected;
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    bool noRelays;
    {
      // relayMx_ is taken inside candidateMx_ here; code that nested them the other way round
      // could deadlock with this.
      std::lock_guard<std::mutex> rl(relayMx_);
      noRelays = relays_.empty();
    }
    // With the defaults, no relay and 3 candidates, an attempt 2 minutes after creation turns back
    // to wait for a wider choice. A fourth candidate or the end of the 3 minutes lets it proceed,
    // and with a relay already held there is no such wait.
    if (noRelays && candidates_.size() < static_cast<size_t>(conf_.minCandidates) &&
        clock().Now() - bootTime_ < conf_.bootDelay) {
      return;
    }
    if (candidates_.empty()) return;
    selected = selectCandidates();
  }
  for (const auto& cand : selected) {
    if (ctx->Done()) return;
    const peer::ID id = cand.ai.ID;
    // The list is a copy, so the peer may have become a relay since it was chosen.
    if (usingRelay(id)) {
      {
        std::lock_guard<std::mutex> lk(candidateMx_);
        removeCandidate(id);
      }
      notifyMaybeNeedNewCandidates();
      continue;
    }
    auto rsvp = connectToRelay(ctx, cand);
    if (!rsvp) {
      log().Debugf("failed to connect to relay peer={} error={}", id, rsvp.error().Message());
      // connectToRelay has removed the candidate, so the table may now be below its minimum.
      notifyMaybeNeedNewCandidates();
      metricsTracer_.ReservationRequestFinished(false, rsvp.error());
      continue;
    }
    log().Debugf("adding new relay id={}", id);
    size_t n;
    {
      std::lock_guard<std::mutex> lk(relayMx_);
      // Stored before the notification below, so the main task finds the relay when it rebuilds
      // the address list.
      relays_[id] = *rsvp;
      n = relays_.size();
    }
    notifyMaybeNeedNewCandidates();
    // Keeps the connection manager from closing the connection to the relay; a failed refresh
    // takes the protection away.
    host_->ConnManager()->Protect(id, kAutoRelayTag);
    notifyRelayReservationUpdated();
    metricsTracer_.ReservationRequestFinished(false, Error());
    if (n >= static_cast<size_t>(conf_.desiredRelays)) break;
  }
}

// Connects if necessary and asks for a reservation, with one timeout covering both. Whether it
// succeeds or fails, the peer is no longer a candidate afterwards.
Result<Reservation> relayFinder::connectToRelay(const util::ContextPtr& parent, const candidate& cand) {
  const peer::ID id = cand.ai.ID;
  auto [ctx, cancel] = util::WithTimeout(parent, kConnectToRelayTimeout, *timers_);
  // Cancels the context on every return path, which frees its timer.
  struct canceller {
    util::CancelFunc& c;
    ~canceller() { c(); }
  } guard{cancel};
  if (host_->Network()->Connectedness(id) != network::Connectedness::Connected) {
    if (auto st = host_->Connect(ctx, cand.ai); !st.ok()) {
      std::lock_guard<std::mutex> lk(candidateMx_);
      // This path leaves before the backoff is recorded, so the peer may become a candidate again
      // as soon as the source names it.
      removeCandidate(id);
      return util::Errorf("failed to connect: {}", st.error());
    }
  }
  {
    std::lock_guard<std::mutex> lk(candidateMx_);
    // Recorded before the outcome is known, so a success counts too: a relay lost within the
    // backoff time is not accepted as a candidate again until the entry expires.
    backoff_[id] = clock().Now();
  }
  Result<Reservation> out = Error::New("candidate does not support relay v2");
  if (cand.supportsRelayV2) {
    auto rsvp = reserve_(ctx, *host_, cand.ai);
    if (rsvp) {
      out = std::move(*rsvp);
    } else {
      out = util::Errorf("failed to reserve slot: {}", rsvp.error());
    }
  }
  std::lock_guard<std::mutex> lk(candidateMx_);
  removeCandidate(id);
  return out;
}

// ---- Views for tests ----

bool relayFinder::running() { return currentRun() != nullptr; }
// Like the views below, this takes its lock for the read alone, so the answer may be out of date
// once it is returned.
size_t relayFinder::numCandidates() {
  std::lock_guard<std::mutex> lk(candidateMx_);
  return candidates_.size();
}
size_t relayFinder::numRelays() {
  std::lock_guard<std::mutex> lk(relayMx_);
  return relays_.size();
}
bool relayFinder::inBackoff(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(candidateMx_);
  return backoff_.contains(p);
}
std::optional<Reservation> relayFinder::reservationOf(const peer::ID& p) {
  std::lock_guard<std::mutex> lk(relayMx_);
  auto it = relays_.find(p);
  if (it == relays_.end()) return std::nullopt;
  return it->second;
}

}  // namespace p2p::autorelay
