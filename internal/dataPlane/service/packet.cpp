#include "internal/dataPlane/service/packet.h"

namespace vantle::dataplane::service::detail {

namespace {

bool IsICMPError(uint8_t type) {
  // Destination unreachable, source quench, redirect, time exceeded, parameter problem.
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// The tuple of the transport header `l4` of a packet from `src` to `dst`.
bool ReadTuple(std::span<const uint8_t> l4, uint8_t proto, uint32_t src, uint32_t dst, Tuple& t) {
  if (proto == kProtoTCP || proto == kProtoUDP) {
    if (l4.size() < 4) return false;
    t = {src, dst, Be16(&l4[0]), Be16(&l4[2]), proto};
    return true;
  }
  if (proto == kProtoICMP) {
    if (l4.size() < 8) return false;
    uint8_t type = l4[0];
    if (type != kICMPEchoRequest && type != kICMPEchoReply) return false;
    t = {src, dst, Be16(&l4[4]), type, proto};
    return true;
  }
  return false;
}

}  // namespace

PacketView ParsePacket(std::span<const uint8_t> p) {
  PacketView v;
  size_t hl = IPv4HeaderLength(p);
  if (hl == 0) return v;
  v.ip = true;
  v.proto = p[9];
  v.src = Be32(&p[12]);
  v.dst = Be32(&p[16]);
  v.ipid = Be16(&p[4]);
  uint16_t frag = Be16(&p[6]);
  v.more_fragments = (frag & 0x2000) != 0;
  v.frag_offset = frag & 0x1fff;
  if (v.frag_offset != 0) return v;  // no transport header in this piece

  auto l4 = p.subspan(hl);
  v.has_tuple = ReadTuple(l4, v.proto, v.src, v.dst, v.tuple);
  if (v.proto == kProtoTCP && l4.size() >= 14) v.tcp_flags = l4[13];
  if (v.proto == kProtoICMP && l4.size() >= 8) {
    v.icmp_type = l4[0];
    if (IsICMPError(v.icmp_type)) {
      auto quoted = l4.subspan(8);
      size_t ihl = IPv4HeaderLength(quoted);
      // Only a quoted first piece carries the transport header that names the flow.
      if (ihl != 0 && (Be16(&quoted[6]) & 0x1fff) == 0) {
        v.has_inner = ReadTuple(quoted.subspan(ihl), quoted[9], Be32(&quoted[12]),
                                Be32(&quoted[16]), v.inner);
      }
    }
  }
  return v;
}

Tuple ReplyTuple(const Tuple& t) {
  if (t.proto == kProtoICMP) {
    uint16_t type = t.dport == kICMPEchoRequest ? kICMPEchoReply : kICMPEchoRequest;
    return {t.dst, t.src, t.sport, type, t.proto};
  }
  return {t.dst, t.src, t.dport, t.sport, t.proto};
}

}  // namespace vantle::dataplane::service::detail
