// The exit node's parsers of outside input and the rewrites it applies to the answers
// it relays: peers' UDP and ICMP packets, and ICMP messages read from the host's raw
// socket. Pure functions over the spans they are given; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantle::dataplane::forwarding {

// A peer's UDP datagram. `payload` points into the packet.
struct ExitUDPDatagram {
  uint32_t src = 0, dst = 0;
  uint16_t src_port = 0, dst_port = 0;
  uint8_t ttl = 0;
  std::span<const uint8_t> payload;
};
// An IPv4 packet of at least 28 bytes whose header length covers 20 bytes or more and
// leaves 8 bytes of UDP header, with a UDP length from 8 to the bytes after the IPv4
// header; bytes past the UDP length are not part of the payload.
std::optional<ExitUDPDatagram> parseUDPPacket(std::span<const uint8_t> packet);

// A peer's TCP segment. `payload` points into the packet; the options are read only
// from a SYN (RFC 793, 7323): `mss` and `wscale` are set when it offered them, the
// shift capped at 14.
struct ExitTCPSegment {
  uint32_t src = 0, dst = 0;
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::span<const uint8_t> payload;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
};
// An IPv4 packet of at least 40 bytes, not a fragment, whose total length covers its
// header and a TCP header of 20 bytes or more (the data offset inside the segment);
// bytes past the total length are not part of the payload.
std::optional<ExitTCPSegment> parseTCPPacket(std::span<const uint8_t> packet);

// A peer's ICMP message; it begins after the IPv4 header, options included.
struct ExitICMPRequest {
  uint32_t src = 0, dst = 0;
  uint8_t ttl = 0;
  std::span<const uint8_t> message;  // at least 8 bytes
};
std::optional<ExitICMPRequest> parseICMPPacket(std::span<const uint8_t> packet);

// What the raw ICMP socket delivers: an IPv4 packet, header included.
struct HostICMPMessage {
  uint32_t sender = 0;
  std::span<const uint8_t> message;  // at least 8 bytes
};
std::optional<HostICMPMessage> parseHostICMP(std::span<const uint8_t> raw);

// An ICMP error (destination unreachable, time exceeded) and the header it quotes.
struct ICMPErrorView {
  std::size_t inner_header = 0;  // length H of the quoted IPv4 header
  uint8_t inner_protocol = 0;
  uint32_t inner_src = 0, inner_dst = 0;
  // The quoted transport header, at message offset 8 + H; at least 8 bytes.
  std::size_t inner_transport = 0;
};
// Fails on other types, on a message under 36 bytes, on a quoted header under 20 bytes
// or one that leaves less than 8 bytes of its transport header.
std::optional<ICMPErrorView> parseICMPError(std::span<const uint8_t> message);

// ICMP echo identifier and sequence (message bytes 4-5 and 6-7).
inline uint16_t EchoIdentifier(std::span<const uint8_t> m) { return static_cast<uint16_t>(m[4] << 8 | m[5]); }
inline uint16_t EchoSequence(std::span<const uint8_t> m) { return static_cast<uint16_t>(m[6] << 8 | m[7]); }

// Replaces the 16-bit word at `offset` of `data` and updates the checksum at
// `checksum_offset` for it (RFC 1624), so a message's checksum stays as valid as it
// was. The word must lie inside the checksummed range.
void ReplaceWord(std::span<uint8_t> data, std::size_t offset, uint16_t value,
                 std::size_t checksum_offset);

// The error rewritten to speak of the client's packet: the quoted source becomes
// `client` (quoted IPv4 checksum recomputed), and for a UDP quote its source port
// becomes `client_port` (its checksum updated, unless it was 0); for an echo quote its
// identifier becomes `client_id` (its checksum updated). The outer ICMP checksum is
// recomputed over the whole message.
std::vector<uint8_t> RewriteErrorForClient(std::span<const uint8_t> message, const ICMPErrorView& view,
                                           uint32_t client, uint16_t client_port_or_id);

}  // namespace vantle::dataplane::forwarding
