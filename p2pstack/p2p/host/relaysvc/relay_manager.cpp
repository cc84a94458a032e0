/*
 * Runs a circuit relay service while the latest reachability event says the node is public.
 * NewRelayManager starts a background task that subscribes to these events and passes each to
 * reachabilityChanged, which creates or closes the relay. The mutex guards the relay pointer,
 * which the task writes and Relay() reads from other threads. Close cancels the task and waits for
 * it, and the task closes a running relay on its way out.
 */
#include "p2pstack/p2p/host/relaysvc/relay_manager.h"

#include <any>

#include "util/go.h"
#include "util/log_sink.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"

namespace p2p::relaysvc {

namespace vu = vantle::util;

namespace {
const vu::Logger& log() {
  static const vu::Logger l("relaysvc");
  return l;
}
}  // namespace

RelayManager::RelayManager(host::Host& h, std::vector<circuitv2::relay::Option> opts)
    : host_(h), opts_(std::move(opts)) {}

std::unique_ptr<RelayManager> RelayManager::NewRelayManager(host::Host& h,
                                                            std::vector<circuitv2::relay::Option> opts) {
  std::unique_ptr<RelayManager> m(new RelayManager(h, std::move(opts)));
  auto [ctx, cancel] = vu::WithCancel(nullptr);
  m->ctxCancel_ = std::move(cancel);
  // The task holds a plain pointer to the manager, which stays valid because the destructor waits
  // for the task through Close.
  vu::Go(ctx, m->refCount_, vu::TaskExit("", vu::LogLevel::Debug, "relaysvc"),
         [self = m.get()](const vu::ContextPtr& c) { self->background(c); });
  return m;
}

RelayManager::~RelayManager() { (void)Close(); }

vu::Status RelayManager::Close() {
  // The destructor calls Close again after an explicit one; call_once makes that harmless, and a
  // concurrent caller waits until the first has finished.
  std::call_once(closed_, [this] {
    ctxCancel_();
    refCount_.Wait();
  });
  return {};
}

// Null while no relay runs. A caller's copy keeps the object alive, but the manager may still
// close it.
std::shared_ptr<circuitv2::relay::Relay> RelayManager::Relay() {
  std::lock_guard lk(mu_);
  return relay_;
}

void RelayManager::background(const vu::ContextPtr& ctx) {
  auto bus = host_.EventBus();
  std::unique_ptr<event::Subscription> sub;
  if (bus) {
    auto s = bus->Subscribe({event::TypeOf<event::EvtLocalReachabilityChanged>()}, {eventbus::Name("relaysvc")});
    if (!s) {
      log().Errorf("failed to subscribe to reachability events: {}", s.error().Message());
    } else {
      sub = std::move(*s);
    }
  }
  // Without a bus or a subscription the loop is skipped, so no relay is ever created.
  while (sub) {
    auto ev = sub->Out().Recv(ctx);
    if (!ev) break;  // cancelled, or the subscription closed
    if (const auto* e = std::any_cast<event::EvtLocalReachabilityChanged>(&*ev)) reachabilityChanged(e->Reachability);
  }
  if (sub) (void)sub->Close();
  // Only this task calls reachabilityChanged, so no relay can appear after this cleanup.
  std::lock_guard lk(mu_);
  if (relay_) {
    (void)relay_->Close();
    relay_.reset();
  }
}

void RelayManager::reachabilityChanged(network::Reachability r) {
  std::lock_guard lk(mu_);
  if (r == network::Reachability::Public) {
    if (relay_) return;
    // The options are not moved out, since a later return to Public builds a new relay from them.
    auto made = circuitv2::relay::Relay::New(host_, opts_);
    if (!made) {
      // Not fatal: the next Public event tries again.
      log().Errorf("failed to create relay service: {}", made.error().Message());
      return;
    }
    relay_ = std::move(*made);
    return;
  }
  // Reached for every value other than Public, so an undetermined reachability ends the relay as
  // well.
  if (relay_) {
    (void)relay_->Close();
    relay_.reset();
  }
}

}  // namespace p2p::relaysvc
