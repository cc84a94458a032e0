/*
 * Restores the order of numbered frames before they are written. A delivery and a gap expiry both
 * end in flushRawFrameReorderLocked, which gathers a run without gaps into a single write call
 * while mu_ is held. Held frames are private copies in a map sorted by number, with their memory
 * use summed in heldBytes_. RawFrameReorders hands out shared states, so a caller may still hold
 * one after the map has dropped it.
 */
#include "internal/dataPlane/forwarding/reorder.h"

#include <fmt/format.h>

#include <cstring>

#include "util/log_sink.h"

namespace vantle::dataplane::forwarding {

std::shared_ptr<RawFrameReorder> RawFrameReorder::Make(std::string peer, CappedBufferPool& rawPool,
                                                       util::TimerService& timers,
                                                       RawFrameWriteFn write,
                                                       util::JobTarget* target) {
  std::shared_ptr<RawFrameReorder> r(new RawFrameReorder(std::move(peer), rawPool, std::move(write)));
  // The expiry may outlive the state (a reset while it fires): it holds the state only
  // weakly and does nothing once it is gone.
  std::weak_ptr<RawFrameReorder> weak = r;
  auto gap = [weak] {
    if (auto self = weak.lock()) self->flushRawFrameReorderGap();
  };
  // The timer is attached after construction because its callback needs a weak pointer to an
  // object already owned by a shared_ptr.
  r->timer_ = target ? util::Timer(timers, *target, gap) : util::Timer(timers, gap);
  return r;
}

RawFrameReorder::RawFrameReorder(std::string peer, CappedBufferPool& rawPool, RawFrameWriteFn write)
    : peer_(std::move(peer)), rawPool_(rawPool), write_(std::move(write)) {}

RawFrameReorder::~RawFrameReorder() { timer_.Stop(); }

RawFrameReorder::HeldFrame RawFrameReorder::cloneRawVNetFrame(std::span<const uint8_t> frame) {
  HeldFrame h;
  h.len = frame.size();
  h.pooled = rawPool_.Get();
  if (h.pooled && h.pooled.Size() >= frame.size()) {
    // Storage counts the whole pooled buffer, so the byte limit measures memory held: a 40-byte
    // frame in a 64-byte buffer counts 64.
    h.storage = h.pooled.Size();
    std::memcpy(h.pooled.Data(), frame.data(), frame.size());
  } else {
    // Bytes() prefers the pooled buffer whenever there is one, so a buffer that is too small must
    // go before the heap copy is used.
    h.pooled.Reset();
    h.own = std::make_unique<uint8_t[]>(std::max<std::size_t>(frame.size(), 1));
    h.storage = frame.size();
    std::memcpy(h.own.get(), frame.data(), frame.size());
  }
  return h;
}

// Callers must have set next_ to the number after `first`. With 7 held and 6 arriving, next_ is
// already 7; the loop takes 7, leaves next_ at 8 and writes {6, 7} together.
util::Status RawFrameReorder::flushRawFrameReorderLocked(std::span<const uint8_t> first) {
  out_.clear();
  release_.clear();
  out_.push_back(first);
  for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
    heldBytes_ -= it->second.storage;
    // release_ owns the copy until the write returns; erasing it alone would leave out_ pointing
    // at freed bytes.
    release_.push_back(std::move(it->second));
    pending_.erase(it);
    out_.push_back(release_.back().Bytes());
    ++next_;
  }
  // next_ has already moved on, so frames of a failed write are not tried again.
  util::Status st = write_ ? write_(out_) : util::OkStatus();
  out_.clear();
  release_.clear();  // the copies go back to the raw pool
  return st;
}

util::Status RawFrameReorder::flushLowestRawFrameLocked() {
  // Needs a non-empty pending_. With next_ at 6 and 7 and 9 held, next_ becomes 8, 7 is written
  // and 9 stays.
  auto it = pending_.begin();
  HeldFrame lowest = std::move(it->second);
  next_ = it->first + 1;
  heldBytes_ -= lowest.storage;
  pending_.erase(it);
  return flushRawFrameReorderLocked(lowest.Bytes());
}

