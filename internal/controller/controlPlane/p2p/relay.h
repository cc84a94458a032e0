// The control plane's relay loop: its state (with the current relay peers and the
// default relay list), the list of a cycle with the on-premises controller's entries,
// and the entry the plane starts the loop with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/overlay/overlay.h"
#include "internal/overlay/relay_loop.h"

namespace vantle::controlplane::overlay {

extern const vantle::overlay::RelayPlaneTable kControlPlaneRelay;

// The on-premises controller's relay addresses, in this order, each followed by its
// peer identifier.
inline constexpr const char* kOnPremRelayTemplates[] = {"/ip4/{}/udp/4002/quic-v1/p2p/", "/ip4/{}/tcp/4002/p2p/"};

// The controller's link status text by its identifier text; nullopt: no record.
using LinkStatusFn = std::function<std::optional<std::string>(const std::string& id)>;
// A host name's first IPv4 address.
using ResolveFn = std::function<util::Result<std::string>(const std::string& name)>;

class RelayPlaneState {
 public:
  RelayPlaneState();

  vantle::overlay::RelayState& loop() { return loop_; }
  // For the WAN watcher: true when a restart was requested, which this call takes back.
  bool TakeRestartRequest() { return loop_.TakeRestartRequest(); }

  // The relay peers of the current list, and the default list (used while the plane's
  // own list is empty).
  vantle::overlay::PeerTable RelayPeers() const;
  std::vector<std::string> DefaultRelayAddrs() const;

  // The on-premises entries (when the configured name resolves), then the configured
  // relay list; becomes the default list and the relay peers.
  std::vector<std::string> GetRelayPeerAddresses();
  // `own` when not empty (it becomes the relay peers), else GetRelayPeerAddresses.
  std::vector<std::string> GetActiveRelayPeerAddresses(const std::vector<std::string>& own);

  // Tests: the resolver (default: the platform resolver with the system's configuration).
  void SetResolver(ResolveFn fn);

 private:
  vantle::overlay::RelayState loop_;
  mutable std::mutex mu_;
  vantle::overlay::PeerTable relayPeers_;  // guarded by mu_
  std::vector<std::string> defaultRelayAddrs_;  // guarded by mu_
  ResolveFn resolve_;  // guarded by mu_
};

// The process-wide state of the control plane's relay loop.
RelayPlaneState& RelayPlane();

// (peer, the one transport address) of an address text.
util::Result<std::pair<p2p::peer::ID, p2p::multiaddr::Multiaddr>> GetRelayPeers(const std::string& text);

struct RelayLoopExtras {
  util::TimerService* timers = nullptr;
  std::function<void()> afterCycle;
  std::function<void(const std::string& circuit, bool ok)> afterDial;
};

// Starts the loop (returns at once); it marks `wg` done once ctx has ended and it
// has stopped (the caller added one). Reaches the controller alone, calling `onReached`
// (may be null) after each relayed connect to it.
std::shared_ptr<vantle::overlay::RelayLoop> RelayKeepAlive(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                           LinkStatusFn status, std::string controllerID,
                                                           std::function<void()> onReached, util::WaitGroup& wg,
                                                           RelayPlaneState& plane, std::vector<std::string> own,
                                                           RelayLoopExtras extras = {});

}  // namespace vantle::controlplane::overlay
