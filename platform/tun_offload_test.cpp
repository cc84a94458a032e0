// Cutting large TCP segments from a virtio-net framed TUN read into packets, and the
// reverse for writes: checksums, sequence numbers, flags and lengths of every packet
// against a plain reference checksum; runs that may or may not be coalesced.
#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/big_endian.h"

namespace vantle::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Works on big-endian words in plain arithmetic, unlike the memory-order sums under test. An odd
// last byte counts as the high half of a word, so a part that others are added to must have even
// length. 32 bits suffice for a 64 KiB packet: 32 768 words of 0xffff stay below 2^32.
uint32_t RefSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) s += uint32_t{p[n - 1]} << 8;
  return s;
}
// Repeats because adding the carry can carry again: 0x1ffff becomes 0x10000, then 1.
uint16_t RefFold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
using util::Load16;
using util::Load32;
using util::Store16;

// The pseudo-header's sum of a packet's transport part (protocol `proto`).
uint32_t RefPseudo(const Bytes& p, size_t l4, uint8_t proto) {
  const size_t len = p.size() - l4;
  if ((p[0] >> 4) == 4) return RefSum(&p[12], 8) + proto + static_cast<uint32_t>(len);
  // The IPv6 length is a 32-bit field, so its two halves are added as separate words.
  return RefSum(&p[8], 32) + proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
}

// Sums over the stored checksums too, which makes an intact range fold to 0xffff. The IPv4 part
// assumes the 20-byte header MakeTCP builds.
bool TCPValid(const Bytes& p, size_t l4) {
  if ((p[0] >> 4) == 4 && RefFold(RefSum(p.data(), 20)) != 0xffff) return false;
  return RefFold(RefSum(&p[l4], p.size() - l4, RefPseudo(p, l4, 6))) == 0xffff;
}

// The defaults give a packet that can start a run: ACK alone (0x10) and some payload.
struct TCPSpec {
  bool v6 = false;
  uint32_t seq = 1000;
  uint8_t flags = 0x10;
  size_t payload = 100;
  uint16_t sport = 40000;
  uint16_t id = 7;
  Bytes options;  // a multiple of 4
  uint8_t fill = 0;
};

TCPSpec Sized(size_t payload, uint32_t seq = 1000) {
  TCPSpec s;
  s.payload = payload;
  s.seq = seq;
  return s;
}

