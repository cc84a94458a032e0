#include "internal/dataPlane/forwarding/ipv4.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vantle::dataplane::forwarding {
namespace {

// RFC 1071 section 4.1, written out independently of the code under test: 32-bit
// accumulation of 16-bit words, carries folded at the end.
uint16_t Rfc1071(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  size_t count = bytes.size();
  const uint8_t* addr = bytes.data();
  while (count > 1) {
    sum += static_cast<uint32_t>(addr[0]) << 8 | addr[1];
    addr += 2;
    count -= 2;
  }
  if (count > 0) sum += static_cast<uint32_t>(addr[0]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The pseudo-header and segment of a TCP or UDP packet, as the receiver checks them.
std::vector<uint8_t> PseudoAndSegment(const std::vector<uint8_t>& pkt) {
  const size_t h = (pkt[0] & 0x0f) * 4;
  const size_t total = static_cast<size_t>(pkt[2] << 8 | pkt[3]);
  const size_t seg = total - h;
  std::vector<uint8_t> v(pkt.begin() + 12, pkt.begin() + 20);
  v.push_back(0);
  v.push_back(pkt[9]);
  v.push_back(static_cast<uint8_t>(seg >> 8));
  v.push_back(static_cast<uint8_t>(seg));
  v.insert(v.end(), pkt.begin() + h, pkt.begin() + total);
  return v;
}

// Whether a receiver accepts both checksums.
void ExpectChecksumsValid(const std::vector<uint8_t>& pkt) {
  const size_t h = (pkt[0] & 0x0f) * 4;
  EXPECT_EQ(Rfc1071({pkt.begin(), pkt.begin() + h}), 0) << "IPv4 header checksum";
  EXPECT_EQ(Rfc1071(PseudoAndSegment(pkt)), 0) << "transport checksum";
}

constexpr uint32_t kClient = 0x0a000002;  // 10.0.0.2
constexpr uint32_t kExit = 0x0a000001;    // 10.0.0.1
constexpr uint32_t kDns = 0x01010101;     // 1.1.1.1

std::vector<uint8_t> UdpPacket(uint16_t sport, uint16_t dport, std::vector<uint8_t> payload,
                               uint32_t src = kClient, uint32_t dst = kExit) {
  std::vector<uint8_t> out(1500);
  IPv4Fields ip{.src = src, .dst = dst, .id = 7};
  out.resize(BuildUDPPacket(out, ip, sport, dport, payload));
  return out;
}

TEST(InternetChecksum, Rfc1071Example) {
  const std::vector<uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(words), 0x220d);
  EXPECT_EQ(Rfc1071(words), 0x220d);
  // An odd last byte is the high byte of a word.
  const std::vector<uint8_t> odd = {0x00, 0x01, 0xf2};
  EXPECT_EQ(InternetChecksum(odd), Rfc1071(odd));
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~(0x0001 + 0xf200)));
}

TEST(DnsReaddressing, UdpQueryGetsTheDnsServerWithValidChecksums) {
  auto pkt = UdpPacket(40000, 53, {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0xaa});
  ASSERT_FALSE(pkt.empty());
  ExpectChecksumsValid(pkt);
  ASSERT_TRUE(RewriteDNSDestination(pkt, kDns));
  EXPECT_EQ(Load32(&pkt[16]), kDns);
  EXPECT_EQ(Load32(&pkt[12]), kClient);
  ExpectChecksumsValid(pkt);

  // The answer comes back from the DNS server and is made to look as if it came from
  // the address the query went to.
  auto answer = UdpPacket(53, 40000, {0x12, 0x34, 0x81, 0x80}, kDns, kClient);
  ASSERT_TRUE(RewriteDNSResponseSource(answer, kExit));
  EXPECT_EQ(Load32(&answer[12]), kExit);
  ExpectChecksumsValid(answer);
}

