// Discovery through relays: a temporary node that reserves a slot on the relays of the
// provision key (else the configured discovery relays), keeps the reservations, and
// every 5 s reaches the key's controller through a relay circuit with the agent's
// description.
#include <atomic>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/controller/provision/overlay_discover.h"
#include "internal/controller/provision/profile.h"
#include "internal/controller/provision/provision_key.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/controller/provision/routine_parts.h"
#include "internal/database/control_plane.h"
#include "internal/network/dns/dns.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "util/text.h"
#include "util/time_text.h"
#include "util/wait_group.h"

namespace vantle::provision {

namespace {

constexpr std::string_view kRelayFn = "relay_discover";
constexpr std::string_view kRelayDialReason = "controlplane-discover-relay";

// One flag serves the whole process and is created on first use. RelayDiscover holds it through
// RunningFlag, so a call that overlaps a running one returns at once.
std::atomic<bool>& RelayRunning() {
  static std::atomic<bool> running{false};
  return running;
}

std::string Short(const p2p::peer::ID& id) { return util::ShortString(id.String()); }
std::string When(util::WallTime t) { return util::FormatLocalTime(t, ' ', false); }

// A missing record and a record with an empty Id both count as having no identity, so in either
// case RelayPass still sends the description.
bool HasControlPlaneIdentity() {
  auto node = database::controlplane::GetNodeCfg();
  return node && !node->Id.empty();
}

// After a failed dial the swarm refuses that peer for a while. Clearing the backoff lets the next
// pass dial again instead of failing on the earlier error. If the network is not a Swarm the cast
// yields null and nothing happens.
void ClearBackoff(p2p::host::Host& host, const p2p::peer::ID& id) {
  if (auto* sw = dynamic_cast<p2p::swarm::Swarm*>(host.Network().get())) sw->Backoff().Clear(id);
}

// The controller through the relay's circuit, unless the node is connected to it.
bool ReachThrough(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& relay,
                  const p2p::peer::ID& controller) {
  // Any open connection will do, including one that an earlier pass made through another relay.
  if (!host.Network()->ConnsToPeer(controller).empty()) return true;
  auto log = ProvisionLog(kRelayFn);
  // For relay R and controller C the text is /p2p/R/p2p-circuit/p2p/C. AddrInfoFromP2pAddr splits
  // off the last component, which gives peer C with the address /p2p/R/p2p-circuit. The text holds
  // no transport address for R, so the dial depends on what the host already knows of R from
  // reserving there.
  auto circuit = p2p::multiaddr::NewMultiaddr(fmt::format("/p2p/{}/p2p-circuit/p2p/{}", relay.String(), controller.String()));
  if (!circuit) {
    log.Debugf("failed to create client relay address: {}", circuit.error().Message());
    return false;
  }
  auto info = p2p::peer::AddrInfoFromP2pAddr(*circuit);
  if (!info) {
    log.Debugf("failed to create peer.AddrInfo from client relay address: {}", info.error().Message());
    return false;
  }
  ClearBackoff(host, controller);
  ClearBackoff(host, relay);
  auto dial = p2p::network::WithAllowLimitedConn(util::WithTimeout(ctx, kDiscoverDialTime).first,
                                                 std::string(kRelayDialReason));
  if (auto st = host.Connect(dial, *info); !st) {
    (void)host.Network()->ClosePeer(relay);
    log.Debugf("failed to connect to client relay {}: {}", Short(controller), st.error().Message());
    return false;
  }
  return true;
}

// One pass: through each reserved relay in turn until the description is delivered.
void RelayPass(const util::ContextPtr& ctx, const util::CancelFunc& cancel, p2p::host::Host& host,
               const p2p::peer::ID& controller, RelayReservations& reservations) {
  if (ctx->Done()) return;
  if (ControllerConnected()) return cancel();
  auto log = ProvisionLog(kRelayFn);
  // This is a copy, so the keeper can change the table during the pass. It still lists relays
  // whose reservation has lapsed or was forgotten, which is why each one goes through ValidForPass
  // below.
  const auto relays = reservations.Reserved();
  log.Debugf("attempting to discover control plane {} via {} relay peers", Short(controller), relays.size());
  const p2p::network::ProtocolID proto{std::string(kDiscoverProtocol)};
  for (const auto& relay : relays) {
    if (ctx->Done()) return;
    if (!reservations.ValidForPass(relay)) continue;
    if (!ReachThrough(ctx, host, relay, controller)) {
      // The relay's connection was closed, and the reservation with it: the keeper's
      // next round makes a new one.
      reservations.Forget(relay);
      continue;
    }
    // A relayed connection is normally a limited one, and libp2p opens no stream on it unless the
    // context allows that explicitly.
    auto open = p2p::network::WithAllowLimitedConn(util::WithTimeout(ctx, kDiscoverStreamTime).first,
                                                   std::string(kRelayDialReason));
    auto s = host.NewStream(open, controller, std::span<const p2p::network::ProtocolID>(&proto, 1));
    // Unlike a failed connect, a failed stream leaves the reservation in place, so the next pass
    // can use this relay again.
    if (!s) {
      log.Debugf("failed to create stream to control plane {} via relay peer {}: {}", Short(controller), Short(relay),
                 s.error().Message());
      continue;
    }
    log.Debugf("created new stream to control plane {} via relay peer {}", Short(controller), Short(relay));
    (void)(*s)->SetDeadline(util::SystemClock().Now() + kDiscoverStreamTime);
    // An agent that has its identity waits for its controller; it only keeps the way open.
    if (!HasControlPlaneIdentity()) {
      log.Debugf("sending discover response to control plane {} via relay peer {}", Short(controller), Short(relay));
      if (WriteDescription(**s, host.ID().String(), kRelayFn)) {
        (void)(*s)->Close();
        // One delivery ends the pass and the remaining relays are not tried. Later passes may send
        // the description again until the run is cancelled.
        return;
      }
    }
    (void)(*s)->Close();
  }
  // Reached when no relay led to a delivery. Connecting adds the circuit address to the peerstore;
  // dropping the controller's addresses keeps circuits of this pass from being dialled in later
  // ones.
  host.Peerstore()->ClearAddrs(controller);
}

// Binds the operations of RelayReservations to this node. The closures share ownership of the
// host, and connect and reserve derive their timeouts from the run's context, so cancelling the
// run also ends a call in progress.
RelayOps NodeRelayOps(const util::ContextPtr& ctx, const std::shared_ptr<p2p::host::Host>& host) {
  RelayOps ops;
  ops.connect = [ctx, host](const p2p::peer::AddrInfo& relay) {
    return host->Connect(util::WithTimeout(ctx, kDiscoverDialTime).first, relay);
  };
  ops.reserve = [ctx, host](const p2p::peer::AddrInfo& relay) -> util::Result<util::WallTime> {
    VTRY_ASSIGN(auto r, p2p::circuitv2::client::Reserve(util::WithTimeout(ctx, kReserveTime).first, *host, relay));
    return r.Expiration;
  };
  ops.closePeer = [host](const p2p::peer::ID& id) { (void)host->Network()->ClosePeer(id); };
  return ops;
}

util::Result<p2p::config::NodePtr> RelayNode() {
  namespace cfg = p2p::config;
  // Black-hole detection off: one window, no success needed.
  VTRY_ASSIGN(auto counter, p2p::swarm::BlackHoleSuccessCounter::New(1, 0, "UDP"));
  return cfg::New({cfg::NATPortMap(), cfg::ResourceManager(p2p::network::NullResourceManager::Get()),
                   cfg::UDPBlackHoleSuccessCounter(counter)});
}

// The watcher's reason to stop the run; none while it may go on.
std::optional<std::string_view> StopReason(const std::string& key) {
  // Checked first, so a connected controller is the reason given even when the key has changed as
  // well. The returned views point at string literals and stay valid after the call.
  if (ControllerConnected()) return "control plane connected, stopping relay discover";
  const std::string now = config::VANTLEAGENTCFG().ProvisionKey;
  if (now.empty()) return "provision key is empty, stopping relay discover";
  if (now != key) return "provision key changed, stopping relay discover";
  return std::nullopt;
}

}  // namespace

DiscoveryRelaySettings CurrentDiscoveryRelaySettings() {
  const auto o = config::VANTLEAGENTCFG().Overlay;
  return {o.DiscoveryRelayAddrs, o.OnpremControllerHost, o.OnpremControllerPeerID};
}

overlay::PeerTable getRelayPeers(const std::vector<std::string>& relays, const DiscoveryRelaySettings& settings,
                                 const ResolveIPv4& resolve) {
  // Relays named by the key replace the configured ones completely. If none of them is usable the
  // result is empty; there is no fall back to the settings.
  if (!relays.empty()) return overlay::GenUsableAddress(relays);
  std::vector<std::string> list = settings.relayAddrs;
  // The on-premises relay is added to the configured ones, and needs a host, a peer ID and a
  // resolver. If the name does not resolve, the configured list is used alone.
  if (!settings.onpremHost.empty() && !settings.onpremPeerID.empty() && resolve) {
    if (auto ip = resolve(settings.onpremHost)) {
      for (const char* t : controlplane::overlay::kOnPremRelayTemplates) {
        // The address fills the template's placeholder and the peer ID is appended as plain text,
        // so a template has to end exactly where the peer ID begins.
        list.push_back(fmt::format(fmt::runtime(t), *ip) + settings.onpremPeerID);
      }
    }
  }
  return overlay::GenUsableAddress(list);
}

overlay::PeerTable getRelayPeers(const std::vector<std::string>& relays) {
  return getRelayPeers(relays, CurrentDiscoveryRelaySettings(),
                       [](std::string_view name) { return network::resolveDomainToIPv4(name); });
}

bool RelayReservations::reserve(const p2p::peer::AddrInfo& relay, bool renewal) {
  auto log = ProvisionLog(kRelayFn);
  // Closing first makes connect dial afresh; with the old connection still open it would return
  // without testing whether the relay can be reached.
  if (renewal) ops_.closePeer(relay.ID);
  if (auto st = ops_.connect(relay); !st) {
    log.Debugf("connect to relay peer {} error: {}", Short(relay.ID), st.error().Message());
    return false;
  }
  auto expiry = ops_.reserve(relay);
  if (!expiry) {
    log.Debugf("reserve to relay peer {} error: {}", Short(relay.ID), expiry.error().Message());
    return false;
  }
  {
    // The lock is taken after the network calls, so a slow relay does not hold up readers. Both
    // maps change under one lock, so no reader sees the relay without its expiry.
    std::unique_lock lk(mu_);
    relays_[relay.ID] = relay;
    expiry_[relay.ID] = *expiry;
  }
  if (renewal) {
    log.Debugf("relay peer {} reservation renewed until {}", Short(relay.ID), When(*expiry));
  } else {
    log.Debugf("relay peer {} reservation expires at {}", Short(relay.ID), When(*expiry));
  }
  return true;
}

// Reserves on all relays in parallel, one pool job each, and returns once every job has finished.
// That wait is what allows the jobs to capture the local wait group by reference. A job the pool
// refuses is counted as done here, since otherwise the wait would not end.
std::size_t RelayReservations::ReserveAll(const overlay::PeerTable& relays) {
  util::WaitGroup wg;
  for (const auto& [id, info] : relays) {
    wg.Add();
    if (auto st = pool_.Submit([this, &wg, info = info] {
          (void)reserve(info, false);
          wg.Done();
        });
        !st) {
      wg.Done();
    }
  }
  wg.Wait();
  return Reserved().size();
}

void RelayReservations::Keep(const overlay::PeerTable& relays) {
  auto log = ProvisionLog(kRelayFn);
  for (const auto& [id, info] : relays) {
    std::optional<util::WallTime> expiry;
    {
      // The expiry is copied out so that the lock is released before reserve, which takes the same
      // mutex exclusively.
      std::shared_lock lk(mu_);
      if (auto it = expiry_.find(id); it != expiry_.end()) expiry = it->second;
    }
    // A relay without an expiry, because it was forgotten or its first reservation failed, goes
    // straight to renewal. So does one with exactly kRenewBefore left, as the comparison is
    // strict.
    if (expiry && *expiry - clock_.WallNow() > kRenewBefore) {
      log.Debugf("relay peer {} reservation still valid until {}", Short(id), When(*expiry));
      continue;
    }
    log.Debugf("relay peer {} reservation expired or expiring soon, renewing", Short(id));
    (void)reserve(info, true);
  }
}

std::vector<p2p::peer::ID> RelayReservations::Reserved() const {
  std::shared_lock lk(mu_);
  std::vector<p2p::peer::ID> out;
  for (const auto& [id, info] : relays_) out.push_back(id);
  return out;
}

// Removes the expiry but keeps the entry in relays_. Reserved therefore still lists the relay,
// ValidForPass rejects it, and Keep reserves again if the relay is still in its table.
void RelayReservations::Forget(const p2p::peer::ID& id) {
  std::unique_lock lk(mu_);
  expiry_.erase(id);
}

bool RelayReservations::ValidForPass(const p2p::peer::ID& id) const {
  {
    std::shared_lock lk(mu_);
    auto it = expiry_.find(id);
    // A reservation that expires at this very moment no longer counts.
    if (it != expiry_.end() && it->second > clock_.WallNow()) return true;
  }
  ProvisionLog(kRelayFn).Debugf("relay peer {} has no valid reservation", id.String());
  return false;
}

void RelayDiscover(const util::ContextPtr& parent, const RoutinePeriods& periods) {
  RunningFlag running(RelayRunning());
  if (!running.mine() || ControllerConnected()) return;
  auto log = ProvisionLog(kRelayFn);
  // The watcher compares this copy with the configured key, so a run stays tied to the key it
  // started with.
  const std::string key = config::VANTLEAGENTCFG().ProvisionKey;
  if (key.empty()) return;
  std::string controllerText = key;
  std::vector<std::string> relayList;
  if (auto payload = decodeProvisionKeyPayload(key)) {
    controllerText = std::move(payload->Controller);
    relayList = std::move(payload->Relays);
  }
  auto [ctx, cancel] = util::WithCancel(parent);
  auto controller = p2p::peer::Decode(controllerText);
  if (!controller) {
    log.Debugf("decode provision key error: {}", controller.error().Message());
    cancel();
    return;
  }
  auto& pool = util::DefaultBlockingPool();
  auto& timers = util::DefaultTimerService();
  // Started before the node exists, so that a changed key or a connected controller can also cut
  // short the reserving below. Its first check comes one period after this line.
  PeriodicJob watcher(timers, pool, periods.watch, [key, cancel = cancel] {
    auto reason = StopReason(key);
    if (!reason) return;
    // The log level depends on how the text begins, so this prefix has to match the wording in
    // StopReason.
    if (reason->starts_with("provision key changed")) {
      ProvisionLog(kRelayFn).Info(std::string(*reason));
    } else {
      ProvisionLog(kRelayFn).Debug(std::string(*reason));
    }
    cancel();
  });

  auto node = RelayNode();
  if (!node) {
    log.Debugf("p2p node creation error: {}", node.error().Message());
    cancel();
    return;
  }
  std::shared_ptr<p2p::host::Host> host = *node;
  log.Debug("p2p node created successfully");
  auto reservations = std::make_shared<RelayReservations>(util::SystemClock(), pool, NodeRelayOps(ctx, host));
  const std::size_t reserved = reservations->ReserveAll(getRelayPeers(relayList));
  // The keeper is not started in this case, so the run ends here instead of waiting for a relay to
  // appear.
  if (reserved == 0) {
    log.Debug("no relay peers found, stopping relay discover");
  } else if (!ctx->Done() && !ControllerConnected()) {
    log.Debugf("found {} relay peers", reserved);
    host->SetStreamHandler(std::string(kDiscoverProtocol), [](std::shared_ptr<p2p::network::Stream> s) {
      streamHandler(s, ProfilePath::kRelayStream);
    });
    log.Debug("p2p node stream handler set up");
    {
      // The relay table is built anew each round, so changed settings or a new address for the
      // on-premises host take effect during the run.
      PeriodicJob keeper(timers, pool, kKeeperInterval,
                         [reservations, relayList] { reservations->Keep(getRelayPeers(relayList)); });
      // Declared after the keeper and so destroyed before it. Both destructors wait for their
      // round in flight at the end of this block, before the host is closed.
      PeriodicJob passes(timers, pool, periods.relayPass, [ctx = ctx, cancel = cancel, host, id = *controller,
                                                            reservations] { RelayPass(ctx, cancel, *host, id, *reservations); });
      ctx->Wait();
      log.Debug("relay discover stopped by context done");
      cancel();  // ends a pass or renewal in flight
    }
    log.Debug("stop monitoring relay connections");
  }
  (void)host->Close();
  cancel();
}

// The wrappers narrow each routine to a function of the context alone, which leaves RelayDiscover
// with its default periods.
DiscoveryRoutines OverlayDiscoveryRoutines() {
  return {[](const util::ContextPtr& c) { RelayDiscover(c); }, [](const util::ContextPtr& c) { MDNSDiscover(c); }};
}

}  // namespace vantle::provision
