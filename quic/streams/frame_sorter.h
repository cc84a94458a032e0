// frameSorter: reassembles the data of one receive or crypto stream.
//
// Pieces arrive at any offset, in any order, possibly overlapping or repeated; each
// byte is kept once and handed out strictly in offset order. Missing ranges are
// tracked as a list of gaps, at most 10000 of them (a peer that scatters more pieces
// gets "too many gaps in received data"; the refused piece changes nothing).
//
// Buffers: a piece stays in the buffer it arrived in; its DoneCallback owns that
// buffer and runs exactly once, when the bytes are no longer needed: at once for a
// duplicate, when a longer piece replaces it, when the caller is done with a popped
// piece, and also when the sorter is destroyed or a push fails, so no buffer is ever
// lost. Cut remainders under 128 bytes are copied (and their callback runs at once).
//
// Not thread-safe: the owner serialises all calls (the receive stream's lock, or the
// connection's task for crypto streams).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/job.h"
#include "util/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/linkedlist/linkedlist.h"

namespace quic {

using protocol::ByteCount;

// A callback that runs exactly once: when Run is called, or when it is destroyed
// without having run. Move-only. Captures up to a few pointers stay inline.
class DoneCallback {
 public:
  DoneCallback() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, DoneCallback>)
  DoneCallback(F&& f) : fn_(std::forward<F>(f)) {}  // NOLINT: implicit like a function
  DoneCallback(DoneCallback&&) noexcept = default;
  DoneCallback& operator=(DoneCallback&& o) noexcept {
    if (this != &o) {
      Run();
      fn_ = std::move(o.fn_);
    }
    return *this;
  }
  ~DoneCallback() { Run(); }

  void Run() {
    if (fn_) {
      vantle::util::Job f = std::move(fn_);
      f();
    }
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  vantle::util::Job fn_;
};

struct byteInterval {
  ByteCount Start = 0;
  ByteCount End = 0;
};

struct frameSorterEntry {
  std::span<const uint8_t> Data;
  DoneCallback DoneCb;
};

// The stored pieces in offset order, kept in a ring: pieces that arrive in order are
// appended and popped without an allocation or a hash look-up per piece; a piece that
// fills an earlier gap is inserted by moving the shorter side. Offsets are unique.
class pieceRing {
 public:
  struct piece {
    ByteCount Offset = 0;
    frameSorterEntry Entry;
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  pieceRing() = default;
  pieceRing(const pieceRing&) = delete;
  pieceRing& operator=(const pieceRing&) = delete;
  ~pieceRing() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  piece& at(size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  const piece& at(size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }
  // The index of the piece that starts at offset, or npos.
  size_t find(ByteCount offset) const;
  // The index of the first piece starting at offset or later (size() if none).
  size_t lowerBound(ByteCount offset) const;
  // Stores e at offset, replacing (and releasing) a piece stored there.
  void insertOrAssign(ByteCount offset, frameSorterEntry e);
  // Releases the piece at i (its callback runs) and closes the hole.
  void erase(size_t i);
  // Moves the first piece out without running its callback.
  piece popFront();
  // Releases every piece and the storage.
  void clear();

 private:
  void grow();
  void removeAt(size_t i);

  std::unique_ptr<piece[]> slots_;
  size_t cap_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t size_ = 0;
};

// What Pop answers: the piece at the read position, or Data empty (and no callback)
// when it has not arrived.
struct poppedFrame {
  ByteCount Offset = 0;
  std::span<const uint8_t> Data;
  DoneCallback DoneCb;
};

class frameSorter {
 public:
  frameSorter();
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;

  // Stores data at offset; duplicates are not an error (their callback runs at once).
  // The data must stay valid until cb has run. Data may end at kMaxByteCount at most
  // ("stream data overflows maximum offset" otherwise); a refused piece changes nothing.
  vantle::util::Status Push(std::span<const uint8_t> data, ByteCount offset, DoneCallback cb);
  poppedFrame Pop();
  // Whether any piece is stored, at any offset.
  bool HasMoreData() const { return !queue_.empty(); }
  // Back to the state of a new sorter; every stored piece is released now.
  void Reset();

  // For tests: the number of gaps tracked.
  size_t gapCount() const { return gaps_.Len(); }

 private:
  using GapElement = utils::linkedlist::Element<byteInterval>;

  vantle::util::Status push(std::span<const uint8_t> data, ByteCount offset, DoneCallback& cb);
  std::pair<GapElement*, bool> findStartGap(ByteCount offset) const;
  std::pair<GapElement*, bool> findEndGap(GapElement* startGap, ByteCount offset) const;
  void deleteConsecutive(ByteCount pos);

  pieceRing queue_;
  ByteCount readPos_ = 0;
  utils::linkedlist::List<byteInterval> gaps_;
};

// The limit on tracked gaps.
inline constexpr size_t kMaxStreamFrameSorterGaps = 1000 * 10;

}  // namespace quic
