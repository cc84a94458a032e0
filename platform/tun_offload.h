// TCP segmentation and coalescing for a TUN device opened with a virtio-net header
// (IFF_VNET_HDR): the kernel then hands over TCP segments of up to 64 KiB with their
// checksums left to finish, and takes such segments back. Everything outside the
// device still sees ordinary IP packets no longer than the link MTU: a large read is
// cut here into the packets the kernel would have sent, and a run of consecutive
// packets of one TCP flow is written as one large segment, which the kernel's TCP
// takes as it takes a segment its own receive offload assembled.
//
// Pure functions and a small cursor: no system calls, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.h"

namespace vantle::platform {

inline constexpr std::size_t kVNetHeaderLen = 10;

// The header's fields, in host byte order (a TUN device uses the host's order).
struct VNetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VNetHeader Parse(std::span<const uint8_t, kVNetHeaderLen> b);
  void Put(std::span<uint8_t, kVNetHeaderLen> b) const;
};

inline constexpr uint8_t kVNetNeedsCsum = 0x01;
inline constexpr uint8_t kVNetGsoNone = 0;
inline constexpr uint8_t kVNetGsoTCPv4 = 1;
inline constexpr uint8_t kVNetGsoTCPv6 = 4;
inline constexpr uint8_t kVNetGsoECN = 0x80;

// Walks the IP packets of one read from the device (header, then packet).
class VNetSegmenter {
 public:
  // Starts on a read. An error when the header is not one this code cuts (an unknown
  // offload type, offsets outside the packet, a packet that is not the TCP the header
  // says): the read is then dropped, as a corrupt packet would be.
  util::Status Reset(std::span<const uint8_t> read);
  bool Done() const { return next_ >= count_; }
  // Writes the next packet into `out` with its checksums complete; its length. A
  // packet longer than `out` is cut to it, as a plain read into a short buffer is.
  std::size_t Next(std::span<uint8_t> out);

 private:
  std::span<const uint8_t> pkt_;
  VNetHeader h_{};
  std::size_t headers_ = 0;  // IP and TCP headers of a segmented read
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// How many packets from the front of `packets` can go as one large TCP segment: at
// least 1. They are IPv4 (no options, not fragmented) or IPv6 (no extension headers)
// TCP packets of one flow with equal headers but for their lengths, IDs and checksums,
// consecutive sequence numbers, only ACK set (PSH too on the last), payloads of the
// first's length (the last may be shorter), each with a valid checksum, together at
// most 65 535 bytes.
std::size_t CoalescibleRun(std::span<const std::span<const uint8_t>> packets);

// For a run of n > 1 from CoalescibleRun: the virtio-net header and the first packet's
// IP and TCP headers rewritten for the whole run, into `out` (room for
// kVNetHeaderLen + 120 bytes); returns the bytes written. The payloads follow it.
std::size_t CoalescedHeader(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out);

// Size of the IP and TCP headers of a packet CoalescibleRun accepted.
std::size_t TCPHeadersLen(std::span<const uint8_t> packet);

}  // namespace vantle::platform