TEST(DnsReaddressing, TcpQueryAndPacketsLeftAlone) {
  std::vector<uint8_t> tcp(1500);
  const uint8_t mss[] = {2, 4, 0x05, 0xb4};
  tcp.resize(BuildTCPPacket(tcp, {.src = kClient, .dst = kExit},
                            {.src_port = 5000, .dst_port = 53, .seq = 1, .flags = kTCPSyn,
                             .window = 1000, .options = mss},
                            {}));
  ASSERT_EQ(tcp.size(), 44u);
  ExpectChecksumsValid(tcp);
  ASSERT_TRUE(RewriteDNSDestination(tcp, kDns));
  ExpectChecksumsValid(tcp);

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  };
  auto ipv6 = UdpPacket(1, 53, {1});
  ipv6[0] = 0x60;
  auto icmp = UdpPacket(1, 53, {1});
  icmp[9] = kProtoICMP;
  auto short_ihl = UdpPacket(1, 53, {1});
  short_ihl[0] = 0x44;
  auto short19 = UdpPacket(1, 53, {1});
  short19.resize(19);
  auto long_ihl = UdpPacket(1, 53, {});
  long_ihl[0] = 0x4f;  // 60-byte header beyond the 28-byte packet
  const Case cases[] = {
      {"other port", UdpPacket(1, 54, {1})},
      {"19 bytes", short19},
      {"not IPv4", ipv6},
      {"ICMP", icmp},
      {"IHL below 5", short_ihl},
      {"IHL past the packet", long_ihl},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = c.pkt;
    EXPECT_FALSE(RewriteDNSDestination(p, kDns)) << c.name;
    EXPECT_EQ(p, c.pkt) << c.name;
  }
}

TEST(TransportChecksum, UdpSumOfZeroIsSentAsAllOnes) {
  // Find a payload word that makes the UDP checksum compute to 0.
  auto pkt = UdpPacket(1000, 53, {0, 0});
  pkt[26] = pkt[27] = 0;
  const uint16_t rest = static_cast<uint16_t>(~Rfc1071(PseudoAndSegment(pkt)));  // folded sum
  const uint16_t word = static_cast<uint16_t>(0xffff - rest);
  pkt[28] = static_cast<uint8_t>(word >> 8);
  pkt[29] = static_cast<uint8_t>(word);
  recomputeTransportChecksum(pkt, 20, kProtoUDP);
  EXPECT_EQ(Load16(&pkt[26]), 0xffff);
  ExpectChecksumsValid(pkt);
}

TEST(TransportChecksum, EffectiveLengthAndShortSegments) {
  // Bytes after the total length (padding of the buffer) are not part of the segment.
  auto pkt = UdpPacket(1, 53, {9, 9, 9});
  auto padded = pkt;
  padded.insert(padded.end(), {0xde, 0xad});
  ASSERT_TRUE(RewriteDNSDestination(padded, kDns));
  padded.resize(pkt.size());
  ExpectChecksumsValid(padded);

  // A TCP segment too short to hold its checksum is left alone.
  std::vector<uint8_t> tcp(37, 0);
  tcp[0] = 0x45;
  tcp[9] = kProtoTCP;
  auto before = tcp;
  recomputeTransportChecksum(tcp, 20, kProtoTCP);
  EXPECT_EQ(tcp, before);
}

TEST(Builders, IcmpAndHeaderFields) {
  std::vector<uint8_t> out(100);
  const uint8_t echo[] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i', '!'};
  const size_t n = BuildICMPPacket(out, {.src = kExit, .dst = kClient, .ttl = 9}, echo);
  ASSERT_EQ(n, 31u);
  out.resize(n);
  EXPECT_EQ(out[8], 9);
  EXPECT_EQ(out[9], kProtoICMP);
  EXPECT_EQ(Rfc1071({out.begin(), out.begin() + 20}), 0);
  EXPECT_EQ(Rfc1071({out.begin() + 20, out.end()}), 0);
  std::vector<uint8_t> tiny(20);
  EXPECT_EQ(BuildUDPPacket(tiny, {}, 1, 2, {}), 0u) << "does not fit";
  const uint8_t bad_opts[3] = {1, 1, 1};
  EXPECT_EQ(BuildTCPPacket(out, {}, {.options = bad_opts}, {}), 0u);
}

TEST(AddressText, RoundTripAndRefusals) {
  EXPECT_EQ(ipv4RouteString(0x0a000102), "10.0.1.2");
  EXPECT_EQ(ipv4RouteString(0xffffffff), "255.255.255.255");
  EXPECT_EQ(ParseIPv4("10.0.1.2"), 0x0a000102u);
  EXPECT_EQ(ParseIPv4("0.0.0.0"), 0u);
  for (const char* bad : {"", "10.0.1", "10.0.1.2.3", "256.0.0.1", "01.0.0.1", "1.1.1.1 ",
                          "a.b.c.d", "1..1.1", "::1", "1.1.1.-1"}) {
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
