/*
 * Starts, stops and replaces background workers held in slots guarded by a mutex. A slot pairs a
 * cancel function with a Done channel, which is closed once the last body of that worker has
 * ended. Stopping goes in two steps: the worker is taken out of its slot under the lock, then
 * cancelled and awaited without it. A relay config change follows the same path, with
 * TakeRelayChange swapping the state and FinishRelayChange stopping the old workers before it
 * disconnects peers and restarts.
 */
#include "internal/overlay/switch_worker.h"

#include <fmt/ranges.h>

#include <atomic>

#include "internal/logger/logger.h"
#include "internal/overlay/relay_loop.h"
#include "util/blocking_pool.h"
#include "util/go.h"
#include "util/text.h"

namespace vantle::overlay {

namespace {

logger::Entry SwitchLog(std::string_view module, std::string_view fn) {
  return logger::With({{"module", std::string(module)}, {"fn", std::string(fn)}});
}

// Nothing is ever sent on this channel; closing it is the whole signal, so a receive ends with
// ErrClosed.
WorkerDone NewDone() { return std::make_shared<util::Chan<bool>>(0); }

// Clears `w` when it still holds `done`, under `mu`, then closes `done`.
void EndWorker(std::mutex& mu, Worker& w, const WorkerDone& done) {
  {
    std::lock_guard lk(mu);
    // The slot may already hold a successor, since a stopped worker is taken out before its bodies
    // end; comparing Done keeps a late end from wiping the new worker.
    if (w.Done == done) w = Worker{};
  }
  done->Close();
}

// Runs each body on a task counted in the home's group: the body is given a group of
// its own and the task waits for it (a body that returned at once still runs); the
// last task to end runs `ended`.
void RunBodies(const WorkerHome& home, const util::ContextPtr& ctx, std::vector<WorkerBody> bodies,
               std::function<void()> ended) {
  // `bodies` must not be empty, or `ended` never runs and Done stays open.
  auto left = std::make_shared<std::atomic<std::size_t>>(bodies.size());
  for (auto& body : bodies) {
    util::Go(ctx, home.wg, util::TaskExit(""),
             [keep = home.keep, body = std::move(body), left, ended](const util::ContextPtr& c) {
               util::WaitGroup own;
               own.Add(1);
               if (body) {
                 body(c, own);
               } else {
                 own.Done();
               }
               own.Wait();
               // fetch_sub returns the value before the subtraction: with two bodies the first to
               // end sees 2, the last sees 1 and runs `ended`.
               if (left->fetch_sub(1) == 1) ended();
             });
  }
}

// True when `done` closed before kWorkerStopWait passed on `timers`.
bool WaitStopped(const WorkerDone& done, util::TimerService& timers) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kWorkerStopWait, timers);
  auto r = done->Recv(ctx);
  cancel();
  return !r.ok() && util::Is(r.error(), util::ErrClosed);
}

}  // namespace

// Returns a Done to wait for only when disabling; it is null if no worker was in the slot. The
// wish is recorded in `disabled` even when nothing can be started, which later holds StartWorker
// back.
std::optional<WorkerDone> SwitchWorker(WorkerSlot slot, bool enable, const WorkerHome& home,
                                       std::vector<WorkerBody> bodies, bool clearOnEnd) {
  std::unique_lock lk(slot.mu);
  const bool wasDisabled = slot.disabled;
  const bool running = static_cast<bool>(slot.worker.Cancel);
  slot.disabled = !enable;
  // Both the flag and the worker must already match: enabling a slot that is not disabled but has
  // no worker still goes on to start one.
  if (enable == !wasDisabled && enable == running) return std::nullopt;
  if (enable) {
    if (!home.ctx || running) return std::nullopt;
    auto [child, cancel] = util::WithCancel(home.ctx);
    WorkerDone done = NewDone();
    slot.worker = Worker{cancel, done};
    lk.unlock();
    std::function<void()> ended = [done] { done->Close(); };
    // Without clearOnEnd the slot keeps its Cancel after the bodies end, so it still counts as
    // running and must be disabled before it can start again.
    if (clearOnEnd) ended = [&mu = slot.mu, &w = slot.worker, done] { EndWorker(mu, w, done); };
    RunBodies(home, child, std::move(bodies), std::move(ended));
    return std::nullopt;
  }
  Worker w = std::exchange(slot.worker, Worker{});
  lk.unlock();
  if (w.Cancel) w.Cancel();
  return w.Done;
}

