/*
 * Tracks when peers disconnect and clears their data from the peer store once the grace period has
 * passed. New settles the configuration, then Start subscribes to the event bus and hands the
 * subscription and a ticker to one background task. That task selects between connectedness
 * events, which add or drop entries in its table, and ticks, which sweep it. Close cancels the
 * task's context and waits while it clears what is left in the table.
 */
#include "p2pstack/p2p/host/pstoremanager/pstoremanager.h"

#include <any>
#include <unordered_map>

#include "util/chan.h"
#include "util/go.h"
#include "util/log_sink.h"
#include "util/ticker.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremanager {

namespace util = vantle::util;

namespace {

const util::Logger& log() {
  static const util::Logger l("pstoremanager");
  return l;
}

// Shared by the event handling and the sweep, so both agree that a limited connection keeps a
// peer.
bool countsAsConnected(network::Connectedness c) {
  return c == network::Connectedness::Connected || c == network::Connectedness::Limited;
}

}  // namespace

Option WithGracePeriod(util::Duration d) {
  return [d](PeerstoreManager& m) {
    m.gracePeriod_ = d;
    return util::Status{};
  };
}

Option WithCleanupInterval(util::Duration d) {
  return [d](PeerstoreManager& m) {
    m.cleanupInterval_ = d;
    return util::Status{};
  };
}

Option WithTimerService(util::TimerService& timers) {
  return [&timers](PeerstoreManager& m) {
    m.timers_ = &timers;
    return util::Status{};
  };
}

util::Result<std::unique_ptr<PeerstoreManager>> PeerstoreManager::New(
    std::shared_ptr<peerstore::Peerstore> pstore, std::shared_ptr<event::Bus> bus,
    std::shared_ptr<network::Network> net, std::vector<Option> opts) {
  std::unique_ptr<PeerstoreManager> m(new PeerstoreManager());
  m->pstore_ = std::move(pstore);
  m->eventBus_ = std::move(bus);
  m->network_ = std::move(net);
  m->gracePeriod_ = kDefaultGracePeriod;
  for (auto& o : opts) {
    if (auto st = o(*m); !st.ok()) return st.error();
  }
  // Runs after the options so that the default follows a changed grace period: 10 min gives a
  // sweep every 5 min. Zero or a negative interval counts as unset.
  if (m->cleanupInterval_ <= util::Duration::zero()) m->cleanupInterval_ = m->gracePeriod_ / 2;
  return m;
}

PeerstoreManager::~PeerstoreManager() { Close(); }

void PeerstoreManager::Start() {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Stored before subscribing, so Close has something to call even when the subscription fails.
  cancel_ = cancel;
  auto sub = eventBus_->Subscribe({event::TypeOf<event::EvtPeerConnectednessChanged>()},
                                  {eventbus::Name("pstoremanager")});
  if (!sub) {
    log().Warnf("subscription failed. Peerstore manager not activated. Error: {}", sub.error().Message());
    return;
  }
  // The ticker starts here, so the first sweep is one interval after Start.
  auto ticker = std::make_unique<util::Ticker>(cleanupInterval_, *timers_);
  // The task owns the subscription and the ticker but only borrows the manager through this; the
  // wait in Close, which the destructor also runs, keeps that pointer valid.
  util::Go(ctx, refCount_, util::TaskExit("", util::LogLevel::Debug, "pstoremanager"),
           [this, s = std::move(*sub), t = std::move(ticker)](const util::ContextPtr& c) mutable {
             background(c, std::move(s), *t);
           });
}

void PeerstoreManager::Close() {
  if (cancel_) cancel_();
  refCount_.Wait();
}

void PeerstoreManager::background(const util::ContextPtr& ctx, std::unique_ptr<event::Subscription> sub,
                                  util::Ticker& ticker) {
  // Local to the task, so it needs no lock.
  std::unordered_map<peer::ID, util::MonoTime> disconnected;
  util::RecvCase<std::any> evCase(sub->Out());
  util::RecvCase<util::MonoTime> tickCase(ticker.C());
  for (;;) {
    auto which = util::Select(ctx, evCase, tickCase);
    if (!which) break;
    if (*which == 0) {
      if (!evCase.value) break;  // subscription closed
      const auto* ev = std::any_cast<event::EvtPeerConnectednessChanged>(&*evCase.value);
      // An event of another type is skipped and does not count as handled.
      if (ev == nullptr) continue;
      if (countsAsConnected(ev->Connectedness)) {
        disconnected.erase(ev->Peer);
      } else {
        // A later disconnection event does not move the time of the first.
        disconnected.try_emplace(ev->Peer, timers_->clock().Now());
      }
      ++handled_;
      continue;
    }
    if (!tickCase.value) break;
    const auto now = timers_->clock().Now();
    for (auto it = disconnected.begin(); it != disconnected.end();) {
      // The comparison is strict. With a 60 s grace period and a disconnection at 0 s, the sweep
      // at 60 s keeps the entry (60 < 60 is false) and the one at 90 s takes it.
      if (it->second + gracePeriod_ < now) {
        // The network is asked again because a reconnection may not have arrived as an event yet.
        // The entry is erased either way, so a peer found connected is tracked again only after
        // another disconnection event.
        if (!countsAsConnected(network_->Connectedness(it->first))) pstore_->RemovePeer(it->first);
        it = disconnected.erase(it);
      } else {
        ++it;
      }
    }
    // Counted after the removals, so whoever sees the new count also sees their effect.
    ++handled_;
  }
  // No later sweep will come, so the remaining peers are removed without regard to the grace
  // period or the network's current view.
  for (const auto& [p, _] : disconnected) pstore_->RemovePeer(p);
  ticker.Stop();
  (void)sub->Close();
}

}  // namespace p2p::pstoremanager