// A TCP packet with valid checksums; its payload bytes count up from `fill`.
Bytes MakeTCP(const TCPSpec& s) {
  const size_t iphl = s.v6 ? 40 : 20;
  const size_t thl = 20 + s.options.size();
  // Zero-filled, so both checksum fields are zero while they are summed below.
  Bytes p(iphl + thl + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    Store16(&p[4], static_cast<uint16_t>(thl + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;  // fd00::1 -> fd00::2
    p[8] = 0xfd;
    p[39] = 2;
    p[24] = 0xfd;
  } else {
    p[0] = 0x45;
    Store16(&p[2], static_cast<uint16_t>(p.size()));
    Store16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    Store16(&p[10], static_cast<uint16_t>(~RefFold(RefSum(p.data(), 20))));
  }
  uint8_t* t = &p[iphl];
  Store16(t, s.sport);
  Store16(t + 2, 5201);
  Store16(t + 4, static_cast<uint16_t>(s.seq >> 16));
  Store16(t + 6, static_cast<uint16_t>(s.seq));
  Store16(t + 8, 0x1234);
  Store16(t + 10, 0x5678);
  // The high nibble holds the header length in 32-bit words: 12 bytes of options make 32, so 8
  // words and 0x80. An option length that is not a multiple of 4 would be rounded down here.
  t[12] = static_cast<uint8_t>((thl / 4) << 4);
  t[13] = s.flags;
  Store16(t + 14, 502);
  if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  for (size_t i = 0; i < s.payload; ++i) p[iphl + thl + i] = static_cast<uint8_t>(s.fill + i);
  // Comes last, when the payload is in place; RefPseudo takes the length from the size of `p`.
  Store16(t + 16, static_cast<uint16_t>(~RefFold(RefSum(t, thl + s.payload, RefPseudo(p, iphl, 6)))));
  return p;
}

// What the kernel hands over for a large segment: the header, then the packet with
// the pseudo-header's sum in its TCP checksum field.
Bytes TSORead(const TCPSpec& s, uint16_t mss) {
  Bytes p = MakeTCP(s);
  const size_t iphl = s.v6 ? 40 : 20;
  const size_t thl = 20 + s.options.size();
  // Replaces the finished checksum with the folded sum, not complemented, so that summing from
  // csum_start to the end takes the pseudo-header in. The IPv4 header checksum does not cover this
  // field and stays valid.
  Store16(&p[iphl + 16], RefFold(RefPseudo(p, iphl, 6)));
  VNetHeader h;
  h.flags = kVNetNeedsCsum;
  h.gso_type = s.v6 ? kVNetGsoTCPv6 : kVNetGsoTCPv4;
  h.hdr_len = static_cast<uint16_t>(iphl + thl);
  h.gso_size = mss;
  h.csum_start = static_cast<uint16_t>(iphl);
  h.csum_offset = 16;
  Bytes out(kVNetHeaderLen);
  h.Put(std::span(out).first<kVNetHeaderLen>());
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A read that Reset refuses fails the expectation and yields an empty list, because nothing is
// left to walk.
std::vector<Bytes> Cut(const Bytes& read, size_t room = 2048) {
  VNetSegmenter s;
  EXPECT_TRUE(s.Reset(read).ok());
  std::vector<Bytes> out;
  while (!s.Done()) {
    Bytes b(room);
    b.resize(s.Next(b));
    out.push_back(std::move(b));
  }
  return out;
}

TEST(TunOffload, LargeSegmentCutsIntoValidPackets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // 3.5 segments of 1000 bytes, PSH and FIN on the whole, timestamps as options.
    TCPSpec s{.v6 = v6, .seq = 0xfffffc00, .flags = 0x19, .payload = 3500, .options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}};
    const size_t l4 = v6 ? 40 : 20;
    const size_t hl = l4 + 32;
    auto pkts = Cut(TSORead(s, 1000));
    ASSERT_EQ(pkts.size(), 4u);
    Bytes payload;
    for (size_t i = 0; i < pkts.size(); ++i) {
      const Bytes& p = pkts[i];
      ASSERT_EQ(p.size(), hl + (i == 3 ? 500 : 1000));
      EXPECT_TRUE(TCPValid(p, l4)) << i;
      if (v6) {
        EXPECT_EQ(Load16(&p[4]), p.size() - 40);
      } else {
        EXPECT_EQ(Load16(&p[2]), p.size());
        EXPECT_EQ(Load16(&p[4]), 7 + i);  // IDs count up as the kernel's own segmentation does
      }
      // The second packet starts at 0xffffffe8, so the third starts at 0x3d0, past the wrap.
      EXPECT_EQ(Load32(&p[l4 + 4]), static_cast<uint32_t>(0xfffffc00u + 1000 * i)) << "wraps";
      // 0x19 is FIN, PSH and ACK together; the earlier packets keep ACK alone.
      EXPECT_EQ(p[l4 + 13], i == 3 ? 0x19 : 0x10) << "PSH and FIN only on the last";
      payload.insert(payload.end(), p.begin() + static_cast<long>(hl), p.end());
    }
    const Bytes whole = MakeTCP(s);
    EXPECT_EQ(payload, Bytes(whole.begin() + static_cast<long>(hl), whole.end()));
  }
}

TEST(TunOffload, PlainReadsAndChecksumCompletion) {
  // No offload: the packet as it is.
  Bytes plain(kVNetHeaderLen, 0);
  // The zeroed header before it carries no flags and no offload type, so the packet must pass byte
  // for byte.
  Bytes tcp = MakeTCP({});
  plain.insert(plain.end(), tcp.begin(), tcp.end());
  EXPECT_EQ(Cut(plain), std::vector<Bytes>{tcp});
  // A UDP packet whose checksum is left to finish.
  Bytes udp(20 + 8 + 33, 0);
  // The 33 payload bytes give the sum an odd length, so its last byte has no partner.
  udp[0] = 0x45;
  Store16(&udp[2], static_cast<uint16_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
  Store16(&udp[10], static_cast<uint16_t>(~RefFold(RefSum(udp.data(), 20))));
  Store16(&udp[24], static_cast<uint16_t>(udp.size() - 20));
  for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i * 7);
  Store16(&udp[26], RefFold(RefPseudo(udp, 20, 17)));
  Bytes read(kVNetHeaderLen, 0);
  read[0] = kVNetNeedsCsum;
  read[6] = 20;  // csum_start, host order (little-endian here)
  read[8] = 6;   // csum_offset
  read.insert(read.end(), udp.begin(), udp.end());
  auto got = Cut(read);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(RefFold(RefSum(&got[0][20], got[0].size() - 20, RefPseudo(got[0], 20, 17))), 0xffff);
  // A short buffer gets the packet's start, as a plain read would.
  EXPECT_EQ(Cut(TSORead(Sized(3000), 1000), 100)[0].size(), 100u);
}

TEST(TunOffload, HeadersThatCannotBeCutAreRefused) {
  // Each case overwrites one field of this read, found by its byte index in the virtio-net header,
  // and leaves the others as they were.
  const Bytes good = TSORead(Sized(3000), 1000);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"UDP offload, not offered", 1, 3},
      {"checksum offset not TCP's", 8, 6},
      {"TCP header past the end", 6, 250},
      {"IPv6 type on an IPv4 packet", 1, kVNetGsoTCPv6},
      {"no segment size", 4, 0},
      {"no checksum to finish", 0, 0},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[c.at] = c.value;
    // gso_size spans two bytes: 1000 is 0x03e8, and clearing the low one alone would leave 0x0300,
    // a usable size of 768.
    if (c.at == 4) b[5] = 0;
    VNetSegmenter s;
    EXPECT_FALSE(s.Reset(b).ok()) << c.name;
  }
  VNetSegmenter s;
  EXPECT_FALSE(s.Reset(Bytes(5)).ok()) << "shorter than the header";
  Bytes truncated(good.begin(), good.begin() + kVNetHeaderLen + 30);
  EXPECT_FALSE(s.Reset(truncated).ok()) << "packet ends inside its TCP header";
}

