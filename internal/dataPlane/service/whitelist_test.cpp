// The whitelist's packet decisions in both directions, with an injected clock and an
// injected source of this node's rules.
#include "internal/dataPlane/service/whitelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/dataPlane/service/constants.h"

namespace vantle::dataplane::service {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUs = 0x0a080001;    // 10.8.0.1, this node
constexpr uint32_t kPeer = 0x0a080002;  // 10.8.0.2
constexpr const char* kP = "12D3KooWPeerP";
constexpr const char* kQ = "12D3KooWPeerQ";

constexpr uint8_t kSYN = 0x02, kACK = 0x10;
constexpr uint16_t kMF = 0x2000;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v >> 16));
  Put16(b, at + 2, uint16_t(v));
}

Bytes IP(uint8_t proto, uint32_t src, uint32_t dst, const Bytes& l4, uint16_t id = 1, uint16_t frag = 0) {
  Bytes b(20);
  b[0] = 0x45;
  Put16(b, 2, uint16_t(20 + l4.size()));
  Put16(b, 4, id);
  Put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  Put32(b, 12, src);
  Put32(b, 16, dst);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}
Bytes TCP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags, uint16_t id = 1,
          uint16_t frag = 0) {
  Bytes t(20);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  t[12] = 0x50;
  t[13] = flags;
  return IP(6, src, dst, t, id, frag);
}
Bytes UDP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint16_t id = 1, uint16_t frag = 0) {
  Bytes u(8);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, 8);
  return IP(17, src, dst, u, id, frag);
}
Bytes IcmpEcho(uint32_t src, uint32_t dst, uint8_t type, uint16_t ident) {
  Bytes i(8);
  i[0] = type;
  Put16(i, 4, ident);
  return IP(1, src, dst, i);
}
// Destination unreachable quoting the first 28 bytes of `about`.
Bytes Unreachable(uint32_t src, uint32_t dst, const Bytes& about) {
  Bytes i(8);
  i[0] = 3;
  i[1] = 4;  // fragmentation needed
  i.insert(i.end(), about.begin(), about.begin() + 28);
  return IP(1, src, dst, i);
}
// A piece of a datagram after the first: payload bytes only, offset in 8-byte units.
Bytes Later(uint8_t proto, uint32_t src, uint32_t dst, uint16_t id, uint16_t offset) {
  return IP(proto, src, dst, Bytes(16, 0xab), id, offset);
}

Service Svc(const char* proto, const char* port, bool whitelist, const char* proxy_port = "") {
  Service s;
  s.Protocol = proto;
  s.Port = port;
  s.Whitelist = whitelist;
  s.ProxyEnabled = proxy_port[0] != 0;
  s.ProxyPort = proxy_port;
  return s;
}