void StartWorker(WorkerSlot slot, const WorkerHome& home, const std::function<WorkerBody()>& make) {
  std::unique_lock lk(slot.mu);
  if (!home.ctx || slot.worker.Cancel || slot.disabled) return;
  auto [child, cancel] = util::WithCancel(home.ctx);
  WorkerDone done = NewDone();
  slot.worker = Worker{cancel, done};
  // Runs with the slot's mutex held, so `make` must not lock it.
  WorkerBody body = make();
  lk.unlock();
  RunBodies(home, child, {std::move(body)},
            [&mu = slot.mu, &w = slot.worker, done] { EndWorker(mu, w, done); });
}

namespace {

void WaitLogged(const WorkerDone& done, util::TimerService& timers, std::string_view module, std::string_view fn,
                std::string_view stopped, std::string_view timedOut) {
  if (!done) return;
  auto log = SwitchLog(module, fn);
  if (WaitStopped(done, timers)) {
    log.Debug(stopped);
  } else {
    log.Warn(timedOut);
  }
}

}  // namespace

void waitForDHTShutdown(const WorkerDone& done, util::TimerService& timers, std::string_view module) {
  WaitLogged(done, timers, module, "set_dht_enabled", "DHT workers stopped",
             "Timeout waiting for DHT workers to stop, cleaning residual peers anyway");
}

void waitForMDNSShutdown(const WorkerDone& done, util::TimerService& timers, std::string_view module) {
  WaitLogged(done, timers, module, "set_mdns_enabled", "mDNS worker stopped", "Timeout waiting for mDNS worker to stop");
}

void StopAndWait(Worker w) {
  // Cancel has to come first, as the wait below has no time limit.
  if (w.Cancel) w.Cancel();
  if (w.Done) (void)w.Done->Recv();
}

void disconnectRelayPeers(const std::vector<std::string>& oldRelays, const std::vector<std::string>& newRelays,
                          std::string_view module, std::function<void(const p2p::peer::ID&)> closePeer) {
  const auto oldIDs = RelayPeerIDsForAddrs(oldRelays);
  const auto newIDs = RelayPeerIDsForAddrs(newRelays);
  auto log = SwitchLog(module, "set_relay_config");
  for (const auto& id : oldIDs) {
    // Relays are compared by identifier, so one that only changed its address or port keeps its
    // connection.
    if (newIDs.contains(id)) continue;
    log.Infof("disconnecting stale relay peer {}", util::ShortString(id.String()));
    if (!closePeer) continue;
    // A full pool must not keep the stale connections open.
    util::RunMustRun(util::DefaultBlockingPool(), [closePeer, id] { closePeer(id); });
  }
}

std::optional<RelayChange> TakeRelayChange(RelaySlots slots, const std::vector<std::string>& relays,
                                           const std::optional<std::vector<std::string>>& identification,
                                           const std::function<bool()>& rateUnchanged,
                                           const std::function<void()>& store) {
  // Held throughout, so `rateUnchanged` and `store` must not lock this mutex.
  std::lock_guard lk(slots.mu);
  RelayChange c;
  c.identification = identification ? *identification : slots.identification;
  if (relays == slots.own && c.identification == slots.identification && rateUnchanged()) return std::nullopt;
  c.oldOwn = slots.own;
  // The workers are only moved out here, still running; the caller must pass the change to
  // FinishRelayChange to have them stopped.
  c.relay = std::exchange(slots.relay, Worker{});
  c.punch = std::exchange(slots.punch, Worker{});
  slots.own = relays;
  slots.identification = c.identification;
  store();
  return c;
}

void FinishRelayChange(RelayChange change, const std::vector<std::string>& relays, int64_t rateMbps,
                       const RelayChangeSteps& steps) {
  SwitchLog(steps.module, "set_relay_config")
      .Infof("applying relay config update at runtime: relay_addrs={} identification_relay_addrs={} rate_limit_mbps={}",
             relays, change.identification, rateMbps);
  // Call without the slots' mutex: a worker that clears its slot locks it before closing Done.
  // Both workers end before the disconnect, so neither is still using the old list.
  StopAndWait(std::move(change.relay));
  StopAndWait(std::move(change.punch));
  if (steps.disconnect) {
    // An empty list stands for the defaults: going from {A} to {} drops A unless the defaults name
    // it too.
    steps.disconnect(change.oldOwn.empty() ? steps.defaults : change.oldOwn, relays.empty() ? steps.defaults : relays);
  }
  if (steps.refreshReporter) steps.refreshReporter();
  if (steps.restart) steps.restart();
}

}  // namespace vantle::overlay