// Cut, then coalesced again: the same large segment, cut again the same packets.
TEST(TunOffload, CoalescingUndoesCutting) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const TCPSpec s{.v6 = v6, .flags = 0x18, .payload = 5 * 1200 + 7, .options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3}};
    const Bytes read = TSORead(s, 1200);
    const auto pkts = Cut(read);
    ASSERT_EQ(pkts.size(), 6u);
    std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
    ASSERT_EQ(CoalescibleRun(views), 6u);
    Bytes again(kVNetHeaderLen + 128);
    again.resize(CoalescedHeader(views, again));
    const size_t hl = TCPHeadersLen(pkts[0]);
    for (const auto& p : pkts) again.insert(again.end(), p.begin() + static_cast<long>(hl), p.end());
    // Equality down to the byte holds because the header takes the first packet's ID and sequence
    // number, PSH comes back from the last packet, and the checksum field again holds the
    // pseudo-header's sum.
    EXPECT_EQ(again, read);
    EXPECT_EQ(Cut(again), pkts);
  }
}

TEST(TunOffload, WhatEndsARun) {
  const Bytes ts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  auto at = [&](uint32_t k, TCPSpec s = {}) {
    // The default payload is 100 bytes, so consecutive values of `k` give packets that follow on
    // from each other.
    s.seq = 1000 + 100 * k;
    if (s.options.empty()) s.options = ts;
    return s;
  };
  auto mk = [](std::initializer_list<TCPSpec> specs) {
    std::vector<Bytes> v;
    for (const auto& s : specs) v.push_back(MakeTCP(s));
    return v;
  };
  TCPSpec psh = at(1);
  psh.flags = 0x18;
  TCPSpec syn = at(0);
  syn.flags = 0x12;
  TCPSpec port = at(1);
  port.sport = 40001;
  TCPSpec opts = at(1);
  // Same length as `ts` but another timestamp, so the option bytes and not the header length make
  // the difference.
  opts.options = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 2};
  TCPSpec shortOne = at(1);
  shortOne.payload = 60;
  TCPSpec longer = at(1);
  longer.payload = 101;
  TCPSpec empty = at(1);
  empty.payload = 0;
  TCPSpec v6 = at(1);
  v6.v6 = true;
  struct Case {
    const char* name;
    std::vector<Bytes> pkts;
    size_t run;
  };
  std::vector<Case> cases = {
      {"consecutive", mk({at(0), at(1), at(2), at(3)}), 4},
      {"a gap in the sequence", mk({at(0), at(1), at(3)}), 2},
      {"PSH ends it, included", mk({at(0), psh, at(2)}), 2},
      {"SYN never starts one", mk({syn, at(1)}), 1},
      {"another flow", mk({at(0), port}), 1},
      {"other options (timestamps)", mk({at(0), opts}), 1},
      {"a shorter packet ends it, included", mk({at(0), shortOne, at(2)}), 2},
      {"a longer packet", mk({at(0), longer}), 1},
      {"no payload", mk({at(0), empty}), 1},
      {"IPv6 after IPv4", mk({at(0), v6}), 1},
      {"one packet", mk({at(0)}), 1},
  };
  {
    auto bad = mk({at(0), at(1), at(2)});
    // The damage comes after MakeTCP has set the checksum; the two intact packets before it still
    // form a run.
    bad[2].back() ^= 1;  // payload damaged: its checksum fails
    cases.push_back({"a bad checksum", bad, 2});
    auto badFirst = mk({at(0), at(1)});
    // Byte 30 lies in the TCP acknowledgement number, so the IP header checksum still holds and
    // the TCP one fails.
    badFirst[0][30] ^= 1;
    cases.push_back({"a bad checksum first", badFirst, 1});
    auto udp = mk({at(0), at(1)});
    // The protocol is checked before the checksums, so the IP checksum left stale by this change
    // is not what decides.
    udp[0][9] = 17;
    cases.push_back({"not TCP", udp, 1});
  }
  {
    // 1400-byte payloads: 46 make 64 440 bytes, a 47th would pass 65 535.
    std::vector<Bytes> big;
    // 40 header bytes + 46 * 1400 = 64 440; one more packet gives 65 840. Fifty packets stay under
    // the 64-packet limit, so the byte limit is what stops the run.
    for (uint32_t k = 0; k < 50; ++k) big.push_back(MakeTCP(Sized(1400, 1400 * k)));
    cases.push_back({"at most 65 535 bytes", big, 46});
  }
  for (const auto& c : cases) {
    std::vector<std::span<const uint8_t>> views(c.pkts.begin(), c.pkts.end());
    EXPECT_EQ(CoalescibleRun(views), c.run) << c.name;
  }
}

}  // namespace
}  // namespace vantle::platform
