// BufferPool and Buffer: reference-counted byte buffers recycled through size classes,
// for packets and frames on the hot paths (no allocation per packet once warm).
//
// Get(n) takes a buffer of the smallest class whose size is at least n (length 0,
// contents not cleared); a request above the largest class gets an exact-size buffer
// that is freed, not pooled, when released. A Buffer is a shared handle: copies add a
// reference, and when the last one goes the buffer returns to its class, unless the
// class already holds `max_idle` idle buffers, in which case it is freed. The pool may
// be destroyed while buffers are out; they are then freed when released.
//
// Thread safety: Get and the release of the last reference are safe from any thread.
// The bytes and the length of one buffer are not synchronised: share a buffer
// read-only, or hand it from thread to thread (through a queue) as its owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vantle::util {

namespace detail {
class BufferClassState;
struct BufferHeader {
  std::atomic<uint32_t> refs;
  uint32_t len;
  uint32_t cap;
  BufferClassState* cls;  // null: not pooled
};
inline constexpr std::size_t kBufferHeaderSize = 32;  // keeps the bytes 16-aligned
static_assert(sizeof(BufferHeader) <= kBufferHeaderSize);
void ReleaseBuffer(BufferHeader* h) noexcept;
}  // namespace detail

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& o) noexcept : h_(o.h_) { Ref(); }
  Buffer(Buffer&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Buffer& operator=(const Buffer& o) noexcept {
    Buffer tmp(o);
    std::swap(h_, tmp.h_);
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    Buffer tmp(std::move(o));
    std::swap(h_, tmp.h_);
    return *this;
  }
  ~Buffer() { Reset(); }

  // The accessors below need a non-empty buffer.
  explicit operator bool() const { return h_ != nullptr; }
  uint8_t* Data() const {
    return reinterpret_cast<uint8_t*>(h_) + detail::kBufferHeaderSize;
  }
  std::size_t Len() const { return h_->len; }
  std::size_t Cap() const { return h_->cap; }
  // Sets the length in use; false (unchanged) when n exceeds the capacity.
  [[nodiscard]] bool SetLen(std::size_t n) {
    if (n > h_->cap) return false;
    h_->len = static_cast<uint32_t>(n);
    return true;
  }
  std::span<uint8_t> Bytes() const { return {Data(), Len()}; }      // [0, Len)
  std::span<uint8_t> Capacity() const { return {Data(), Cap()}; }  // [0, Cap)
  std::size_t UseCount() const { return h_ ? h_->refs.load(std::memory_order_relaxed) : 0; }
  // Drops this reference.
  void Reset() noexcept {
    if (h_ && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::ReleaseBuffer(h_);
    h_ = nullptr;
  }

 private:
  friend class BufferPool;
  explicit Buffer(detail::BufferHeader* h) : h_(h) {}
  void Ref() {
    if (h_) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  detail::BufferHeader* h_ = nullptr;
};

struct BufferClass {
  std::size_t size;      // capacity of the buffers of this class
  std::size_t max_idle;  // idle buffers kept; beyond that released ones are freed
};

// Whole frames of the byte-stream security layers: a Noise frame (its 2-byte length
// and up to 65535 bytes: 65537) and a plaintext security message (its uvarint length of
// up to 3 bytes and up to 65536 bytes: 65539).
inline constexpr std::size_t kSecureFrameBufferSize = 65539;

// QUIC datagrams (1452), TUN packets with head-room (2048), stream frames (65536),
// whole security frames with their length prefix (kSecureFrameBufferSize).
inline constexpr BufferClass kDefaultBufferClasses[] = {
    {1452, 4096}, {2048, 4096}, {65536, 64}, {kSecureFrameBufferSize, 64}};

class BufferPool {
 public:
  explicit BufferPool(std::span<const BufferClass> classes = kDefaultBufferClasses);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty Buffer only for a request beyond 4 GiB.
  Buffer Get(std::size_t min_capacity);
  // Idle buffers held by the class of index i (in size order).
  std::size_t Idle(std::size_t i) const;
  std::size_t ClassCount() const { return classes_.size(); }

 private:
  std::vector<detail::BufferClassState*> classes_;  // by size, ascending
};

// The process-wide pool with kDefaultBufferClasses.
BufferPool& DefaultBufferPool();

}  // namespace vantle::util
