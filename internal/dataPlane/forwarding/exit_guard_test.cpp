// The exit node's policy and parsers, and the hand-off's decisions, without sockets.
#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/exit_guard.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_parse.h"
#include "internal/dataPlane/forwarding/exit_test_util.h"
#include "util/clock.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {
namespace {

using exittest::Addr;
using exittest::Packet;
using exittest::RefChecksum;
using exittest::Word;

// The parse result is used unchecked, so the text must be a valid network.
platform::IPNet Net(const char* text) { return platform::ParseCIDR(text)->net; }

TEST(ExitGuard, RefusesWhatAPeerMustNotReach) {
  const platform::IPNet tunnel = Net("10.0.0.0/24");
  const uint32_t host[] = {Addr(198, 51, 100, 7)};
  // Loopback and the overlay prefix are listed on purpose: of the three ranges only the private
  // one may have an effect.
  const platform::IPNet lan[] = {Net("10.1.0.0/16"), Net("127.0.0.0/8"), Net("100.64.0.0/10")};
  struct Case {
    const char* dst;
    bool with_allow_list;
    bool refused;
  } cases[] = {
      {"127.0.0.1", false, true},       {"127.0.0.1", true, true},  // the list never opens loopback
      {"169.254.1.1", false, true},     {"169.254.169.254", true, true},
      {"100.64.0.7", false, true},      {"100.64.0.7", true, true},
      {"10.1.2.3", false, true},        {"10.1.2.3", true, false},
      {"10.2.0.1", true, true},         {"10.0.0.9", true, true},  // the tunnel network
      {"172.16.5.5", false, true},      {"192.168.1.1", false, true},
      {"0.1.2.3", false, true},         {"224.0.0.251", false, true},
      {"255.255.255.255", false, true}, {"198.51.100.7", false, true},  // this host
      {"240.0.0.1", false, true},       {"192.0.0.8", false, true},
      {"203.0.113.10", false, false},   {"8.8.8.8", false, false},
      {"172.32.0.1", false, false},     {"100.128.0.1", false, false},
  };
  for (const Case& c : cases) {
    // The policy holds spans, not copies, so lan and host must outlive it. An empty span stands
    // for an owner who allows nothing.
    const ExitPolicy p{.tunnel_network = tunnel,
                       .allow_subnets = c.with_allow_list ? std::span<const platform::IPNet>(lan)
                                                          : std::span<const platform::IPNet>(),
                       .host_addresses = host};
    EXPECT_EQ(ExitRefuses(platform::ParseIP(c.dst)->v4(), p), c.refused) << c.dst << " list=" << c.with_allow_list;
  }
}

// Unusable texts are skipped without failing the rest: of three, only the IPv4 network is kept. A
// flow limit of 0 selects the default, while 8 is taken as given.
TEST(ExitGuard, SettingsFromTheConfigurationTexts) {
  const std::string texts[] = {"10.1.0.0/16", "not a net", "2001:db8::/32"};
  ExitSettings s = MakeExitSettings(texts, 0);
  ASSERT_EQ(s.allow_subnets.size(), 1u);
  EXPECT_EQ(s.allow_subnets[0], Net("10.1.0.0/16"));
  EXPECT_EQ(s.udp_flows_per_peer, kExitUDPFlowsPerPeer);
  EXPECT_EQ(MakeExitSettings({}, 8).udp_flows_per_peer, 8u);
}

// The length field is written independently of the real size, so a test can make it lie in either
// direction. Trailing bytes come after the payload and are not part of the length. The bytes 0x30
// 0x39 are source port 12345; the checksum stays at the filler value and is never computed.
std::vector<uint8_t> UdpWithLength(std::size_t payload, uint16_t udp_len, std::size_t trailing = 0) {
  std::vector<uint8_t> body(8 + payload + trailing, 0x33);
  body[0] = 0x30, body[1] = 0x39, body[2] = 0, body[3] = 53;
  body[4] = static_cast<uint8_t>(udp_len >> 8), body[5] = static_cast<uint8_t>(udp_len);
  return Packet(Addr(10, 0, 0, 2), Addr(203, 0, 113, 10), 17, body);
}

// The smallest valid packet is 28 bytes, 20 of IPv4 header and 8 of UDP header. With 4 payload
// bytes the true length is 12: 13 runs past the packet and 7 is less than the UDP header itself.
// With 6 trailing bytes the length still decides, so the payload is 12 - 8 = 4.
TEST(ExitParse, UDPPacketsTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<std::size_t> payload;  // nullopt: ignored
  } cases[] = {
      {"27 bytes", [] { auto p = UdpWithLength(0, 8); p.pop_back(); return p; }(), std::nullopt},
      {"28 bytes, length 8", UdpWithLength(0, 8), 0},
      {"length 7", UdpWithLength(4, 7), std::nullopt},
      {"length past the packet", UdpWithLength(4, 13), std::nullopt},
      {"trailing bytes not sent", UdpWithLength(4, 12, 6), 4},
  };
  for (const Case& c : cases) {
    auto d = parseUDPPacket(c.packet);
    // Stops the test on a mismatch, because the expected payload is dereferenced below whenever a
    // packet was parsed.
    ASSERT_EQ(d.has_value(), c.payload.has_value()) << c.name;
    if (d) {
      EXPECT_EQ(d->payload.size(), *c.payload) << c.name;
      EXPECT_EQ(d->src_port, 12345) << c.name;
      EXPECT_EQ(d->dst_port, 53) << c.name;
    }
  }
  // A header with options moves the UDP header: the ports are read after it.
  std::vector<uint8_t> udp = exittest::UdpSegment(1, 2, 4000, 53, std::vector<uint8_t>(5, 1));
  // The last argument is the header length in words: 6 words are 24 bytes, so a parser that
  // assumed 20 would read option bytes as ports.
  const auto with_options = Packet(Addr(10, 0, 0, 2), Addr(8, 8, 8, 8), 17, udp, 64, 6);
  auto d = parseUDPPacket(with_options);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src_port, 4000);
  EXPECT_EQ(d->payload.size(), 5u);
  // A later fragment carries no UDP header.
  auto frag = UdpWithLength(4, 12);
  // Byte 7 is the low part of the fragment offset, counted in units of 8 bytes, so 0x10 places
  // this fragment 128 bytes into the datagram.
  frag[7] = 0x10;
  EXPECT_FALSE(parseUDPPacket(frag));
}