void RawFrameReorder::armRawFrameReorderTimerLocked() {
  if (armed_ || pending_.empty()) return;
  armed_ = true;
  timer_.ResetAfter(kRawFrameGapTimeout);
}

void RawFrameReorder::stopRawFrameReorderTimerLocked() {
  if (!armed_) return;
  timer_.Stop();
  armed_ = false;
}

util::Status RawFrameReorder::deliverSequencedRawFrame(uint64_t seq, std::span<const uint8_t> frame) {
  std::lock_guard lk(mu_);
  if (!initialized_) {
    initialized_ = true;
    next_ = seq;
  }
  if (seq < next_) return util::OkStatus();  // late or repeated
  if (seq == next_) {
    ++next_;
    // Frames still held after this write wait behind another gap, so they get a full new timeout.
    stopRawFrameReorderTimerLocked();
    util::Status st = flushRawFrameReorderLocked(frame);
    armRawFrameReorderTimerLocked();
    return st;
  }
  // The copy already held wins, and checking first spares a buffer.
  if (pending_.contains(seq)) return util::OkStatus();
  HeldFrame h = cloneRawVNetFrame(frame);
  heldBytes_ += h.storage;
  pending_.emplace(seq, std::move(h));
  // The count limit acts when reached, the byte limit only when exceeded.
  if (pending_.size() < kMaxHeldRawFrames && heldBytes_ <= kMaxHeldRawFrameBytes) {
    armRawFrameReorderTimerLocked();
    return util::OkStatus();
  }
  stopRawFrameReorderTimerLocked();
  util::Status st = flushLowestRawFrameLocked();
  armRawFrameReorderTimerLocked();
  return st;
}

void RawFrameReorder::flushRawFrameReorderGap() {
  std::lock_guard lk(mu_);
  // The timer has fired. Left set, the flag would make the arming below return early and strand
  // the remaining frames.
  armed_ = false;
  if (pending_.empty()) return;
  util::Status st = flushLowestRawFrameLocked();
  if (!st.ok()) {
    util::Log(util::LogLevel::Debug, "dataplane",
              fmt::format("raw vnet reorder gap flush failed for peer={}: {}", peer_, st.error()));
  }
  armRawFrameReorderTimerLocked();
}

void RawFrameReorder::Reset() {
  std::lock_guard lk(mu_);
  stopRawFrameReorderTimerLocked();
  // initialized_ and next_ stay, so this object keeps its old order; a fresh one comes from a new
  // state.
  pending_.clear();
  heldBytes_ = 0;
}

std::size_t RawFrameReorder::Held() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::optional<uint64_t> RawFrameReorder::Expected() const {
  std::lock_guard lk(mu_);
  if (!initialized_) return std::nullopt;
  return next_;
}

// ---- per peer ----

RawFrameReorders::RawFrameReorders(CappedBufferPool& rawPool, util::TimerService& timers,
                                   RawFrameWriteFn write, util::JobTarget* target)
    : rawPool_(rawPool), timers_(timers), write_(std::move(write)), target_(target) {}

RawFrameReorders::~RawFrameReorders() {
  std::lock_guard lk(mu_);
  for (auto& [peer, r] : byPeer_) r->Reset();
}

std::shared_ptr<RawFrameReorder> RawFrameReorders::Get(const std::string& peer) {
  std::lock_guard lk(mu_);
  // A new peer's entry starts null and is filled under the same lock, so concurrent callers share
  // one state.
  auto& r = byPeer_[peer];
  if (!r) r = RawFrameReorder::Make(peer, rawPool_, timers_, write_, target_);
  return r;
}

void RawFrameReorders::Reset(const std::string& peer) {
  std::shared_ptr<RawFrameReorder> r;
  {
    std::lock_guard lk(mu_);
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return;
    r = std::move(it->second);
    byPeer_.erase(it);
  }
  // Done outside the map lock, since the state's lock may be held through a write and other peers
  // should not wait for it.
  r->Reset();
}

std::size_t RawFrameReorders::Size() const {
  std::lock_guard lk(mu_);
  return byPeer_.size();
}

}  // namespace vantle::dataplane::forwarding
