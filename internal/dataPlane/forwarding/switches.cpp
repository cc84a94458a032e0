// The run-time switches of a plane: the tunnel mode, the DHT and mDNS workers, the
// relay connector and the hole-punch runtime, the relay settings and the session
// reporter.
//
// A worker's fields (its cancel and its completion queue) are set under its lock by the
// one that starts it. A worker that ends by itself clears them only while the
// completion field still holds its own queue, so an older worker never clears a newer
// one's. A switch-off takes and clears the fields under the lock, then cancels and
// waits outside it. A completion queue is closed, never written.
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "internal/billing/session_reporter.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/receive_datagram.h"
#include "internal/logger/logger.h"
#include "internal/overlay/relay_loop.h"
#include "util/blocking_pool.h"
#include "util/go.h"
#include "util/text.h"

namespace vantle::dataplane::forwarding {

namespace {

logger::Entry SwitchLog(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

using DoneChan = std::shared_ptr<util::Chan<bool>>;

DoneChan NewDone() { return std::make_shared<util::Chan<bool>>(0); }

// Runs one worker on a task counted in the plane's WG: `start` is given a group of its
// own, and the task waits for it (a worker that returned at once still runs), then
// runs `ended`. The task holds the plane until then.
void RunWorker(const DataPlanePtr& plane, const util::ContextPtr& ctx,
               std::function<void(const util::ContextPtr&, DataPlane&, util::WaitGroup&)> start,
               std::function<void()> ended) {
  util::Go(ctx, plane->WG, util::TaskExit(""),
           [plane, start = std::move(start), ended = std::move(ended)](const util::ContextPtr& c) {
             util::WaitGroup own;
             own.Add(1);
             if (start) {
               start(c, *plane, own);
             } else {
               own.Done();
             }
             own.Wait();
             ended();
           });
}

// Waits for `done` to close or kWorkerStopWait on the plane's clock, whichever is
// first. True when it closed.
bool WaitStopped(DataPlane& p, const DoneChan& done) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kWorkerStopWait, p.timers);
  auto r = done->Recv(ctx);
  cancel();
  return !r.ok() && util::Is(r.error(), util::ErrClosed);
}

void waitForDHTShutdown(DataPlane& p, const DoneChan& done) {
  if (!done) return;
  auto log = SwitchLog("set_dht_enabled");
  if (WaitStopped(p, done)) {
    log.Debug("DHT workers stopped");
  } else {
    log.Warn("Timeout waiting for DHT workers to stop, cleaning residual peers anyway");
  }
}

void waitForMDNSShutdown(DataPlane& p, const DoneChan& done) {
  if (!done) return;
  auto log = SwitchLog("set_mdns_enabled");
  if (WaitStopped(p, done)) {
    log.Debug("mDNS worker stopped");
  } else {
    log.Warn("Timeout waiting for mDNS worker to stop");
  }
}

// Clears `w` when it still holds `done`, under `mu`, then closes `done`.
void EndWorker(std::mutex& mu, Worker& w, const DoneChan& done) {
  {
    std::lock_guard lk(mu);
    if (w.Done == done) w = Worker{};
  }
  done->Close();
}

// Takes the worker's fields out, cancels it and waits without a limit for its end.
void StopAndWait(Worker w) {
  if (w.Cancel) w.Cancel();
  if (w.Done) (void)w.Done->Recv();
}

}  // namespace

// ---- tunnel mode ----

void DataPlane::SetTunnelMode(const std::string& mode) {
  std::string old;
  {
    std::unique_lock lk(TunnelModeMux);
    old = TunnelMode;
    TunnelMode = mode;
    // The packet path reads its own copy, once per pass.
    if (Out) Out->mode = ParseTunnelMode(mode);
  }
  if (mode != old && old == "high_throughput" && Out) Out->fast.FlushPendingBatches();
  forwarding::syncDatagramHandlersForTunnelMode(*this);
}

// ---- DHT and mDNS ----

