/*
 * Fits the discovery loops of vantle::overlay to the data plane. The functions here turn the peer
 * table and DiscoveryExtras into the loops' parameters and pass them on with kDataPlaneDiscovery.
 * The target callbacks hold the peer table by reference and read it anew when called, so later
 * changes to the table are seen and the table must outlive the loops. The clean-up instead takes
 * one snapshot of the identifiers to keep.
 */
#include "internal/dataPlane/p2p/discovery.h"

#include "internal/dataPlane/p2p/dht_store.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "platform/paths.h"

namespace vantle::dataplane::overlay {

const vantle::overlay::DiscoveryPlaneTable kDataPlaneDiscovery{
    .module = "dataplane",
    .dhtExitLine = "Exiting kad dht discover",
    .findPeerFailedLine = true,
    .discoveredAtInfo = true,
    .mdnsPeerTable = true,
    .residualAllConns = false,
    .mdnsService = "_vantleagent-vpn._udp",
};

namespace {

// The closure copies the hub callback but keeps mechanism and msg as views, so callers must pass
// text that outlives the loop, such as literals. msg is used only when no callback is set.
std::function<void(const p2p::peer::ID&)> HubSender(const DiscoveryExtras& extras, std::string_view mechanism,
                                                    std::string_view msg) {
  auto send = extras.hubEvent;
  return [send, mechanism, msg](const p2p::peer::ID& id) {
    if (send) {
      send(id, mechanism);
    } else {
      HolePunchWebSocket().Send(id.String(), msg, "AddressExchange", mechanism);
    }
  };
}

}  // namespace

std::vector<p2p::peer::ID> DHTTargets(const PeerTableMap& table) {
  std::vector<p2p::peer::ID> out;
  std::set<p2p::peer::ID> seen;
  table.Range([&](const std::string& key, const p2p::peer::ID& id) {
    if (key.find('/') == std::string::npos && !id.empty() && seen.insert(id).second) out.push_back(id);
    return true;
  });
  return out;
}

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                    util::WaitGroup& wg, DiscoveryExtras extras) {
  vantle::overlay::DHTDiscoverParams p;
  p.targets = [&peerTable] { return DHTTargets(peerTable); };
  const std::string dir = extras.dhtDir.empty() ? platform::DataPlaneDHTDir() : extras.dhtDir;
  // Opening is left to the loop, so a refused directory reaches it as an error it can log and
  // retry. dir is captured by value because this callback may run after the locals are gone.
  p.openStore = [dir]() -> util::Result<std::shared_ptr<p2p::kad::Datastore>> {
    VTRY_ASSIGN(auto s, SQLiteDatastore::Open(dir));
    return std::shared_ptr<p2p::kad::Datastore>(std::move(s));
  };
  p.beforeDial = HubSender(extras, kMechanismDPDT, "Find peer via node discover mechanism");
  p.guard = extras.guard;
  p.timers = extras.timers;
  p.kad = extras.kad;
  p.afterPass = extras.afterPass;
  vantle::overlay::KadDHTDiscover(kDataPlaneDiscovery, ctx, host, wg, std::move(p));
}

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                    const model::dataplane::SecureOption&, util::WaitGroup& wg, const LinkStatusFn&) {
  KadDHTDiscover(ctx, host, peerTable, wg);
}

void MDNSDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                  util::WaitGroup& wg, DiscoveryExtras extras) {
  vantle::overlay::MDNSParams p;
  // Unlike DHTTargets, this passes on the identifier of every key, subnet keys included, without
  // removing empty or repeated ones.
  p.targets = [&peerTable] {
    std::vector<p2p::peer::ID> out;
    peerTable.Range([&](const std::string&, const p2p::peer::ID& id) {
      out.push_back(id);
      return true;
    });
    return out;
  };
  p.beforeDial = HubSender(extras, kMechanismMDNS, "Find peer via mDNS discover mechanism");
  p.guard = extras.guard;
  p.mdns = extras.mdns;
  vantle::overlay::MDNSDiscover(kDataPlaneDiscovery, ctx, host, wg, std::move(p));
}

void CloseDHTResidualPeers(p2p::host::Host* host, const PeerTableMap& peerTable) {
  if (!host) return;
  std::set<p2p::peer::ID> keep;
  // Subnet keys count here, so a peer known only by a subnet is kept as well.
  peerTable.Range([&](const std::string&, const p2p::peer::ID& id) {
    if (!id.empty()) keep.insert(id);
    return true;
  });
  vantle::overlay::CloseDHTResidualPeers(kDataPlaneDiscovery, host, keep);
}

}  // namespace vantle::dataplane::overlay
