/*
 * Reads addresses, protocol and ports straight from the header bytes, filling the tuple step by
 * step so an early return keeps what was already read.
 */
#include "internal/dataPlane/packet/five_tuple.h"

#include <fmt/format.h>

namespace vantle::dataplane::packet {
namespace {

std::string Dotted(const uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace

FiveTuple GetFiveTuple(std::span<const uint8_t> packet) {
  FiveTuple t;
  if (packet.size() < 20) return t;
  t.srcIP = Dotted(packet.data() + 12);
  t.dstIP = Dotted(packet.data() + 16);
  const uint8_t proto = packet[9];
  if (proto != 6 && proto != 17) return t;
  t.protocol = proto == 6 ? "TCP" : "UDP";
  // The low nibble counts 4-byte words: 0x46 gives 24, so ports start at byte 24.
  const size_t hl = size_t{packet[0] & 0x0fu} * 4;
  if (hl < 20 || packet.size() < hl + 4) return t;
  t.srcPort = std::to_string((packet[hl] << 8) | packet[hl + 1]);
  t.dstPort = std::to_string((packet[hl + 2] << 8) | packet[hl + 3]);
  return t;
}

}  // namespace vantle::dataplane::packet
