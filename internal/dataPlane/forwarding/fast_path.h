// The direct stream fast path: packets that go on streams anyway (every packet in
// "high_throughput" mode, TCP in "low_latency" mode) to a peer whose link is "direct",
// or "idle" over QUIC with a direct connection open, skip the peer stage and the
// scheduler. The TUN reader collects them per peer into batches that are handed to the
// peer's send queue when they hold kOutboundBatchSize packets, or kShortBatchWait after their
// first packet. The answer whether a peer qualifies is cached for kFastPathAnswerTtl.
//
// Thread safety: every method may be called from any thread. Flush timers run inline
// on the timer service's thread; nothing here blocks or writes to the network.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

struct FastPathEnv {
  util::TimerService* timers = &util::DefaultTimerService();
  PeerHooks* hooks = nullptr;
  BatchSink* sink = nullptr;
  const std::atomic<TunnelMode>* mode = nullptr;
};

// Whether a peer with this link may take the fast path.
bool canUseDirectStreamFastPath(const std::string& peer, const LinkSnapshot& link, PeerHooks& hooks);

class FastPath {
 public:
  explicit FastPath(FastPathEnv env);
  ~FastPath();  // stops the timers and releases the batches
  FastPath(const FastPath&) = delete;
  FastPath& operator=(const FastPath&) = delete;

  // tryDirectStreamFastPath: true when the packet was taken (p is then empty).
  bool TryTake(PktData& p);
  // Hands every pending batch on now (the mode left "high_throughput").
  void FlushPendingBatches();
  // Releases the peer's batch unsent and forgets its cached answer (peer removed).
  void RemovePeer(const std::string& peer);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vantle::dataplane::forwarding