TEST(ExitParse, ICMPMessagesBeginAfterTheWholeHeader) {
  auto echo = exittest::Echo(0x1234, 1);
  const auto packet = Packet(Addr(10, 0, 0, 2), Addr(8, 8, 8, 8), 1, echo, 0, 6);
  auto r = parseICMPPacket(packet);
  ASSERT_TRUE(r);
  // The four option bytes must not be counted into the message, and its first byte must be the
  // echo request's type, 8.
  EXPECT_EQ(r->message.size(), echo.size());
  EXPECT_EQ(r->message[0], 8);
  EXPECT_EQ(EchoIdentifier(r->message), 0x1234);
  // 20 bytes of header and 7 of ICMP: one byte short of the fixed ICMP header.
  auto short_packet = Packet(1, 2, 1, std::vector<uint8_t>(7, 0));
  EXPECT_FALSE(parseICMPPacket(short_packet));  // 27 bytes
}

// An error message quoting an IPv4 header of `ihl` words and `transport` bytes after it.
std::vector<uint8_t> ErrorMessage(int ihl, std::size_t transport, uint8_t proto = 17) {
  // The eight bytes of the outer ICMP header: type 3, code 3 is "port unreachable". The checksum
  // stays zero, as parsing does not verify it.
  std::vector<uint8_t> m(8, 0);
  m[0] = 3, m[1] = 3;
  auto inner = Packet(Addr(198, 51, 100, 1), Addr(203, 0, 113, 10), proto,
                      std::vector<uint8_t>(transport, 0), 64, ihl);
  m.insert(m.end(), inner.begin(), inner.end());
  return m;
}

