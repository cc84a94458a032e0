// DialBackoff: the swarm's table of failed dials, per peer and per address. An address
// that failed is not dialled again until its back-off has run out; every further
// failure lengthens the back-off quadratically, min(5 s + n² × 1 s, 300 s) for the
// n-th failure counted from 0, so 5, 6, 9, 14, ... 294 s and then 300 s.
//
// Entries stay after their back-off ran out (they remember the count); a cleanup every
// 300 s, started by init() on the swarm's context and stopped when that context ends,
// drops peers none of whose addresses would still be backed off after one more
// failure. Clear drops a peer at once (a new connection to it, a deliberate redial).
//
// Time is the TimerService's clock, so tests run the table on a ManualClock.
// Thread safety: every method may be called from any thread; Backoff takes the read
// side of the table's lock, the others the write side.
#pragma once

#include <chrono>
#include <memory>

#include "util/clock.h"
#include "util/context.h"
#include "util/timer_service.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// Fixed when the program is built.
inline constexpr vantle::util::Duration BackoffBase = std::chrono::seconds(5);
inline constexpr vantle::util::Duration BackoffCoef = std::chrono::seconds(1);
inline constexpr vantle::util::Duration BackoffMax = std::chrono::seconds(300);

// The back-off a failure gets when the address has already failed `tries` times.
vantle::util::Duration BackoffFor(int tries);

class DialBackoff {
 public:
  explicit DialBackoff(vantle::util::TimerService& timers = vantle::util::DefaultTimerService());
  ~DialBackoff();
  DialBackoff(const DialBackoff&) = delete;
  DialBackoff& operator=(const DialBackoff&) = delete;

  // Starts the cleanup every BackoffMax until `ctx` ends. Later calls do nothing.
  void init(const vantle::util::ContextPtr& ctx);

  // True while the peer's address is backed off.
  bool Backoff(const peer::ID& p, const multiaddr::Multiaddr& addr) const;
  // Records one more failed dial of the peer's address.
  void AddBackoff(const peer::ID& p, const multiaddr::Multiaddr& addr);
  // Forgets every address of the peer; an unknown peer changes nothing.
  void Clear(const peer::ID& p);
  // One pass of the periodic removal of quiet peers (what the cleanup runs).
  void cleanup();

 private:
  struct Table;
  std::shared_ptr<Table> table_;  // shared with the cleanup timer's callback
  vantle::util::TimerService& timers_;
  vantle::util::Timer ticker_;
  vantle::util::AfterDoneHandle stop_;  // declared after ticker_: released first
};

}  // namespace p2p::swarm
