/*
 * Tries to replace an inbound relayed connection with a direct one. Connected waits for identify
 * and calls DirectConnectAsync, which admits one attempt per peer and starts a holePunchAttempt.
 * The attempt makes a plain dial where it can, then runs rounds of an exchange over the relay, a
 * short wait and a timed dial, until one dial works or the rounds run out. Blocking steps run on
 * pool_ and the wait on queue_. Close cancels ctx_ and waits for refCount_, which counts pending
 * connection callbacks and running attempts.
 */
#include "p2pstack/p2p/protocol/holepunch/holepuncher.h"

#include <algorithm>

#include "util/chan.h"
#include "util/duration.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/holepunch/log.h"

namespace p2p::holepunch {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// One DirectConnect as a chain of steps: the direct dial and each exchange and dial
// run on the pool, the half-round-trip wait is a timer on the hole puncher's queue.
// The hole puncher's context ends every step early.
class holePunchAttempt final : public std::enable_shared_from_this<holePunchAttempt> {
 public:
  holePunchAttempt(std::shared_ptr<holePuncher> hp, peer::ID p, std::function<void(util::Status)> done)
      : hp_(std::move(hp)), peer_(std::move(p)), done_(std::move(done)) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. Each job holds such a reference, which keeps the attempt alive between steps.
  void Begin() {
    submit([self = shared_from_this()] { self->directPhase(); });
  }

 private:
  void submit(util::Job job) {
    // A refused job will not run, so the attempt has to end here. Otherwise the peer would stay in
    // active_ and Close would wait on refCount_ without end.
    if (auto st = hp_->pool_->Submit(std::move(job)); !st.ok()) finish(st.error());
  }

  // The dial under its time-out; the context (a timer of the hole puncher's timer
  // service) is gone before the caller can report the outcome.
  template <class F>
  util::Status dialWithTimeout(F&& dial) {
    // The dial's context is a child of ctx_, so it ends at the time-out or when the hole puncher
    // is closed, whichever comes first.
    auto [ctx, cancel] = util::WithTimeout(hp_->ctx_, hp_->directDialTimeout_, *hp_->timers_);
    auto st = dial(ctx);
    cancel();
    return st;
  }

  void finish(util::Status st) {
    // The peer leaves active_ before the callback runs, so the callback may start another attempt
    // to the same peer without being refused.
    hp_->endDirectConnect(peer_);
    auto done = std::move(done_);
    if (done) done(std::move(st));
  }

  // Already connected directly, or a plain dial of a public address works: no hole
  // punch. Otherwise the first exchange.
  void directPhase() {
    auto& h = hp_->host_;
    if (getDirectConnection(*h.Network(), peer_)) {
      debugw("already connected", {{"host", h.ID().String()}, {"peer", peer_.String()}});
      return finish({});
    }
    const auto addrs = h.Peerstore()->Addrs(peer_);
    debugw("attempting direct dial", {{"host", h.ID().String()}, {"peer", peer_.String()}, {"addrs", joinedAddrs(addrs)}});
    // One public address that is not a relay address is enough to try the plain dial. With none,
    // the attempt goes straight to the exchange.
    const bool dialable = std::any_of(addrs.begin(), addrs.end(), [](const Multiaddr& a) {
      return !isRelayAddress(a) && multiaddr::IsPublicAddr(a);
    });
    if (dialable) {
      const auto start = hp_->clock().Now();
      auto st = dialWithTimeout([&](const util::ContextPtr& ctx) {
        // A relayed connection to the peer may already exist, and without the force flag that
        // could count as being connected.
        return h.Connect(network::WithForceDirectDial(ctx, "hole-punching"), peer::AddrInfo{peer_, {}});
      });
      const auto dt = hp_->clock().Now() - start;
      if (!st.ok()) {
        // A failed plain dial is only traced, not returned; control falls through to the first
        // exchange.
        if (hp_->tracer_) hp_->tracer_->DirectDialFailed(peer_, dt, st.error());
      } else {
        if (hp_->tracer_) hp_->tracer_->DirectDialSuccessful(peer_, dt);
        debugw("direct connection to peer successful, no need for a hole punch", {{"peer", peer_.String()}});
        return finish({});
      }
    }
    debugw("got inbound proxy conn", {{"peer", peer_.String()}});
    exchangePhase();
  }

