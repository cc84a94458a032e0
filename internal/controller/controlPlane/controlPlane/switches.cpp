// The run-time switches of the control plane: the DHT and mDNS workers, the relay
// worker and the hole-punch worker, the session reporter, and the stored DHT switch.
// The workers follow the protocol of internal/overlay/switch_worker.h; their bodies are
// the control-plane node's (DefaultSwitchWorkers).
#include "internal/billing/session_reporter.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/p2p/discovery.h"
#include "internal/controller/controlPlane/p2p/holepunch.h"
#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/database/control_plane.h"
#include "internal/overlay/overlay.h"

namespace vantle::controlplane {

namespace {

namespace cpov = vantle::controlplane::overlay;

// `own` is the configured relay list and may be empty. The worker has already been added to `wg`
// by its starter, so the path without a host must count itself off, or a later wait on the group
// would not see it end.
void StartRelay(const util::ContextPtr& ctx, ControlPlane& p, util::WaitGroup& wg, std::vector<std::string> own) {
  auto host = p.Host->Libp2pHost();
  if (!host) return wg.Done();
  // Holds the record by reference, so the record must outlive the worker. An unknown link gives
  // nullopt, which keeps it apart from a link with an empty status.
  cpov::LinkStatusFn status = [&p](const std::string& id) -> std::optional<std::string> {
    auto l = p.LinkStatus.Load(id);
    if (!l) return std::nullopt;
    return l->Status;
  };
  // The save can last through several retries. The lock keeps the record alive for that time, and
  // a record that is already gone turns the call into a no-op.
  std::weak_ptr<ControlPlane> weak = p.weak_from_this();
  auto reached = [weak] {
    if (auto cp = weak.lock()) (void)cp->saveToControllerWhenReachable();
  };
  (void)cpov::RelayKeepAlive(ctx, *host, std::move(status), p.ControllerID.String(), std::move(reached), wg,
                             cpov::RelayPlane(), std::move(own));
}

void StartHolePunch(const util::ContextPtr& ctx, ControlPlane& p, util::WaitGroup& wg, std::vector<std::string> relays,
                    std::vector<std::string> ident) {
  auto host = p.Host->Libp2pHost();
  if (!host) return wg.Done();
  // A successful punch goes back to the record, which passes it on to the session reporter code in
  // the overlay.
  auto onSuccess = [&p](const std::string& a, const std::string& b, const std::string& relay) {
    p.holePunchSuccessCallback(a, b, relay);
  };
  (void)cpov::UDPHolePunchViaRelay(ctx, *host, p.HolePunchStages, p.AgentIP, wg, p.ControllerID.String(),
                                   std::move(relays), std::move(ident), p.DisableRelayTransport, std::move(onSuccess));
}

// A body on the node's libp2p host; without one it ends at once.
SwitchWorkers::Start OnHost(std::function<void(const util::ContextPtr&, ControlPlane&, p2p::host::Host&, util::WaitGroup&)> fn) {
  // The host is looked up at each start and not when the table is built, so the body runs on the
  // node the record has at that moment. `fn` takes over the duty to settle `wg`.
  return [fn = std::move(fn)](const util::ContextPtr& ctx, ControlPlane& p, util::WaitGroup& wg) {
    auto host = p.Host->Libp2pHost();
    if (!host) return wg.Done();
    fn(ctx, p, *host, wg);
  };
}

}  // namespace

// The entries take the record as an argument and capture none, so one table fits any record, and a
// test can replace single entries without touching the switch logic.
SwitchWorkers DefaultSwitchWorkers() {
  SwitchWorkers w;
  w.bootstrap = OnHost([](const util::ContextPtr& ctx, ControlPlane&, p2p::host::Host& h, util::WaitGroup& wg) {
    cpov::ConnectToBootstrapNodes(ctx, h, wg);
  });
  w.dht = OnHost([](const util::ContextPtr& ctx, ControlPlane& p, p2p::host::Host& h, util::WaitGroup& wg) {
    cpov::KadDHTDiscover(ctx, h, p.ControllerIP, p.ControllerID, wg);
  });
  w.mdns = OnHost([](const util::ContextPtr& ctx, ControlPlane& p, p2p::host::Host& h, util::WaitGroup& wg) {
    cpov::MDNSDiscover(ctx, h, p.ControllerID, wg);
  });
  w.relay = StartRelay;
  w.holePunch = StartHolePunch;
  // Works from the list of known bootstrap nodes, not from the open connections, so ClosePeer is
  // also called for nodes that this plane may not be connected to.
  w.closeBootstrapPeers = [](ControlPlane& p) {
    for (const auto& [id, info] : vantle::overlay::BootstrapNodeInfos()) p.Host->ClosePeer(id);
  };
  w.closeDHTResidualPeers = [](ControlPlane& p) { cpov::CloseDHTResidualPeers(p.Host->Libp2pHost().get(), p.ControllerID); };
  w.closePeer = [](ControlPlane& p, const p2p::peer::ID& id) { p.Host->ClosePeer(id); };
  // The fallback when no relays are configured. The hole-punch worker is then started with this
  // list, while the relay worker still gets the empty one.
  w.defaultRelayAddrs = [] { return cpov::RelayPlane().DefaultRelayAddrs(); };
  // A null result means there is no reporter, which callers must expect. The reporter runs on the
  // plane's own context, so cancelling a single switch does not end it.
  w.newSessionReporter = [](ControlPlane& p,
                            const std::vector<std::string>& relays) -> std::shared_ptr<billing::SessionReporter> {
    auto host = p.Host->Libp2pHost();
    if (!host) return nullptr;
    return billing::NewSessionReporter(p.Ctx, *host, relays, p.AgentID.String(), config::VANTLEAGENTCFG().HostName);
  };
  return w;
}

// ---- DHT and mDNS ----

void ControlPlane::SetDHTEnabled(bool enabled) {
  // The stored flag is the inverse of `enabled`: switching on clears DisableDHT. The timers bound
  // how long a switch-off waits for its workers, 5 s on the environment's clock, so a stuck worker
  // cannot block the caller for good.
  vantle::overlay::SetDHTEnabled(*this, DisableDHT, enabled, *CurrentEnvironment().timers, kLogModule);
}

void ControlPlane::SetMDNSEnabled(bool enabled) {
  vantle::overlay::SetMDNSEnabled(*this, DisableMDNS, enabled, *CurrentEnvironment().timers, kLogModule);
}

// ---- relay and hole punching ----

void ControlPlane::startRelayConnector() { vantle::overlay::startRelayConnector(*this, DisableRelayTransport); }

void ControlPlane::startUDPHolePunchRuntime() {
  vantle::overlay::startUDPHolePunchRuntime(*this, DisableUDPHolePunch);
}

// Starts the relay and hole-punch workers too, not just the two whose flags are passed here. A
// switch that is off leaves its worker out.
void ControlPlane::startSwitchableWorkers() { vantle::overlay::startSwitchableWorkers(*this, DisableDHT, DisableMDNS); }

// ---- session reporter ----

void ControlPlane::holePunchSuccessCallback(const std::string& peerA, const std::string& peerB,
                                            const std::string& relay) {
  vantle::overlay::holePunchSuccessCallback(*this, peerA, peerB, relay);
}

void ControlPlane::stopSessionReporter() { vantle::overlay::stopSessionReporter(*this); }

// An empty list leaves the plane without a reporter: the default relays that stand in for it do
// not get one.
void ControlPlane::refreshSessionReporter(const std::vector<std::string>& relays) {
  vantle::overlay::refreshSessionReporter(*this, relays);
}

// ---- the stored DHT switch ----

bool SetDHTConfig(bool enable) {
  namespace db = database::controlplane;
  // The save writes all four switches at once, so the other three are read first and handed back
  // unchanged. The record stores "disabled" flags, hence the negated `enable`.
  const auto opt = db::GetSecureOption();
  if (auto st = db::SaveSecureOption(!enable, opt.DisableRelayTransport, opt.DisableUDPHolePunch, opt.DisableMDNS);
      !st) {
    logger::With({{"module", std::string(kLogModule)}, {"fn", "set_dht_config"}})
        .WithError(st.error())
        .Warn("Failed to store the control plane DHT switch");
  }
  // Reached after a failed write as well, so the running plane follows the switch even if the
  // store did not. A plane that is off is left alone.
  if (auto cp = CurrentControlPlane(); cp && cp->Status) cp->SetDHTEnabled(enable);
  return true;
}

}  // namespace vantle::controlplane
