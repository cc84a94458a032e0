/*
 * Dials a peer once for all callers that want it at the same time. dialSync keeps one counted
 * entry per peer, whose worker gets a request from each caller and answers on that request's
 * channel. The worker handles requests, timer fires and dial updates one at a time on a serial
 * queue, so its state needs no lock; blocking work goes to a pool while busy_ holds other events
 * back. Ranked addresses wait in a dialQueue, go out in batches of equal delay, and each outcome
 * is passed to the requests that wait for that address. The last caller to leave cancels and
 * closes everything.
 */
#include "p2pstack/p2p/net/swarm/dial_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "util/blocking_pool.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/net/swarm/dial_ranker.h"
#include "p2pstack/p2p/net/swarm/limiter.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/swarm/swarm_internal.h"
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

namespace p2p::swarm {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using network::AddrDelay;
using transport::DialUpdate;
using transport::DialUpdateKind;
using util::ContextPtr;
using util::Error;
using util::Result;

namespace {

// How long a public TCP dial whose TCP handshake is done holds back the next batch.
constexpr util::Duration kTCPUpgradeGrace = std::chrono::milliseconds(250);

// The length is passed explicitly because the binary form may contain zero bytes, at which a plain
// C string would end.
std::string keyOf(const Multiaddr& a) {
  auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Never blocks the worker: the channel has room for one reply, which is all a request needs, and a
// reply to a caller that has left is simply not read.
void reply(const dialRequest& req, dialReply r) { (void)req.resch->TrySend(std::move(r)); }

}  // namespace

// ---- dial synchroniser ----

std::shared_ptr<dialSync::activeDial> dialSync::getActiveDial(const peer::ID& p) {
  // Look-up, creation and counting happen under one lock, so a last caller that is leaving cannot
  // close an entry that a new caller has just found.
  std::lock_guard lk(mutex_);
  auto& ad = dials_[p];
  if (!ad) {
    ad = std::make_shared<activeDial>();
    // Never the caller's context: one caller giving up must not end the dials that
    // the others wait for.
    std::tie(ad->ctx, ad->cancelCause) = util::WithCancel(util::Background());
    ad->worker = dialWorker_(p);
  }
  ++ad->refCnt;
  return ad;
}

// The lock is not held while waiting in dial, or callers for other peers would be blocked as well.
// Cancelling comes before Close, so that dials still running are told to end.
Result<std::shared_ptr<SwarmConn>> dialSync::Dial(const ContextPtr& ctx, const peer::ID& p) {
  auto ad = getActiveDial(p);
  auto r = ad->dial(ctx);
  std::lock_guard lk(mutex_);
  if (--ad->refCnt == 0) {
    ad->cancelCause(r.ok() ? ErrConcurrentDialSuccessful : r.error());
    ad->worker->Close();
    // The entry is compared as well as the peer, so that only this dial's own entry can be
    // removed.
    if (auto it = dials_.find(p); it != dials_.end() && it->second == ad) dials_.erase(it);
  }
  return r;
}

size_t dialSync::activeDials() const {
  std::lock_guard lk(mutex_);
  return dials_.size();
}

int dialSync::callers(const peer::ID& p) const {
  std::lock_guard lk(mutex_);
  auto it = dials_.find(p);
  return it == dials_.end() ? 0 : it->second->refCnt;
}

// The request runs under the shared context and takes over only the caller's force-direct and
// simultaneous-connect marks. The caller's deadline and cancellation bound just its own wait in
// Recv.
Result<std::shared_ptr<SwarmConn>> dialSync::activeDial::dial(const ContextPtr& ctx) const {
  ContextPtr reqctx = this->ctx;
  if (auto fd = network::GetForceDirectDial(ctx)) reqctx = network::WithForceDirectDial(reqctx, *fd);
  if (auto sc = network::GetSimultaneousConnect(ctx); sc.Set) {
    reqctx = network::WithSimultaneousConnect(reqctx, sc.IsClient, sc.Reason);
  }
  auto resch = std::make_shared<util::Chan<dialReply>>(1);
  if (ctx->Done()) return ctx->Err();
  worker->Request(dialRequest{reqctx, resch});
  auto got = resch->Recv(ctx);
  // When the wait fails because the caller's context ended, that context's error is returned, so
  // the caller can tell a cancel from a deadline.
  if (!got.ok()) return ctx->Done() ? ctx->Err() : got.error();
  if (got->err) return got->err;
  return got->conn;
}

// ---- dial queue ----

void dialQueue::Add(AddrDelay e) {
  // Searching from the back and passing only larger delays keeps the queue sorted and equal delays
  // in order of arrival: with 0, 250, 250 queued, another 250 goes last and another 0 goes second.
  auto it = q_.end();
  while (it != q_.begin() && std::prev(it)->Delay > e.Delay) --it;
  q_.insert(it, std::move(e));
}

// An address is queued at most once when added this way. With an unchanged delay it keeps its
// place; otherwise it is taken out and inserted anew.
void dialQueue::UpdateOrAdd(AddrDelay e) {
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->Addr != e.Addr) continue;
    if (it->Delay == e.Delay) return;
    q_.erase(it);
    break;
  }
  Add(std::move(e));
}

