/*
 * Recycles byte buffers through size classes, each with its own lock and idle list. Get takes from
 * the first class that fits, and the last Buffer reference to go leads through ReleaseBuffer back
 * to that class, which keeps or frees the storage. A class is heap-allocated and deletes itself,
 * since buffers still out may need it after the pool is destroyed.
 */
#include "util/buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace vantle::util {
namespace detail {

class BufferClassState {
 public:
  BufferClassState(std::size_t size, std::size_t max_idle) : size_(size), max_idle_(max_idle) {}

  std::size_t size() const { return size_; }

  BufferHeader* Take() {
    BufferHeader* h = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++outstanding_;
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    // Allocated outside the lock, so a slow allocation does not hold up other threads using this
    // class.
    if (!h) h = Allocate(size_, this);
    h->refs.store(1, std::memory_order_relaxed);
    h->len = 0;
    return h;
  }

  // The last reference to `h` went away.
  void Return(BufferHeader* h) {
    bool keep, last;
    {
      std::lock_guard<std::mutex> lk(mu_);
      --outstanding_;
      keep = alive_ && idle_.size() < max_idle_;
      if (keep) idle_.push_back(h);
      // Once alive_ is false outstanding_ only falls, so exactly one call, here or in Retire, sees
      // zero and deletes the class. The delete waits until the guard has released mu_, which is a
      // member.
      last = !alive_ && outstanding_ == 0;
    }
    if (!keep) Free(h);
    if (last) delete this;
  }

  // The pool is going away: free the idle buffers; the class lives on until the last
  // outstanding buffer comes back.
  void Retire() {
    std::vector<BufferHeader*> idle;
    bool last;
    {
      std::lock_guard<std::mutex> lk(mu_);
      alive_ = false;
      idle.swap(idle_);
      last = outstanding_ == 0;
    }
    for (BufferHeader* h : idle) Free(h);
    if (last) delete this;
  }

  std::size_t Idle() const {
    std::lock_guard<std::mutex> lk(mu_);
    return idle_.size();
  }

  static BufferHeader* Allocate(std::size_t cap, BufferClassState* cls) {
    void* mem = ::operator new(kBufferHeaderSize + cap);
    // Header and bytes share one block: cap 100 allocates 132 bytes.
    auto* h = ::new (mem) BufferHeader{{1}, 0, static_cast<uint32_t>(cap), cls};
    return h;
  }
  static void Free(BufferHeader* h) {
    h->~BufferHeader();
    ::operator delete(static_cast<void*>(h));
  }

 private:
  const std::size_t size_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<BufferHeader*> idle_;
  std::size_t outstanding_ = 0;
  bool alive_ = true;
};

void ReleaseBuffer(BufferHeader* h) noexcept {
  if (h->cls) {
    h->cls->Return(h);
  } else {
    BufferClassState::Free(h);
  }
}

}  // namespace detail

BufferPool::BufferPool(std::span<const BufferClass> classes) {
  std::vector<BufferClass> sorted(classes.begin(), classes.end());
  // Ascending order makes the first match in Get the smallest class that fits.
  std::sort(sorted.begin(), sorted.end(),
            [](const BufferClass& a, const BufferClass& b) { return a.size < b.size; });
  for (const auto& c : sorted) {
    classes_.push_back(new detail::BufferClassState(c.size, c.max_idle));
  }
}

BufferPool::~BufferPool() {
  for (auto* c : classes_) c->Retire();
}

Buffer BufferPool::Get(std::size_t min_capacity) {
  for (auto* c : classes_) {
    if (c->size() >= min_capacity) return Buffer(c->Take());
  }
  // The header stores the capacity in 32 bits, so a larger one would be truncated.
  if (min_capacity > UINT32_MAX) return Buffer();
  return Buffer(detail::BufferClassState::Allocate(min_capacity, nullptr));
}

std::size_t BufferPool::Idle(std::size_t i) const { return classes_.at(i)->Idle(); }

BufferPool& DefaultBufferPool() {
  static BufferPool* pool = new BufferPool();  // lives until exit
  return *pool;
}

}  // namespace vantle::util