// A quote needs its whole header and 8 bytes of transport. With 5 words that is 8 + 20 + 8 = 36
// bytes, so 35 fail; with 6 words it is 40, so 39 fail although they exceed the fixed minimum of
// 36. A header of 4 words is below what IPv4 permits, whatever follows it.
TEST(ExitParse, ICMPErrorLengths) {
  struct Case {
    int ihl;
    std::size_t transport;
    bool ok;
  } cases[] = {{5, 7, false}, {5, 8, true}, {6, 7, false}, {6, 8, true}, {4, 12, false}};
  for (const Case& c : cases) {
    auto m = ErrorMessage(c.ihl, c.transport);
    auto v = parseICMPError(m);
    EXPECT_EQ(v.has_value(), c.ok) << "ihl " << c.ihl << " n=" << m.size();
    if (v) {
      // The offset counts from the start of the ICMP message, not of the quote: 28 for a plain
      // header, 32 with one word of options.
      EXPECT_EQ(v->inner_transport, 8u + c.ihl * 4u);
    }
  }
  EXPECT_EQ(ErrorMessage(5, 7).size(), 35u);
  EXPECT_EQ(ErrorMessage(6, 8).size(), 40u);
}

// Checks the three nested checksums on their own: quoted IPv4 header, quoted UDP datagram and
// whole message. Summing a range together with its stored checksum gives 0 when the checksum is
// right.
TEST(ExitParse, ErrorRewrittenForTheClientKeepsEveryChecksumValid) {
  const uint32_t exit_addr = Addr(198, 51, 100, 1), dst = Addr(203, 0, 113, 10), client = Addr(10, 0, 0, 2);
  const std::vector<uint8_t> payload(13, 0x42);  // odd: the last byte is a high byte
  auto datagram = exittest::UdpSegment(exit_addr, dst, 40001, 33434, payload);
  std::vector<uint8_t> m = {3, 3, 0, 0, 0, 0, 0, 0};
  auto quoted = Packet(exit_addr, dst, 17, datagram);
  m.insert(m.end(), quoted.begin(), quoted.end());
  auto v = parseICMPError(m);
  ASSERT_TRUE(v);
  // Client port 5353 takes the place of the exit's port 40001 in the quoted datagram.
  auto out = RewriteErrorForClient(m, *v, client, 5353);
  EXPECT_EQ(RefChecksum(out), 0);  // the whole message
  std::span<const uint8_t> inner(out.data() + 8, 20);
  EXPECT_EQ(RefChecksum(inner), 0);
  // The quoted header begins at byte 8 and its source address 12 bytes further; the quoted ports
  // begin at 8 + 20 = 28.
  EXPECT_EQ(exittest::Quad(out, 8 + 12), client);
  EXPECT_EQ(Word(out, 28), 5353);
  std::span<const uint8_t> udp(out.data() + 28, datagram.size());
  // The pseudo-header uses the client's address, so this fails if only the port change had reached
  // the UDP checksum.
  EXPECT_EQ(RefChecksum(udp, exittest::RefPseudo(client, dst, udp.size())), 0);

  // An echo quote gets the client's identifier back, with its checksum.
  std::vector<uint8_t> e = {11, 0, 0, 0, 0, 0, 0, 0};
  auto req = Packet(exit_addr, dst, 1, exittest::Echo(7, 3, 0));
  e.insert(e.end(), req.begin(), req.end());
  auto ev = parseICMPError(e);
  ASSERT_TRUE(ev);
  auto eout = RewriteErrorForClient(e, *ev, client, 0x1234);
  // The identifier sits 4 bytes into the quoted ICMP header. The quote carried 7, the value used
  // on the outside.
  EXPECT_EQ(Word(eout, 28 + 4), 0x1234);
  EXPECT_EQ(RefChecksum(std::span<const uint8_t>(eout.data() + 28, 8)), 0);
  EXPECT_EQ(RefChecksum(eout), 0);
}

