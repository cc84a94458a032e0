// The data plane's discovery: the DHT and mDNS loops over the peer table (every peer
// identifier of an address key; subnet keys, which name the same peers, are not
// looked up again), the hole-punch hub's events before each dial, the datastore in
// the plane's DHT directory, and the clean-up that keeps the peer table's peers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/sharded_map.h"
#include "util/wait_group.h"
#include "internal/dataPlane/p2p/relay.h"
#include "internal/overlay/discovery.h"
#include "model/dataplane.h"

namespace vantle::dataplane::overlay {

extern const vantle::overlay::DiscoveryPlaneTable kDataPlaneDiscovery;

using PeerTableMap = util::ShardedMap<std::string, p2p::peer::ID>;

// The DHT's targets: the identifier of every key without "/", each once.
std::vector<p2p::peer::ID> DHTTargets(const PeerTableMap& table);

// What tests change; the defaults are the plane's.
struct DiscoveryExtras {
  std::string dhtDir;  // empty: platform::DataPlaneDHTDir()
  // The hub event before a dial; null: HolePunchWebSocket().
  std::function<void(const p2p::peer::ID&, std::string_view mechanism)> hubEvent;
  p2pguard::Guard* guard = nullptr;
  util::TimerService* timers = nullptr;
  std::function<void()> afterPass;
  p2p::kad::Options kad;
  p2p::mdns::Options mdns;
};

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                    util::WaitGroup& wg, DiscoveryExtras extras = {});
// The plane's call: the secure options and the link status have no effect on the loop.
void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                    const model::dataplane::SecureOption& secureOption, util::WaitGroup& wg,
                    const LinkStatusFn& linkStatus);
void MDNSDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const PeerTableMap& peerTable,
                  util::WaitGroup& wg, DiscoveryExtras extras = {});
// Runs on the caller's thread (it emits on the bus); nothing without a host.
void CloseDHTResidualPeers(p2p::host::Host* host, const PeerTableMap& peerTable);

}  // namespace vantle::dataplane::overlay
