// The peerstore manager: forgets peers that went away. It follows the node's
// connectedness events; once a peer has stayed disconnected for the grace period (1
// min) it removes the peer's keys, protocols, metadata and latency from the peer store
// (its addresses expire on their own). Sweeps run every cleanup interval (30 s), so a
// peer goes between 60 and 90 s after it was first seen disconnected, and only when
// the network still does not count it connected (Connected or Limited) at the sweep.
// Close removes every peer still waiting out its grace period at once.
//
// One background thread owns the table of disconnected peers; its sweeps are ticks of
// a util::Ticker on the manager's TimerService, so a test on a ManualClock drives them
// with Advance. Start and Close are called once each by the owner; Close without Start
// returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/ticker.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/network.h"

namespace p2p::peerstore {
class Peerstore;
}

namespace p2p::pstoremanager {

inline constexpr vantle::util::Duration kDefaultGracePeriod = std::chrono::minutes(1);

class PeerstoreManager;
using Option = std::function<vantle::util::Status(PeerstoreManager&)>;

// How long a peer may stay disconnected before it is forgotten.
Option WithGracePeriod(vantle::util::Duration d);
// Time between sweeps (half the grace period unless set).
Option WithCleanupInterval(vantle::util::Duration d);
// The timers (and so the clock) of the sweeps; must outlive the manager.
Option WithTimerService(vantle::util::TimerService& timers);

class PeerstoreManager {
 public:
  // Options run in order; the first error is returned.
  static vantle::util::Result<std::unique_ptr<PeerstoreManager>> New(
      std::shared_ptr<peerstore::Peerstore> pstore, std::shared_ptr<event::Bus> bus,
      std::shared_ptr<network::Network> net, std::vector<Option> opts = {});
  ~PeerstoreManager();  // Close()

  // Subscribes to connectedness changes and starts the background thread. A failed
  // subscription logs a warning and leaves the manager inactive.
  void Start();
  // Ends the background thread (removing the peers still waiting) and waits for it.
  void Close();

  // Events and sweeps the background thread has finished so far (tests wait on it).
  uint64_t Handled() const { return handled_.load(); }

 private:
  friend Option WithGracePeriod(vantle::util::Duration d);
  friend Option WithCleanupInterval(vantle::util::Duration d);
  friend Option WithTimerService(vantle::util::TimerService& timers);
  PeerstoreManager() = default;
  void background(const vantle::util::ContextPtr& ctx, std::unique_ptr<event::Subscription> sub,
                  vantle::util::Ticker& ticker);

  std::shared_ptr<peerstore::Peerstore> pstore_;
  std::shared_ptr<event::Bus> eventBus_;
  std::shared_ptr<network::Network> network_;
  vantle::util::TimerService* timers_ = &vantle::util::DefaultTimerService();
  vantle::util::CancelFunc cancel_;
  vantle::util::WaitGroup refCount_;
  vantle::util::Duration gracePeriod_{};
  vantle::util::Duration cleanupInterval_{};
  std::atomic<uint64_t> handled_{0};
};

}  // namespace p2p::pstoremanager
