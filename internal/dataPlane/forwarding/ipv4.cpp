/*
 * Sums Internet checksums, points DNS packets at another address in place, converts IPv4 text and
 * assembles whole UDP, TCP and ICMP packets. A builder works out the total length, lets
 * FinishPacket check it and write the IPv4 header, then fills in the rest and sets the inner
 * checksum last, since that covers all the bytes before it. The DNS rewriters check the packet's
 * shape before the first store, so a refused packet stays as it was, and then redo both checksums,
 * because the address counts in the IPv4 header and in the pseudo-header.
 */
#include "internal/dataPlane/forwarding/ipv4.h"

#include <charconv>
#include <cstring>

#include "util/inet_checksum.h"

namespace vantle::dataplane::forwarding {
namespace {

// Where a TCP or UDP packet's checksum lies in its segment, and how short a segment
// may be for it to be there.
struct ChecksumSpot {
  std::size_t offset;
  std::size_t min_len;
};
std::optional<ChecksumSpot> TransportChecksumSpot(uint8_t protocol) {
  if (protocol == kProtoTCP) return ChecksumSpot{16, 18};
  if (protocol == kProtoUDP) return ChecksumSpot{6, 8};
  return std::nullopt;
}

// The header length and effective length of a DNS packet to or from port 53 (its port
// at `port_offset` in the transport header), or nothing.
struct DnsShape {
  std::size_t h;
  std::size_t len;
};
std::optional<DnsShape> DnsPacketShape(std::span<const uint8_t> p, std::size_t port_offset) {
  if (p.size() < kIPv4MinHeader || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (h < kIPv4MinHeader || h > p.size()) return std::nullopt;
  std::size_t len = Load16(&p[2]);
  // A total length of 0 or past the buffer gives way to the buffer's size; a smaller one cuts
  // padding off, so 33 bytes with a total length of 31 count as 31.
  if (len == 0 || len > p.size()) len = p.size();
  // Four transport bytes hold both ports, so the load below stays in bounds for a port_offset of 0
  // or 2.
  if (len < h + 4) return std::nullopt;
  if (p[9] != kProtoTCP && p[9] != kProtoUDP) return std::nullopt;
  if (Load16(&p[h + port_offset]) != kDNSPort) return std::nullopt;
  return DnsShape{h, len};
}

bool RewriteDnsAddress(std::span<uint8_t> p, std::size_t port_offset, std::size_t addr_offset,
                       uint32_t address) {
  auto shape = DnsPacketShape(p, port_offset);
  if (!shape) return false;
  Store32(&p[addr_offset], address);
  recomputeIPv4HeaderChecksum(p.first(shape->h));
  recomputeTransportChecksum(p.first(shape->len), shape->h, p[9]);
  return true;
}

std::size_t FinishPacket(std::span<uint8_t> out, IPv4Fields ip, std::size_t total) {
  // The 0xffff limit keeps the cast below, and the builders' 16-bit length fields, from losing
  // bits.
  if (total > 0xffff || total > out.size()) return 0;
  WriteIPv4Header(out, ip, static_cast<uint16_t>(total));
  return total;
}

}  // namespace

// Pieces can be chained through `sum` only if each one before the last has an even length, as an
// odd last byte is taken as a high byte.
uint64_t OnesComplementSum(std::span<const uint8_t> data, uint64_t sum) {
  return sum + util::ChecksumValue(util::ChecksumFold(util::ChecksumSum(data)));
}

// Folding can carry again, hence the loop: 0x1ffff gives 0x10000, then 1, and the result is
// 0xfffe.
uint16_t FoldChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t InternetChecksum(std::span<const uint8_t> data) {
  return FoldChecksum(OnesComplementSum(data));
}

uint16_t PseudoHeaderChecksum(uint32_t src, uint32_t dst, uint8_t protocol,
                              std::span<const uint8_t> segment) {
  uint64_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol +
                 segment.size();
  return FoldChecksum(OnesComplementSum(segment, sum));
}

void recomputeIPv4HeaderChecksum(std::span<uint8_t> header) {
  if (header.size() < kIPv4MinHeader) return;
  // The field lies within the summed bytes, so an old value left in it would spoil the new sum.
  Store16(&header[10], 0);
  Store16(&header[10], InternetChecksum(header));
}

void recomputeTransportChecksum(std::span<uint8_t> packet, std::size_t h, uint8_t protocol) {
  // With h at least 20 and the packet longer than h, the address loads at bytes 12 and 16 stay in
  // bounds.
  if (packet.size() <= h || h < kIPv4MinHeader) return;
  auto spot = TransportChecksumSpot(protocol);
  std::span<uint8_t> seg = packet.subspan(h);
  if (!spot || seg.size() < spot->min_len) return;
  Store16(&seg[spot->offset], 0);
  // The segment runs to the end of the span and its size enters the sum, so callers must first cut
  // the span to the packet's real length.
  uint16_t sum = PseudoHeaderChecksum(Load32(&packet[12]), Load32(&packet[16]), protocol, seg);
  if (sum == 0 && protocol == kProtoUDP) sum = 0xffff;  // 0 means "no checksum" in UDP
  Store16(&seg[spot->offset], sum);
}

bool RewriteDNSDestination(std::span<uint8_t> packet, uint32_t dns) {
  return RewriteDnsAddress(packet, 2, 16, dns);
}

bool RewriteDNSResponseSource(std::span<uint8_t> packet, uint32_t address) {
  return RewriteDnsAddress(packet, 0, 12, address);
}

std::string ipv4RouteString(uint32_t a) {
  std::string out;  // at most 15 characters: no allocation
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned v = (a >> shift) & 0xff;
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    // The tens digit depends on v, not on the digit itself, so 105 keeps its inner zero while 7
    // prints as one character.
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
    if (shift) out += '.';
  }
  return out;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t out = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part && (p == end || *p++ != '.')) return std::nullopt;
    // A zero must stand alone in its part: "0." passes, "01" does not.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    unsigned v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || r.ptr == p || v > 255 || r.ptr - p > 3) return std::nullopt;
    p = r.ptr;
    out = out << 8 | v;
  }
  if (p != end) return std::nullopt;
  return out;
}