  void exchangePhase() {
    ++attempt_;
    auto r = hp_->initiateHolePunch(peer_);
    // A failed exchange ends the whole attempt. Only a failed dial in dialPhase leads to another
    // round.
    if (!r) {
      if (hp_->tracer_) hp_->tracer_->ProtocolError(peer_, r.error());
      return finish(r.error());
    }
    ex_ = std::move(*r);
    // The SYNC that ended the exchange needs about half a round trip to reach the peer, so waiting
    // that long makes both sides dial at nearly the same moment. For a round trip of 80 ms the
    // wait is 40 ms.
    const util::Duration wait = ex_.rtt / 2;
    debugw(fmt::format("peer RTT is {}; starting hole punch in {}", util::FormatDuration(ex_.rtt),
                       util::FormatDuration(wait)));
    // The wait is armed, ended and disarmed only by jobs of the queue, so the timer and
    // the registration are never touched from two threads.
    auto self = shared_from_this();
    if (!hp_->queue_->Post([self, wait] { self->armWait(wait); })) finish(util::ErrClosed);
  }

  // Both ends of the wait (the timer, the hole puncher's end) post to the queue; the
  // first one ends it.
  void armWait(util::Duration wait) {
    auto self = shared_from_this();
    // Shared by the timer and the cancellation job. Both run on the serial queue, so a plain bool
    // is enough.
    auto w = std::make_shared<bool>(false);
    // With nothing to wait for, the phase ends at once and neither the timer nor the registration
    // is set up.
    if (wait <= util::Duration::zero()) return waitEnded(*w, false);
    // The context's registration keeps the attempt alive while it waits; the timer
    // (which the attempt owns) must not.
    std::weak_ptr<holePunchAttempt> weak = self;
    timer_ = util::Timer(*hp_->timers_, hp_->queue_, [weak, w] {
      if (auto a = weak.lock()) a->waitEnded(*w, false);
    });
    timer_.ResetAfter(wait);
    // The callback only posts to the queue. Even if ctx_ is already done, the posted job runs
    // after this one, when cancelWait_ has been assigned.
    cancelWait_ = hp_->ctx_->AfterDone([self, w, q = hp_->queue_] { q->Post([self, w] { self->waitEnded(*w, true); }); });
  }

  void waitEnded(bool& over, bool cancelled) {
    if (over) return;
    over = true;
    // Released here, on the queue, not whenever the attempt goes: the timer service may
    // go away once the attempt's outcome is known. (A fired expiry keeps its own
    // reference, so this is safe inside the timer's callback too.)
    timer_ = util::Timer();
    // The registration holds the attempt until the handle is gone.
    {
      auto registration = std::move(cancelWait_);
      registration.Stop();
    }
    // The context is checked even when the timer came first, since it may have ended meanwhile and
    // no dial should start after that.
    if (cancelled || hp_->ctx_->Done()) return finish(hp_->ctx_->Err());
    // Taken before the dial is submitted, so the elapsed time reported by dialPhase includes any
    // wait for a pool thread.
    fired_ = hp_->clock().Now();
    if (hp_->tracer_) {
      hp_->tracer_->StartHolePunch(peer_, ex_.theirAddrs, ex_.rtt);
      hp_->tracer_->HolePunchAttempt(peer_);
    }
    // Goes back to the pool because the dial blocks, and a blocked queue would hold up the waits
    // of other attempts.
    submit([self = shared_from_this()] { self->dialPhase(); });
  }

  void dialPhase() {
    auto& h = hp_->host_;
    auto st = dialWithTimeout([&](const util::ContextPtr& ctx) {
      return holePunchConnect(h, peer_, ex_.theirAddrs, initiatorIsClient(hp_->legacyBehavior_), ctx);
    });
    const auto dt = hp_->clock().Now() - fired_;
    if (hp_->tracer_) hp_->tracer_->EndHolePunch(peer_, dt, st.ok() ? util::Error() : st.error());
    if (st.ok()) {
      debugw("hole punching with successful", {{"peer", peer_.String()}, {"time", util::FormatDuration(dt)}});
      if (hp_->tracer_) {
        // holePunchConnect reports only a status, so the connection is looked up for the tracer.
        // It gets null if the connection has already gone.
        auto conn = getDirectConnection(*h.Network(), peer_);
        hp_->tracer_->HolePunchFinished("initiator", attempt_, ex_.theirAddrs, ex_.ourAddrs, conn.get());
      }
      return finish({});
    }
    // attempt_ counts from 1, so kMaxRetries is the total number of rounds: were it 3, failures in
    // rounds 1 and 2 would start a new exchange and the third would end the attempt. Each round
    // measures the round trip and fetches the addresses again.
    if (attempt_ < kMaxRetries) return exchangePhase();
    if (hp_->tracer_) hp_->tracer_->HolePunchFinished("initiator", kMaxRetries, ex_.theirAddrs, ex_.ourAddrs, nullptr);
    finish(util::Errorf("all retries for hole punch with peer {} failed", peer_.String()));
  }

