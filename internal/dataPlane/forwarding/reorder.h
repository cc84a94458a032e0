// The reorder buffer of a peer's sequenced virtio-net frames. Frames of one peer may
// arrive on several streams; each carries the peer's own sequence number, and frames
// go to the TUN interface in that order.
//
// The first frame sets the expected number. A frame behind it (late, repeated, or one
// whose turn was given up) is discarded; the expected one is written at once together
// with every held frame that follows it without a gap; one ahead is copied into a
// pooled buffer and held. A gap is given up 500 ms after the first frame held since
// the last write (later frames do not push that time out), or at once when the held
// frames reach their count or byte limit: the lowest held frame and its run are then
// written and the expected number moves past them.
//
// RawFrameReorders keeps one reorder state per peer; a new inbound stream of a peer or
// its clean-up resets the peer's state (held frames released unwritten).
//
// Thread safety: all methods may be called from any thread; each state's lock covers
// every step including the write, and the gap timer takes the same lock. The write
// function must not call back into the reorder state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/dataPlane/forwarding/constants.h"
#include "internal/dataPlane/forwarding/pools.h"
#include "util/job.h"
#include "util/result.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {

// Writes frames (virtio-net header and packet each) to the TUN interface in one batch.
using RawFrameWriteFn = std::function<util::Status(std::span<const std::span<const uint8_t>> frames)>;

class RawFrameReorder : public std::enable_shared_from_this<RawFrameReorder> {
 public:
  // Gap expiries run inline on the timer service's thread, or posted to `target`
  // (which must outlive the state) when given.
  static std::shared_ptr<RawFrameReorder> Make(std::string peer, CappedBufferPool& rawPool,
                                               util::TimerService& timers, RawFrameWriteFn write,
                                               util::JobTarget* target = nullptr);
  ~RawFrameReorder();
  RawFrameReorder(const RawFrameReorder&) = delete;
  RawFrameReorder& operator=(const RawFrameReorder&) = delete;

  // Frame `frame` with sequence number `seq`: written, held or discarded. The error is
  // that of a write this call made.
  util::Status deliverSequencedRawFrame(uint64_t seq, std::span<const uint8_t> frame);
  // Stops the gap timer and releases the held frames without writing them.
  void Reset();

  std::size_t Held() const;
  // The next number to write; none before the first frame.
  std::optional<uint64_t> Expected() const;

 private:
  struct HeldFrame {
    PoolBuffer pooled;
    std::unique_ptr<uint8_t[]> own;
    std::size_t len = 0;
    std::size_t storage = 0;
    std::span<const uint8_t> Bytes() const {
      return {pooled ? pooled.Data() : own.get(), len};
    }
  };

  RawFrameReorder(std::string peer, CappedBufferPool& rawPool, RawFrameWriteFn write);
  HeldFrame cloneRawVNetFrame(std::span<const uint8_t> frame);
  // Writes `first` and the held run after it; next_ moves past them. mu_ held.
  util::Status flushRawFrameReorderLocked(std::span<const uint8_t> first);
  // Gives up the gap before the lowest held frame. mu_ held.
  util::Status flushLowestRawFrameLocked();
  void armRawFrameReorderTimerLocked();
  void stopRawFrameReorderTimerLocked();
  void flushRawFrameReorderGap();

  const std::string peer_;
  CappedBufferPool& rawPool_;
  const RawFrameWriteFn write_;
  util::Timer timer_;

  mutable std::mutex mu_;
  bool initialized_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, HeldFrame> pending_;
  std::size_t heldBytes_ = 0;
  bool armed_ = false;
  std::vector<std::span<const uint8_t>> out_;    // frames of the write in progress
  std::vector<HeldFrame> release_;               // their held copies
};

class RawFrameReorders {
 public:
  RawFrameReorders(CappedBufferPool& rawPool, util::TimerService& timers, RawFrameWriteFn write,
                   util::JobTarget* target = nullptr);
  ~RawFrameReorders();

  // The peer's state, made when missing.
  std::shared_ptr<RawFrameReorder> Get(const std::string& peer);
  // Discards the peer's state: timer stopped, held frames released unwritten.
  void Reset(const std::string& peer);
  std::size_t Size() const;

 private:
  CappedBufferPool& rawPool_;
  util::TimerService& timers_;
  const RawFrameWriteFn write_;
  util::JobTarget* const target_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RawFrameReorder>> byPeer_;
};

}  // namespace vantle::dataplane::forwarding