// Gives two peers one tunnel address each and peerA a shared subnet as well, so a source can be
// tested as the sender's own, another peer's or nobody's.
class HandOff : public ::testing::Test {
 protected:
  HandOff() {
    plane_.peers[Addr(10, 0, 0, 2)] = "peerA";
    plane_.peers[Addr(10, 0, 0, 3)] = "peerB";
    plane_.shared_subnets["peerA"] = Net("192.168.7.0/24");
  }
  // The order of these members matters: the exit node keeps a pointer to the timers, and the
  // timers use the clock, so the exit node must be destroyed first, which the reverse order of
  // declaration ensures.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  exittest::FakePlane plane_;
  // An empty host list keeps the interfaces of the machine running the test out of the policy.
  ExitNode exit_{{.timers = &timers_, .current_running = {}, .host_addresses = [] {
                    return std::vector<uint32_t>{};
                  }}};
};

TEST_F(HandOff, TakesOnlyWhatTheExitRelays) {
  const uint32_t out = Addr(127, 0, 0, 1);  // refused: no socket is opened for these
  auto udp = exittest::UdpSegment(Addr(10, 0, 0, 2), out, 1000, 53, std::vector<uint8_t>(4, 0));
  auto tcp = std::vector<uint8_t>(20, 0);
  tcp[12] = 0x50, tcp[13] = 0x04;  // a reset: taken, nothing to answer
  struct Case {
    const char* name;
    bool exit_node;
    std::vector<uint8_t> packet;
    bool taken;
    std::string_view reason;  // the drop counted, if any
  } cases[] = {
      {"not an exit node", false, Packet(Addr(10, 0, 0, 2), out, 17, udp), false, {}},
      {"for this agent", true, Packet(Addr(10, 0, 0, 2), Addr(10, 0, 0, 1), 17, udp), false, {}},
      {"TCP", true, Packet(Addr(10, 0, 0, 2), out, 6, tcp), true, {}},
      {"19 bytes", true, std::vector<uint8_t>(19, 0x45), false, {}},
      {"another peer's source", true, Packet(Addr(10, 0, 0, 3), out, 17, udp), true, kDropExitForeignSource},
      {"an unknown source", true, Packet(Addr(10, 0, 0, 9), out, 17, udp), true, kDropExitForeignSource},
      {"loopback", true, Packet(Addr(10, 0, 0, 2), out, 17, udp), true, kDropExitRefused},
      {"from a shared subnet", true, Packet(Addr(192, 168, 7, 4), out, 17, udp), true, kDropExitRefused},
      {"27-byte ICMP", true, Packet(Addr(10, 0, 0, 2), Addr(8, 8, 8, 8), 1, std::vector<uint8_t>(7, 8)), true,
       kDropExitMalformed},
      {"UDP length 7", true, [&] { auto p = Packet(Addr(10, 0, 0, 2), out, 17, udp); p[25] = 7; return p; }(),
       true, kDropExitMalformed},
      {"ICMP to loopback", true, Packet(Addr(10, 0, 0, 2), out, 1, exittest::Echo(1, 1)), true, kDropExitRefused},
  };
  for (const Case& c : cases) {
    plane_.exit_node = c.exit_node;
    // All cases share one exit node and its counters add up, so each case compares against the
    // count just before it.
    const uint64_t before = c.reason.empty() ? 0 : exit_.drops().Count(c.reason);
    EXPECT_EQ(exit_.handleExitNodePacketFromPeer(plane_, c.packet, "peerA"), c.taken) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(exit_.drops().Count(c.reason), before + 1) << c.name;
    }
  }
  EXPECT_EQ(exit_.UDPFlowCount(), 0u);
  EXPECT_FALSE(exit_.ICMPSocketOpen());  // neither the short packet nor a refused one opened it
  EXPECT_EQ(plane_.SentCount(), 0u);
}

// An address without a prefix length gives no tunnel network. The packet is then left to the
// caller, although its source and destination would otherwise be acceptable.
TEST_F(HandOff, AnUnparsableTunnelAddressTakesNothing) {
  plane_.tunnel_address = "10.0.0.1";
  auto udp = exittest::UdpSegment(Addr(10, 0, 0, 2), Addr(8, 8, 8, 8), 1, 2, {});
  EXPECT_FALSE(exit_.handleExitNodePacketFromPeer(plane_, Packet(Addr(10, 0, 0, 2), Addr(8, 8, 8, 8), 17, udp),
                                                  "peerA"));
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