std::vector<AddrDelay> dialQueue::NextBatch() {
  std::vector<AddrDelay> out;
  if (q_.empty()) return out;
  const auto d = q_.front().Delay;
  // Relies on the queue being sorted: entries equal to the first form one run at the front. From
  // 0, 0, 250 the first call takes two and leaves the third.
  auto end = std::find_if(q_.begin(), q_.end(), [d](const AddrDelay& e) { return e.Delay != d; });
  out.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(end));
  q_.erase(q_.begin(), end);
  return out;
}

// ---- dial worker ----

dialWorker::dialWorker(std::shared_ptr<Swarm> s, peer::ID p)
    : s_(std::move(s)),
      peer_(std::move(p)),
      cl_(s_->timers().clock()),
      queue_(util::SerialQueue::Create(util::DefaultExecutor(), "swarm dial worker")),
      startTime_(cl_.Now()),
      progress_(std::make_shared<transport::DialUpdateQueue>(0)) {}

// The timer is made after the worker because its callback needs a weak pointer, which exists only
// once a shared pointer owns the object. A strong one would make the worker keep itself alive.
std::shared_ptr<dialWorker> dialWorker::New(std::shared_ptr<Swarm> s, peer::ID p) {
  std::shared_ptr<dialWorker> w(new dialWorker(std::move(s), std::move(p)));
  std::weak_ptr<dialWorker> weak = w;
  w->timer_ = util::Timer(w->s_->timers(), w->queue_, [weak] {
    if (auto self = weak.lock()) self->dispatch(event{event::kTimer, {}, {}});
  });
  return w;
}

// The progress pump holds its own reference to the channel and may be blocked reading it; closing
// is what lets it end.
dialWorker::~dialWorker() { progress_->Close(); }

void dialWorker::Request(dialRequest req) {
  // Copied first because req is moved into the posted task, and the refusal below still has to
  // reach the caller.
  auto resch = req.resch;
  if (!queue_->Post([self = shared_from_this(), req = std::move(req)]() mutable {
        self->dispatch(event{event::kRequest, std::move(req), {}});
      })) {
    (void)resch->TrySend(dialReply{nullptr, ErrSwarmClosed});
  }
}

void dialWorker::Close() {
  (void)queue_->Post([self = shared_from_this()] { self->dispatch(event{event::kClose, {}, {}}); });
}

// Must run on the queue. Events that arrive during a look-up or a registration are kept in order
// and handled by drain afterwards.
void dialWorker::dispatch(event ev) {
  if (busy_) {
    backlog_.push_back(std::move(ev));
    return;
  }
  handle(ev);
  drain();
}

