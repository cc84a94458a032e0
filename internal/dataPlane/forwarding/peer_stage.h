// The per-peer stage of the outbound path: between classification and the flow
// queues, it applies the peer's link state to each packet.
//
// It runs inline on the TUN reader, since the only thing it may wait for is the relay
// token bucket: a packet goes straight into its flow queue (the caller then wakes the
// scheduler, or runs its pass itself) unless the link is relayed and the bucket is
// short, in which case it waits in the peer's ring (kRingSlots, oldest dropped) and a
// timer on the peer's SerialQueue lets it through when the bucket has refilled, waking
// the scheduler. The link status is read at most every
// kLinkStatusRefresh. On a relayed link the bucket has rate and burst RelayRateLimit
// (0 means kDefaultRelayRate) and starts full; a packet larger than the burst is
// dropped. On an offline link every packet is dropped and the peer's pooled streams
// are closed.
//
// PeerLanes holds the joined peers' stages and send queues: it is where the reader
// hands a classified packet ("peer_channel_not_found" for a peer that is not joined)
// and the BatchSink of the scheduler and the fast path.
//
// Thread safety: every method may be called from any thread. A stage's ring, link
// cache and bucket are guarded by the stage's lock; the hooks are called with it held
// and must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "util/executor.h"
#include "util/timer_service.h"
#include "util/token_bucket.h"

namespace vantle::dataplane::forwarding {

// A peer's link as its link-status entry tells it.
struct LinkSnapshot {
  std::string status;    // "direct", "relay", "idle" or "offline"
  std::string protocol;  // "QUIC", ...
};

// What the outbound path needs from the rest of the plane. Calls must not block.
class PeerHooks {
 public:
  // The peer's link-status entry; nullopt when it has none.
  virtual std::optional<LinkSnapshot> PeerLink(const std::string& peer) = 0;
  // Whether a direct (not relayed) connection to the peer is open.
  virtual bool HasDirectConnection(const std::string& peer) = 0;
  // Takes the peer's pooled streams out of the pool and closes them.
  virtual void ClosePooledStreams(const std::string& peer) = 0;

 protected:
  ~PeerHooks() = default;
};

struct PeerStageEnv {
  util::Clock* clock = &util::SystemClock();
  util::TimerService* timers = &util::DefaultTimerService();
  FlowShards* shards = nullptr;
  PeerHooks* hooks = nullptr;
  DropLog* drops = nullptr;
  const std::atomic<int64_t>* relay_rate = nullptr;  // RelayRateLimit, bytes per second
  std::function<void()> wake_scheduler;              // must not block; for released packets
};

// What an offer did with the packet.
enum class Offered : uint8_t {
  kNotJoined,  // no such peer: released, "peer_channel_not_found"
  kHeld,       // waits for the relay bucket, or dropped by the link state
  kFiled,      // in its flow queue now: the caller wakes the scheduler
};

class PeerStage : public std::enable_shared_from_this<PeerStage> {
 public:
  static std::shared_ptr<PeerStage> Create(PeerRef peer, std::shared_ptr<util::SerialQueue> queue,
                                           const PeerStageEnv& env);
  ~PeerStage();
  PeerStage(const PeerStage&) = delete;
  PeerStage& operator=(const PeerStage&) = delete;

  // kFiled or kHeld. Filing wakes nobody: the caller does (see Offered).
  Offered Offer(PktData p);
  // Releases the ring and stops the timer; later offers are released at once.
  void Close();
  std::size_t RingCount() const;

 private:
  enum class Outcome { kDone, kFiled, kDefer };
  PeerStage(PeerRef peer, std::shared_ptr<util::SerialQueue> queue, const PeerStageEnv& env);
  Outcome HandleLocked(PktData& p, util::MonoTime now);
  void RefreshLinkLocked(util::MonoTime now);
  void ReleaseDeferred();  // the timer's job, on the peer's queue

  const PeerRef peer_;
  const std::shared_ptr<util::SerialQueue> queue_;
  const PeerStageEnv env_;
  mutable std::mutex mu_;
  PacketRing ring_;                   // packets the bucket holds back
  std::string status_;                // cached link status ("" until read)
  util::MonoTime next_read_{};
  std::optional<util::TokenBucket> bucket_;
  util::Timer timer_;
  bool closed_ = false;
};

class PeerLanes final : public BatchSink {
 public:
  explicit PeerLanes(PeerStageEnv env) : env_(std::move(env)) {}
  ~PeerLanes();

  // Starts the peer's stage on `queue` and makes its send queue (returned, for the
  // sender). A peer joined again gets fresh ones.
  std::shared_ptr<SendQueue> Join(const PeerRef& peer, std::shared_ptr<util::SerialQueue> queue);
  // Stops the stage and closes the send queue, releasing what they hold.
  void Remove(const std::string& peer);

  // enqueueTunPacket after classification: hands p to its peer's stage.
  Offered Offer(PktData p);
  std::shared_ptr<SendQueue> SendQueueOf(const std::string& peer) const;
  std::shared_ptr<PeerStage> StageOf(const std::string& peer) const;
  void SendBatch(const PeerRef& peer, PacketBatch batch) override;

 private:
  struct Lane {
    std::shared_ptr<PeerStage> stage;
    std::shared_ptr<SendQueue> send;
  };
  const PeerStageEnv env_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace vantle::dataplane::forwarding
