// RingQueue<T>: the first-in-first-out buffer inside Chan, Executor, SerialQueue and
// BlockingPool. One array that doubles when full and never shrinks, so a queue that has
// reached its working size pushes and pops without allocating (std::deque allocates a
// chunk every few elements). Not thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vantle::util::detail {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& o) noexcept { swap(o); }
  RingQueue& operator=(RingQueue&& o) noexcept {
    RingQueue tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~RingQueue() {
    clear();
    std::allocator<T>().deallocate(buf_, cap_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) Grow();
    T* slot = buf_ + ((head_ + size_) & (cap_ - 1));
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }

  T& front() { return buf_[head_]; }
  T& operator[](std::size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
  void pop_front() {
    buf_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  // Moves the front element out and removes it.
  T take_front() {
    T v(std::move(front()));
    pop_front();
    return v;
  }
  // Removes the element at position i, keeping the order of the others.
  void erase(std::size_t i) {
    for (std::size_t j = i; j + 1 < size_; ++j) (*this)[j] = std::move((*this)[j + 1]);
    (*this)[size_ - 1].~T();
    --size_;
  }
  void clear() {
    while (size_) pop_front();
    head_ = 0;
  }
  void swap(RingQueue& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  void Grow() {
    std::size_t ncap = cap_ ? cap_ * 2 : 8;
    T* nbuf = std::allocator<T>().allocate(ncap);
    for (std::size_t i = 0; i < size_; ++i) {
      T& src = (*this)[i];
      ::new (static_cast<void*>(nbuf + i)) T(std::move(src));
      src.~T();
    }
    std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nbuf;
    cap_ = ncap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vantle::util::detail
