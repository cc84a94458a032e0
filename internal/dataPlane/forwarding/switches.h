// The data plane's switchable workers: the DHT workers (bootstrap connections and
// Kademlia discovery), the mDNS worker, the relay connector and the hole-punch runtime,
// as the plane starts them. The switches themselves are DataPlane's (SetDHTEnabled,
// SetMDNSEnabled, SetRelayConfig, SetTunnelMode, in switches.cpp).
//
// A worker runs under a child context of the plane's and is given a wait group that
// it marks done once it has ended; it may block until then or return at once and end
// later. The plane counts each worker in its WG for as long as it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/wait_group.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::billing {
class SessionReporter;
}

namespace vantle::dataplane::forwarding {

class DataPlane;

// How long a DHT or mDNS switch-off waits for its workers before it goes on.
inline constexpr std::chrono::seconds kWorkerStopWait{5};

// What the switches start and call outside the plane; DefaultSwitchWorkers gives the
// overlay node's workers, tests give stand-ins. The plane outlives every call.
struct SwitchWorkers {
  using Start = std::function<void(const util::ContextPtr&, DataPlane&, util::WaitGroup&)>;
  Start bootstrap;  // keeps connections to the bootstrap peers
  Start dht;        // Kademlia discovery of the peer table's neighbours
  Start mdns;       // mDNS discovery of the peer table's neighbours
  // Relay reservations and offline neighbours reached through relays; `own` is the
  // plane's own relay list (empty: the default list).
  std::function<void(const util::ContextPtr&, DataPlane&, util::WaitGroup&, std::vector<std::string> own)> relay;
  // Address exchange through `relays` and per-peer hole punching.
  std::function<void(const util::ContextPtr&, DataPlane&, util::WaitGroup&, std::vector<std::string> relays,
                     std::vector<std::string> identification)>
      holePunch;
  // After a DHT switch-off: every connection to the default bootstrap peers, then the
  // DHT's protocols and the peers only the DHT brought.
  std::function<void(DataPlane&)> closeBootstrapPeers;
  std::function<void(DataPlane&)> closeDHTResidualPeers;
  // Closes every connection to the peer; may block.
  std::function<void(DataPlane&, const p2p::peer::ID&)> closePeer;
  // The built-in relay list of the data-plane node.
  std::function<std::vector<std::string>()> defaultRelayAddrs;
  // A session reporter for `relays`, or null when none of them names a peer.
  std::function<std::shared_ptr<billing::SessionReporter>(DataPlane&, const std::vector<std::string>& relays)>
      newSessionReporter;
};

SwitchWorkers DefaultSwitchWorkers();

}  // namespace vantle::dataplane::forwarding