void dialWorker::drain() {
  // busy_ is checked again each time, because a handled event may itself start blocking work, and
  // the rest must then wait for that.
  while (!busy_ && !backlog_.empty()) {
    event ev = std::move(backlog_.front());
    backlog_.pop_front();
    handle(ev);
  }
}

void dialWorker::handle(event& ev) {
  if (closed_) {
    // Nobody waits any more; a late connection still needs closing.
    if (ev.kind == event::kUpdate && ev.update.Conn) (void)ev.update.Conn->Close();
    if (ev.kind == event::kRequest) reply(ev.req, dialReply{nullptr, ErrSwarmClosed});
    return;
  }
  switch (ev.kind) {
    case event::kRequest:
      onRequest(std::move(ev.req));
      break;
    case event::kClose:
      onClose();
      break;
    case event::kTimer:
      onTimer();
      break;
    case event::kUpdate:
      onUpdate(std::move(ev.update));
      break;
  }
}

void dialWorker::onRequest(dialRequest req) {
  if (auto c = s_->BestAcceptableConnToPeer(req.ctx, peer_)) {
    reply(req, dialReply{std::move(c), {}});
    return;
  }
  // Look-ups block: they run on the pool while this worker holds its other events.
  busy_ = true;
  auto submitted = util::DefaultBlockingPool().Submit([self = shared_from_this(), req] {
    DialAddrs da = self->s_->addrsForDial(req.ctx, self->peer_);
    // The result goes back through the queue, since only there may worker state be touched. busy_
    // is cleared before the request continues and the backlog is drained after it, so held events
    // see the request in place.
    if (!self->queue_->Post([self, req, da = std::move(da)]() mutable {
          self->busy_ = false;
          self->continueRequest(req, std::move(da));
          self->drain();
        })) {
      reply(req, dialReply{nullptr, ErrSwarmClosed});
    }
  });
  if (!submitted.ok()) {
    busy_ = false;
    reply(req, dialReply{nullptr, DialError(peer_, {}, submitted.error()).ToError()});
  }
}

std::vector<AddrDelay> dialWorker::rankAddrs(std::span<const Multiaddr> addrs, bool simConnect) const {
  if (simConnect) return NoDelayDialRanker(addrs);
  return s_->dialRanker_(addrs);
}

// Sorts each ranked address into one of four cases: new ones are queued, running or waiting ones
// are joined, failed ones only add their old error, and a connected one answers the request at
// once.
void dialWorker::continueRequest(const dialRequest& req, DialAddrs da) {
  if (da.err) {
    reply(req, dialReply{nullptr, DialError(peer_, std::move(da.addr_errs), da.err).ToError()});
    return;
  }
  const auto sc = network::GetSimultaneousConnect(req.ctx);
  auto ranked = rankAddrs(da.addrs, sc.Set);
  std::map<std::string, util::Duration> delays;
  auto pr = std::make_unique<pendRequest>();
  pr->req = req;
  pr->err = DialError(peer_, std::move(da.addr_errs));
  for (const AddrDelay& e : ranked) {
    std::string k = keyOf(e.Addr);
    delays[k] = e.Delay;
    pr->addrs.insert(std::move(k));
  }

  std::vector<AddrDelay> todial;
  std::vector<std::string> tojoin;
  for (AddrDelay& e : ranked) {
    std::string k = keyOf(e.Addr);
    auto it = trackedDials_.find(k);
    if (it == trackedDials_.end()) {
      todial.push_back(std::move(e));
      continue;
    }
    addrDial& ad = it->second;
    if (ad.conn) {
      reply(req, dialReply{ad.conn, {}});
      return;
    }
    if (ad.err) {
      pr->err.recordErr(ad.addr, ad.err);
      // The set must hold only addresses whose outcome is still to come, because the request fails
      // when it becomes empty.
      pr->addrs.erase(k);
      continue;
    }
    tojoin.push_back(std::move(k));
  }
  if (todial.empty() && tojoin.empty()) {
    pr->err.Cause = ErrAllDialsFailed;
    reply(req, dialReply{nullptr, pr->err.ToError()});
    return;
  }
  // Registered before anything is scheduled, since a dial refused at once looks for its waiting
  // requests here.
  pendingRequests_.push_back(std::move(pr));

  for (const std::string& k : tojoin) {
    addrDial& ad = trackedDials_[k];
    // Only an address that is still queued and not yet marked can be moved forward; one already
    // dialled keeps the context it started with.
    if (ad.dialed || !sc.Set || network::GetSimultaneousConnect(ad.ctx).Set) continue;
    ad.ctx = network::WithSimultaneousConnect(ad.ctx, sc.IsClient, sc.Reason);
    dq_.UpdateOrAdd(AddrDelay{ad.addr, delays[k]});
  }
  const auto now = cl_.Now();
  for (AddrDelay& e : todial) {
    addrDial ad;
    ad.addr = e.Addr;
    ad.ctx = req.ctx;
    ad.createdAt = now;
    trackedDials_.emplace(keyOf(e.Addr), std::move(ad));
    dq_.Add(std::move(e));
  }
  scheduleNextDial();
}