void DataPlane::SetDHTEnabled(bool enable) {
  std::unique_lock lk(DHTMux);
  const bool wasDisabled = SecureOption.DisableDHT;
  const bool running = static_cast<bool>(DHT.Cancel);
  SecureOption.DisableDHT = !enable;
  if (enable == !wasDisabled && enable == running) return;
  if (enable) {
    if (!Host || running) return;
    auto [child, cancel] = util::WithCancel(Ctx);
    DoneChan done = NewDone();
    DHT = Worker{cancel, done};
    lk.unlock();
    // Both workers count down one shared counter; the last one to end closes the queue.
    // The fields stay set until a switch-off.
    auto left = std::make_shared<std::atomic<int>>(2);
    auto ended = [left, done] {
      if (left->fetch_sub(1) == 1) done->Close();
    };
    DataPlanePtr self = shared_from_this();
    RunWorker(self, child, Workers.bootstrap, ended);
    RunWorker(self, child, Workers.dht, ended);
    return;
  }
  Worker w = std::exchange(DHT, Worker{});
  lk.unlock();
  if (w.Cancel) w.Cancel();
  waitForDHTShutdown(*this, w.Done);
  if (!Host) return;
  if (Workers.closeBootstrapPeers) Workers.closeBootstrapPeers(*this);
  if (Workers.closeDHTResidualPeers) Workers.closeDHTResidualPeers(*this);
}

void DataPlane::SetMDNSEnabled(bool enable) {
  std::unique_lock lk(MDNSMux);
  const bool wasDisabled = SecureOption.DisableMDNSDiscover;
  const bool running = static_cast<bool>(MDNS.Cancel);
  SecureOption.DisableMDNSDiscover = !enable;
  if (enable == !wasDisabled && enable == running) return;
  if (enable) {
    if (!Host || running) return;
    auto [child, cancel] = util::WithCancel(Ctx);
    DoneChan done = NewDone();
    MDNS = Worker{cancel, done};
    lk.unlock();
    RunWorker(shared_from_this(), child, Workers.mdns, [this, done] { EndWorker(MDNSMux, MDNS, done); });
    return;
  }
  Worker w = std::exchange(MDNS, Worker{});
  lk.unlock();
  if (w.Cancel) w.Cancel();
  waitForMDNSShutdown(*this, w.Done);
}

// ---- relay connector and hole punching ----

void DataPlane::startRelayConnector() {
  std::unique_lock lk(RelayMux);
  if (!Host || Relay.Cancel || SecureOption.DisableRelayTransport) return;
  auto [child, cancel] = util::WithCancel(Ctx);
  DoneChan done = NewDone();
  std::vector<std::string> own = SelfOwnRelayAddrs;
  Relay = Worker{cancel, done};
  lk.unlock();
  RunWorker(
      shared_from_this(), child,
      [start = Workers.relay, own = std::move(own)](const util::ContextPtr& c, DataPlane& p, util::WaitGroup& wg) {
        if (start) {
          start(c, p, wg, own);
        } else {
          wg.Done();
        }
      },
      [this, done] { EndWorker(RelayMux, Relay, done); });
}

void DataPlane::startUDPHolePunchRuntime() {
  std::unique_lock lk(RelayMux);
  if (!Host || UDPHolePunch.Cancel || SecureOption.DisableUDPHolePunch) return;
  auto [child, cancel] = util::WithCancel(Ctx);
  DoneChan done = NewDone();
  std::vector<std::string> relays = SelfOwnRelayAddrs;
  std::vector<std::string> ident = IdentificationRelayAddrs;
  UDPHolePunch = Worker{cancel, done};
  lk.unlock();
  if (relays.empty() && Workers.defaultRelayAddrs) relays = Workers.defaultRelayAddrs();
  RunWorker(
      shared_from_this(), child,
      [start = Workers.holePunch, relays = std::move(relays), ident = std::move(ident)](
          const util::ContextPtr& c, DataPlane& p, util::WaitGroup& wg) {
        if (start) {
          start(c, p, wg, relays, ident);
        } else {
          wg.Done();
        }
      },
      [this, done] { EndWorker(RelayMux, UDPHolePunch, done); });
}

void DataPlane::startSwitchableWorkers() {
  std::vector<std::string> own;
  {
    std::lock_guard lk(RelayMux);
    own = SelfOwnRelayAddrs;
  }
  refreshSessionReporter(own);
  bool dht, mdns;
  {
    std::lock_guard lk(DHTMux);
    dht = !SecureOption.DisableDHT;
  }
  {
    std::lock_guard lk(MDNSMux);
    mdns = !SecureOption.DisableMDNSDiscover;
  }
  if (dht) SetDHTEnabled(true);
  if (mdns) SetMDNSEnabled(true);
  startRelayConnector();
  startUDPHolePunchRuntime();
}

