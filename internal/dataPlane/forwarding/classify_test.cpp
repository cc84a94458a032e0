/*
 * Checks how packets read from the TUN device get their peer or their drop reason, and which of
 * them have the destination rewritten to the DNS server. A shared fixture wires a peer table, a
 * whitelist, a drop log and a hand-driven clock into one classifier, so edits to the table and
 * steps of the clock show in later answers. Packets go through Classify for the full decision, or
 * through LookupTable when only the rules matter. Rule matching is also compared with a plain text
 * comparison over generated rules, and the drop log's rate limit is stepped through in time.
 */
#include "internal/dataPlane/forwarding/classify.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "internal/dataPlane/packet/five_tuple.h"
#include "internal/dataPlane/service/whitelist.h"
#include "util/testing/log_capture.h"

namespace vantle::dataplane::forwarding {
namespace {

using testpkt::A;

using testpkt::kPeerA;
using testpkt::kSelf;
const uint32_t kGuarded = A(10, 0, 0, 4);  // its whitelist lets only tcp/22 through
// No table entry covers this address, so without an exit route or a rule that sends it elsewhere
// the lookup ends in peer_not_found.
const uint32_t kNobody = A(10, 0, 0, 99);
const uint32_t kInternet = A(8, 8, 8, 8);

// The classification table of a plane with four peers, one of them an exit node; B
// and C share overlapping LAN subnets, and the guarded peer announced a whitelist.
class ClassifyFixture : public ::testing::Test {
 protected:
  // The own whitelist reads as empty and succeeds, so a whitelist refusal in these tests comes
  // from what a peer announced. The clock moves only when a test advances it.
  ClassifyFixture()
      : whitelist_(service::WhitelistOptions{
            .clock = &clock_,
            .read_rules = [] { return util::Result<service::OwnWhitelist>(service::OwnWhitelist{}); }}),
        drops_(clock_),
        classifier_(table_,
                    [this](const std::string& peer, std::span<const uint8_t> p) {
                      // The classifier asks this with the name of the peer it chose, so a packet
                      // that a rule diverts to G is judged by G's whitelist, whatever its
                      // destination says.
                      return whitelist_.IsPacketAllowedByWhitelistForPeer(peer, p);
                    },
                    &drops_) {
    // Six entries are accepted here and the malformed one below is refused. The drop-line test
    // expects a table size of 6, so adding an entry changes that expectation too.
    EXPECT_TRUE(table_.Set("10.0.0.2", MakePeerRef("A")));
    EXPECT_TRUE(table_.Set("10.0.0.3", MakePeerRef("B")));
    EXPECT_TRUE(table_.Set("192.168.1.0/24", MakePeerRef("B")));
    EXPECT_TRUE(table_.Set("192.168.0.0/16", MakePeerRef("C")));
    EXPECT_TRUE(table_.Set("10.0.0.4", MakePeerRef("G")));
    EXPECT_TRUE(table_.Set("10.0.0.9", MakePeerRef("E")));
    EXPECT_FALSE(table_.Set("not an address", MakePeerRef("X")));
    model::dataplane::ServicesOutput announced;
    announced.WhitelistEnabled = true;
    model::dataplane::Service ssh;
    ssh.Port = "22";
    ssh.Protocol = "tcp";
    ssh.Whitelist = true;
    announced.Services.emplace().push_back(ssh);
    // The name must equal the one stored for 10.0.0.4. With it, tcp/22 to G passes and udp/80 to G
    // is dropped.
    whitelist_.SetPeerWhitelistServices("G", announced);
  }

