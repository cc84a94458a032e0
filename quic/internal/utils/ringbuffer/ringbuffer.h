// A growable first-in-first-out queue in one array.
//
// Once grown to its working size, pushes and pops allocate nothing; the capacity
// doubles when a push finds it full and never shrinks. Popped slots are reset to T{}
// at once. Peeking or popping an empty buffer is a programming error and aborts.
// One user at a time.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quic/internal/utils/invariant.h"

namespace quic::utils::ringbuffer {

template <class T>
class RingBuffer {
 public:
  // Allocates size empty slots.
  void Init(size_t size) {
    ring_.assign(size, T{});
    headPos_ = tailPos_ = 0;
    full_ = false;
  }
  size_t Len() const {
    if (full_) return ring_.size();
    if (tailPos_ >= headPos_) return tailPos_ - headPos_;
    return tailPos_ - headPos_ + ring_.size();
  }
  bool Empty() const { return !full_ && headPos_ == tailPos_; }
  size_t Capacity() const { return ring_.size(); }

  void PushBack(T v) {
    if (full_ || ring_.empty()) Grow();
    ring_[tailPos_] = std::move(v);
    tailPos_ = (tailPos_ + 1) % ring_.size();
    if (tailPos_ == headPos_) full_ = true;
  }
  T PopFront() {
    if (Empty()) Fatal("ringbuffer", "pop from an empty queue");
    T v = std::move(ring_[headPos_]);
    ring_[headPos_] = T{};
    headPos_ = (headPos_ + 1) % ring_.size();
    full_ = false;
    return v;
  }
  T& PeekFront() {
    if (Empty()) Fatal("ringbuffer", "peek from an empty queue");
    return ring_[headPos_];
  }
  // Empties every slot; the capacity stays.
  void Clear() {
    for (auto& s : ring_) s = T{};
    headPos_ = tailPos_ = 0;
    full_ = false;
  }

 private:
  void Grow() {
    const size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    for (size_t i = 0; i < old; ++i) next[i] = std::move(ring_[(headPos_ + i) % old]);
    ring_ = std::move(next);
    headPos_ = 0;
    tailPos_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t headPos_ = 0;
  size_t tailPos_ = 0;
  bool full_ = false;
};

}  // namespace quic::utils::ringbuffer