TEST(WhitelistRulesTest, FastKeysAndPacketTable) {
  EXPECT_EQ(whitelistFastKey(" TCP ", " 22 "), (6u << 16) | 22);
  EXPECT_EQ(whitelistFastKey("udp", "0"), (17u << 16));
  for (auto [proto, port] : {std::pair{"tcp", "022"}, {"tcp", "+22"}, {"tcp", "65536"}, {"sctp", "22"},
                             {"tcp", ""}, {"tcp", "2a"}}) {
    EXPECT_FALSE(whitelistFastKey(proto, port)) << proto << ":" << port;
  }

  whitelistRules r;
  r.addService(Svc("tcp", "22", true));
  r.addService(Svc("tcp", "8080", true, "8789"));
  r.addService(Svc("udp", "53", false));  // not whitelisted
  r.add("tcp", "022");
  r.add("sctp", "9");
  EXPECT_EQ(r.canonical(), (std::set<std::string>{"sctp:9", "tcp:022", "tcp:22", "tcp:8080", "tcp:8789"}));

  Bytes ipv6 = TCP(kPeer, 1, kUs, 22, kSYN);
  ipv6[0] = 0x65;
  Bytes ihl4 = TCP(kPeer, 1, kUs, 22, kSYN);
  ihl4[0] = 0x44;
  Bytes short19 = TCP(kPeer, 1, kUs, 22, kSYN);
  short19.resize(19);
  Bytes ports_cut = TCP(kPeer, 1, kUs, 22, kSYN);
  ports_cut.resize(23);
  struct Case {
    const char* name;
    Bytes packet;
    bool allowed;
  } cases[] = {
      {"tcp 22", TCP(kPeer, 1, kUs, 22, kSYN), true},
      {"tcp 80", TCP(kPeer, 1, kUs, 80, kSYN), false},
      {"service port 8080", TCP(kPeer, 1, kUs, 8080, kACK), true},
      {"proxy port 8789", TCP(kPeer, 1, kUs, 8789, kSYN), true},
      {"udp 22 (other protocol)", UDP(kPeer, 1, kUs, 22), false},
      {"udp 53 not whitelisted", UDP(kPeer, 1, kUs, 53), false},
      {"icmp", IcmpEcho(kPeer, kUs, 8, 1), false},
      {"19 bytes", short19, false},
      {"ipv6", ipv6, false},
      {"header length 4", ihl4, false},
      {"ports cut off", ports_cut, false},
      {"later fragment", Later(6, kPeer, kUs, 9, 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.allowsPacket(c.packet), c.allowed) << c.name;

  whitelistRules odd;  // recorded, but no packet matches them
  odd.add("tcp", "022");
  odd.add("sctp", "22");
  EXPECT_FALSE(odd.allowsPacket(TCP(kPeer, 1, kUs, 22, kSYN)));

  r.remove(" TCP", "22 ");
  EXPECT_FALSE(r.allowsPacket(TCP(kPeer, 1, kUs, 22, kSYN)));
}

// A whitelist on a manual clock whose own rules come from `own` (or fail).
class WhitelistTest : public ::testing::Test {
 protected:
  WhitelistTest() : wl_(Options()) {}

  WhitelistOptions Options() {
    WhitelistOptions o;
    o.clock = &clock_;
    o.read_rules = [this]() -> util::Result<OwnWhitelist> {
      std::lock_guard lk(mu_);
      if (fail_) return util::Error::New("database unavailable");
      return own_;
    };
    return o;
  }
  void SetOwn(bool enabled, std::vector<Service> services) {
    {
      std::lock_guard lk(mu_);
      own_ = OwnWhitelist{enabled, whitelistRules::FromServices(services)};
      fail_ = false;
    }
    ASSERT_TRUE(wl_.RefreshOwnRules().ok());
  }
  void SetFailing() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  void Announce(const char* peer, bool enabled, std::vector<Service> services) {
    ServicesOutput out;
    out.WhitelistEnabled = enabled;
    out.Services = std::move(services);
    wl_.SetPeerWhitelistServices(peer, out);
  }
  bool Send(const char* peer, const Bytes& p) { return wl_.IsPacketAllowedByWhitelistForPeer(peer, p); }
  bool Recv(const char* peer, const Bytes& p) { return wl_.ObservePacketFromPeer(peer, p); }

  util::ManualClock clock_;
  std::mutex mu_;
  OwnWhitelist own_;
  bool fail_ = true;  // nothing readable until a test says so
  Whitelist wl_;
};

// One scenario in order: this node whitelists tcp 22 and udp 53; peer P announced
// only tcp 443; peer Q announced its whitelist off.
TEST_F(WhitelistTest, DecisionTable) {
  SetOwn(true, {Svc("tcp", "22", true), Svc("udp", "53", true)});
  Announce(kP, true, {Svc("tcp", "443", true)});
  Announce(kQ, false, {});

  const Bytes our_syn = TCP(kUs, 40000, kPeer, 443, kSYN);
  struct Step {
    const char* name;
    bool send;  // this node sends (else it receives from the peer)
    const char* peer;
    Bytes packet;
    bool allowed;
  } steps[] = {
      // Peers' new flows to this node follow this node's rules.
      {"peer SYN to our ssh", false, kP, TCP(kPeer, 51000, kUs, 22, kSYN), true},
      {"peer SYN to our port 80", false, kP, TCP(kPeer, 51000, kUs, 80, kSYN), false},
      {"peer echo request", false, kP, IcmpEcho(kPeer, kUs, 8, 7), false},
      {"peer datagram to our dns", false, kP, UDP(kPeer, 5353, kUs, 53), true},
      // Our replies pass the peer's announced rules as part of the flows it opened.
      {"our SYN-ACK back from ssh", true, kP, TCP(kUs, 22, kPeer, 51000, kSYN | kACK), true},
      {"our ssh packet to another peer port", true, kP, TCP(kUs, 22, kPeer, 51001, kACK), false},
      {"our dns reply", true, kP, UDP(kUs, 53, kPeer, 5353), true},
      {"our dns reply to another port", true, kP, UDP(kUs, 53, kPeer, 5354), false},
      // Our own flows: the peer's rules decide, and their replies pass our rules.
      {"our SYN to the peer's https", true, kP, our_syn, true},
      {"peer's SYN-ACK to our port 40000", false, kP, TCP(kPeer, 443, kUs, 40000, kSYN | kACK), true},
      {"peer's packet to our port 40001", false, kP, TCP(kPeer, 443, kUs, 40001, kACK), false},
      {"peer's unreachable about our SYN", false, kP, Unreachable(kPeer, kUs, our_syn), true},
      {"unreachable about another flow", false, kP, Unreachable(kPeer, kUs, TCP(kUs, 1, kPeer, 2, kSYN)), false},
      {"our SYN to the peer's port 80", true, kP, TCP(kUs, 40002, kPeer, 80, kSYN), false},
      {"peer's answer from 80 (never sent)", false, kP, TCP(kPeer, 80, kUs, 40002, kSYN | kACK), false},
      {"our echo request to P", true, kP, IcmpEcho(kUs, kPeer, 8, 9), false},
      // Q's whitelist is off: anything goes out, and replies come back.
      {"our echo request to Q", true, kQ, IcmpEcho(kUs, kPeer, 8, 9), true},
      {"Q's echo reply", false, kQ, IcmpEcho(kPeer, kUs, 0, 9), true},
      {"Q's echo reply, other id", false, kQ, IcmpEcho(kPeer, kUs, 0, 10), false},
      {"Q's echo request", false, kQ, IcmpEcho(kPeer, kUs, 8, 9), false},
      {"our datagram to Q", true, kQ, UDP(kUs, 41000, kPeer, 9999), true},
      {"Q's datagram back", false, kQ, UDP(kPeer, 9999, kUs, 41000), true},
      {"P cannot use Q's flow", false, kP, UDP(kPeer, 9999, kUs, 41000), false},
      // Fragments follow their first piece.
      {"first piece to our dns", false, kP, UDP(kPeer, 6000, kUs, 53, 77, kMF), true},
      {"later piece of it", false, kP, Later(17, kPeer, kUs, 77, 185), true},
      {"later piece, other IP ID", false, kP, Later(17, kPeer, kUs, 78, 185), false},
      {"later piece, other peer", false, kQ, Later(17, kPeer, kUs, 77, 185), false},
      {"first piece to our port 80", false, kP, TCP(kPeer, 6001, kUs, 80, kSYN, 79, kMF), false},
      {"later piece of the refused one", false, kP, Later(6, kPeer, kUs, 79, 185), false},
      {"first TCP piece to ssh", false, kP, TCP(kPeer, 6002, kUs, 22, kSYN, 80, kMF), true},
      {"TCP piece at offset 8 bytes", false, kP, Later(6, kPeer, kUs, 80, 1), false},
      {"TCP piece further on", false, kP, Later(6, kPeer, kUs, 80, 2), true},
  };
  for (const auto& s : steps) {
    bool got = s.send ? Send(s.peer, s.packet) : Recv(s.peer, s.packet);
    EXPECT_EQ(got, s.allowed) << s.name;
  }

  // A later piece never opens a flow, and pieces age out.
  size_t flows = wl_.FlowCount(kP);
  EXPECT_FALSE(Recv(kP, Later(17, kPeer, kUs, 99, 4)));
  EXPECT_EQ(wl_.FlowCount(kP), flows);
  clock_.Advance(kFragmentTimeout + std::chrono::seconds(1));
  EXPECT_FALSE(Recv(kP, Later(17, kPeer, kUs, 77, 185)));
}

TEST_F(WhitelistTest, RuleReadFailureKeepsLastGoodRules) {
  SetOwn(true, {Svc("tcp", "22", true)});
  SetFailing();
  EXPECT_FALSE(wl_.RefreshOwnRules().ok());
  EXPECT_TRUE(Recv(kP, TCP(kPeer, 1, kUs, 22, kSYN)));
  EXPECT_FALSE(Recv(kP, TCP(kPeer, 1, kUs, 80, kSYN)));
  EXPECT_TRUE(wl_.IsPacketAllowedByWhitelist(TCP(kPeer, 1, kUs, 22, kSYN)));
}

TEST_F(WhitelistTest, BeforeTheFirstReadOnlyRepliesComeIn) {
  ASSERT_FALSE(wl_.RefreshOwnRules().ok());  // the reader fails from the start
  EXPECT_FALSE(wl_.OwnRulesLoaded());
  EXPECT_FALSE(Recv(kP, TCP(kPeer, 1, kUs, 22, kSYN)));
  EXPECT_FALSE(wl_.IsPacketAllowedByWhitelist(UDP(kPeer, 1, kUs, 53)));
  // This node's own flow goes out (no announcement from P) and its reply comes in.
  EXPECT_TRUE(Send(kP, UDP(kUs, 42000, kPeer, 53)));
  EXPECT_TRUE(Recv(kP, UDP(kPeer, 53, kUs, 42000)));
  EXPECT_FALSE(Recv(kP, UDP(kPeer, 53, kUs, 42001)));

  SetOwn(false, {});
  EXPECT_TRUE(Recv(kP, TCP(kPeer, 1, kUs, 22, kSYN)));
}

TEST_F(WhitelistTest, IdleFlowsExpireByProtocol) {
  SetOwn(true, {});
  Announce(kP, true, {Svc("tcp", "443", true), Svc("udp", "53", true)});
  ASSERT_TRUE(Send(kP, TCP(kUs, 40000, kPeer, 443, kSYN)));
  ASSERT_TRUE(Send(kP, UDP(kUs, 40001, kPeer, 53)));
  Announce(kQ, false, {});
  ASSERT_TRUE(Send(kQ, IcmpEcho(kUs, kPeer, 8, 5)));

  clock_.Advance(kICMPFlowTimeout + std::chrono::seconds(1));
  EXPECT_FALSE(Recv(kQ, IcmpEcho(kPeer, kUs, 0, 5)));
  EXPECT_TRUE(Recv(kP, UDP(kPeer, 53, kUs, 40001)));  // a reply keeps it alive
  clock_.Advance(kUDPFlowTimeout - std::chrono::seconds(1));
  EXPECT_TRUE(Recv(kP, UDP(kPeer, 53, kUs, 40001)));
  clock_.Advance(kUDPFlowTimeout + std::chrono::seconds(1));
  EXPECT_FALSE(Recv(kP, UDP(kPeer, 53, kUs, 40001)));
  EXPECT_TRUE(Recv(kP, TCP(kPeer, 443, kUs, 40000, kACK)));
  EXPECT_EQ(wl_.SweepFlows(), 2u);  // the UDP and ICMP flows
  clock_.Advance(kTCPFlowTimeout + std::chrono::seconds(1));
  EXPECT_FALSE(Recv(kP, TCP(kPeer, 443, kUs, 40000, kACK)));
}

// A peer opening flows without end stays under the per-peer bound, and a flow in use
// outlives the flood (clock eviction prefers entries nobody used).
TEST_F(WhitelistTest, FloodOfNewFlowsStaysUnderTheCap) {
  SetOwn(true, {Svc("udp", "53", true)});
  ASSERT_TRUE(Recv(kP, UDP(kPeer, 1000, kUs, 53)));
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    uint32_t src = kPeer + uint32_t(i >> 14);
    ASSERT_TRUE(Recv(kP, UDP(src, uint16_t(2000 + (i & 0x3fff)), kUs, 53)));
    if (i % 64 == 0) {
      ASSERT_TRUE(Send(kP, UDP(kUs, 53, kPeer, 1000))) << i;
    }
    clock_.Advance(std::chrono::milliseconds(2));
  }
  EXPECT_LE(wl_.FlowCount(kP), kMaxFlowsPerPeer);
  EXPECT_GT(wl_.FlowCount(kP), kMaxFlowsPerPeer / 2);
  EXPECT_TRUE(Send(kP, UDP(kUs, 53, kPeer, 1000)));
}

TEST_F(WhitelistTest, PeerSettersAndUnknownPeers) {
  // No snapshot for the peer: this node's own whitelist stands in.
  SetOwn(false, {});
  EXPECT_TRUE(Send(kP, TCP(kUs, 1, kPeer, 80, kSYN)));
  SetOwn(true, {Svc("tcp", "22", true)});
  EXPECT_FALSE(Send("12D3KooWNew", TCP(kUs, 1, kPeer, 80, kSYN)));
  EXPECT_TRUE(Send("12D3KooWNew", TCP(kUs, 1, kPeer, 22, kSYN)));

  Announce(kP, true, {Svc("tcp", "8080", true, "8789")});
  EXPECT_TRUE(Send(kP, TCP(kUs, 2, kPeer, 8789, kSYN)));
  wl_.SetPeerWhitelistEnabled(kP, false);
  EXPECT_TRUE(Send(kP, TCP(kUs, 3, kPeer, 9, kSYN)));
  wl_.SetPeerWhitelistEnabled(kP, true);  // the rules came back with the switch
  EXPECT_FALSE(Send(kP, TCP(kUs, 4, kPeer, 9, kSYN)));
  EXPECT_TRUE(Send(kP, TCP(kUs, 5, kPeer, 8080, kSYN)));

  Service off = Svc("tcp", "8080", false, "8789");
  wl_.SetPeerWhitelistService(kP, off);
  EXPECT_FALSE(Send(kP, TCP(kUs, 6, kPeer, 8080, kSYN)));
  EXPECT_FALSE(Send(kP, TCP(kUs, 7, kPeer, 8789, kSYN)));
  wl_.SetPeerWhitelistService(kP, Svc("udp", "53", true));
  EXPECT_TRUE(Send(kP, UDP(kUs, 8, kPeer, 53)));

  // Empty peer IDs change nothing and keep no flows.
  wl_.SetPeerWhitelistEnabled("", false);
  EXPECT_FALSE(Recv("", TCP(kPeer, 9, kUs, 80, kSYN)));
  EXPECT_EQ(wl_.FlowCount(""), 0u);

  wl_.RemovePeer(kP);
  EXPECT_EQ(wl_.FlowCount(kP), 0u);
  EXPECT_FALSE(Recv(kP, UDP(kPeer, 53, kUs, 8)));  // its flows went with it
}

// Malformed input from either side: truncated and mutated packets never make a
// check read outside the packet (ASan watches) and never open a flow unless parsed.
TEST_F(WhitelistTest, MangledPacketsAreSafe) {
  SetOwn(false, {});
  std::mt19937 rng(7);
  const Bytes seeds[] = {TCP(kPeer, 1, kUs, 22, kSYN), UDP(kPeer, 1, kUs, 53, 3, kMF),
                         Unreachable(kPeer, kUs, TCP(kUs, 1, kPeer, 2, kSYN)), IcmpEcho(kPeer, kUs, 8, 1)};
  for (int i = 0; i < 20000; ++i) {
    Bytes p = seeds[i % 4];
    p.resize(rng() % (p.size() + 1));
    for (int m = 0; m < 3 && !p.empty(); ++m) p[rng() % p.size()] = uint8_t(rng());
    Bytes exact(p.begin(), p.end());  // a heap block of exactly the packet's size
    (void)Recv(kP, exact);
    (void)Send(kP, exact);
  }
  EXPECT_LE(wl_.FlowCount(kP), kMaxFlowsPerPeer);
}

// Checks from several threads while announcements, rule reads, removals and sweeps
// replace the snapshot: decisions stay those of one of the published states.
TEST_F(WhitelistTest, ChecksRaceWithUpdates) {
  SetOwn(true, {Svc("tcp", "22", true)});
  constexpr int kThreads = 4, kRounds = 3000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint16_t port = uint16_t(10000 + t * kRounds + i);
        // Always allowed: ssh by this node's rules (every published set has it).
        if (!Recv(kP, TCP(kPeer, port, kUs, 22, kSYN))) bad = true;
        // Never allowed: P never announced port 9.
        if (Send(kP, TCP(kUs, port, kPeer, 9, kACK)) && Send(kP, TCP(kUs, 22, kPeer, 9, kACK))) bad = true;
        (void)Send(kP, TCP(kUs, 22, kPeer, port, kSYN | kACK));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Announce(kP, true, {Svc("tcp", std::to_string(2000 + i).c_str(), true)});
    SetOwn(true, {Svc("tcp", "22", true), Svc("udp", std::to_string(1000 + i).c_str(), true)});
    if (i % 50 == 0) wl_.SweepFlows();
    if (i % 70 == 0) wl_.RemovePeer(kQ);
    (void)wl_.FlowCount(kP);
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(bad);
  EXPECT_LE(wl_.FlowCount(kP), kMaxFlowsPerPeer);
}

}  // namespace
}  // namespace vantle::dataplane::service