  // Members are initialised in declaration order: whitelist_ and drops_ are built from clock_, and
  // classifier_ from table_ and drops_. Moving a member above one it is built from would hand it
  // an object not yet constructed.
  util::ManualClock clock_;
  service::Whitelist whitelist_;
  DropLog drops_;
  PeerRouteTable table_;
  Classifier classifier_;
};

// Both addresses and the source port stay empty, which matches any value. A rule with all its
// match fields empty matches nothing.
ForwardingRule Rule(std::string protocol, std::string dst_port, std::string priority,
                    std::string next_hop) {
  ForwardingRule r;
  r.Protocol = std::move(protocol);
  r.DstPort = std::move(dst_port);
  r.Priority = std::move(priority);
  r.NextHop = std::move(next_hop);
  return r;
}

TEST_F(ClassifyFixture, Table) {
  std::vector<uint8_t> bare20(20, 0);
  // 0x45 is version 4 with a header of 5 words, 20 bytes. The destination fills bytes 16 to 19, so
  // this is the shortest packet that can be classified, and the first case cuts its last byte.
  bare20[0] = 0x45;
  Store32(&bare20[16], kPeerA);
  std::vector<uint8_t> ipv6(60, 0);
  ipv6[0] = 0x60;

  struct Case {
    const char* name;
    ForwardingRules rules;
    std::string exit;
    std::vector<std::string> exit_subnets;
    std::string dns;
    std::vector<uint8_t> packet;
    std::string peer;  // "" when dropped
    std::string_view drop;
    // Zero can mean unchanged because no case readdresses a packet to 0.0.0.0.
    uint32_t dst_after = 0;  // 0: unchanged
  };
  const auto tcpA = testpkt::Tcp(kSelf, kPeerA, 1000, 80);
  const auto dnsQuery = testpkt::Udp(kSelf, kInternet, 40000, 53);
  const Case cases[] = {
      {"19 bytes", {}, "", {}, "", std::vector<uint8_t>(bare20.begin(), bare20.end() - 1), "", kDropShortPacket},
      {"20 bytes", {}, "", {}, "", bare20, "A", {}},
      {"IPv6", {}, "", {}, "", ipv6, "", kDropNotIPv4},
      {"numeric path", {}, "", {}, "", tcpA, "A", {}},
      {"numeric path, nobody", {}, "", {}, "", testpkt::Tcp(kSelf, kNobody, 1, 2), "", kDropPeerNotFound},
      {"a rule that does not match: text path, same peer", {Rule("", "9999", "1", "10.0.0.3")}, "", {}, "", tcpA, "A", {}},
      {"tcp rule, lower case", {Rule("tcp", "", "1", "10.0.0.3")}, "", {}, "", tcpA, "B", {}},
      {"tcp rule, mixed case", {Rule("TcP", "", "1", "10.0.0.3")}, "", {}, "", tcpA, "B", {}},
      {"tcp rule, UDP packet", {Rule("tcp", "", "1", "10.0.0.3")}, "", {}, "", testpkt::Udp(kSelf, kPeerA, 1, 2), "A", {}},
      {"icmp rule never matches", {Rule("icmp", "", "1", "10.0.0.3")}, "", {}, "", testpkt::Icmp(kSelf, kPeerA), "A", {}},
      {"empty rule matches nothing", {Rule("", "", "9", "10.0.0.3")}, "", {}, "", tcpA, "A", {}},
      {"higher priority wins", {Rule("tcp", "", "1", "10.0.0.9"), Rule("", "80", "5", "10.0.0.3")}, "", {}, "", tcpA, "B", {}},
      {"abc counts 0, above -1", {Rule("tcp", "", "-1", "10.0.0.9"), Rule("", "80", "abc", "10.0.0.3")}, "", {}, "", tcpA, "B", {}},
      {"abc counts 0, below 1", {Rule("tcp", "", "1", "10.0.0.9"), Rule("", "80", "abc", "10.0.0.3")}, "", {}, "", tcpA, "E", {}},
      {"rule to nobody is never the exit", {Rule("tcp", "", "1", "10.0.0.99")}, "10.0.0.9", {}, "", tcpA, "", kDropPeerNotFound},
      {"exit, no subnet list", {}, "10.0.0.9", {}, "", testpkt::Tcp(kSelf, kInternet, 1, 443), "E", {}},
      {"exit, listed subnet", {}, "10.0.0.9", {"9.0.0.0/8", "8.8.0.0/16"}, "", testpkt::Tcp(kSelf, kInternet, 1, 443), "E", {}},
      {"exit, not listed", {}, "10.0.0.9", {"9.0.0.0/8"}, "", testpkt::Tcp(kSelf, kInternet, 1, 443), "", kDropNoExitRoute},
      {"exit, a peer owns the destination", {}, "10.0.0.9", {"9.0.0.0/8"}, "", tcpA, "A", {}},
      {"no exit route", {}, "", {}, "1.1.1.1", testpkt::Tcp(kSelf, kInternet, 1, 443), "", kDropPeerNotFound},
      {"longest shared subnet wins", {}, "", {}, "", testpkt::Tcp(kSelf, A(192, 168, 1, 5), 1, 2), "B", {}},
      {"shorter shared subnet", {}, "", {}, "", testpkt::Tcp(kSelf, A(192, 168, 2, 5), 1, 2), "C", {}},
      {"whitelist refuses", {}, "", {}, "", testpkt::Udp(kSelf, kGuarded, 1, 80), "", kDropServiceWhitelist},
      {"whitelist allows", {}, "", {}, "", testpkt::Tcp(kSelf, kGuarded, 1, 22), "G", {}},
      {"whitelist, text path", {Rule("udp", "", "1", "10.0.0.4")}, "", {}, "", testpkt::Udp(kSelf, kPeerA, 1, 80), "", kDropServiceWhitelist},
      {"DNS to the exit is readdressed", {}, "10.0.0.9", {}, "1.1.1.1", dnsQuery, "E", {}, A(1, 1, 1, 1)},
      {"DNS matched by a rule keeps its destination", {Rule("udp", "53", "1", "10.0.0.9")}, "10.0.0.9", {}, "1.1.1.1", dnsQuery, "E", {}},
      {"DNS that is not an address", {}, "10.0.0.9", {}, "dns.example", dnsQuery, "E", {}},
  };
  for (const Case& c : cases) {
    // The classifier is shared by the whole loop, so each case sets all four settings, empty ones
    // included; otherwise a rule or exit route would leak into the next case.
    classifier_.SetRules(c.rules);
    classifier_.SetRouteToExit(c.exit);
    classifier_.SetRouteSubnetToExitList(c.exit_subnets);
    classifier_.SetDNS(c.dns);
    // Classify may rewrite the destination in place, so it gets a copy and c.packet keeps the
    // original address to compare with.
    std::vector<uint8_t> pkt = c.packet;
    ClassifyResult r = classifier_.Classify(pkt);
    EXPECT_EQ(r.peer ? *r.peer : "", c.peer) << c.name;
    EXPECT_EQ(r.drop, c.drop) << c.name;
    // The 19-byte packet ends inside the destination field, and loading four bytes at offset 16
    // would read past it.
    if (pkt.size() >= 20) {
      const uint32_t want = c.dst_after ? c.dst_after : Load32(&c.packet[16]);
      EXPECT_EQ(Load32(&pkt[16]), want) << c.name;
      EXPECT_EQ(r.dns_rewritten, c.dst_after != 0) << c.name;
    }
  }
}

TEST_F(ClassifyFixture, TableChangesReachCachedAnswers) {
  const auto pkt = testpkt::Tcp(kSelf, A(192, 168, 1, 5), 1, 2);
  auto classify = [&] {
    auto p = pkt;
    auto r = classifier_.Classify(p);
    return r.peer ? *r.peer : std::string(r.drop);
  };
  EXPECT_EQ(classify(), "B");
  EXPECT_EQ(classify(), "B");  // from the cache
  table_.RemovePeer("B");
  EXPECT_EQ(classify(), "C");
  table_.Remove("192.168.0.0/16");
  EXPECT_EQ(classify(), "peer_not_found");
  EXPECT_TRUE(table_.Set("192.168.1.0/24", MakePeerRef("A")));
  EXPECT_EQ(classify(), "A");
}

TEST_F(ClassifyFixture, RuleTableEdits) {
  ForwardingRule low = Rule("tcp", "", "1", "10.0.0.3");
  ForwardingRule high = Rule("udp", "", "10", "10.0.0.9");
  ASSERT_TRUE(classifier_.AddForwardingRule(low).ok());
  ASSERT_TRUE(classifier_.AddForwardingRule(high).ok());
  ASSERT_EQ(classifier_.Rules().size(), 2u);
  // The rule added second comes first, because the table is kept by descending priority and not in
  // order of insertion.
  EXPECT_EQ(classifier_.Rules()[0].Priority, "10");
  // LookupTable answers with the rule's next hop as text, without turning it into a peer; nullopt
  // means that no rule matched.
  EXPECT_EQ(classifier_.LookupTable(testpkt::Tcp(kSelf, kPeerA, 1, 2)), "10.0.0.3");
  EXPECT_EQ(classifier_.LookupTable(testpkt::Icmp(kSelf, kPeerA)), std::nullopt);
  ForwardingRule other = low;
  // Removal compares the priority as well, so a rule that differs in nothing else is left alone,
  // and the call still succeeds.
  other.Priority = "2";
  ASSERT_TRUE(classifier_.RemoveForwardingRule(other).ok());  // not present: nothing removed
  EXPECT_EQ(classifier_.Rules().size(), 2u);
  ASSERT_TRUE(classifier_.RemoveForwardingRule(low).ok());
  ASSERT_EQ(classifier_.Rules().size(), 1u);
  EXPECT_EQ(classifier_.Rules()[0].NextHop, "10.0.0.9");
  EXPECT_EQ(RulePriority("+7"), 7);
  EXPECT_EQ(RulePriority("7x"), 0);
  EXPECT_EQ(RulePriority(""), 0);
}

// Rules are compared with numbers, not texts: the result must be what comparing the
// rule's texts with the packet's five-tuple texts gives, for canonical and
// non-canonical texts alike.
TEST_F(ClassifyFixture, RuleMatchingAgreesWithTextComparison) {
  const char* addrs[] = {"", "10.0.0.1", "10.0.0.2", "10.0.0.02", "8.8.8.8", " 10.0.0.1"};
  const char* ports[] = {"", "53", "80", "080", "+80", "0", "65535", "70000"};
  const char* protos[] = {"", "tcp", "UDP", "Tcp", "icmp", "tcp "};
  // The reference answer: an empty field matches anything, addresses and ports must be equal
  // character by character, and only the protocol ignores case. So "080" does not match port 80,
  // and "tcp " with its trailing space matches no packet.
  auto text_match = [](const ForwardingRule& r, const packet::FiveTuple& t) {
    if (r.SrcIpAddr.empty() && r.DstIpAddr.empty() && r.SrcPort.empty() && r.DstPort.empty() &&
        r.Protocol.empty()) {
      return false;
    }
    auto eq = [](const std::string& w, const std::string& h) { return w.empty() || w == h; };
    std::string lower = r.Protocol, have = t.protocol;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : have) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return eq(r.SrcIpAddr, t.srcIP) && eq(r.DstIpAddr, t.dstIP) && eq(r.SrcPort, t.srcPort) &&
           eq(r.DstPort, t.dstPort) && (r.Protocol.empty() || lower == have);
  };
  std::vector<std::vector<uint8_t>> packets = {
      testpkt::Tcp(kSelf, kPeerA, 53, 80), testpkt::Udp(kSelf, A(8, 8, 8, 8), 80, 53),
      testpkt::Udp(kPeerA, kSelf, 0, 65535), testpkt::Icmp(kSelf, kPeerA)};
  auto with_options = testpkt::Udp(kSelf, kPeerA, 1, 2);
  with_options[0] = 0x46;  // ports read after 4 bytes of options
  packets.push_back(with_options);
  auto cut = testpkt::Tcp(kSelf, kPeerA, 53, 80);
  // Ports take bytes 20 to 23 after a 20-byte header, so 22 bytes hold only half of them.
  cut.resize(22);  // TCP without room for its ports
  packets.push_back(cut);
  std::mt19937 rng(7);
  // Each list starts with "", so wildcards turn up often. All five fields are empty in about one
  // rule of 13,824 (6 x 6 x 6 x 8 x 8), which 3000 rounds may never draw; the Table test has its
  // own case for that.
  auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
  for (int i = 0; i < 3000; ++i) {
    ForwardingRule r = Rule(pick(protos), pick(ports), "1", "10.0.0.3");
    r.SrcIpAddr = pick(addrs);
    r.DstIpAddr = pick(addrs);
    r.SrcPort = pick(ports);
    classifier_.SetRules({r});
    for (const auto& p : packets) {
      const bool want = text_match(r, packet::GetFiveTuple(p));
      // Only whether the rule matches is compared. The message prints the rule's fields between
      // bars, so stray spaces and leading zeros can be seen.
      ASSERT_EQ(classifier_.LookupTable(p).has_value(), want)
          << r.SrcIpAddr << "|" << r.DstIpAddr << "|" << r.SrcPort << "|" << r.DstPort << "|"
          << r.Protocol << " on " << packet::GetFiveTuple(p).srcIP << ":" << packet::GetFiveTuple(p).srcPort;
    }
  }
}

TEST_F(ClassifyFixture, OneDropLinePerReasonPerSecond) {
  util::ScopedLogCapture logs;
  auto lines = [&](std::string_view reason) {
    int n = 0;
    for (const auto& e : logs.Entries()) {
      if (e.message != "drop TUN packet") continue;
      for (const auto& f : e.fields) n += f.key == "reason" && f.value == reason;
    }
    return n;
  };
  auto nobody = testpkt::Tcp(kSelf, kNobody, 1, 2);
  std::vector<uint8_t> tiny(5, 0x45);
  // The two reasons alternate while the clock stands still, so one line for each shows that the
  // limit is kept per reason. Count still reaches 5, as it includes the drops that wrote no line.
  for (int i = 0; i < 5; ++i) {
    auto p = nobody;
    classifier_.Classify(p);
    classifier_.Classify(tiny);
  }
  EXPECT_EQ(lines("peer_not_found"), 1);
  EXPECT_EQ(lines("short_packet"), 1);
  EXPECT_EQ(drops_.Count("peer_not_found"), 5u);
  // At 999 ms the second line is still held back; 2 ms more makes 1001 and lets it through.
  clock_.Advance(std::chrono::milliseconds(999));
  classifier_.Classify(tiny);
  EXPECT_EQ(lines("short_packet"), 1);
  clock_.Advance(std::chrono::milliseconds(2));
  classifier_.Classify(tiny);
  EXPECT_EQ(lines("short_packet"), 2);

  // The line names the destination and the table's size.
  util::ScopedLogCapture::Entry e;
  // The unroutable packet is classified first in the loop, so the first drop line is the one with
  // a destination to report.
  ASSERT_TRUE(logs.Find("drop TUN packet", &e));
  std::map<std::string, std::string> f;
  for (const auto& kv : e.fields) f[kv.key] = kv.value;
  EXPECT_EQ(f["dst"], "10.0.0.99");
  // No rule chose another hop, so the next hop is the destination itself.
  EXPECT_EQ(f["next_hop"], "10.0.0.99");
  EXPECT_EQ(f["peer_table_size"], "6");
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
