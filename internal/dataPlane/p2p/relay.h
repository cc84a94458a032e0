// The data plane's relay loop: its state, the neighbour list and secure options the
// loop reads, and the entry the plane starts the loop with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/overlay/relay_loop.h"
#include "model/dataplane.h"

namespace vantle::dataplane::overlay {

extern const vantle::overlay::RelayPlaneTable kDataPlaneRelay;

// A neighbour's link status text by its identifier text; nullopt: no record.
using LinkStatusFn = std::function<std::optional<std::string>(const std::string& id)>;

// The data plane's relay state and the inputs its loop reads once per cycle. The plane
// swaps the neighbour list and the secure options as whole snapshots, so a cycle's read
// never races a replacement.
class RelayPlaneState {
 public:
  vantle::overlay::RelayState& loop() { return loop_; }
  // For the WAN watcher: true when a restart was requested, which this call takes back.
  bool TakeRestartRequest() { return loop_.TakeRestartRequest(); }

  void SetNeighbours(std::vector<model::dataplane::PeerCfg> list);
  void SetSecureOption(const model::dataplane::SecureOption& opt);
  std::shared_ptr<const std::vector<model::dataplane::PeerCfg>> Neighbours() const;
  std::shared_ptr<const model::dataplane::SecureOption> SecureOption() const;

 private:
  vantle::overlay::RelayState loop_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<model::dataplane::PeerCfg>> neighbours_ =
      std::make_shared<const std::vector<model::dataplane::PeerCfg>>();  // guarded by mu_
  std::shared_ptr<const model::dataplane::SecureOption> secure_ =
      std::make_shared<const model::dataplane::SecureOption>();  // guarded by mu_
};

// The process-wide state of the data plane's relay loop.
RelayPlaneState& RelayPlane();

// The relay list of a cycle: `own` when not empty, else the configured default list.
std::vector<std::string> RelayListFor(const std::vector<std::string>& own);

// The neighbours to reach through relays: those whose status is "offline" or who have
// no record, none while relay transport is disabled.
std::vector<std::string> OfflineNeighbours(const RelayPlaneState& plane, const LinkStatusFn& status);

struct RelayLoopExtras {
  util::TimerService* timers = nullptr;
  std::function<void()> afterCycle;
  std::function<void(const std::string& circuit, bool ok)> afterDial;
};

// Starts the loop (returns at once); it marks `wg` done once ctx has ended and it
// has stopped (the caller added one).
std::shared_ptr<vantle::overlay::RelayLoop> ConnectToRelayNodes(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                                 util::WaitGroup& wg, RelayPlaneState& plane,
                                                                 LinkStatusFn status, std::vector<std::string> own,
                                                                 RelayLoopExtras extras = {});

}  // namespace vantle::dataplane::overlay
