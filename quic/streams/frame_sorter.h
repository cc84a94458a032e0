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
#include <span>
#include <unordered_map>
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

  std::unordered_map<ByteCount, frameSorterEntry> queue_;
  ByteCount readPos_ = 0;
  utils::linkedlist::List<byteInterval> gaps_;
};

// The limit on tracked gaps.
inline constexpr size_t kMaxStreamFrameSorterGaps = 1000 * 10;

}  // namespace quic
