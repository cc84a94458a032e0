/*
 * Turns reachability events into starts and stops of the relay finder. Start subscribes on the
 * host's bus and moves the subscription to bgQ_; there armReachability asks for one event, and
 * onReachability handles it and arms again, so only one receive is pending at a time. A change to
 * public detours through the blocking pool and arms after the stop. refCount_ holds one count for
 * this whole chain, which Close waits for before it stops the finder.
 */
#include "p2pstack/p2p/host/autorelay/autorelay.h"

#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/autorelay/relay_finder.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"

namespace p2p::autorelay {

namespace util = vantle::util;
using util::Error;
using util::Result;
using util::Status;

Result<std::shared_ptr<AutoRelay>> NewAutoRelay(std::shared_ptr<host::Host> h, std::vector<Option> opts) {
  config conf;
  for (auto& o : opts) {
    if (auto st = o(conf); !st.ok()) return st.error();
  }
  std::shared_ptr<AutoRelay> r(new AutoRelay());
  r->conf_ = conf;
  r->host_ = std::move(h);
  // Set before the returns below: they destroy r, whose destructor runs Close, and that calls
  // ctxCancel_.
  std::tie(r->ctx_, r->ctxCancel_) = util::WithCancel(util::Background());
  if (!conf.peerSource) return errNoPeerSource;
  auto rf = relayFinder::newRelayFinder(r->host_, conf);
  if (!rf) return util::Errorf("failed to create autorelay: {}", rf.error());
  r->relayFinder_ = std::move(*rf);
  r->metricsTracer_ = wrappedMetricsTracer(conf.metricsTracer);
  r->bgQ_ = util::SerialQueue::Create(conf.executor ? *conf.executor : util::DefaultExecutor(),
                                      "autorelay background");
  return r;
}

// Does nothing more after an explicit Close. A pending receive holds a reference to the object, so
// this cannot run until the event chain has ended.
AutoRelay::~AutoRelay() { (void)Close(); }

void AutoRelay::Start() {
  if (started_) return;
  started_ = true;
  auto sub = host_->EventBus()->Subscribe({event::TypeOf<event::EvtLocalReachabilityChanged>()},
                                          {eventbus::Name("autorelay (background)")});
  if (!sub) {
    log().Debugf("failed to subscribe to the EvtLocalReachabilityChanged");
    return;
  }
  // Counted before the post, so a Close that follows waits for the chain even if the queue has not
  // run it yet.
  refCount_.Add();
  // A lambda that owns a unique_ptr cannot be copied; the shared_ptr around it keeps this one
  // copyable.
  bgQ_->Post([self = shared_from_this(), s = std::make_shared<std::unique_ptr<event::Subscription>>(
                                             std::move(*sub))]() mutable {
    self->sub_ = std::move(*s);
    self->armReachability();
  });
}

void AutoRelay::armReachability() {
  auto self = shared_from_this();
  sub_->Out().RecvAsync(ctx_, *bgQ_, [self](Result<std::any> ev) { self->onReachability(std::move(ev)); });
}

void AutoRelay::onReachability(Result<std::any> ev) {
  if (!ev || ctx_->Done()) {  // closed or cancelled: the task ends
    (void)sub_->Close();
    sub_.reset();
    // Comes last, since it lets Close go on, and the subscription must be gone by then.
    refCount_.Done();
    return;
  }
  const auto* e = std::any_cast<event::EvtLocalReachabilityChanged>(&*ev);
  if (e == nullptr) {
    // An event of another type is skipped, but the next receive must still be armed or the chain
    // would stall.
    armReachability();
    return;
  }
  switch (e->Reachability) {
    case network::Reachability::Unknown:
    case network::Reachability::Private:
      // Start fails if the finder already runs, as when Private follows Unknown; the status metric
      // is then left as it is.
      if (!relayFinder_->Start().ok()) {
        log().Debugf("tried to start already running relay finder");
      } else {
        metricsTracer_.RelayFinderStatus(true);
      }
      armReachability();
      return;
    case network::Reachability::Public: {
      // Stop waits for the finder's work: off the executor, and the next event waits.
      auto self = shared_from_this();
      auto st = (conf_.pool ? *conf_.pool : util::DefaultBlockingPool()).Submit([self] {
        (void)self->relayFinder_->Stop();
        self->metricsTracer_.RelayFinderStatus(false);
        // Back to bgQ_, the only place where sub_ may be used.
        self->bgQ_->Post([self] { self->armReachability(); });
      });
      if (!st.ok()) {
        log().Warnf("relay finder not stopped: {}", st.error().Message());
        // The job that would have armed the next receive will not run, so it is done here;
        // otherwise refCount_ would never drop and Close would wait forever.
        armReachability();
      }
      return;
    }
    default:
      armReachability();
  }
}

Status AutoRelay::Close() {
  if (closed_) return {};
  closed_ = true;
  // Ends the pending receive, whose handler then closes the subscription and releases refCount_.
  ctxCancel_();
  // The reachability task ends first, so it cannot start the finder again.
  refCount_.Wait();
  // The finder is null when NewAutoRelay gave up before creating it.
  return relayFinder_ ? relayFinder_->Stop() : Status();
}

}  // namespace p2p::autorelay
