// A Linux TUN interface (/dev/net/tun, IFF_TUN | IFF_NO_PI): the stand-in for a utun
// device. Packets that cross it are bare IP packets, one per Read or Write.
//
// The interface is created in the network namespace of the calling thread under the
// requested name ("" lets the kernel pick "tun%d"); Name() is the name the kernel
// confirmed. A name held by another open TUN device fails with EBUSY.
//
// Thread safety: one or more readers and any number of writers may call at once; the
// kernel takes each packet in one call, so packets never interleave. Close() (or the
// destructor) wakes blocked readers, waits for calls in progress to return and then
// releases the descriptor, which removes the interface; later calls fail with
// util::ErrClosed.
//
// Opened with offload, the device carries a virtio-net header and tells the kernel it
// takes large TCP segments with their checksums unfinished: a read that returns such a
// segment is cut (platform/tun_offload.h) into the packets the kernel would otherwise
// have handed over one by one, served by the next reads without system calls, and
// WriteBatch writes a run of packets of one TCP flow as one segment. Callers still see
// single IP packets, none longer than the link MTU.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "platform/tun_offload.h"
#include "util/fd.h"
#include "util/result.h"

namespace vantle::platform {

class TunDevice {
 public:
  // `offload`: with the virtio-net header and TCP segmentation offload, as above. A
  // kernel that refuses the offload leaves the header on and hands over plain packets.
  static util::Result<std::unique_ptr<TunDevice>> Open(std::string_view name, bool offload = false);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }

  // Blocks until a packet arrives and copies it into `buf` (a longer packet is cut to
  // the buffer); returns its length. util::ErrClosed once closed.
  util::Result<size_t> Read(std::span<uint8_t> buf);
  // Takes a packet that is already waiting, without waiting: nullopt when none is. A
  // reader drains what is queued with this, one read() per packet and no poll().
  util::Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf);
  // Hands one packet to the kernel; returns its length.
  util::Result<size_t> Write(std::span<const uint8_t> packet);
  // The packets in order, empty ones skipped; with offload, consecutive packets of one
  // TCP flow go in one write. Returns how many were written before the first error
  // (packets of a run that failed count as not written) and that error.
  struct BatchWritten {
    size_t n = 0;
    util::Error err;  // empty: all written
  };
  BatchWritten WriteBatch(std::span<const std::span<const uint8_t>> packets);
  // Whether reads and writes carry the virtio-net header; whether the kernel took the
  // TCP segmentation offload.
  bool VNetHeader() const { return vnet_; }
  bool Offloaded() const { return offloaded_; }
  // Idempotent. The first call's result is that of releasing the descriptor.
  util::Status Close();

 private:
  TunDevice(util::UniqueFd fd, util::UniqueFd wake_fd, std::string name, bool vnet, bool offloaded);
  bool Enter();
  void Leave();
  // One read(): the length, nullopt when nothing waits, or the error. Inside Enter.
  util::Result<std::optional<size_t>> ReadOnce(std::span<uint8_t> buf);
  util::Result<std::optional<size_t>> ReadOnceVNet(std::span<uint8_t> buf);
  util::Result<size_t> WriteV(const ::iovec* iov, int n);

  util::UniqueFd fd_;
  util::UniqueFd wake_fd_;  // eventfd that wakes readers on Close
  std::string name_;
  const bool vnet_;
  const bool offloaded_;
  // With the header: the last read and the packets still to be cut from it.
  std::mutex read_mu_;
  std::unique_ptr<uint8_t[]> scratch_;
  VNetSegmenter segments_;
  // Calls in progress, plus kClosedBit once closing began.
  std::atomic<uint32_t> users_{0};
  static constexpr uint32_t kClosedBit = 1u << 31;
};

// System calls made by the calling thread on TUN devices, for benchmarks. Plain
// thread-local counters: they cost the packet path nothing measurable.
struct TunSyscallCounters {
  uint64_t reads = 0;   // read() calls, including those that found nothing
  uint64_t writes = 0;  // write() calls
  uint64_t polls = 0;   // poll() calls of a reader waiting for a packet
  uint64_t segmented = 0;  // packets served from a large read, without a read()
};
TunSyscallCounters ThisThreadTunSyscalls();

}  // namespace vantle::platform