  // A strong reference, so the context, queue and pool pointers can be used for as long as a job
  // holds the attempt.
  const std::shared_ptr<holePuncher> hp_;
  const peer::ID peer_;
  std::function<void(util::Status)> done_;
  int attempt_ = 0;
  // Filled on a pool thread, then read on the queue and on the pool again. The steps follow one
  // another, so no lock is needed.
  holePuncher::exchangeResult ex_;
  util::Timer timer_;
  util::AfterDoneHandle cancelWait_;
  util::MonoTime fired_{};
};

holePuncher::holePuncher(host::Host& h, std::shared_ptr<identify::IDService> ids, AddrFunc listenAddrs,
                         std::shared_ptr<tracer> tr, Settings settings, bool legacyBehavior)
    : host_(h),
      ids_(std::move(ids)),
      listenAddrs_(std::move(listenAddrs)),
      directDialTimeout_(settings.directDialTimeout),
      timers_(settings.timers ? settings.timers : &util::DefaultTimerService()),
      pool_(settings.pool ? settings.pool : &util::DefaultBlockingPool()),
      tracer_(std::move(tr)),
      legacyBehavior_(legacyBehavior) {
  // Rooted in the background context, so only ctxCancel_, called by Close and the destructor, ends
  // it.
  std::tie(ctx_, ctxCancel_) = util::WithCancel(util::Background());
  queue_ = util::SerialQueue::Create(settings.executor ? *settings.executor : util::DefaultExecutor(), "holepuncher");
}

std::shared_ptr<holePuncher> holePuncher::newHolePuncher(host::Host& h, std::shared_ptr<identify::IDService> ids,
                                                         AddrFunc listenAddrs, std::shared_ptr<tracer> tr,
                                                         Settings settings, bool legacyBehavior) {
  std::shared_ptr<holePuncher> hp(
      new holePuncher(h, std::move(ids), std::move(listenAddrs), std::move(tr), settings, legacyBehavior));
  // Registration needs a shared_ptr to the object, which a constructor cannot supply, so it
  // happens here.
  h.Network()->Notify(hp);
  return hp;
}

holePuncher::~holePuncher() { ctxCancel_(); }

void holePuncher::Connected(network::Network&, const std::shared_ptr<network::Conn>& c) {
  // Only the side that received the relayed connection starts an attempt, so the two peers do not
  // both initiate for the same connection.
  if (c->Stat().Stats.Direction != network::Direction::Inbound || !isRelayAddress(c->RemoteMultiaddr())) return;
  {
    // Close sets closed_ under the exclusive lock, so testing it and adding the reference under
    // the shared lock is one step to Close: no reference is added here once Close has begun to
    // wait.
    std::shared_lock lk(closeMx_);
    if (closed_) return;
    refCount_.Add(1);
  }
  const peer::ID p = c->RemotePeer();
  auto self = shared_from_this();
  // Identify must have put the peer's addresses into the peer store first; the signal
  // closes once it has run.
  ids_->IdentifyWait(c)->RecvAsync(ctx_, *queue_, [self, p](util::Result<std::monostate>) {
    if (self->ctx_->Done()) return self->refCount_.Done();
    // The attempt takes a reference of its own in beginDirectConnect. The one taken above is
    // dropped by this callback, after the outcome has been logged.
    self->DirectConnectAsync(p, [self, p](util::Status st) {
      if (!st.ok()) {
        debugw(fmt::format("attempt to perform DirectConnect to {} failed: {}", p.String(), st.error().Message()));
      }
      self->refCount_.Done();
    });
  });
}

util::Status holePuncher::beginDirectConnect(const peer::ID& p) {
  // The lock order is closeMx_ first, then activeMx_. The closed check and the Add share the outer
  // lock for the same reason as in Connected.
  std::shared_lock lk(closeMx_);
  if (closed_) return util::Error::New("hole punching service closing");
  std::lock_guard al(activeMx_);
  // The insert both tests for the peer and claims it, so two calls for one peer cannot both pass.
  if (!active_.insert(p).second) return util::Error::New("another hole punching attempt to this peer is active");
  refCount_.Add(1);
  return {};
}

void holePuncher::endDirectConnect(const peer::ID& p) {
  {
    std::lock_guard al(activeMx_);
    active_.erase(p);
  }
  // Pairs with the Add in beginDirectConnect. It follows the erase, so active_ holds no peer by
  // the time the Wait in Close returns.
  refCount_.Done();
}

void holePuncher::DirectConnectAsync(const peer::ID& p, std::function<void(util::Status)> done) {
  debugw("beginDirectConnect", {{"host", host_.ID().String()}, {"peer", p.String()}});
  // A refused call reports directly on the caller's thread. It must not go through finish, which
  // would erase the entry and drop the reference of the attempt already running.
  if (auto st = beginDirectConnect(p); !st.ok()) return done(st);
  std::make_shared<holePunchAttempt>(shared_from_this(), p, std::move(done))->Begin();
}

// Blocks until the attempt reports. It must not be called from a job of queue_, because the wait
// of the same attempt runs there and could not start.
util::Status holePuncher::DirectConnect(const peer::ID& p) {
  // Room for one status lets the callback deliver without blocking, even before the caller has
  // reached Recv.
  auto out = std::make_shared<util::Chan<util::Status>>(1);
  DirectConnectAsync(p, [out](util::Status st) { (void)out->TrySend(std::move(st)); });
  auto st = out->Recv();
  return st ? *st : util::Status(util::ErrClosed);
}

util::Result<holePuncher::exchangeResult> holePuncher::initiateHolePunch(const peer::ID& p) {
  // The exchange has to run over the connection already in place: one flag permits a limited,
  // relayed connection and the other forbids dialing a new one.
  auto hpCtx = network::WithNoDial(network::WithAllowLimitedConn(ctx_, "hole-punch"), "hole-punch");
  const host::ProtocolID protos[] = {std::string(Protocol)};
  auto s = host_.NewStream(hpCtx, p, protos);
  if (!s) return util::Errorf("failed to open hole-punching stream: {}", s.error());
  auto& str = **s;
  debugw(fmt::format("initiateHolePunch: {}, {}", str.Conn()->RemotePeer().String(),
                     str.Conn()->RemoteMultiaddr().String()));
  auto r = initiateHolePunchImpl(str);
  if (!r) {
    (void)str.Reset();
    return util::Errorf("failed to initiateHolePunch: {}", r.error());
  }
  (void)str.Close();
  return r;
}

util::Result<holePuncher::exchangeResult> holePuncher::initiateHolePunchImpl(network::Stream& s) {
  if (auto st = attachService(s); !st.ok()) {
    return util::Error::New("error attaching stream to holepunch service: " + st.error().Message());
  }
  auto mem = StreamMemory::Reserve(s);
  if (!mem) return util::Error::New("error reserving memory for stream: " + mem.error().Message());
  auto reader = newReader(s);
  setStreamDeadline(s);

  exchangeResult out;
  out.ourAddrs = removeRelayAddrs(listenAddrs_());
  // Checked before anything is written, so with no usable address of its own this side sends no
  // CONNECT.
  if (out.ourAddrs.empty()) return util::Error::New("aborting hole punch initiation as we have no public address");

  debugw(fmt::format("initiating hole punch with {}", joinedAddrs(out.ourAddrs)));
  const auto start = clock().Now();
  if (auto st = writeMessage(s, {Message::Type::CONNECT, addrsToBytes(out.ourAddrs)}); !st.ok()) {
    (void)s.Reset();
    return st.error();
  }
  auto msg = readMessage(reader);
  if (!msg) return util::Errorf("failed to read CONNECT message from remote peer: {}", msg.error());
  // Covers one CONNECT out and one back through the relay, including the time the peer took to
  // answer.
  out.rtt = clock().Now() - start;
  if (msg->type != Message::Type::CONNECT) {
    return util::Errorf("expect CONNECT message, got {}", typeName(msg->type));
  }
  out.theirAddrs = removeRelayAddrs(addrsFromBytes(msg->obsAddrs));
  if (out.theirAddrs.empty()) return util::Error::New("didn't receive any public addresses in CONNECT");
  // Sent only after the peer's reply has passed its checks, since the SYNC is the peer's signal to
  // start dialing.
  if (auto st = writeMessage(s, {Message::Type::SYNC, {}}); !st.ok()) {
    return util::Errorf("failed to send SYNC message for hole punching: {}", st.error());
  }
  return out;
}

util::Status holePuncher::Close() {
  {
    std::unique_lock lk(closeMx_);
    if (closed_) return {};
    closed_ = true;
  }
  // Cancelled before the Wait, so that running dials and waits end early instead of using up their
  // time-outs. closed_ is already set, so no new work adds references, and closeMx_ has been
  // released, so callbacks needing it can finish.
  ctxCancel_();
  host_.Network()->StopNotify(shared_from_this());
  refCount_.Wait();
  return {};
}

}  // namespace p2p::holepunch
