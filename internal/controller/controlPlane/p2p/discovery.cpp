/*
 * Fills the parameter structs of the shared discovery loops so that they look for one peer, the
 * controller, and hands them over with this plane's table. The DHT and mDNS calls share the
 * caller's context and wait group, and take their optional hooks from DiscoveryExtras. The
 * residual clean-up is a separate call that reads the relay list at that moment, so it should run
 * once that list is current.
 */
#include "internal/controller/controlPlane/p2p/discovery.h"

#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/dataPlane/p2p/dht_store.h"
#include "platform/paths.h"

namespace vantle::controlplane::overlay {

const vantle::overlay::DiscoveryPlaneTable kControlPlaneDiscovery{
    .module = "controlplane",
    .dhtExitLine = "Exiting kad_dht_discover",
    .findPeerFailedLine = false,
    .discoveredAtInfo = false,
    .mdnsPeerTable = false,
    .residualAllConns = true,
    .mdnsService = "_vantlelink-vpn._udp",
};

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& controller,
                    util::WaitGroup& wg, DiscoveryExtras extras) {
  vantle::overlay::DHTDiscoverParams p;
  p.targets = [controller] { return std::vector<p2p::peer::ID>{controller}; };
  // The directory is settled here and copied into the opener, which therefore needs nothing from
  // this call's stack whenever the loop runs it.
  const std::string dir = extras.dhtDir.empty() ? platform::ControlPlaneDHTDir() : extras.dhtDir;
  p.openStore = [dir]() -> util::Result<std::shared_ptr<p2p::kad::Datastore>> {
    VTRY_ASSIGN(auto s, dataplane::overlay::SQLiteDatastore::Open(dir));
    return std::shared_ptr<p2p::kad::Datastore>(std::move(s));
  };
  p.guard = extras.guard;
  p.timers = extras.timers;
  p.kad = extras.kad;
  p.afterPass = extras.afterPass;
  vantle::overlay::KadDHTDiscover(kControlPlaneDiscovery, ctx, host, wg, std::move(p));
}

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const std::string&,
                    const p2p::peer::ID& controller, util::WaitGroup& wg) {
  // Four arguments select the overload above, with default extras: the plane's own DHT directory
  // and no guard, timers or pass hook set here.
  KadDHTDiscover(ctx, host, controller, wg);
}

void MDNSDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& controller,
                  util::WaitGroup& wg, DiscoveryExtras extras) {
  vantle::overlay::MDNSParams p;
  p.targets = [controller] { return std::vector<p2p::peer::ID>{controller}; };
  p.guard = extras.guard;
  p.mdns = extras.mdns;
  vantle::overlay::MDNSDiscover(kControlPlaneDiscovery, ctx, host, wg, std::move(p));
}

void CloseDHTResidualPeers(p2p::host::Host* host, const p2p::peer::ID& controller) {
  if (!host) return;
  // The controller goes in first, so it is kept even when the relay list is empty. A relay that is
  // also the controller adds nothing: controller C with relays C and R gives {C, R}.
  std::set<p2p::peer::ID> keep{controller};
  for (const auto& [id, info] : RelayPlane().RelayPeers()) keep.insert(id);
  vantle::overlay::CloseDHTResidualPeers(kControlPlaneDiscovery, host, keep);
}

}  // namespace vantle::controlplane::overlay
