// The fair scheduler: takes packets from the flow queues in rounds and hands them, in
// chunks of at most kOutboundBatchSize per peer, to the peers' send queues.
//
// In "low_latency" mode a pass takes at most one packet from each flow that has
// packets (a flow alone gets up to kOutboundBatchSize), and every packet that is not
// TCP is first tried as a datagram (splitLowLatencyPass). In "high_throughput" mode passes
// repeat round-robin over the flows until kOutboundBatchSize packets are taken, and a short
// batch waits kShortBatchWait once for more. The scheduler never waits for a peer:
// handing a chunk on is a push into the peer's bounded send queue.
//
// FlowCleanup removes, every kFlowCleanupPeriod, flow queues that have been empty for
// more than kFlowIdleTimeout.
//
// On an idle link in "low_latency" mode the filer may run the pass itself
// (TryPassHere), saving the hand-off to the scheduler's thread: one flow holds
// packets and no pass is running. A pass never waits in that mode, and the filer
// only try-locks the pass lock, which Run takes holding no other lock, so no lock the
// filer holds can be ordered against it.
//
// Thread safety: Run is one thread's loop (Pass is its body, exposed for tests); Wake
// and TryPassHere may be called from any thread; passes are serialised by the pass
// lock. The tunnel mode is read once per pass.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/queues.h"
#include "internal/dataPlane/forwarding/safe_send.h"
#include "util/chan.h"
#include "util/context.h"
#include "util/job.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

enum class TunnelMode : uint8_t { kHighThroughput, kLowLatency, kOther };
// "high_throughput", "low_latency"; any other text is kOther.
TunnelMode ParseTunnelMode(std::string_view mode);

// Where a "low_latency" pass tries each packet that is not TCP: true when it went out
// as a datagram. Called on the scheduler's thread; never blocks.
class DatagramSender {
 public:
  virtual bool SendDatagram(const PktData& p) = 0;

 protected:
  ~DatagramSender() = default;
};

struct SchedulerEnv {
  util::TimerService* timers = &util::DefaultTimerService();  // its clock times the short wait
  FlowShards* shards = nullptr;
  BatchSink* sink = nullptr;
  const std::atomic<TunnelMode>* mode = nullptr;
  DatagramSender* datagrams = nullptr;  // null: every packet goes on streams
};

// sendListLowLatency's split of one pass, in list order: a packet shorter than 20
// bytes is released; TCP (and a packet with a virtio-net header) stays for the
// streams; any other packet is offered to `datagrams` and released when it went.
// What stays keeps its order, so each peer's stream packets leave in list order,
// after the datagrams of the same pass.
void splitLowLatencyPass(std::vector<PktData>& packets, DatagramSender& datagrams);

class FairScheduler {
 public:
  explicit FairScheduler(SchedulerEnv env);

  // Signals that packets were filed; wake-ups coalesce. Never blocks.
  void Wake() { safeSend(wake_); }
  // fairSchedule: waits for a wake-up, then passes until nothing is left, until ctx ends.
  void Run(const util::ContextPtr& ctx);
  // One pass: false when nothing was sent (nothing queued, or ctx ended).
  bool Pass(const util::ContextPtr& ctx);
  // The pass of a packet just filed, run on the caller's thread when the mode is
  // "low_latency", no pass is running and only one flow holds packets; packets it
  // leaves wake the scheduler. False when it ran nothing: the caller wakes it then.
  // Never waits.
  bool TryPassHere(const util::ContextPtr& ctx);

 private:
  TunnelMode Mode() const;
  // The pass after Collect filled queues_; called with pass_mu_ held.
  bool PassCollected(const util::ContextPtr& ctx, TunnelMode mode);
  void Drain(std::size_t limit, bool repeat);
  bool WaitShort(const util::ContextPtr& ctx);
  void SendByPeer();

  SchedulerEnv env_;
  util::Chan<char> wake_{1};
  std::mutex pass_mu_;                // held for a pass; guards the members below
  std::vector<FlowQueuePtr> queues_;  // reused each pass
  std::vector<PktData> packets_;      // reused each pass
  struct Chunk {
    PeerRef peer;
    PacketBatch batch;
  };
  std::vector<Chunk> chunks_;
};

class FlowCleanup {
 public:
  // Passes run as jobs of `target`, which must outlive this object.
  FlowCleanup(FlowShards& shards, util::TimerService& timers, util::JobTarget& target);
  ~FlowCleanup() = default;  // stops

 private:
  util::Timer timer_;
};

}  // namespace vantle::dataplane::forwarding
