/*
 * Cuts a large TCP segment read from a TUN device into packets with finished checksums, and builds
 * the header under which a run of small packets goes out as one segment. On the read side, Reset
 * checks the virtio-net header and works out the packet count; Next relies on those checks and
 * derives a packet from its index and the unchanged original. On the write side, CoalescibleRun
 * must come before CoalescedHeader, which uses the first packet's parse without testing it.
 */
#include "platform/tun_offload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "util/big_endian.h"
#include "util/inet_checksum.h"

namespace vantle::platform {
namespace {

constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAck = 0x10;
constexpr uint8_t kTCPCwr = 0x80;
constexpr uint8_t kProtoTCP = 6;
constexpr std::size_t kMaxHeaders = 256;
constexpr std::size_t kMaxRun = 64;

using util::Load16;
using util::Load32;
using util::Store16;
using util::Store32;

// Sums and folded values are in memory order (util/inet_checksum.h): a folded value
// is stored with memcpy.
uint64_t Sum(std::span<const uint8_t> b, uint64_t acc = 0) { return util::ChecksumSum(b, acc); }
uint16_t Fold(uint64_t s) { return util::ChecksumFold(s); }

void StoreFolded(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

// The TCP pseudo-header's sum for a segment of `tcpLen` bytes (header and payload).
uint64_t PseudoSum(std::span<const uint8_t> ip, std::size_t tcpLen) {
  // Zeroed so that the bytes not written below serve as the pseudo-header's zero padding. IPv4
  // fills 12 bytes; IPv6 sums its addresses in place and needs just 8 more.
  std::array<uint8_t, 40> b{};
  if ((ip[0] >> 4) == 4) {
    std::memcpy(b.data(), ip.data() + 12, 8);
    b[9] = kProtoTCP;
    Store16(b.data() + 10, static_cast<uint16_t>(tcpLen));
    return Sum(std::span(b).first(12));
  }
  uint64_t s = Sum(ip.subspan(8, 32));
  Store32(b.data(), static_cast<uint32_t>(tcpLen));
  b[7] = kProtoTCP;
  return Sum(std::span(b).first(8), s);
}

void FixIPv4Checksum(uint8_t* ip, std::size_t ihl) {
  ip[10] = ip[11] = 0;
  StoreFolded(ip + 10, static_cast<uint16_t>(~Fold(Sum({ip, ihl}))));
}

struct TCPInfo {
  std::size_t iphl = 0;
  std::size_t thl = 0;
  std::size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  bool v4 = false;
};

// A packet whose IP and TCP lengths agree with its size; no checksums checked.
std::optional<TCPInfo> ParseTCP(std::span<const uint8_t> p) {
  TCPInfo t;
  if (p.size() < 40) return std::nullopt;
  if (p[0] == 0x45) {
    // The mask keeps the more-fragments bit and the fragment offset but not DF: 0x4000 passes,
    // 0x2000 does not. Accepting just 0x45 above rules out options, which fixes the header at 20
    // bytes.
    if (Load16(&p[2]) != p.size() || (Load16(&p[6]) & 0x3fff) != 0 || p[9] != kProtoTCP) return std::nullopt;
    t.iphl = 20;
    t.v4 = true;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || Load16(&p[4]) + 40u != p.size() || p[6] != kProtoTCP) return std::nullopt;
    t.iphl = 40;
  } else {
    return std::nullopt;
  }
  // The high nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options. The
  // check after it keeps the payload subtraction from wrapping.
  t.thl = static_cast<std::size_t>(p[t.iphl + 12] >> 4) * 4;
  if (t.thl < 20 || t.iphl + t.thl > p.size()) return std::nullopt;
  t.payload = p.size() - t.iphl - t.thl;
  t.seq = Load32(&p[t.iphl + 4]);
  t.flags = p[t.iphl + 13];
  return t;
}

bool ChecksumsValid(std::span<const uint8_t> p, const TCPInfo& t) {
  // Data summed together with its correct checksum folds to 0xffff, so the field needs no zeroing.
  // IPv6 has no header checksum.
  if (t.v4 && Fold(Sum(p.first(20))) != 0xffff) return false;
  return Fold(Sum(p.subspan(t.iphl), PseudoSum(p, p.size() - t.iphl))) == 0xffff;
}

// Whether `q` continues the run that `first` began and `prev` ends.
bool Continues(std::span<const uint8_t> first, const TCPInfo& f, std::span<const uint8_t> prev,
               const TCPInfo& pv, std::span<const uint8_t> q, const TCPInfo& t) {
  // A payload larger than the first's cannot join, because the first's size becomes the segment
  // size at which the run is divided.
  if (t.v4 != f.v4 || t.thl != f.thl || t.payload == 0 || t.payload > f.payload) return false;
  if (t.flags != kTCPAck && t.flags != (kTCPAck | kTCPPsh)) return false;
  // Unsigned arithmetic lets a run cross the sequence wrap: after 1000 bytes at 0xffffffe8, 0x3d0
  // is expected.
  if (t.seq != pv.seq + static_cast<uint32_t>(pv.payload)) return false;
  (void)prev;
  if (f.v4) {
    // Version, length and TOS; the DF bit; TTL and protocol; the addresses.
    if (std::memcmp(&q[0], &first[0], 2) != 0 || ((q[6] ^ first[6]) & 0x40) != 0 ||
        std::memcmp(&q[8], &first[8], 2) != 0 || std::memcmp(&q[12], &first[12], 8) != 0) {
      return false;
    }
  } else if (std::memcmp(&q[0], &first[0], 4) != 0 || q[7] != first[7] ||
             std::memcmp(&q[8], &first[8], 32) != 0) {
    return false;
  }
  // The bytes left out below are the sequence number and flags, tested above, and the checksum,
  // which differs between packets. Equal header lengths keep the last comparison inside both
  // packets.
  const uint8_t* a = &first[f.iphl];
  const uint8_t* b = &q[t.iphl];
  // Ports; acknowledgement, data offset, window, urgent pointer and options alike.
  return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 8, b + 8, 5) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 18, b + 18, f.thl - 18) == 0;
}

}  // namespace

