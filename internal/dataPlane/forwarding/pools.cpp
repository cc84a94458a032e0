// The pools of the packet path: one-class buffer pools with a cap on the bytes out,
// and the free lists of packet records, packet lists and per-peer maps.
#include "internal/dataPlane/forwarding/pools.h"

#include "internal/dataPlane/forwarding/constants.h"

namespace vantle::dataplane::forwarding {

void PoolCharge::Reset() noexcept {
  if (cap_) cap_->out.fetch_sub(bytes_, std::memory_order_relaxed);
  cap_.reset();
  bytes_ = 0;
}

CappedBufferPool::CappedBufferPool(std::size_t size, std::size_t maxIdle, std::size_t capBytes)
    : size_(size),
      capBytes_(capBytes),
      class_{{size, maxIdle}},
      pool_(class_),
      cap_(std::make_shared<detail::BufferCap>()) {}

PoolBuffer CappedBufferPool::Get() {
  if (capBytes_ != 0) {
    // Reserve first, so that racing takers never pass the cap together.
    std::size_t was = cap_->out.fetch_add(size_, std::memory_order_relaxed);
    if (was + size_ > capBytes_) {
      cap_->out.fetch_sub(size_, std::memory_order_relaxed);
      return {};
    }
  }
  PoolCharge charge = capBytes_ != 0 ? PoolCharge(cap_, size_) : PoolCharge();
  util::Buffer b = pool_.Get(size_);
  if (!b) return {};  // the charge goes back with it
  (void)b.SetLen(size_);
  return PoolBuffer(std::move(b), std::move(charge));
}

template <class T>
FreeList<T>::FreeList(std::size_t maxIdle, Reset reset, T (*make)())
    : maxIdle_(maxIdle), reset_(reset), make_(make) {
  idle_.reserve(maxIdle_);
}

template <class T>
FreeList<T>::~FreeList() {
  for (T* t : idle_) delete t;
}

template <class T>
Lease<T> FreeList<T>::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      T* t = idle_.back();
      idle_.pop_back();
      return Lease<T>(t, LeaseReturn<T>{this});
    }
  }
  return Lease<T>(new T(make_()), LeaseReturn<T>{this});
}

template <class T>
std::size_t FreeList<T>::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

template <class T>
void FreeList<T>::Give(T* t) noexcept {
  reset_(*t);
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < maxIdle_) {
      // The vector's room was reserved at construction, so this never allocates.
      idle_.push_back(t);
      return;
    }
  }
  delete t;
}

template class FreeList<pktData>;
template class FreeList<PktSlice>;
template class FreeList<PktsByPeer>;

namespace {

void ResetPacket(pktData& p) {
  p.PeerId.clear();  // keeps its room for the next peer ID
  p.Plen = 0;
  p.BufPtr.Reset();
  p.RawVNet = false;
}
pktData MakePacket() { return {}; }

void ResetSlice(PktSlice& s) { s.clear(); }
PktSlice MakeSlice() {
  PktSlice s;
  s.reserve(kPktSliceCapacity);
  return s;
}

// Each list keeps its room; the map keeps its buckets and peers' entries.
void ResetByPeer(PktsByPeer& m) {
  for (auto& [peer, pkts] : m) pkts.clear();
}
PktsByPeer MakeByPeer() { return {}; }

}  // namespace

Pools::Pools(int tunMTU, std::size_t packetPoolBytes)
    : PacketPool(static_cast<std::size_t>(tunMTU), kPacketPoolIdle,
                 packetPoolBytes != 0 ? packetPoolBytes : kDefaultPacketPoolBytes),
      RawPacketPool(kRawPacketBufferSize, kRawPacketPoolIdle),
      BatchBufPool(BatchBufferSize(tunMTU), kBatchBufPoolIdle),
      PktDataPool(kPktDataPoolIdle, ResetPacket, MakePacket),
      PktSlicePool(kPktSlicePoolIdle, ResetSlice, MakeSlice),
      PktsByPeerPool(kPktsByPeerPoolIdle, ResetByPeer, MakeByPeer) {}

PktPtr Pools::NewPacket(bool rawVNet) {
  PoolBuffer b = rawVNet ? RawPacketPool.Get() : PacketPool.Get();
  if (!b) return {};
  PktPtr p = PktDataPool.Take();
  p->BufPtr = std::move(b);
  p->RawVNet = rawVNet;
  return p;
}

}  // namespace vantle::dataplane::forwarding
