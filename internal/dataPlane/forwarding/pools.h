// The pools of the packet path. Every buffer and record a packet needs comes from
// here and goes back here, so the path allocates nothing per packet once warm.
//
// - CappedBufferPool: byte buffers of one size (a util::BufferPool of one class), with
//   an optional cap on the bytes out at once. Get returns an empty PoolBuffer past the
//   cap; the caller drops its packet. A PoolBuffer is its util::Buffer and its
//   PoolCharge (its share of the cap); the two may part, as a packet of the outbound
//   path carries them, and the bytes count until the charge goes.
// - FreeList<T>: recycled records (packet records, packet lists, per-peer maps). Take
//   hands out a Lease that gives the record back, reset, when it goes.
// - pktData: one packet with its buffer. It is move-only and reached through a PktPtr
//   (a Lease), so exactly one stage holds it; dropping the PktPtr releases the buffer to
//   its pool and the record to its list (cleanupPktData).
//
// A record list must outlive the leases taken from it: a plane's pools live in its
// record, which outlives its tasks. Buffers and charges may outlive their pool (a queue
// that still holds a packet after the record is gone): the buffer is then freed, and
// the count it is charged to lives as long as its last charge.
//
// Thread safety: Get, Take and the release of a buffer or lease are safe from any
// thread. One buffer or record belongs to its holder alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/buffer_pool.h"