VNetHeader VNetHeader::Parse(std::span<const uint8_t, kVNetHeaderLen> b) {
  VNetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void VNetHeader::Put(std::span<uint8_t, kVNetHeaderLen> b) const {
  b[0] = flags;
  b[1] = gso_type;
  std::memcpy(&b[2], &hdr_len, 2);
  std::memcpy(&b[4], &gso_size, 2);
  std::memcpy(&b[6], &csum_start, 2);
  std::memcpy(&b[8], &csum_offset, 2);
}

util::Status VNetSegmenter::Reset(std::span<const uint8_t> read) {
  // Clearing the count first means a refused read leaves Done() true and Next returning 0.
  count_ = next_ = headers_ = 0;
  if (read.size() < kVNetHeaderLen) return util::Error::New("TUN read shorter than its virtio-net header");
  h_ = VNetHeader::Parse(read.first<kVNetHeaderLen>());
  // A view, not a copy: the caller's buffer must stay unchanged until the last Next.
  pkt_ = read.subspan(kVNetHeaderLen);
  const uint8_t gso = h_.gso_type & static_cast<uint8_t>(~kVNetGsoECN);
  const bool csum = (h_.flags & kVNetNeedsCsum) != 0;
  if (gso == kVNetGsoNone) {
    if (csum && std::size_t{h_.csum_start} + h_.csum_offset + 2 > pkt_.size()) {
      return util::Error::New("TUN read's checksum offsets lie outside the packet");
    }
    count_ = pkt_.empty() ? 0 : 1;
    return {};
  }
  if (gso != kVNetGsoTCPv4 && gso != kVNetGsoTCPv6) {
    return util::Errorf("TUN read of an offload type that was not offered: {}", h_.gso_type);
  }
  const std::size_t cs = h_.csum_start;
  const bool v4 = gso == kVNetGsoTCPv4;
  // A zero gso_size would divide by zero below, and cs + 20 keeps the read of the data offset in
  // bounds. IPv4 options are allowed here: a first byte of 0x46 needs csum_start 24.
  if (!csum || h_.csum_offset != 16 || h_.gso_size == 0 || pkt_.empty() || cs + 20 > pkt_.size() ||
      (pkt_[0] >> 4) != (v4 ? 4 : 6) || (v4 && (cs != std::size_t{pkt_[0] & 0x0fu} * 4 || cs < 20)) ||
      (!v4 && cs < 40)) {
    return util::Error::New("TUN read's segmentation header does not fit its packet");
  }
  // Nonzero once accepted, which is how Next tells a segmented read from a plain one. The
  // kMaxHeaders limit matches the array Next copies the headers into.
  headers_ = cs + static_cast<std::size_t>(pkt_[cs + 12] >> 4) * 4;
  if (headers_ < cs + 20 || headers_ > pkt_.size() || headers_ > kMaxHeaders) {
    return util::Error::New("TUN read's TCP header does not fit its packet");
  }
  const std::size_t payload = pkt_.size() - headers_;
  // Rounds up: 3500 bytes at 1000 give (3500 + 999) / 1000 = 4. A segment without payload still
  // yields one packet.
  count_ = payload == 0 ? 1 : (payload + h_.gso_size - 1) / h_.gso_size;
  return {};
}

std::size_t VNetSegmenter::Next(std::span<uint8_t> out) {
  if (Done()) return 0;
  const std::size_t i = next_++;
  if (headers_ == 0) {
    const std::size_t n = std::min(out.size(), pkt_.size());
    std::memcpy(out.data(), pkt_.data(), n);
    if ((h_.flags & kVNetNeedsCsum) != 0) {
      // The field holds the pseudo-header's sum: the rest is summed over it.
      const std::size_t at = std::size_t{h_.csum_start} + h_.csum_offset;
      uint16_t c = static_cast<uint16_t>(~Fold(Sum(pkt_.subspan(h_.csum_start))));
      // Zero and 0xffff are equal in one's complement, but a zero UDP checksum means that none was
      // computed.
      if (c == 0) c = 0xffff;
      if (at + 2 <= n) StoreFolded(out.data() + at, c);
    }
    return n;
  }
  const std::size_t cs = h_.csum_start;
  const std::size_t gso = h_.gso_size;
  const std::size_t off = i * gso;
  const std::size_t len = std::min(gso, pkt_.size() - headers_ - off);
  const std::size_t total = headers_ + len;
  std::array<uint8_t, kMaxHeaders> hdr;
  std::memcpy(hdr.data(), pkt_.data(), headers_);
  if ((hdr[0] >> 4) == 4) {
    Store16(&hdr[2], static_cast<uint16_t>(total));
    Store16(&hdr[4], static_cast<uint16_t>(Load16(&hdr[4]) + i));
    FixIPv4Checksum(hdr.data(), cs);
  } else {
    Store16(&hdr[4], static_cast<uint16_t>(total - 40));
  }
  uint8_t* th = &hdr[cs];
  Store32(th + 4, Load32(th + 4) + static_cast<uint32_t>(off));
  // FIN and PSH belong to the end of the data and stay on the last packet; CWR stays on the first,
  // so that the peer sees it once.
  if (i + 1 < count_) th[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
  if (i > 0) th[13] &= static_cast<uint8_t>(~kTCPCwr);
  th[16] = th[17] = 0;
  const std::span<const uint8_t> payload = pkt_.subspan(headers_ + off, len);
  // The TCP header is a multiple of 4 bytes, so the payload's sum starts on a word boundary. The
  // checksum covers the whole packet even if `out` then cuts it.
  const uint64_t s = Sum(payload, Sum(std::span(hdr).subspan(cs, headers_ - cs), PseudoSum(hdr, total - cs)));
  StoreFolded(th + 16, static_cast<uint16_t>(~Fold(s)));
  const std::size_t h = std::min(out.size(), headers_);
  std::memcpy(out.data(), hdr.data(), h);
  const std::size_t p = std::min(out.size() - h, len);
  std::memcpy(out.data() + h, payload.data(), p);
  return h + p;
}

std::size_t CoalescibleRun(std::span<const std::span<const uint8_t>> packets) {
  if (packets.size() < 2) return packets.size();
  const std::span<const uint8_t> first = packets[0];
  const auto f = ParseTCP(first);
  if (!f || f->payload == 0 || f->flags != kTCPAck || !ChecksumsValid(first, *f)) return 1;
  std::size_t n = 1;
  // Counts what the 16-bit IP length field will hold: IPv4 includes its header, IPv6 leaves out
  // its 40 bytes.
  std::size_t bytes = first.size() - (f->v4 ? 0 : 40);
  TCPInfo prev = *f;
  while (n < packets.size() && n < kMaxRun) {
    const std::span<const uint8_t> q = packets[n];
    const auto t = ParseTCP(q);
    if (!t || !Continues(first, *f, packets[n - 1], prev, q, *t)) break;
    // The large segment's checksum is left for the kernel to finish, so a damaged packet let in
    // here would come out with a valid one.
    if (bytes + t->payload > 65535 || !ChecksumsValid(q, *t)) break;
    bytes += t->payload;
    ++n;
    prev = *t;
    // Nothing may follow a short packet: later payload would no longer start at a multiple of the
    // first's size.
    if (t->payload < f->payload || (t->flags & kTCPPsh) != 0) break;
  }
  return n;
}

std::size_t TCPHeadersLen(std::span<const uint8_t> packet) {
  const auto t = ParseTCP(packet);
  return t ? t->iphl + t->thl : 0;
}

std::size_t CoalescedHeader(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out) {
  const std::span<const uint8_t> first = run[0];
  const auto f = ParseTCP(first);
  const std::size_t headers = f->iphl + f->thl;
  std::size_t payload = 0;
  for (const auto& p : run) payload += p.size() - headers;
  VNetHeader h;
  h.flags = kVNetNeedsCsum;
  h.gso_type = f->v4 ? kVNetGsoTCPv4 : kVNetGsoTCPv6;
  h.hdr_len = static_cast<uint16_t>(headers);
  h.gso_size = static_cast<uint16_t>(f->payload);
  h.csum_start = static_cast<uint16_t>(f->iphl);
  h.csum_offset = 16;
  h.Put(out.first<kVNetHeaderLen>());
  uint8_t* ip = out.data() + kVNetHeaderLen;
  std::memcpy(ip, first.data(), headers);
  if (f->v4) {
    Store16(ip + 2, static_cast<uint16_t>(headers + payload));
    FixIPv4Checksum(ip, f->iphl);
  } else {
    Store16(ip + 4, static_cast<uint16_t>(f->thl + payload));
  }
  uint8_t* th = ip + f->iphl;
  // In an accepted run PSH can be set just on the last packet, so it is carried over to the shared
  // header.
  th[13] |= run.back()[f->iphl + 13] & kTCPPsh;
  th[16] = th[17] = 0;
  // Left for the kernel to finish: the pseudo-header's sum, not complemented.
  StoreFolded(th + 16, Fold(PseudoSum({ip, headers}, f->thl + payload)));
  return kVNetHeaderLen + headers;
}

}  // namespace vantle::platform
