// Controller discovery over libp2p, each routine on a temporary node of its own that
// lives only while the routine runs:
//
//   MDNSDiscover   finds controllers on the LAN by mDNS ("_vantlelink._udp") and sends
//                  each found peer this agent's description every 10 s;
//   RelayDiscover  reserves a slot on the relays the provision key names (else the
//                  configured discovery relays), reaches the key's controller through a
//                  relay circuit every 5 s and sends it the description, unless the
//                  agent already has a control-plane identity.
//
// Both nodes serve "/controlplane-discover/v1" streams with streamHandler, so the
// controller can send its profile back on the same node: the mDNS node's streams follow
// the LAN rules, the relay node's take a profile only from the key's controller. Both
// routines end within 10 s of the controller being connected (the relay routine also
// when the provision key changes), closing their node (the mDNS service before it).
//
// Threads: each routine runs on the caller's thread (RunDiscover's task) only to build
// its node and to wait; passes, watchers and the reservation keeper are util::Timers
// whose work runs as util::DefaultBlockingPool() jobs, as do the dials, reservations and
// streams. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/provision/discover.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/discovery/mdns/mdns.h"
#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace vantle::provision {

inline constexpr std::string_view kDiscoverServiceName = "_vantlelink._udp";
inline constexpr std::chrono::seconds kMDNSPassInterval{10};
inline constexpr std::chrono::seconds kRelayPassInterval{5};
inline constexpr std::chrono::seconds kRoutineWatchInterval{10};
inline constexpr std::chrono::seconds kKeeperInterval{60};
// A reservation that ends sooner than this is renewed by the keeper.
inline constexpr std::chrono::seconds kRenewBefore{300};
// One discovery stream (opening, writing), one dial, one reservation.
inline constexpr std::chrono::seconds kDiscoverStreamTime{10};
inline constexpr std::chrono::seconds kDiscoverDialTime{15};
inline constexpr std::chrono::seconds kReserveTime{20};
inline constexpr std::size_t kMaxFoundPeers = 64;

// ---- the mDNS peer list ----

// The peers mDNS found, one entry per identity in the order first found: a repeat
// replaces its addresses, and past kMaxFoundPeers the oldest goes. Thread-safe.
class FoundPeers {
 public:
  void Add(const p2p::peer::AddrInfo& info);
  void Remove(const p2p::peer::ID& id);
  std::vector<p2p::peer::AddrInfo> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<p2p::peer::AddrInfo> infos_;  // guarded by mu_
};

// The mDNS service's callback: keeps every peer found but this node in `peers`,
// connecting to it first unless it is connected already.
class discoveryNotifee final : public p2p::mdns::Notifee {
 public:
  discoveryNotifee(std::shared_ptr<p2p::host::Host> h, util::ContextPtr ctx, std::shared_ptr<FoundPeers> peers)
      : h_(std::move(h)), ctx_(std::move(ctx)), peers_(std::move(peers)) {}
  void HandlePeerFound(p2p::peer::AddrInfo info) override;

 private:
  std::shared_ptr<p2p::host::Host> h_;
  util::ContextPtr ctx_;
  std::shared_ptr<FoundPeers> peers_;
};

// Whether a failed discovery stream means the peer does not speak the protocol (it
// refused it in negotiation): such a peer leaves the list, others are tried again.
bool RefusedDiscoverProtocol(const util::Error& e);

// ---- relays ----

// Where the relays come from when the provision key names none.
struct DiscoveryRelaySettings {
  std::vector<std::string> relayAddrs;  // overlay.discovery_relay_addrs
  std::string onpremHost;               // overlay.onprem_controller_host, a ".local" name
  std::string onpremPeerID;             // overlay.onprem_controller_peer_id
};
DiscoveryRelaySettings CurrentDiscoveryRelaySettings();

using ResolveIPv4 = std::function<util::Result<std::string>(std::string_view name)>;

// The relays by identity: `relays` exactly when not empty; otherwise the settings'
// list and, when the on-premises name resolves, the two on-premises relay addresses.
// Texts that do not parse are skipped; the addresses of one peer are merged. The name
// is resolved again on every call.
overlay::PeerTable getRelayPeers(const std::vector<std::string>& relays, const DiscoveryRelaySettings& settings,
                                 const ResolveIPv4& resolve);
// With the current settings and the process-wide resolver.
overlay::PeerTable getRelayPeers(const std::vector<std::string>& relays);

// What the reservations need of the node; tests give their own.
struct RelayOps {
  std::function<util::Status(const p2p::peer::AddrInfo&)> connect;
  std::function<util::Result<util::WallTime>(const p2p::peer::AddrInfo&)> reserve;  // the expiry
  std::function<void(const p2p::peer::ID&)> closePeer;
};

// The relays of one relay-discovery run that hold a reservation, with their expiry.
// A relay joins once a reservation on it succeeded and is never removed during the
// run. Thread-safe.
class RelayReservations {
 public:
  RelayReservations(util::Clock& clock, util::BlockingPool& pool, RelayOps ops)
      : clock_(clock), pool_(pool), ops_(std::move(ops)) {}

  // Connects to and reserves on every relay, each as a job of the pool (the run's
  // first step); failures are logged and skipped. The number of relays reserved.
  std::size_t ReserveAll(const overlay::PeerTable& relays);
  // One round of the keeper: a reservation that ends within kRenewBefore (or none) is
  // made again on a fresh connection.
  void Keep(const overlay::PeerTable& relays);

  std::vector<p2p::peer::ID> Reserved() const;
  // Whether the relay holds a reservation now; logs "relay peer %s has no valid
  // reservation" when it does not.
  bool ValidForPass(const p2p::peer::ID& id) const;
  // The relay's reservation ended with its connection; the keeper's next round
  // reserves again.
  void Forget(const p2p::peer::ID& id);

 private:
  bool reserve(const p2p::peer::AddrInfo& relay, bool renewal);

  util::Clock& clock_;
  util::BlockingPool& pool_;
  RelayOps ops_;
  mutable std::shared_mutex mu_;
  std::map<p2p::peer::ID, p2p::peer::AddrInfo> relays_;  // guarded by mu_
  std::map<p2p::peer::ID, util::WallTime> expiry_;       // guarded by mu_
};

// ---- the routines ----

// How often a routine looks at what ends it and runs its pass; tests in real time
// shorten them.
struct RoutinePeriods {
  std::chrono::milliseconds watch = kRoutineWatchInterval;
  std::chrono::milliseconds mdnsPass = kMDNSPassInterval;
  std::chrono::milliseconds relayPass = kRelayPassInterval;
};

// Each returns at once when it already runs or the controller is connected.
void MDNSDiscover(const util::ContextPtr& ctx, const RoutinePeriods& periods = {});
void RelayDiscover(const util::ContextPtr& ctx, const RoutinePeriods& periods = {});

// The two routines for RunDiscover: RunDiscover(ctx, OverlayDiscoveryRoutines()).
DiscoveryRoutines OverlayDiscoveryRoutines();

}  // namespace vantle::provision