// Call after any change to the queue or the number of dials in flight. It cancels the earlier
// schedule and sets a new one, so at most one fire is valid at a time.
void dialWorker::scheduleNextDial() {
  ++fireGen_;  // a fire posted for an earlier schedule is stale
  if (timerRunning_) {
    (void)timer_.Stop();  // also drops a fire already posted and not yet run
    timerRunning_ = false;
  }
  // A fire held back during a look-up is stale now, as a posted one would be.
  std::erase_if(backlog_, [](const event& e) { return e.kind == event::kTimer; });
  if (dq_.Len() == 0) return;
  util::MonoTime due;
  // This holds for the first batch too: a lone address ranked at 1 s is dialled at once, as there
  // is nothing to wait for.
  if (dialsInFlight_ == 0 && !connected_) {
    due = startTime_;  // everything in flight failed: the next batch now
  } else {
    // Delays count from the worker's creation, not from the request: an address with 250 ms that a
    // second caller adds at 400 ms is already due.
    due = startTime_ + dq_.top().Delay;
    for (const auto& [k, ad] : trackedDials_) {
      // The latest grace time wins. If a TCP handshake finishes at 200 ms, a batch due at 250 ms
      // waits until 450 ms.
      if (ad.expectedTCPUpgradeTime && *ad.expectedTCPUpgradeTime > due) due = *ad.expectedTCPUpgradeTime;
    }
  }
  timerRunning_ = true;
  if (due > cl_.Now()) {
    timer_.Reset(due);
    return;
  }
  // Due already: fire now. A timer would wait for the clock to move, which a
  // ManualClock does only when told to.
  const uint64_t gen = fireGen_;
  if (!queue_->Post([weak = weak_from_this(), gen] {
        auto self = weak.lock();
        // A later schedule has raised fireGen_, so this fire is dropped rather than starting a
        // batch before its time.
        if (self && self->fireGen_ == gen) self->dispatch(event{event::kTimer, {}, {}});
      })) {
    timerRunning_ = false;
  }
}

void dialWorker::startProgressPump() {
  // One pump serves all dials of the worker, since they share one progress channel.
  if (pumpStarted_) return;
  pumpStarted_ = true;
  std::weak_ptr<dialWorker> weak = weak_from_this();
  // Ends when the worker closes the channel. Without a thread, progress is off.
  (void)util::DefaultBlockingPool().Submit([weak, progress = progress_, queue = queue_] {
    while (auto u = progress->Recv()) {
      (void)queue->Post([weak, u = std::move(*u)]() mutable {
        if (auto self = weak.lock()) self->dispatch(event{event::kUpdate, {}, std::move(u)});
      });
    }
  });
}

