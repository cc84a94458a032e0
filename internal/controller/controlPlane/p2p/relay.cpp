/*
 * Keeps the control plane's list of relay addresses and starts the loop that uses it.
 * RelayKeepAlive packs a list source, an offline check and the caller's callbacks into loop
 * parameters; the list source calls back into RelayPlaneState, which reads the configuration and
 * looks up the on-premises host again on each call with an empty own list. The peers, the default
 * list and the resolver share one mutex, which is held only to copy or swap them.
 */
#include "internal/controller/controlPlane/p2p/relay.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/config.h"
#include "internal/dataPlane/address/address.h"
#include "internal/logger/logger.h"

namespace vantle::controlplane::overlay {

const vantle::overlay::RelayPlaneTable kControlPlaneRelay = {
    .module = "controlplane",
    .fn = "relay_keep_alive",
    .exitLine = "Exiting relay_keep_alive",
    .restartPlane = "controlplane",
    .defaultListLine = false,
    .taskPerAddress = true,
    .statusLine = false,
    .connectLines = false,
    .dialByConnect = true,
};

// Takes the configured list as it stands, with no look-up, so on-premises entries appear only
// after GetRelayPeerAddresses has run. The configuration is read here, so it must be loaded before
// the first RelayPlane() call.
RelayPlaneState::RelayPlaneState() {
  defaultRelayAddrs_ = config::VANTLEAGENTCFG().Overlay.RelayAddrs;
  relayPeers_ = vantle::overlay::GenUsableAddress(defaultRelayAddrs_);
}

vantle::overlay::PeerTable RelayPlaneState::RelayPeers() const {
  std::lock_guard lk(mu_);
  return relayPeers_;
}

std::vector<std::string> RelayPlaneState::DefaultRelayAddrs() const {
  std::lock_guard lk(mu_);
  return defaultRelayAddrs_;
}

void RelayPlaneState::SetResolver(ResolveFn fn) {
  std::lock_guard lk(mu_);
  resolve_ = std::move(fn);
}

std::vector<std::string> RelayPlaneState::GetRelayPeerAddresses() {
  const auto& settings = config::VANTLEAGENTCFG().Overlay;
  ResolveFn resolve;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the call below can run unlocked while SetResolver replaces the member.
    resolve = resolve_;
  }
  std::vector<std::string> list;
  if (!settings.OnpremControllerHost.empty()) {
    // The look-up runs without the lock: it may wait on the network.
    auto ip = resolve ? resolve(settings.OnpremControllerHost)
                      : dataplane::address::ResolveDomainToIP(settings.OnpremControllerHost);
    // A failed look-up is not an error: the list then holds the configured addresses alone.
    if (ip) {
      for (const char* t : kOnPremRelayTemplates) {
        list.push_back(fmt::format(fmt::runtime(t), *ip) + settings.OnpremControllerPeerID);
      }
    }
  }
  list.insert(list.end(), settings.RelayAddrs.begin(), settings.RelayAddrs.end());
  auto peers = vantle::overlay::GenUsableAddress(list);
  std::lock_guard lk(mu_);
  relayPeers_ = std::move(peers);
  defaultRelayAddrs_ = list;
  return list;
}

std::vector<std::string> RelayPlaneState::GetActiveRelayPeerAddresses(const std::vector<std::string>& own) {
  if (own.empty()) return GetRelayPeerAddresses();
  logger::With({{"module", "controlplane"}, {"fn", "relay_keep_alive"}})
      .Debug(fmt::format("Using self provided relay addresses: {}", own));
  auto peers = vantle::overlay::GenUsableAddress(own);
  std::lock_guard lk(mu_);
  // Only the peers change here; the default list keeps its last value.
  relayPeers_ = std::move(peers);
  return own;
}

RelayPlaneState& RelayPlane() {
  static RelayPlaneState* state = new RelayPlaneState;  // never destroyed: loops may outlive exit's statics
  return *state;
}

util::Result<std::pair<p2p::peer::ID, p2p::multiaddr::Multiaddr>> GetRelayPeers(const std::string& text) {
  VTRY_ASSIGN(auto m, p2p::multiaddr::NewMultiaddr(text));
  VTRY_ASSIGN(auto id, p2p::peer::IDFromP2PAddr(m));
  return std::pair{id, p2p::peer::SplitAddr(m).first};
}

std::shared_ptr<vantle::overlay::RelayLoop> RelayKeepAlive(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                           LinkStatusFn status, std::string controllerID,
                                                           std::function<void()> onReached, util::WaitGroup& wg,
                                                           RelayPlaneState& plane, std::vector<std::string> own,
                                                           RelayLoopExtras extras) {
  vantle::overlay::RelayLoopParams p;
  // The plane is held by reference and must outlive the loop; the own list is moved in and stays
  // fixed for the loop's life.
  p.relayList = [&plane, own = std::move(own)] { return plane.GetActiveRelayPeerAddresses(own); };
  p.offlinePeers = [status = std::move(status), id = std::move(controllerID)]() -> std::vector<std::string> {
    if (id.empty()) return {};
    const auto s = status ? status(id) : std::nullopt;
    // No status function, no record and "offline" all count as offline; any other text leaves
    // nothing to reach.
    if (!s || *s == "offline") return {id};
    return {};
  };
  p.onReached = std::move(onReached);
  p.timers = extras.timers;
  p.afterCycle = std::move(extras.afterCycle);
  p.afterDial = std::move(extras.afterDial);
  return vantle::overlay::StartRelayLoop(kControlPlaneRelay, ctx, host, wg, plane.loop(), std::move(p));
}

}  // namespace vantle::controlplane::overlay
