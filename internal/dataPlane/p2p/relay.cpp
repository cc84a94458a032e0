/*
 * Supplies the inputs of the data plane's relay loop and starts it. ConnectToRelayNodes wraps
 * RelayListFor and OfflineNeighbours in callbacks, so the loop asks for current relays and peers
 * instead of getting fixed lists at the start. The plane feeds those callbacks through
 * RelayPlaneState, whose setters replace whole immutable objects under one mutex.
 */
#include "internal/dataPlane/p2p/relay.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/config.h"
#include "internal/logger/logger.h"

namespace vantle::dataplane::overlay {

const vantle::overlay::RelayPlaneTable kDataPlaneRelay = {
    .module = "dataplane",
    .fn = "connect_to_relay_nodes",
    .exitLine = "Exiting connect to relay nodes",
    .restartPlane = "dataplane",
    .defaultListLine = true,
    .taskPerAddress = false,
    .statusLine = true,
    .connectLines = true,
    .dialByConnect = false,
};

void RelayPlaneState::SetNeighbours(std::vector<model::dataplane::PeerCfg> list) {
  // Built before the lock is taken, so a reader never waits for this allocation.
  auto snap = std::make_shared<const std::vector<model::dataplane::PeerCfg>>(std::move(list));
  std::lock_guard lk(mu_);
  neighbours_ = std::move(snap);
}

void RelayPlaneState::SetSecureOption(const model::dataplane::SecureOption& opt) {
  auto snap = std::make_shared<const model::dataplane::SecureOption>(opt);
  std::lock_guard lk(mu_);
  secure_ = std::move(snap);
}

std::shared_ptr<const std::vector<model::dataplane::PeerCfg>> RelayPlaneState::Neighbours() const {
  std::lock_guard lk(mu_);
  // Copies only the pointer: a caller that keeps it holds the same unchanged list even after
  // SetNeighbours installs another.
  return neighbours_;
}

std::shared_ptr<const model::dataplane::SecureOption> RelayPlaneState::SecureOption() const {
  std::lock_guard lk(mu_);
  return secure_;
}

RelayPlaneState& RelayPlane() {
  static RelayPlaneState* state = new RelayPlaneState;  // never destroyed: loops may outlive exit's statics
  return *state;
}

namespace {
// Uses the same module and fn values as kDataPlaneRelay, so the two must be changed together.
logger::Entry RelayLog() { return logger::With({{"module", "dataplane"}, {"fn", "connect_to_relay_nodes"}}); }
}  // namespace

std::vector<std::string> RelayListFor(const std::vector<std::string>& own) {
  if (!own.empty()) {
    RelayLog().Debug(fmt::format("Using self provided relay addresses: {}", own));
    return own;
  }
  // Takes a copy of the configured list at each call, so the result does not alias the
  // configuration.
  auto list = config::VANTLEAGENTCFG().Overlay.RelayAddrs;
  RelayLog().Debug(fmt::format("Using default relay addresses: {}", list));
  return list;
}

std::vector<std::string> OfflineNeighbours(const RelayPlaneState& plane, const LinkStatusFn& status) {
  std::vector<std::string> out;
  // Checked first, so no status lookup is made while relay transport is disabled.
  if (plane.SecureOption()->DisableRelayTransport) return out;
  for (const auto& n : *plane.Neighbours()) {
    // Without a status function each neighbour counts as having no record. With statuses
    // "offline", "online" and none for three neighbours, the first and third are returned.
    const auto s = status ? status(n.Id) : std::nullopt;
    if (!s || *s == "offline") out.push_back(n.Id);
  }
  return out;
}

std::shared_ptr<vantle::overlay::RelayLoop> ConnectToRelayNodes(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                                 util::WaitGroup& wg, RelayPlaneState& plane,
                                                                 LinkStatusFn status, std::vector<std::string> own,
                                                                 RelayLoopExtras extras) {
  vantle::overlay::RelayLoopParams p;
  p.relayList = [own = std::move(own)] { return RelayListFor(own); };
  // The plane is captured by reference and must outlive the loop; the object from RelayPlane()
  // does, as it is never destroyed.
  p.offlinePeers = [&plane, status = std::move(status)] { return OfflineNeighbours(plane, status); };
  p.timers = extras.timers;
  p.afterCycle = std::move(extras.afterCycle);
  p.afterDial = std::move(extras.afterDial);
  return vantle::overlay::StartRelayLoop(kDataPlaneRelay, ctx, host, wg, plane.loop(), std::move(p));
}

}  // namespace vantle::dataplane::overlay