void dialWorker::onTimer() {
  timerRunning_ = false;
  const auto now = cl_.Now();
  std::weak_ptr<dialWorker> weak = weak_from_this();
  for (AddrDelay& e : dq_.NextBatch()) {
    auto it = trackedDials_.find(keyOf(e.Addr));
    if (it == trackedDials_.end()) {
      SwarmLog().Errorf("SWARM BUG: no entry for address {} in trackedDials", e.Addr.String());
      continue;
    }
    addrDial& ad = it->second;
    // Set before the dial starts, so that a later request joins this address and does not queue it
    // again.
    ad.dialed = true;
    ad.dialRankingDelay = now - ad.createdAt;
    startProgressPump();
    swarm::dialResponse resp;
    resp.queue = queue_;
    resp.progress = progress_;
    // It calls dispatch directly, so it has to run on the queue handed over in resp. If the worker
    // is gone, nobody else would own the connection, so it is closed.
    resp.deliver = [weak](DialUpdate u) {
      if (auto self = weak.lock()) {
        self->dispatch(event{event::kUpdate, {}, std::move(u)});
      } else if (u.Conn) {
        (void)u.Conn->Close();
      }
    };
    // A dial refused here never started and sends no update, so it is not counted. If the whole
    // batch is refused and nothing else runs, the next batch goes at once.
    if (Error err = s_->dialNextAddr(ad.ctx, peer_, ad.addr, std::move(resp))) {
      dispatchError(ad, err);
    } else {
      ++dialsInFlight_;
      ++totalDials_;
    }
  }
  scheduleNextDial();
}

void dialWorker::onUpdate(DialUpdate u) {
  const std::string k = keyOf(u.Addr);
  auto it = trackedDials_.find(k);
  // Each started dial is counted down once, by its final update; progress updates leave the count
  // alone.
  const bool final = u.Kind != DialUpdateKind::UpdateKindHandshakeProgressed;
  if (it == trackedDials_.end()) {
    SwarmLog().Errorf("SWARM BUG: no entry for address {} in trackedDials", u.Addr.String());
    if (u.Conn) (void)u.Conn->Close();
    if (final) --dialsInFlight_;
    return;
  }
  addrDial& ad = it->second;
  if (!final) {
    // Only while the dial runs: a late progress update must not hold back a batch.
    if (ad.dialed && !ad.conn && !ad.err && multiaddr::IsPublicAddr(ad.addr)) {
      ad.expectedTCPUpgradeTime = cl_.Now() + kTCPUpgradeGrace;
      scheduleNextDial();
    }
    return;
  }
  // Lowered before scheduling, so that the failure of the last dial in flight is seen as zero and
  // releases the next batch.
  --dialsInFlight_;
  ad.expectedTCPUpgradeTime.reset();
  if (u.Conn) {
    addConn(ad, std::move(u.Conn));
    return;
  }
  if (u.Err == ErrDialRefusedBlackHole) {
    SwarmLog().Errorf("SWARM BUG: unexpected ErrDialRefusedBlackHole while dialing peer {} to addr {}",
                      peer_.String(), ad.addr.String());
  } else if (!(u.Err == util::ErrCanceled) && !connected_) {
    // Only a real failure counts against the address: not a cancelled dial, and not one that fails
    // after the peer has been reached.
    s_->Backoff().AddBackoff(peer_, ad.addr);
  }
  // An empty error would leave the address looking as if it were still being dialled, and later
  // requests would join it and wait.
  dispatchError(ad, u.Err ? u.Err : Error::New("dial failed"));
  scheduleNextDial();
}

