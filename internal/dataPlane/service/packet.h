// The fields of an IPv4 packet that the whitelist decides on, read without copying and
// never past the end of the packet. Internal to the service package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantle::dataplane::service::detail {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPFlagACK = 0x10;

inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPEchoRequest = 8;

// The addresses, ports and protocol that name a flow. For ICMP echo messages the
// identifier stands in the source port and the message type in the destination port.
struct Tuple {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t proto = 0;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct PacketView {
  bool ip = false;          // an IPv4 packet with a sane header
  uint8_t proto = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t ipid = 0;
  uint16_t frag_offset = 0;  // in 8-byte units
  bool more_fragments = false;
  bool has_tuple = false;    // `tuple` is valid (TCP/UDP ports or an ICMP echo)
  Tuple tuple;
  int tcp_flags = -1;        // -1 when the flags byte lies outside the packet
  uint8_t icmp_type = 0;
  bool has_inner = false;    // an ICMP error quoting a packet with a valid tuple
  Tuple inner;

  bool NonFirstFragment() const { return ip && frag_offset != 0; }
  bool FirstFragment() const { return ip && frag_offset == 0 && more_fragments; }
};

inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The IPv4 header length when the packet starts with a valid one, else 0: at least 20
// bytes, version 4, header length field at least 5 and within the packet.
inline size_t IPv4HeaderLength(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  size_t hl = size_t(p[0] & 0x0f) * 4;
  if (hl < 20 || hl > p.size()) return 0;
  return hl;
}

PacketView ParsePacket(std::span<const uint8_t> packet);

// The tuple that a reply to a packet with tuple `t` carries.
Tuple ReplyTuple(const Tuple& t);

}  // namespace vantle::dataplane::service::detail
