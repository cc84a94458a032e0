// Test helper: IPv4 packets by protocol, addresses and ports.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/dataPlane/forwarding/ipv4.h"

namespace vantle::dataplane::forwarding::testpkt {

// Packs the octets with the first one highest: A(10, 0, 0, 2) is 0x0a000002, the same as kPeerA.
// Each is widened before the shift, since a first octet of 128 or more would overflow int.
inline uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

inline constexpr uint32_t kSelf = 0x0a000001;   // 10.0.0.1
inline constexpr uint32_t kPeerA = 0x0a000002;  // 10.0.0.2
inline constexpr uint32_t kPeerB = 0x0a000003;  // 10.0.0.3

// Built in a 1500-byte buffer and then cut to the length the builder returns, so payload has to
// leave room for the headers.
inline std::vector<uint8_t> Udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                std::size_t payload = 4) {
  std::vector<uint8_t> out(1500);
  std::vector<uint8_t> body(payload, 0x5a);
  out.resize(BuildUDPPacket(out, {.src = src, .dst = dst}, sport, dport, body));
  return out;
}

// A bare ACK segment without options, so it doesn't look like the start of a connection.
inline std::vector<uint8_t> Tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                std::size_t payload = 4) {
  std::vector<uint8_t> out(1500);
  std::vector<uint8_t> body(payload, 0x5a);
  out.resize(BuildTCPPacket(out, {.src = src, .dst = dst},
                            {.src_port = sport, .dst_port = dport, .flags = kTCPAck, .window = 100,
                             .options = {}},
                            body));
  return out;
}

inline std::vector<uint8_t> Icmp(uint32_t src, uint32_t dst) {
  std::vector<uint8_t> out(100);
  // An echo request: type 8, code 0, identifier 1, sequence number 1, and no data.
  const uint8_t echo[] = {8, 0, 0, 0, 0, 1, 0, 1};
  out.resize(BuildICMPPacket(out, {.src = src, .dst = dst}, echo));
  return out;
}

}  // namespace vantle::dataplane::forwarding::testpkt