void dialWorker::addConn(addrDial& ad, std::shared_ptr<transport::CapableConn> tc) {
  // Registration runs the Connected callbacks, which may block: on the pool, with the
  // worker's other events held back as for a look-up.
  busy_ = true;
  auto shared = std::make_shared<std::shared_ptr<transport::CapableConn>>(std::move(tc));
  auto submitted = util::DefaultBlockingPool().Submit([self = shared_from_this(), k = keyOf(ad.addr), shared] {
    auto r = self->s_->AddConn(*shared, network::Direction::Outbound);
    if (!self->queue_->Post([self, k, r = std::move(r)]() mutable {
          self->busy_ = false;
          self->connAdded(k, std::move(r));
          self->drain();
        })) {
      // The worker can no longer take the connection over, so it is closed here rather than left
      // registered without a user.
      if (r.ok()) (void)r.value()->Close();
    }
  });
  if (!submitted.ok()) {
    busy_ = false;
    (void)(*shared)->Close();
    dispatchError(ad, submitted.error());
  }
}

void dialWorker::connAdded(const std::string& k, Result<std::shared_ptr<SwarmConn>> r) {
  auto it = trackedDials_.find(k);
  if (it == trackedDials_.end()) return;
  addrDial& ad = it->second;
  if (!r.ok()) {
    // AddConn closed the transport connection. The timer keeps its time.
    dispatchError(ad, r.error());
    return;
  }
  // Kept with the address, so that a later request that ranks it is answered without a dial.
  ad.conn = r.value();
  // Requests that do not wait for this address stay pending; the others are answered and removed,
  // so none gets a second reply.
  std::erase_if(pendingRequests_, [&](const std::unique_ptr<pendRequest>& pr) {
    if (!pr->addrs.count(k)) return false;
    reply(pr->req, dialReply{ad.conn, {}});
    return true;
  });
  if (!connected_) {
    // From here on batches keep to their delays even with nothing in flight, and failures no
    // longer cause back-off. Only the first connection is measured.
    connected_ = true;
    if (s_->metricsTracer_) s_->metricsTracer_->DialRankingDelay(ad.dialRankingDelay);
  }
}

// Records the failure for each request waiting on this address. A request waiting for two
// addresses survives the first failure and gets the full error with the second.
void dialWorker::dispatchError(addrDial& ad, const Error& err) {
  ad.err = err;
  // Address and key are taken as copies because the entry that ad refers to may be erased at the
  // end.
  const Multiaddr addr = ad.addr;
  const std::string k = keyOf(addr);
  std::erase_if(pendingRequests_, [&](const std::unique_ptr<pendRequest>& pr) {
    if (!pr->addrs.count(k)) return false;
    pr->err.recordErr(addr, err);
    pr->addrs.erase(k);
    if (!pr->addrs.empty()) return false;
    // A connection may have come in another way meanwhile.
    if (auto c = s_->BestAcceptableConnToPeer(pr->req.ctx, peer_)) {
      reply(pr->req, dialReply{std::move(c), {}});
    } else {
      pr->err.Cause = ErrAllDialsFailed;
      reply(pr->req, dialReply{nullptr, pr->err.ToError()});
    }
    return true;
  });
  // Untracked again, so that a later request of this worker (force-direct) may dial it.
  if (err == ErrDialBackoff) trackedDials_.erase(k);
}

void dialWorker::onClose() {
  // Makes a fire that is already posted stale, as stopping the timer does not reach one posted
  // directly to the queue.
  ++fireGen_;
  if (s_->metricsTracer_) s_->metricsTracer_->DialCompleted(connected_, totalDials_, cl_.Now() - startTime_);
  (void)timer_.Stop();
  timerRunning_ = false;
  s_->limiter_->clearAllPeerDials(peer_);
  // Dials still running may report after this; handle then closes any connection they bring.
  closed_ = true;
  progress_->Close();
  // No reply is sent: dialSync closes the worker only when the last caller has left.
  pendingRequests_.clear();
}

}  // namespace p2p::swarm
