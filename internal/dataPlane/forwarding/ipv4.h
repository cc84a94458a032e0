// IPv4 packet arithmetic shared by the outbound path, the receive path and the exit
// node: the Internet checksum (RFC 1071), the IPv4 header checksum and the TCP/UDP
// checksum with its pseudo-header, DNS readdressing in both directions, and builders
// for the IPv4, UDP, TCP and ICMP packets the exit node writes back into the tunnel.
//
// Every function reads and writes only inside the span it is given and allocates
// nothing; all are pure functions of their arguments, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>

#include "util/big_endian.h"

namespace vantle::dataplane::forwarding {

inline constexpr std::size_t kIPv4MinHeader = 20;
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint16_t kDNSPort = 53;

using util::Load16;
using util::Load32;
using util::Store16;
using util::Store32;

// An IPv4 TCP packet whose header length (at least 20 bytes) lies within it: what only
// a stream carries, since a lost datagram would cost TCP a retransmission timeout.
inline bool IsTcpIPv4(std::span<const uint8_t> ip) {
  if (ip.size() < kIPv4MinHeader || (ip[0] >> 4) != 4) return false;
  const std::size_t h = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  return h >= kIPv4MinHeader && ip.size() >= h && ip[9] == kProtoTCP;
}

// The one's-complement sum of the 16-bit big-endian words of `data` added to `sum`
// (an odd last byte is the high byte of a word), not yet folded.
uint64_t OnesComplementSum(std::span<const uint8_t> data, uint64_t sum = 0);
// Folds a sum to 16 bits and complements it.
uint16_t FoldChecksum(uint64_t sum);
// The Internet checksum of `data`.
uint16_t InternetChecksum(std::span<const uint8_t> data);
// The TCP/UDP checksum of `segment` (its checksum field already zero) under the
// pseudo-header of the two addresses, the protocol and the segment's length.
uint16_t PseudoHeaderChecksum(uint32_t src, uint32_t dst, uint8_t protocol,
                              std::span<const uint8_t> segment);

// Sets bytes 10-11 of an IPv4 header to its checksum; nothing below 20 bytes.
void recomputeIPv4HeaderChecksum(std::span<uint8_t> header);
// Sets the TCP (segment of at least 18 bytes) or UDP (at least 8) checksum of the
// segment that follows the h-byte header of `packet`; a UDP sum of 0 is sent as
// 0xFFFF. Other protocols and shorter segments are left alone.
void recomputeTransportChecksum(std::span<uint8_t> packet, std::size_t h, uint8_t protocol);

// A TCP or UDP IPv4 packet to (RewriteDNSDestination) or from (RewriteDNSResponseSource)
// port 53 gets the given address as destination (source) and both checksums anew.
// False, the packet unchanged, when it is not such a packet.
bool RewriteDNSDestination(std::span<uint8_t> packet, uint32_t dns);
bool RewriteDNSResponseSource(std::span<uint8_t> packet, uint32_t address);

// Dotted decimal of an address whose most significant byte comes first, and back
// (nullopt unless the text is exactly four decimal bytes without leading zeros).
std::string ipv4RouteString(uint32_t address);
std::optional<uint32_t> ParseIPv4(std::string_view text);
// The address of "a.b.c.d" or "a.b.c.d/n" (a tunnel address with its prefix).
std::optional<uint32_t> ParseIPv4AddressPart(std::string_view text);
// "a.b.c.d/n" with 0 <= n <= 32: the address (host bits kept) and n; nullopt for any
// other text.
std::optional<std::pair<uint32_t, int>> ParseIPv4Net(std::string_view text);

struct IPv4Fields {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t id = 0;
  bool dont_fragment = true;
};

struct TCPFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;  // kTCP* below
  uint16_t window = 0;
  std::span<const uint8_t> options;  // a multiple of 4 bytes, at most 40
};
inline constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPPsh = 0x08,
                         kTCPAck = 0x10;

// Writes a 20-byte IPv4 header for a packet of `total_len` bytes, checksum included.
// Returns 20, or 0 when `out` is shorter.
std::size_t WriteIPv4Header(std::span<uint8_t> out, const IPv4Fields& ip, uint16_t total_len);
// Whole packets with their checksums; each returns the packet's length, or 0 when it
// does not fit `out` (or the options are malformed). `ip.protocol` is set for them.
std::size_t BuildUDPPacket(std::span<uint8_t> out, IPv4Fields ip, uint16_t src_port,
                           uint16_t dst_port, std::span<const uint8_t> payload);
std::size_t BuildTCPPacket(std::span<uint8_t> out, IPv4Fields ip, const TCPFields& tcp,
                           std::span<const uint8_t> payload);
// `icmp` is the ICMP message (type, code, 2 checksum bytes, rest); its checksum is set.
std::size_t BuildICMPPacket(std::span<uint8_t> out, IPv4Fields ip, std::span<const uint8_t> icmp);

}  // namespace vantle::dataplane::forwarding
