// Finding the peers a plane wants, for both planes: a DHT loop that looks them up every
// 5 s, an mDNS browser for the local network, and the forced-direct "hole-punch dial"
// both use, so that a relayed link becomes a direct UDP path where the network allows
// it; and the clean-up after the DHT is switched off. Each plane passes its own
// DiscoveryPlaneTable and its targets; nothing is shared between loops.
//
// Thread safety: KadDHTDiscover and MDNSDiscover run on the caller's own thread (a
// plane's task) until ctx ends. HandlePeerFound calls may overlap (the mDNS service
// runs each on a pool job). CloseDHTResidualPeers emits on the host's bus through the
// handler removal, so it runs on its caller's thread, never in an executor job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/discovery/mdns/mdns.h"
#include "p2pstack/p2p/protocol/kad/kad.h"

namespace vantle::p2pguard {
class Guard;
}

namespace vantle::overlay {

inline constexpr std::chrono::seconds kDHTPassInterval{5};
inline constexpr std::chrono::seconds kFindPeerLimit{10};
inline constexpr std::chrono::milliseconds kDialPause{100};
inline constexpr std::chrono::seconds kHolePunchDialLimit{15};
inline constexpr std::chrono::minutes kFoundAddrTTL{2};
inline constexpr std::string_view kDHTDialReason = "dpdt-hole-punch";
inline constexpr std::string_view kMDNSDialReason = "mdns-hole-punch";

// What sets one plane's discovery apart from the other's.
struct DiscoveryPlaneTable {
  std::string_view module;
  std::string_view dhtExitLine;  // Debug, when the DHT loop ends
  bool findPeerFailedLine;       // Debug "FindPeer failed"
  bool discoveredAtInfo;         // "Discovered peer %s via DHT ..." at Info, else Debug
  bool mdnsPeerTable;            // mDNS: peers of the table, with its lines (else the controller's)
  bool residualAllConns;         // residual candidates from every connection, else direct ones only
  std::string_view mdnsService;
};

// Whether one of the connections to the peer is direct (not through a relay circuit)
// and runs over UDP.
bool HasDirectUDPConn(p2p::host::Host& host, const p2p::peer::ID& id);

// The dial context of a hole-punch dial: simultaneous connect as client with
// `reason`, force-direct, limited connections allowed, 15 s per dial and overall.
std::pair<util::ContextPtr, util::CancelFunc> HolePunchDialContext(const util::ContextPtr& ctx,
                                                                   std::string_view reason);

// The last logged outcome per peer, so that each change is logged once.
class DialStateMemory {
 public:
  DialStateMemory(std::string_view module, std::string_view fn) : module_(module), fn_(fn) {}
  void Record(const p2p::peer::ID& id, const util::Status& outcome);

 private:
  std::string module_, fn_;
  std::mutex mu_;
  std::unordered_map<std::string, bool> last_;  // guarded by mu_
};

// Adds the addresses (public first) for 2 minutes, dials under the hole-punch context
// and records the outcome.
util::Status HolePunchDial(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& id,
                           const std::vector<p2p::multiaddr::Multiaddr>& addrs, std::string_view reason,
                           DialStateMemory& memory);

// ---- DHT ----

struct DHTDiscoverParams {
  // The peers to find on this pass, in order (read once per pass).
  std::function<std::vector<p2p::peer::ID>()> targets;
  // Opens the datastore (the plane's directory).
  std::function<util::Result<std::shared_ptr<p2p::kad::Datastore>>()> openStore;
  // Before a dial of a found peer (the data plane's hub event); may be null.
  std::function<void(const p2p::peer::ID&)> beforeDial;
  p2pguard::Guard* guard = nullptr;      // null: the process-wide guard
  util::TimerService* timers = nullptr;  // null: the process-wide one
  p2p::kad::Options kad;                 // client mode; the store is set by the loop
  std::function<void()> afterPass;       // tests: told when each pass has ended
};

// Opens the store, creates the DHT client and bootstraps it, each failure logged as a
// warning with the error and tried again with exponential back-off until ctx ends;
// then a pass at once and one every 5 s, and a new bootstrap every 10 min. Marks `wg`
// done when it returns (the caller added one).
void KadDHTDiscover(const DiscoveryPlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                    util::WaitGroup& wg, DHTDiscoverParams params);

// ---- mDNS ----

struct MDNSParams {
  // The data plane: the identifiers of the peer table's entries (one per entry, keys
  // not looked at). The control plane: the controller.
  std::function<std::vector<p2p::peer::ID>()> targets;
  std::function<void(const p2p::peer::ID&)> beforeDial;  // may be null
  p2pguard::Guard* guard = nullptr;
  p2p::mdns::Options mdns;
};

class discoveryNotifee final : public p2p::mdns::Notifee {
 public:
  discoveryNotifee(const DiscoveryPlaneTable& plane, util::ContextPtr ctx, p2p::host::Host& host,
                   MDNSParams params);
  void HandlePeerFound(p2p::peer::AddrInfo pi) override;

 private:
  const DiscoveryPlaneTable& plane_;
  util::ContextPtr ctx_;
  p2p::host::Host& host_;
  MDNSParams params_;
  DialStateMemory lastDialOK;
};

// Runs the mDNS service under the plane's service name until ctx ends. Marks `wg`
// done when it returns (the caller added one).
void MDNSDiscover(const DiscoveryPlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                  util::WaitGroup& wg, MDNSParams params);

// ---- clean-up ----

// Removes the DHT handlers and resets every DHT stream.
void resetDHTLocalState(p2p::host::Host* host);

// resetDHTLocalState, then every peer the DHT brought (peers the store lists with a
// DHT protocol, and the remote peers of the connections) not in `keep` is
// disconnected and forgotten; peers in `keep` only lose their DHT protocols.
void CloseDHTResidualPeers(const DiscoveryPlaneTable& plane, p2p::host::Host* host,
                           const std::set<p2p::peer::ID>& keep);

}  // namespace vantle::overlay
