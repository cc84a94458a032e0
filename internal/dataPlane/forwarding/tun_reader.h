// The TUN reader: the one thread that reads outbound packets from the plane's TUN
// device, classifies them and hands each to the direct fast path or its peer's stage.
//
// A round reads one packet per read() into a pooled buffer, waiting for the first and
// then taking those already queued without waiting, up to kOutboundBatchSize, before handing
// them on. A packet filed into its flow queue wakes the scheduler, except that a round
// of one packet runs the scheduler's pass itself when it can (TryPassHere): on an idle
// link the packet leaves without a hand-off to the scheduler's thread. With the plane's packet pool, the packets read and not yet released hold at
// most its cap: past it a packet is read into the reader's own buffer and, unless room
// came back while the read waited, dropped ("pool_exhausted"), so the device's queue
// still drains. Bytes accepted per peer are reported to link status every kTxReportPeriod,
// or sooner once kTxReportBytes are pending. Read errors are warned about at most once
// per kReadWarnPeriod and never end the reader; a closed device does.
//
// Run notices its context between rounds; a reader waiting for a packet ends when the
// device is closed, as the plane does when it stops.
//
// Thread safety: Run is the reader thread's loop; the object is used by that thread
// alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/fast_path.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/pools.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "platform/tun_device.h"
#include "util/buffer_pool.h"
#include "util/context.h"

namespace vantle::dataplane::forwarding {

struct TunReaderEnv {
  platform::TunDevice* device = nullptr;
  // Where packet buffers come from: the plane's PacketPool, capped; without it `pool`,
  // uncapped.
  CappedBufferPool* packet_pool = nullptr;
  util::BufferPool* pool = nullptr;
  std::size_t mtu = 1280;  // TunMTU; at most the packet pool's buffer size
  Classifier* classifier = nullptr;
  FastPath* fast_path = nullptr;  // null: every packet goes through its peer's stage
  PeerLanes* lanes = nullptr;
  FairScheduler* scheduler = nullptr;  // woken for filed packets
  util::Clock* clock = &util::SystemClock();
  const std::atomic<bool>* device_auth_block = nullptr;  // set: nothing is read
  DropLog* drops = nullptr;  // "pool_exhausted"
  // safeSendLinkStatus of a Tx sample; must not block.
  std::function<void(const std::string& peer, int64_t bytes)> report_tx;
};

class TunReader {
 public:
  explicit TunReader(TunReaderEnv env);

  // pktHandler: rounds until ctx ends or the device is closed; reports what is pending.
  void Run(const util::ContextPtr& ctx);
  // enqueueTunPacket: classifies a packet read into `buf` and hands it on; false when
  // it was dropped. `charge` is buf's share of the packet pool's cap.
  bool Enqueue(util::Buffer buf, std::size_t len, PoolCharge charge = {}) {
    return Hand(std::move(buf), len, std::move(charge), nullptr);
  }

 private:
  // Enqueue; with `alone` (a round of one packet) the scheduler's pass may run here.
  bool Hand(util::Buffer buf, std::size_t len, PoolCharge charge, const util::ContextPtr* alone);
  // False once the device is closed.
  bool ReadRound(const util::ContextPtr& ctx);
  // A buffer for the next packet and its charge; the reader's own buffer (empty charge)
  // once the packet pool's cap is reached.
  util::Buffer TakeBuffer(PoolCharge& charge, bool& exhausted);
  // A packet read into the reader's own buffer while the cap was reached: room that
  // came back while the read waited takes it after all (copied into `b`); false when
  // there is still none.
  bool TakeLateRoom(util::Buffer& b, PoolCharge& charge, std::size_t len);
  void DropExhausted(std::span<const uint8_t> packet);
  void CountTx(const PeerRef& peer, std::size_t bytes);
  void MaybeReport(bool force);

  TunReaderEnv env_;
  std::vector<util::Buffer> bufs_;
  std::vector<PoolCharge> charges_;
  std::vector<std::size_t> sizes_;
  util::Buffer spare_;  // takes the packets dropped past the packet pool's cap
  // Tx bytes not yet reported: the run of packets to the last peer, then per peer.
  PeerRef last_peer_;
  int64_t last_bytes_ = 0;
  std::unordered_map<std::string, int64_t> pending_;
  int64_t pending_sum_ = 0;
  util::MonoTime last_report_{};
  util::MonoTime last_warning_{};
  bool warned_ = false;
};

}  // namespace vantle::dataplane::forwarding