namespace vantle::dataplane::forwarding {

namespace detail {
struct BufferCap {
  std::atomic<std::size_t> out{0};
};
}  // namespace detail

// A share of a CappedBufferPool's cap; given back when it goes. Empty: nothing counted.
class PoolCharge {
 public:
  PoolCharge() = default;
  PoolCharge(PoolCharge&& o) noexcept : cap_(std::move(o.cap_)), bytes_(std::exchange(o.bytes_, 0)) {}
  PoolCharge& operator=(PoolCharge&& o) noexcept {
    if (this != &o) {
      Reset();
      cap_ = std::move(o.cap_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  PoolCharge(const PoolCharge&) = delete;
  PoolCharge& operator=(const PoolCharge&) = delete;
  ~PoolCharge() { Reset(); }

  explicit operator bool() const { return static_cast<bool>(cap_); }
  void Reset() noexcept;

 private:
  friend class CappedBufferPool;
  PoolCharge(std::shared_ptr<detail::BufferCap> cap, std::size_t bytes) : cap_(std::move(cap)), bytes_(bytes) {}
  std::shared_ptr<detail::BufferCap> cap_;
  std::size_t bytes_ = 0;
};

// A buffer of a CappedBufferPool; counts against the pool's cap until it goes.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  PoolBuffer(PoolBuffer&&) noexcept = default;
  PoolBuffer& operator=(PoolBuffer&&) noexcept = default;
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;

  explicit operator bool() const { return static_cast<bool>(buf_); }
  uint8_t* Data() const { return buf_.Data(); }
  std::size_t Size() const { return buf_ ? buf_.Len() : 0; }
  std::span<uint8_t> Bytes() const { return buf_ ? buf_.Bytes() : std::span<uint8_t>(); }
  // Back to the pool.
  void Reset() noexcept {
    buf_.Reset();
    charge_.Reset();
  }
  // Parts it in two for a holder that keeps them apart; this buffer is left empty.
  util::Buffer TakeBuffer() { return std::move(buf_); }
  PoolCharge TakeCharge() { return std::move(charge_); }

 private:
  friend class CappedBufferPool;
  PoolBuffer(util::Buffer b, PoolCharge charge) : buf_(std::move(b)), charge_(std::move(charge)) {}
  util::Buffer buf_;
  PoolCharge charge_;
};

class CappedBufferPool {
 public:
  // Buffers of `size` bytes; `maxIdle` kept for reuse; `capBytes` 0: no cap.
  CappedBufferPool(std::size_t size, std::size_t maxIdle, std::size_t capBytes = 0);
  CappedBufferPool(const CappedBufferPool&) = delete;
  CappedBufferPool& operator=(const CappedBufferPool&) = delete;

  // A buffer whose length is the pool's size; empty when the cap would be passed.
  PoolBuffer Get();
  std::size_t BufferSize() const { return size_; }
  std::size_t CapBytes() const { return capBytes_; }
  std::size_t BytesOut() const { return cap_->out.load(std::memory_order_relaxed); }

 private:
  std::size_t size_;
  std::size_t capBytes_;
  util::BufferClass class_[1];
  util::BufferPool pool_;
  std::shared_ptr<detail::BufferCap> cap_;  // shared with the charges out
};

// ---- record free lists ----

template <class T>
class FreeList;

template <class T>
struct LeaseReturn {
  FreeList<T>* list = nullptr;
  void operator()(T* t) const noexcept;
};
template <class T>
using Lease = std::unique_ptr<T, LeaseReturn<T>>;

// A list of idle records. `reset` empties a record as it comes back, keeping its
// storage (string and vector capacity), so reuse allocates nothing.
template <class T>
class FreeList {
 public:
  using Reset = void (*)(T&);
  FreeList(std::size_t maxIdle, Reset reset, T (*make)());
  ~FreeList();
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  Lease<T> Take();
  std::size_t Idle() const;

 private:
  friend struct LeaseReturn<T>;
  void Give(T* t) noexcept;

  const std::size_t maxIdle_;
  const Reset reset_;
  T (*const make_)();
  mutable std::mutex mu_;
  std::vector<T*> idle_;  // guarded by mu_
};

template <class T>
void LeaseReturn<T>::operator()(T* t) const noexcept {
  if (list) {
    list->Give(t);
  } else {
    delete t;
  }
}

// ---- packets ----

// One packet on its way to a peer.
struct pktData {
  pktData() = default;
  pktData(pktData&&) = default;
  pktData& operator=(pktData&&) = default;
  pktData(const pktData&) = delete;
  pktData& operator=(const pktData&) = delete;

  std::string PeerId;   // the peer it goes to
  std::size_t Plen = 0;  // valid bytes of the buffer
  PoolBuffer BufPtr;    // the pooled buffer holding it
  bool RawVNet = false;  // starts with a 10-byte virtio-net header (raw packet pool)

  // The first Plen bytes; empty when Plen exceeds the buffer.
  std::span<uint8_t> Packet() const {
    return Plen <= BufPtr.Size() ? BufPtr.Bytes().first(Plen) : std::span<uint8_t>();
  }
};

using PktPtr = Lease<pktData>;
using PktSlice = std::vector<PktPtr>;
using PktsByPeer = std::unordered_map<std::string, std::vector<PktPtr>>;

// Releases one packet: its buffer to its pool, the record to its list. Nothing for an
// empty handle.
inline void cleanupPktData(PktPtr& pkt) { pkt.reset(); }

extern template class FreeList<pktData>;
extern template class FreeList<PktSlice>;
extern template class FreeList<PktsByPeer>;

// The six pools of one plane, sized from its tunnel MTU.
struct Pools {
  // `packetPoolBytes` 0: the default cap.
  Pools(int tunMTU, std::size_t packetPoolBytes);

  CappedBufferPool PacketPool;     // TunMTU bytes each, capped
  CappedBufferPool RawPacketPool;  // kRawPacketBufferSize each
  CappedBufferPool BatchBufPool;   // BatchBufferSize(TunMTU) each
  FreeList<pktData> PktDataPool;
  FreeList<PktSlice> PktSlicePool;  // capacity kPktSliceCapacity
  FreeList<PktsByPeer> PktsByPeerPool;

  // A packet record holding a packet-pool buffer (RawVNet: a raw-pool one); empty when
  // the pool's cap is reached.
  PktPtr NewPacket(bool rawVNet = false);
};

}  // namespace vantle::dataplane::forwarding