// ---- session reporter ----

void DataPlane::holePunchSuccessCallback(const std::string& peer, const std::string& device,
                                         const std::string& relay) {
  std::shared_ptr<billing::SessionReporter> r;
  {
    std::lock_guard lk(SessionReporterMux);
    r = SessionReporter;
  }
  if (r) r->OnDirectEstablished(peer, device, relay);
}

void DataPlane::stopSessionReporter() {
  std::shared_ptr<billing::SessionReporter> old;
  {
    std::lock_guard lk(SessionReporterMux);
    old = std::move(SessionReporter);
  }
  if (old) old->Stop();
}

void DataPlane::refreshSessionReporter(const std::vector<std::string>& relays) {
  stopSessionReporter();
  if (!Ctx || !Host || relays.empty() || !Workers.newSessionReporter) return;
  auto r = Workers.newSessionReporter(*this, relays);
  std::lock_guard lk(SessionReporterMux);
  SessionReporter = std::move(r);
}

// ---- relay settings ----

void DataPlane::disconnectRelayPeers(const std::vector<std::string>& oldRelays,
                                     const std::vector<std::string>& newRelays) {
  if (!Host) return;
  const auto oldIDs = vantle::overlay::RelayPeerIDsForAddrs(oldRelays);
  const auto newIDs = vantle::overlay::RelayPeerIDsForAddrs(newRelays);
  auto log = SwitchLog("set_relay_config");
  for (const auto& id : oldIDs) {
    if (newIDs.contains(id)) continue;
    log.Infof("disconnecting stale relay peer {}", util::ShortString(id.String()));
    if (!Workers.closePeer) continue;
    auto close = [self = shared_from_this(), id] { self->Workers.closePeer(*self, id); };
    // A full pool must not keep the stale connections open.
    util::RunMustRun(util::DefaultBlockingPool(), std::move(close));
  }
}

void DataPlane::SetRelayConfig(const std::vector<std::string>& relays,
                               const std::optional<std::vector<std::string>>& identification, int64_t rateMbps) {
  const std::vector<std::string> defaults = Workers.defaultRelayAddrs ? Workers.defaultRelayAddrs()
                                                                      : std::vector<std::string>{};
  const std::vector<std::string>& newRelays = relays;
  const std::vector<std::string>& newRelaysOrDefault = newRelays.empty() ? defaults : newRelays;
  std::vector<std::string> oldRelays, newIdent;
  Worker oldRelay, oldPunch;
  bool restartRelay = false, restartPunch = false;
  {
    std::lock_guard lk(RelayMux);
    oldRelays = SelfOwnRelayAddrs;
    newIdent = identification ? *identification : IdentificationRelayAddrs;
    const int64_t newRate = newRelays.empty() ? kDefaultRelayRateLimit : rateMbps * kBytesPerMbit;
    if (newRelays == oldRelays && newIdent == IdentificationRelayAddrs && newRate == RelayRateLimit.load()) return;
    oldRelay = std::exchange(Relay, Worker{});
    oldPunch = std::exchange(UDPHolePunch, Worker{});
    SelfOwnRelayAddrs = newRelays;
    IdentificationRelayAddrs = newIdent;
    RelayRateLimit = newRate;
    const bool started = NodeStatus.load() && Ctx && Host;
    restartRelay = started && !SecureOption.DisableRelayTransport;
    restartPunch = started && !SecureOption.DisableUDPHolePunch;
  }
  SwitchLog("set_relay_config")
      .Infof("applying relay config update at runtime: relay_addrs={} identification_relay_addrs={} rate_limit_mbps={}",
             newRelays, newIdent, rateMbps);
  StopAndWait(std::move(oldRelay));
  StopAndWait(std::move(oldPunch));
  disconnectRelayPeers(oldRelays.empty() ? defaults : oldRelays, newRelaysOrDefault);
  refreshSessionReporter(newRelays);
  if (restartRelay) startRelayConnector();
  if (restartPunch) startUDPHolePunchRuntime();
}

}  // namespace vantle::dataplane::forwarding
