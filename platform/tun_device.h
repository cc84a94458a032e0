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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace vantle::platform {

class TunDevice {
 public:
  static util::Result<std::unique_ptr<TunDevice>> Open(std::string_view name);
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
  // Idempotent. The first call's result is that of releasing the descriptor.
  util::Status Close();

 private:
  TunDevice(util::UniqueFd fd, util::UniqueFd wake_fd, std::string name);
  bool Enter();
  void Leave();
  // One read(): the length, nullopt when nothing waits, or the error. Inside Enter.
  util::Result<std::optional<size_t>> ReadOnce(std::span<uint8_t> buf);

  util::UniqueFd fd_;
  util::UniqueFd wake_fd_;  // eventfd that wakes readers on Close
  std::string name_;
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
};
TunSyscallCounters ThisThreadTunSyscalls();

}  // namespace vantle::platform
