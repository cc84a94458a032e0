// receivedPacket: one received UDP datagram, or one QUIC packet of a coalesced
// datagram, on its way from the socket to a connection; packetInfo: the local address
// and interface a datagram arrived on (and the source to reply from).
//
// A receivedPacket owns one handle on its buffer; `data` is a view into that buffer.
// Moving the record moves the ownership; Clone() makes a second record on the same
// buffer (with its own handle), as the receive path does for each packet after the
// first of a coalesced datagram. Used by one task at a time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>

#include "util/clock.h"
#include "quic/conn/buffer_pool.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct packetInfo {
  // AF_INET or AF_INET6 when the socket reported the local address, else AF_UNSPEC.
  sa_family_t family = AF_UNSPEC;
  // Network byte order; an IPv4 address takes the first 4 bytes.
  std::array<uint8_t, 16> addr{};
  uint32_t ifIndex = 0;

  bool hasAddr() const { return family == AF_INET || family == AF_INET6; }
  friend bool operator==(const packetInfo&, const packetInfo&) = default;
};

struct receivedPacket {
  packetBuffer buffer;
  sockaddr_storage remoteAddr{};
  vantle::util::MonoTime rcvTime{};
  std::span<const uint8_t> data;
  // Segment size of a batched receive; always 0 (coalesced reads are split into datagrams).
  uint16_t groSize = 0;
  protocol::ECN ecn = protocol::ECN::Unsupported;
  packetInfo info;

  receivedPacket() = default;
  receivedPacket(receivedPacket&&) noexcept = default;
  receivedPacket& operator=(receivedPacket&&) noexcept = default;

  std::size_t Size() const { return data.size(); }
  // Every field copied; the clone holds its own handle on the same buffer.
  receivedPacket Clone() const { return receivedPacket(*this); }

 private:
  receivedPacket(const receivedPacket&) = default;
};

}  // namespace quic
