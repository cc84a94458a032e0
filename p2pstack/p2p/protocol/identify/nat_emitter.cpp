/*
 * Turns the observed-address manager's vote signals and the bus's reachability events into
 * NAT-type events. The state lives in Core and is changed by jobs on one serial queue: a signal
 * runs onSignal, the timer runs onTick, and both lead to maybeNotify, which asks the manager for
 * the types and posts those that changed. newNATEmitter sets up the subscription, emitter and
 * queue before it connects the timer and the manager's callback, since both use them. Close stops
 * the inputs first and the outputs last.
 */
#include "p2pstack/p2p/protocol/identify/nat_emitter.h"

#include <atomic>
#include <future>

#include "util/context.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/eventbus/emit_queue.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"

namespace p2p::identify {

namespace util = vantle::util;

namespace {
const util::Logger& natLog() {
  static const util::Logger l("net/identify");
  return l;
}
}  // namespace

struct natEmitter::Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<ObservedAddrManager> observedAddrMgr;
  util::Duration eventInterval{};
  std::shared_ptr<util::SerialQueue> queue;
  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::unique_ptr<event::Subscription> reachabilitySub;
  std::unique_ptr<eventbus::EmitQueue> emitNATDeviceTypeChanged;
  util::Timer ticker;
  // True from the posting of a signal job until that job starts, so vote changes in between share
  // one job.
  std::atomic<bool> signalPosted{false};
  std::atomic<bool> closed{false};

  // Owned by the queue's jobs.
  network::Reachability reachability = network::Reachability::Unknown;
  network::NATDeviceType currentUDPNATDeviceType = network::NATDeviceType::Unknown;
  network::NATDeviceType currentTCPNATDeviceType = network::NATDeviceType::Unknown;
  bool pending = false;
  bool quietEnough = true;

  // With a one-minute interval, a signal at 10 s is classified at once, and another at 20 s only
  // sets pending and waits for the tick at 60 s. That tick clears quietEnough again, so the next
  // immediate classification has to wait for the tick at 120 s.
  void onSignal() {
    // Cleared before the votes are read, so a change arriving during the classification queues a
    // new job instead of being lost.
    signalPosted.store(false);
    if (closed.load()) return;
    pending = true;
    if (quietEnough) {
      maybeNotify();
      pending = quietEnough = false;
    }
  }

  void onTick() {
    if (closed.load()) return;
    quietEnough = true;
    if (pending) {
      maybeNotify();
      pending = quietEnough = false;
    }
  }

  // Receives one event, then arms itself again; an event of another type is logged and does not
  // end the chain.
  void awaitReachability() {
    auto self = shared_from_this();
    reachabilitySub->Out().RecvAsync(ctx, *queue, [self](util::Result<std::any> r) {
      if (!r || self->closed.load()) return;  // a closed subscription is no longer waited on
      if (const auto* ev = std::any_cast<event::EvtLocalReachabilityChanged>(&*r)) {
        self->reachability = ev->Reachability;
      } else {
        natLog().Errorf("invalid event: {}", r->type().name());
      }
      self->awaitReachability();
    });
  }

  // The remembered types are not reset when reachability changes: a node that leaves Private and
  // returns with the same types publishes nothing. A change from Cone back to Unknown is
  // published.
  void maybeNotify() {
    if (reachability != network::Reachability::Private) return;
    auto [tcp, udp] = observedAddrMgr->getNATType();
    if (tcp != currentTCPNATDeviceType) {
      currentTCPNATDeviceType = tcp;
      emitNATDeviceTypeChanged->Post(event::EvtNATDeviceTypeChanged{network::NATTransportProtocol::TCP, tcp});
    }
    if (udp != currentUDPNATDeviceType) {
      currentUDPNATDeviceType = udp;
      emitNATDeviceTypeChanged->Post(event::EvtNATDeviceTypeChanged{network::NATTransportProtocol::UDP, udp});
    }
  }
};

util::Result<std::unique_ptr<natEmitter>> newNATEmitter(host::Host& h, std::shared_ptr<ObservedAddrManager> manager,
                                                        util::Duration interval, NATEmitterOptions opts) {
  auto c = std::make_shared<natEmitter::Core>();
  c->observedAddrMgr = std::move(manager);
  c->eventInterval = interval;
  std::tie(c->ctx, c->cancel) = util::WithCancel(util::Background());
  auto bus = h.EventBus();
  auto sub = bus->Subscribe({event::TypeOf<event::EvtLocalReachabilityChanged>()},
                            {eventbus::Name("identify (nat emitter)")});
  if (!sub) return util::Error::New(fmt::format("failed to subscribe to reachability event: {}", sub.error().Message()));
  c->reachabilitySub = std::move(*sub);
  auto em = bus->Emitter(event::TypeOf<event::EvtNATDeviceTypeChanged>(), {eventbus::Stateful});
  if (!em) {
    (void)c->reachabilitySub->Close();
    return util::Error::New(fmt::format("failed to create emitter for NATDeviceType: {}", em.error().Message()));
  }
  c->emitNATDeviceTypeChanged = std::make_unique<eventbus::EmitQueue>(
      std::move(*em), opts.pool ? *opts.pool : util::DefaultBlockingPool());
  c->queue = util::SerialQueue::Create(opts.executor ? *opts.executor : util::DefaultExecutor(), "nat emitter");

  std::weak_ptr<natEmitter::Core> weak = c;
  auto& timers = opts.timers ? *opts.timers : util::DefaultTimerService();
  // Core owns the timer and the manager pointer, so a strong capture here or in the notify
  // callback would form a reference cycle. With the queue as target, onTick never overlaps
  // onSignal.
  c->ticker = util::Timer(timers, std::static_pointer_cast<util::JobTarget>(c->queue), [weak] {
    if (auto s = weak.lock()) s->onTick();
  });
  c->ticker.ResetPeriodic(timers.clock().Now() + interval, interval);
  c->observedAddrMgr->SetRecordedNotify([weak] {
    auto s = weak.lock();
    if (!s || s->signalPosted.exchange(true)) return;  // one pending signal at most
    s->queue->Post([s] { s->onSignal(); });
  });
  c->queue->Post([c] { c->awaitReachability(); });
  return std::unique_ptr<natEmitter>(new natEmitter(c));
}

natEmitter::~natEmitter() { Close(); }

void natEmitter::WaitIdle() {
  // Two rounds: a job handled in the first may post a follow-up (a received event).
  for (int round = 0; round < 2; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (!core_->queue->Post([done] { done->set_value(); })) return;
    f.wait();
  }
  core_->emitNATDeviceTypeChanged->WaitIdle();
}

void natEmitter::Close() {
  if (core_->closed.exchange(true)) return;
  // The manager calls the callback under the mutex taken here, so once this returns no callback is
  // running and no new signal can be posted.
  core_->observedAddrMgr->SetRecordedNotify(nullptr);
  core_->cancel();
  core_->ticker.Stop();
  // A job already running on the queue finishes before this one.
  auto done = std::make_shared<std::promise<void>>();
  // Close must not run in a job of this queue, because it would wait for a job that cannot start
  // before it returns.
  auto f = done->get_future();
  if (core_->queue->Post([done] { done->set_value(); })) f.wait();
  (void)core_->reachabilitySub->Close();
  core_->emitNATDeviceTypeChanged->Close();
}

}  // namespace p2p::identify