std::optional<uint32_t> ParseIPv4AddressPart(std::string_view text) { return ParseIPv4(text.substr(0, text.find('/'))); }

std::optional<std::pair<uint32_t, int>> ParseIPv4Net(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIPv4(text.substr(0, slash));
  int bits = -1;
  const std::string_view b = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  // The signed parse reads "-1" successfully, so the range test is what refuses it; the end test
  // refuses text after the number.
  if (!addr || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > 32) return std::nullopt;
  return std::pair{*addr, bits};
}

std::size_t WriteIPv4Header(std::span<uint8_t> out, const IPv4Fields& ip, uint16_t total_len) {
  if (out.size() < kIPv4MinHeader) return 0;
  uint8_t* h = out.data();
  // Version 4 and a header of five 4-byte words, so no options.
  h[0] = 0x45;
  h[1] = ip.tos;
  Store16(h + 2, total_len);
  Store16(h + 4, ip.id);
  Store16(h + 6, ip.dont_fragment ? 0x4000 : 0);
  h[8] = ip.ttl;
  h[9] = ip.protocol;
  Store32(h + 12, ip.src);
  Store32(h + 16, ip.dst);
  recomputeIPv4HeaderChecksum(out.first(kIPv4MinHeader));
  return kIPv4MinHeader;
}

std::size_t BuildUDPPacket(std::span<uint8_t> out, IPv4Fields ip, uint16_t src_port,
                           uint16_t dst_port, std::span<const uint8_t> payload) {
  const std::size_t total = kIPv4MinHeader + 8 + payload.size();
  ip.protocol = kProtoUDP;
  if (!FinishPacket(out, ip, total)) return 0;
  uint8_t* u = out.data() + kIPv4MinHeader;
  Store16(u, src_port);
  Store16(u + 2, dst_port);
  Store16(u + 4, static_cast<uint16_t>(8 + payload.size()));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  recomputeTransportChecksum(out.first(total), kIPv4MinHeader, kProtoUDP);
  return total;
}

std::size_t BuildTCPPacket(std::span<uint8_t> out, IPv4Fields ip, const TCPFields& tcp,
                           std::span<const uint8_t> payload) {
  // The header length field counts 4-byte words in four bits: at most 15 words, or 60 bytes, of
  // which 20 are fixed.
  if (tcp.options.size() % 4 || tcp.options.size() > 40) return 0;
  const std::size_t th = 20 + tcp.options.size();
  const std::size_t total = kIPv4MinHeader + th + payload.size();
  ip.protocol = kProtoTCP;
  if (!FinishPacket(out, ip, total)) return 0;
  uint8_t* t = out.data() + kIPv4MinHeader;
  Store16(t, tcp.src_port);
  Store16(t + 2, tcp.dst_port);
  Store32(t + 4, tcp.seq);
  Store32(t + 8, tcp.ack);
  // With a 4-byte option th is 24, six words, stored as 0x60.
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = tcp.flags;
  Store16(t + 14, tcp.window);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  if (!tcp.options.empty()) std::memcpy(t + 20, tcp.options.data(), tcp.options.size());
  if (!payload.empty()) std::memcpy(t + th, payload.data(), payload.size());
  recomputeTransportChecksum(out.first(total), kIPv4MinHeader, kProtoTCP);
  return total;
}

std::size_t BuildICMPPacket(std::span<uint8_t> out, IPv4Fields ip, std::span<const uint8_t> icmp) {
  // The message must reach past its checksum in bytes 2-3, which is replaced below.
  if (icmp.size() < 4) return 0;
  const std::size_t total = kIPv4MinHeader + icmp.size();
  ip.protocol = kProtoICMP;
  if (!FinishPacket(out, ip, total)) return 0;
  std::span<uint8_t> m = out.subspan(kIPv4MinHeader, icmp.size());
  std::memcpy(m.data(), icmp.data(), icmp.size());
  Store16(&m[2], 0);
  // ICMP has no pseudo-header: the sum covers the message alone.
  Store16(&m[2], InternetChecksum(m));
  return total;
}

}  // namespace vantle::dataplane::forwarding
