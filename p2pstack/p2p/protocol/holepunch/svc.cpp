/*
 * Carries the service from start to shutdown and runs the responder's half of an exchange.
 * NewService posts the first address check to queue_; checkPublicAddr re-arms itself until
 * listenAddrs_ yields something, then hands over to startHolePunching on the pool, which registers
 * the handler, makes holePuncher_ and closes hasPublicAddrsChan_ to let DirectConnect through. One
 * count in refCount_ spans that whole start-up and Close waits for it, so that its teardown finds
 * the handler and holePuncher_ either in place or never to come. Each stream enters at
 * handleNewStream, which leaves the messages to incomingHolePunch and then dials.
 */
#include "p2pstack/p2p/protocol/holepunch/svc.h"

#include <algorithm>

#include "p2pstack/p2p/protocol/holepunch/log.h"

namespace p2p::holepunch {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// The option runs on the constructed service, so the host, timers and settings it reads are
// already set, and before NewService starts the tracer, so one replaced by a later option is never
// started.
Option WithTracer(std::shared_ptr<EventTracer> et) {
  return [et = std::move(et)](Service& s) {
    s.tracer_ = std::make_shared<tracer>(et, nullptr, s.host_.ID(), s.timers_, s.settings_.executor,
                                         s.settings_.tracerTiming);
    return util::Status{};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt = std::move(mt)](Service& s) {
    s.tracer_ = std::make_shared<tracer>(nullptr, mt, s.host_.ID(), s.timers_, s.settings_.executor,
                                         s.settings_.tracerTiming);
    return util::Status{};
  };
}

// A null timers or pool falls back to the shared default. settings_ keeps the null, so code here
// must use timers_ and pool_ instead.
Service::Service(host::Host& h, std::shared_ptr<identify::IDService> ids, AddrFunc listenAddrs, Settings settings)
    : host_(h),
      ids_(std::move(ids)),
      listenAddrs_(std::move(listenAddrs)),
      settings_(settings),
      timers_(settings.timers ? settings.timers : &util::DefaultTimerService()),
      pool_(settings.pool ? settings.pool : &util::DefaultBlockingPool()) {
  std::tie(ctx_, ctxCancel_) = util::WithCancel(util::Background());
  queue_ = util::SerialQueue::Create(settings.executor ? *settings.executor : util::DefaultExecutor(),
                                     "holepunch service");
}

util::Result<std::shared_ptr<Service>> Service::NewService(host::Host& h, std::shared_ptr<identify::IDService> ids,
                                                          AddrFunc listenAddrs, std::vector<Option> opts,
                                                          Settings settings) {
  if (!ids) return util::Error::New("identify service can't be nil");
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Service> s(new Service(h, std::move(ids), std::move(listenAddrs), settings));
  for (auto& o : opts) {
    if (auto st = o(*s); !st.ok()) {
      s->ctxCancel_();
      std::call_once(s->closeOnce_, [] {});  // nothing runs that Close would stop
      return st.error();
    }
  }
  if (s->tracer_) s->tracer_->Start();
  // A single count for the whole start-up. Exactly one place gives it back: endWait while still
  // waiting, startHolePunching after the hand-over, or the line below when the queue refuses the
  // job.
  s->refCount_.Add(1);
  debugw("waiting until we have at least one public address", {{"peer", h.ID().String()}});
  if (!s->queue_->Post([s] { s->checkPublicAddr(); })) s->refCount_.Done();
  return s;
}

Service::~Service() { ctxCancel_(); }

void Service::checkPublicAddr() {
  // A timer job that was already queued when the wait ended or was handed over stops here.
  if (waitState_ != waitState::Waiting) return;
  if (ctx_->Done()) return endWait();
  if (!listenAddrs_().empty()) {
    // From here the count belongs to startHolePunching: with this state endWait does nothing, so
    // the count is not dropped twice.
    waitState_ = waitState::Handed;
    // Registering the handler emits an event, and that may wait: not on the queue.
    if (pool_->Submit([self = shared_from_this()] { self->startHolePunching(); }).ok()) {
      waitTimer_.Stop();
      return;
    }
    waitState_ = waitState::Waiting;  // the pool is full: again at the next check
  }
  if (!waitTimer_) {
    // Holds the service only weakly: Close, which the owner must call, ends the wait.
    std::weak_ptr<Service> weak = weak_from_this();
    waitTimer_ = util::Timer(*timers_, queue_, [weak] {
      if (auto self = weak.lock()) self->checkPublicAddr();
    });
    waitInterval_ = settings_.publicAddrFirstWait;
  } else {
    // With a first wait of 250 ms and a maximum of 5 s the waits run 250, 500, 1000, 2000, 4000
    // and then 5000 ms, where they stay.
    waitInterval_ = std::min(waitInterval_ * 2, settings_.publicAddrMaxWait);
  }
  waitTimer_.ResetAfter(waitInterval_);
}

// May be called more than once, by a check that finds the service cancelled and by Close; only the
// first call while waiting drops the count.
void Service::endWait() {
  if (waitState_ != waitState::Waiting) return;
  waitState_ = waitState::Ended;
  // Released, not only stopped: Close returns once refCount_ drops, and the owner may
  // then destroy the timer service before the last reference to this service goes.
  waitTimer_ = util::Timer();
  refCount_.Done();
}

void Service::startHolePunching() {
  // Close may have cancelled between the hand-over and this job's turn in the pool; then nothing
  // is registered, but the count below is still dropped.
  if (!ctx_->Done()) {
    holepunchLog().Debugf("Host {} now has a public address ({}). Starting holepunch protocol.", host_.ID().String(),
                          joinedAddrs(host_.Addrs()));
    std::weak_ptr<Service> weak = weak_from_this();
    // The handler holds the service weakly, so the host does not keep it alive; a stream that
    // comes after its end is reset.
    host_.SetStreamHandler(std::string(Protocol), [weak](std::shared_ptr<network::Stream> s) {
      if (auto self = weak.lock()) {
        self->handleNewStream(s);
      } else {
        (void)s->Reset();
      }
    });
    bool raised = false;
    {
      std::lock_guard lk(holePuncherMx_);
      // Asked again because the service may have been cancelled during the registration. The
      // channel then stays open, and DirectConnect is released by ctx_ instead.
      if (!ctx_->Done()) {
        Settings hs = settings_;
        // Passes the resolved timers and pool, so the hole puncher runs on the same clock and
        // threads as the service.
        hs.timers = timers_;
        hs.pool = pool_;
        holePuncher_ = holePuncher::newHolePuncher(host_, ids_, listenAddrs_, tracer_, hs, legacyBehavior_);
        raised = true;
      }
    }
    // Closed only after holePuncher_ is set, so a caller it wakes in DirectConnect finds the
    // pointer.
    if (raised) hasPublicAddrsChan_.Close();
  }
  refCount_.Done();
}

bool Service::Running() {
  std::lock_guard lk(holePuncherMx_);
  return holePuncher_ != nullptr;
}

util::Status Service::DirectConnect(const peer::ID& p) {
  (void)hasPublicAddrsChan_.Recv(ctx_);
  if (ctx_->Done()) return util::Error::New("hole punching service closed");
  // Copied under the lock and called outside it: the attempt blocks, and Running and Close need
  // the same mutex.
  std::shared_ptr<holePuncher> hp;
  {
    std::lock_guard lk(holePuncherMx_);
    hp = holePuncher_;
  }
  if (!hp) return util::Error::New("hole punching service closed");
  return hp->DirectConnect(p);
}

// Concurrent callers wait in call_once for the first to finish, and every call returns the same
// stored result.
util::Status Service::Close() {
  std::call_once(closeOnce_, [this] {
    // Comes first, since it releases blocked DirectConnect calls and cancels the responder's
    // dials, whose contexts derive from ctx_.
    ctxCancel_();
    // The address wait ends at once; a hand-over to the pool already made ends with
    // its registration, which Close must not overtake (the handler would outlive it).
    auto self = shared_from_this();
    if (!queue_->Post([self] { self->endWait(); })) endWait();  // nothing runs on a stopped executor
    refCount_.Wait();
    {
      std::lock_guard lk(holePuncherMx_);
      if (holePuncher_) closeResult_ = holePuncher_->Close();
    }
    // After the hole puncher, which was given this tracer and may report to it until closed.
    if (tracer_) tracer_->Close();
    host_.RemoveStreamHandler(std::string(Protocol));
  });
  return closeResult_;
}

// ---- The responder ----

void Service::handleNewStream(const std::shared_ptr<network::Stream>& s) {
  auto conn = s->Conn();
  // The responder is always the side that dialled the relayed connection.
  if (conn->Stat().Stats.Direction == network::Direction::Inbound) {
    (void)s->Reset();
    return;
  }
  // Charged to the service before any byte is read, so a refusal costs no message.
  if (auto st = attachService(*s); !st.ok()) {
    debugw("error attaching stream to holepunch service: " + st.error().Message());
    (void)s->Reset();
    return;
  }
  const peer::ID rp = conn->RemotePeer();
  // Any failure of the exchange, from a wrong connection to a late SYNC, comes back as an error
  // and ends in one report and a reset.
  auto r = incomingHolePunch(*s);
  if (!r) {
    if (tracer_) tracer_->ProtocolError(rp, r.error());
    debugw("error handling holepunching stream from", {{"peer", rp.String()}, {"error", r.error().Message()}});
    (void)s->Reset();
    return;
  }
  (void)s->Close();
  if (tracer_) tracer_->StartHolePunch(rp, r->theirAddrs, r->rtt);
  debugw("starting hole punch", {{"peer", rp.String()}});
  const auto start = clock().Now();
  if (tracer_) tracer_->HolePunchAttempt(rp);

  util::Status st;
  {
    // Two things bound the dial: directDialTimeout and, through ctx_, Close.
    auto [dctx, cancel] = util::WithTimeout(ctx_, settings_.directDialTimeout, *timers_);
    st = holePunchConnect(host_, rp, r->theirAddrs, responderIsClient(legacyBehavior_), dctx);
    cancel();
  }
  if (!tracer_) return;
  tracer_->EndHolePunch(rp, clock().Now() - start, st.ok() ? util::Error() : st.error());
  // Looked up whatever the dial returned, so the report reflects the connections that exist; null
  // means none. The count is 1 because the responder dials once per exchange.
  auto direct = getDirectConnection(*host_.Network(), rp);
  tracer_->HolePunchFinished("receiver", 1, r->theirAddrs, r->ownAddrs, direct.get());
}

util::Result<Service::incoming> Service::incomingHolePunch(network::Stream& s) {
  const Multiaddr remote = s.Conn()->RemoteMultiaddr();
  if (!isRelayAddress(remote)) return util::Errorf("received hole punch stream: {}", remote.String());
  incoming out;
  // Asked anew for each stream, as the addresses may have changed since the service started.
  out.ownAddrs = listenAddrs_();
  if (out.ownAddrs.empty()) {
    return util::Error::New("rejecting hole punch request, as we don't have any public addresses");
  }
  // Held until this function returns, so it covers both reads and is released before the dial.
  auto mem = StreamMemory::Reserve(s);
  if (!mem) {
    debugw("error reserving memory for stream: " + mem.error().Message());
    return mem.error();
  }
  auto reader = newReader(s);
  // One deadline for the whole exchange, two reads and a write together, not one for each.
  setStreamDeadline(s);

  auto msg = readMessage(reader);
  if (!msg) return util::Errorf("failed to read message from initiator: {}", msg.error());
  if (msg->type != Message::Type::CONNECT) {
    return util::Errorf("expected CONNECT message from initiator but got {}", static_cast<int>(msg->type));
  }
  // Unparsable elements go first, then relay addresses; a CONNECT with only such entries counts as
  // empty below.
  out.theirAddrs = removeRelayAddrs(addrsFromBytes(msg->obsAddrs));
  debugw("received hole punch request",
         {{"peer", s.Conn()->RemotePeer().String()}, {"addrs", joinedAddrs(out.theirAddrs)}});
  if (out.theirAddrs.empty()) return util::Error::New("expected CONNECT message to contain at least one address");

  // Runs from just before our CONNECT to the arrival of the SYNC, one round trip. It is only
  // reported; the dial does not wait for it.
  const auto start = clock().Now();
  if (auto st = writeMessage(s, {Message::Type::CONNECT, addrsToBytes(out.ownAddrs)}); !st.ok()) {
    return util::Errorf("failed to write CONNECT message to initiator: {}", st.error());
  }
  msg = readMessage(reader);
  if (!msg) return util::Errorf("failed to read message from initiator: {}", msg.error());
  if (msg->type != Message::Type::SYNC) {
    return util::Errorf("expected SYNC message from initiator but got {}", static_cast<int>(msg->type));
  }
  out.rtt = clock().Now() - start;
  return out;
}

}  // namespace p2p::holepunch
