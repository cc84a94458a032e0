// The switchable workers of a plane (the DHT workers, the mDNS worker, the relay
// connector, the hole-punch runtime), as both planes start, stop and restart them.
//
// A worker runs under a child context of its plane's, on a task counted in the plane's
// wait group, and marks a group of its own done once it has ended (it may block until
// then or return at once and end later). Its fields (a cancel and a completion queue)
// are set under its lock by the one that starts it; "running" means the cancel is set.
// A worker that ends by itself clears them only while they still hold its own queue, so
// an older worker never clears a newer one's. A switch-off takes and clears the fields
// under the lock, then cancels and waits outside it, on the caller's thread. A
// completion queue is closed, never written.
//
// Thread safety: the functions take the slot's lock themselves; callers hold no lock
// of the slot. A switch-off blocks, so it is never called from an executor job.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2pstack/core/peer/peer_id.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::billing {
class SessionReporter;
}

namespace vantle::overlay {

// How long a DHT or mDNS switch-off waits for its workers before it goes on.
inline constexpr std::chrono::seconds kWorkerStopWait{5};

using WorkerDone = std::shared_ptr<util::Chan<bool>>;

// A running worker's cancel and the queue closed when it has ended; both empty when
// none runs.
struct Worker {
  util::CancelFunc Cancel;
  WorkerDone Done;
};

// What a plane's switches start and call outside the plane; each plane fills it with
// its node's workers, tests with stand-ins. The plane outlives every call.
template <class Plane>
struct SwitchWorkersOf {
  using Start = std::function<void(const util::ContextPtr&, Plane&, util::WaitGroup&)>;
  Start bootstrap;  // keeps connections to the bootstrap peers
  Start dht;        // Kademlia discovery
  Start mdns;       // mDNS discovery
  // Relay reservations and peers reached through relays; `own` is the plane's own
  // relay list (empty: the default list).
  std::function<void(const util::ContextPtr&, Plane&, util::WaitGroup&, std::vector<std::string> own)> relay;
  // Address exchange through `relays` and hole punching.
  std::function<void(const util::ContextPtr&, Plane&, util::WaitGroup&, std::vector<std::string> relays,
                     std::vector<std::string> identification)>
      holePunch;
  // After a DHT switch-off: every connection to the default bootstrap peers, then the
  // DHT's state and the peers only the DHT brought.
  std::function<void(Plane&)> closeBootstrapPeers;
  std::function<void(Plane&)> closeDHTResidualPeers;
  // Closes every connection to the peer; may block.
  std::function<void(Plane&, const p2p::peer::ID&)> closePeer;
  // The plane's built-in relay list.
  std::function<std::vector<std::string>()> defaultRelayAddrs;
  // A session reporter for `relays`, or null when none of them names a peer.
  std::function<std::shared_ptr<billing::SessionReporter>(Plane&, const std::vector<std::string>& relays)>
      newSessionReporter;
};

// A worker's body: its context and the group it marks done once it has ended.
using WorkerBody = std::function<void(const util::ContextPtr&, util::WaitGroup&)>;

// Where a plane keeps one worker: the lock that guards the switch and the fields.
struct WorkerSlot {
  std::mutex& mu;
  bool& disabled;  // the switch: true is off
  Worker& worker;
};

// What a plane's worker tasks run under.
struct WorkerHome {
  util::ContextPtr ctx;        // the plane's; null (no context or no node): nothing starts
  util::WaitGroup& wg;         // counts each task
  std::shared_ptr<void> keep;  // held by each task until it has ended
};

// Records the wanted state. On: when the home has a context and nothing runs, starts
// `bodies` (each on its own task); once all have ended the fields are cleared (when
// `clearOnEnd` and still its own) and the queue closed. Off: takes the fields, cancels
// and returns the queue to wait on (empty when none ran). Nothing (nullopt) when the
// switch and the running state already agreed, or it was a switch-on.
std::optional<WorkerDone> SwitchWorker(WorkerSlot slot, bool enable, const WorkerHome& home,
                                       std::vector<WorkerBody> bodies, bool clearOnEnd);

// Starts the worker unless it runs, its switch is off or the home has no context;
// `make` runs under the slot's lock and gives the body (copying what it needs). The
// worker clears its own fields when it ends.
void StartWorker(WorkerSlot slot, const WorkerHome& home, const std::function<WorkerBody()>& make);

// The bounded waits of the DHT and mDNS switch-offs (kWorkerStopWait on `timers`),
// with their lines under `module`; nothing for an empty queue.
void waitForDHTShutdown(const WorkerDone& done, util::TimerService& timers, std::string_view module);
void waitForMDNSShutdown(const WorkerDone& done, util::TimerService& timers, std::string_view module);

// Cancels the worker taken out of its slot and waits without a limit for its end.
void StopAndWait(Worker w);

// Closes every connection to the relays of `oldRelays` that `newRelays` no longer
// names, each in the background, logging each under `module`.
void disconnectRelayPeers(const std::vector<std::string>& oldRelays, const std::vector<std::string>& newRelays,
                          std::string_view module, std::function<void(const p2p::peer::ID&)> closePeer);

// A plane's relay settings and workers, all under `mu`.
struct RelaySlots {
  std::mutex& mu;
  std::vector<std::string>& own;
  std::vector<std::string>& identification;
  Worker& relay;
  Worker& punch;
};

// The change a new relay setting makes, as taken under the lock.
struct RelayChange {
  std::vector<std::string> oldOwn;
  std::vector<std::string> identification;
  Worker relay, punch;  // taken out of their slots
};

// Under the lock: nothing when the lists and `rateUnchanged()` say nothing changed;
// otherwise takes both workers out, stores the lists and calls `store()` (the rate and
// the restart decisions, read under the same lock). `identification` nullopt keeps the
// current list.
std::optional<RelayChange> TakeRelayChange(RelaySlots slots, const std::vector<std::string>& relays,
                                           const std::optional<std::vector<std::string>>& identification,
                                           const std::function<bool()>& rateUnchanged,
                                           const std::function<void()>& store);

// The rest of a change, outside the lock: logs it under `module`, waits for the old
// workers, drops relays no longer listed (`defaults` stands for an empty list), has
// the plane make its session reporter anew and restarts the workers it decided to.
struct RelayChangeSteps {
  std::string_view module;
  std::vector<std::string> defaults;
  std::function<void(const std::vector<std::string>& oldRelays, const std::vector<std::string>& newRelays)> disconnect;
  std::function<void()> refreshReporter;
  std::function<void()> restart;
};
void FinishRelayChange(RelayChange change, const std::vector<std::string>& relays, int64_t rateMbps,
                       const RelayChangeSteps& steps);

// ---- the switches of a plane ----
//
// Both planes hold the same fields under the same names: Ctx, Host, WG, Workers, the
// worker pairs DHT (under DHTMux), MDNS (under MDNSMux), Relay and UDPHolePunch (under
// RelayMux, with SelfOwnRelayAddrs, IdentificationRelayAddrs and RelayRateLimit), and
// SessionReporter under SessionReporterMux. Each switch below is the plane's method of
// the same name, given the plane's own switch fields.

template <class Plane>
WorkerHome HomeOf(Plane& p) {
  return {p.Host ? p.Ctx : nullptr, p.WG, p.shared_from_this()};
}

template <class Plane>
WorkerBody BodyOf(Plane& p, typename SwitchWorkersOf<Plane>::Start start) {
  return [&p, start = std::move(start)](const util::ContextPtr& c, util::WaitGroup& wg) {
    if (!start) return wg.Done();
    start(c, p, wg);
  };
}

template <class Plane>
void SetDHTEnabled(Plane& p, bool& disabled, bool enable, util::TimerService& timers, std::string_view module) {
  auto stopped = SwitchWorker({p.DHTMux, disabled, p.DHT}, enable, HomeOf(p),
                              {BodyOf(p, p.Workers.bootstrap), BodyOf(p, p.Workers.dht)},
                              false);  // the fields stay set until a switch-off
  if (!stopped) return;
  waitForDHTShutdown(*stopped, timers, module);
  if (!p.Host) return;
  if (p.Workers.closeBootstrapPeers) p.Workers.closeBootstrapPeers(p);
  if (p.Workers.closeDHTResidualPeers) p.Workers.closeDHTResidualPeers(p);
}

template <class Plane>
void SetMDNSEnabled(Plane& p, bool& disabled, bool enable, util::TimerService& timers, std::string_view module) {
  auto stopped = SwitchWorker({p.MDNSMux, disabled, p.MDNS}, enable, HomeOf(p), {BodyOf(p, p.Workers.mdns)}, true);
  if (stopped) waitForMDNSShutdown(*stopped, timers, module);
}

template <class Plane>
void startRelayConnector(Plane& p, bool& disabled) {
  StartWorker({p.RelayMux, disabled, p.Relay}, HomeOf(p), [&p] {
    return [&p, own = p.SelfOwnRelayAddrs](const util::ContextPtr& c, util::WaitGroup& wg) {
      if (!p.Workers.relay) return wg.Done();
      p.Workers.relay(c, p, wg, own);
    };
  });
}

template <class Plane>
void startUDPHolePunchRuntime(Plane& p, bool& disabled) {
  const std::vector<std::string> defaults =
      p.Workers.defaultRelayAddrs ? p.Workers.defaultRelayAddrs() : std::vector<std::string>{};
  StartWorker({p.RelayMux, disabled, p.UDPHolePunch}, HomeOf(p), [&] {
    return [&p, relays = p.SelfOwnRelayAddrs.empty() ? defaults : p.SelfOwnRelayAddrs,
            ident = p.IdentificationRelayAddrs](const util::ContextPtr& c, util::WaitGroup& wg) {
      if (!p.Workers.holePunch) return wg.Done();
      p.Workers.holePunch(c, p, wg, relays, ident);
    };
  });
}

// Run's step: the session reporter from the own relays, the DHT and mDNS workers as
// their switches want them, the relay worker and the hole-punch worker.
template <class Plane>
void startSwitchableWorkers(Plane& p, bool& dhtDisabled, bool& mdnsDisabled) {
  std::vector<std::string> own;
  {
    std::lock_guard lk(p.RelayMux);
    own = p.SelfOwnRelayAddrs;
  }
  p.refreshSessionReporter(own);
  auto wanted = [](std::mutex& mu, const bool& disabled) {
    std::lock_guard lk(mu);
    return !disabled;
  };
  if (wanted(p.DHTMux, dhtDisabled)) p.SetDHTEnabled(true);
  if (wanted(p.MDNSMux, mdnsDisabled)) p.SetMDNSEnabled(true);
  p.startRelayConnector();
  p.startUDPHolePunchRuntime();
}

template <class Plane>
void holePunchSuccessCallback(Plane& p, const std::string& a, const std::string& b, const std::string& relay) {
  decltype(p.SessionReporter) r;
  {
    std::lock_guard lk(p.SessionReporterMux);
    r = p.SessionReporter;
  }
  if (r) r->OnDirectEstablished(a, b, relay);
}

template <class Plane>
void stopSessionReporter(Plane& p) {
  decltype(p.SessionReporter) old;
  {
    std::lock_guard lk(p.SessionReporterMux);
    old = std::move(p.SessionReporter);
  }
  if (old) old->Stop();
}

// Only own relays get a reporter; with the default list there is none.
template <class Plane>
void refreshSessionReporter(Plane& p, const std::vector<std::string>& relays) {
  p.stopSessionReporter();
  if (!p.Ctx || !p.Host || relays.empty() || !p.Workers.newSessionReporter) return;
  auto r = p.Workers.newSessionReporter(p, relays);
  std::lock_guard lk(p.SessionReporterMux);
  p.SessionReporter = std::move(r);
}

template <class Plane>
void disconnectRelayPeers(Plane& p, const std::vector<std::string>& oldRelays,
                          const std::vector<std::string>& newRelays, std::string_view module) {
  if (!p.Host) return;
  std::function<void(const p2p::peer::ID&)> close;
  if (p.Workers.closePeer) {
    close = [self = p.shared_from_this()](const p2p::peer::ID& id) { self->Workers.closePeer(*self, id); };
  }
  disconnectRelayPeers(oldRelays, newRelays, module, std::move(close));
}

// `rate` is the bytes per second the plane takes from the new settings; `status` says
// whether the plane is up (only then do the workers restart).
template <class Plane>
void SetRelayConfig(Plane& p, const std::vector<std::string>& relays,
                    const std::optional<std::vector<std::string>>& identification, int64_t rateMbps, int64_t rate,
                    const std::atomic<bool>& status, const bool& relayDisabled, const bool& punchDisabled,
                    std::string_view module) {
  bool restartRelay = false, restartPunch = false;
  auto change = TakeRelayChange(
      {p.RelayMux, p.SelfOwnRelayAddrs, p.IdentificationRelayAddrs, p.Relay, p.UDPHolePunch}, relays, identification,
      [&] { return rate == p.RelayRateLimit; },
      [&] {
        p.RelayRateLimit = rate;
        const bool started = status.load() && p.Ctx && p.Host;
        restartRelay = started && !relayDisabled;
        restartPunch = started && !punchDisabled;
      });
  if (!change) return;
  FinishRelayChange(std::move(*change), relays, rateMbps,
                    {.module = module,
                     .defaults = p.Workers.defaultRelayAddrs ? p.Workers.defaultRelayAddrs() : std::vector<std::string>{},
                     .disconnect = [&p](const auto& o, const auto& n) { p.disconnectRelayPeers(o, n); },
                     .refreshReporter = [&] { p.refreshSessionReporter(relays); },
                     .restart =
                         [&] {
                           if (restartRelay) p.startRelayConnector();
                           if (restartPunch) p.startUDPHolePunchRuntime();
                         }});
}

}  // namespace vantle::overlay
