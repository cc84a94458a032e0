// The registry's prefix rules, and the guard over a scripted route owner: what is
// blocked, what is never asked about, and the fail-closed rule with its warning's rate.
#include "internal/p2pguard/p2pguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <thread>

#include "util/testing/log_capture.h"
#include "p2pstack/testing/fake_conn.h"

namespace vantle::p2pguard {
namespace {

using p2p::multiaddr::Multiaddr;
using platform::IPAddr;
using platform::ParseIP;

Multiaddr MA(std::string_view s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

IPAddr IP(std::string_view s) { return ParseIP(s).value(); }

TEST(RegistryTest, PrefixRules) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string error;                // "" when every text is valid
    std::vector<std::string> inside;  // addresses Contains must find
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      // A CIDR is kept as its network: the whole /10 counts, not only the host.
      {{"100.64.3.7/10"}, "", {"100.64.0.1", "100.127.255.255", "::ffff:100.64.0.9"}, {"100.128.0.0", "100.63.255.255"}},
      // A bare address is a host prefix.
      {{"100.64.0.1"}, "", {"100.64.0.1"}, {"100.64.0.2"}},
      // An IPv4-mapped text is an IPv4 host prefix: it holds the IPv4 address, no IPv6 one.
      {{"::ffff:100.64.0.1"}, "", {"100.64.0.1", "::ffff:100.64.0.1"}, {"100.64.0.2", "::1"}},
      {{"fd00::1"}, "", {"fd00::1"}, {"fd00::2"}},
      {{"fd00::/64"}, "", {"fd00::abcd"}, {"fd01::1"}},
      // The valid texts register even when another is invalid; the first error is reported.
      {{"bogus", "10.9.0.0/16", "300.1.1.1"},
       "p2pguard: invalid prefix \"bogus\" for tun-x: not an IP address or CIDR",
       {"10.9.1.1"},
       {"10.8.0.1"}},
      {{"10.1.0.0/33"}, "p2pguard: invalid prefix \"10.1.0.0/33\" for tun-x: not an IP address or CIDR", {}, {"10.1.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefixes.front());
    Registry r;
    auto st = r.Register("tun-x", c.prefixes);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.error);
    const bool any_valid = !c.inside.empty();
    EXPECT_EQ(r.OwnsInterface("tun-x"), any_valid);
    EXPECT_EQ(r.Empty(), !any_valid);
    for (const auto& a : c.inside) EXPECT_TRUE(r.Contains(IP(a))) << a;
    for (const auto& a : c.outside) EXPECT_FALSE(r.Contains(IP(a))) << a;
  }
  // No IPv4 prefix ever holds an IPv6 address of the same bytes, nor the other way.
  Registry r;
  ASSERT_TRUE(r.Register("tun-x", {"0.0.0.0/0"}).ok());
  EXPECT_FALSE(r.Contains(IP("::")));
  EXPECT_FALSE(r.Contains(IP("fd00::1")));
  EXPECT_FALSE(r.Contains(IPAddr()));
  ASSERT_TRUE(r.Register("tun-y", {"::/0"}).ok());
  ASSERT_TRUE(r.Register("tun-x", {"fd00::/8"}).ok());  // replaces tun-x's list
  EXPECT_FALSE(r.Contains(IP("100.64.0.1")));
  EXPECT_TRUE(r.Contains(IP("2001:db8::1")));
}

TEST(RegistryTest, ReRegisteringAndUnregistering) {
  Registry r;
  EXPECT_EQ(r.Register("", {"10.0.0.1"}).error().Message(), "p2pguard: interface name is required");
  EXPECT_TRUE(r.Empty());
  ASSERT_TRUE(r.Register("dp-tun0", {"100.64.0.1/10"}).ok());
  ASSERT_TRUE(r.Register("cp-tun0", {"10.8.0.2"}).ok());
  auto names = r.Interfaces();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cp-tun0", "dp-tun0"}));
  // Only invalid (or no) texts: the interface is forgotten.
  EXPECT_FALSE(r.Register("cp-tun0", {"nope"}).ok());
  EXPECT_FALSE(r.OwnsInterface("cp-tun0"));
  EXPECT_FALSE(r.Contains(IP("10.8.0.2")));
  EXPECT_FALSE(r.OwnsInterface(""));
  r.Unregister("unknown");
  r.Unregister("dp-tun0");
  EXPECT_TRUE(r.Empty());
}

// Readers keep per-thread snapshots: reads go on safely while one thread re-registers
// (the sanitizer builds check the snapshots' lifetimes), each sees a list of one
// registration, and once the writer is done every reader sees its last one.
TEST(RegistryTest, ReadersSeeWholeRegistrationsWhileOneChanges) {
  Registry r;
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)r.Contains(IP("100.64.0.7"));
        const auto names = r.Interfaces();
        if (names.size() > 1 || (names.size() == 1 && names[0] != "dp-tun0")) ++odd;
      }
      EXPECT_TRUE(r.Contains(IP("10.8.0.1")));
      EXPECT_FALSE(r.Contains(IP("100.64.0.7")));
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      r.Unregister("dp-tun0");
    } else {
      ASSERT_TRUE(r.Register("dp-tun0", {"100.64.0.1/10"}).ok());
    }
  }
  ASSERT_TRUE(r.Register("dp-tun0", {"10.8.0.0/16"}).ok());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd, 0);
}

TEST(RegistryTest, RegisterOverlayTrimsTexts) {
  auto st = RegisterOverlay("trim-tun", {"  100.64.0.1/10\t", "   ", ""});
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(DefaultRegistry().OwnsInterface("trim-tun"));
  EXPECT_TRUE(DefaultRegistry().Contains(IP("100.65.0.1")));
  UnregisterOverlay("trim-tun");
  EXPECT_FALSE(DefaultRegistry().OwnsInterface("trim-tun"));
}

TEST(AddrIPTest, FirstIPComponent) {
  EXPECT_EQ(AddrIP(MA("/ip4/100.64.0.7/udp/4001/quic-v1")), IP("100.64.0.7"));
  EXPECT_EQ(AddrIP(MA("/ip6/::ffff:100.64.0.7/udp/4001/quic-v1")), IP("100.64.0.7"));
  // A relayed address: the relay's own IP.
  EXPECT_EQ(AddrIP(MA("/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit/ip4/100.64.0.7")), IP("1.2.3.4"));
  EXPECT_EQ(AddrIP(MA("/ip6/fd00::1/udp/1/quic-v1/p2p-circuit/ip4/100.64.0.7")), IP("100.64.0.7"));
  EXPECT_FALSE(AddrIP(MA("/dns4/example.com/udp/4001/quic-v1")));
  EXPECT_FALSE(AddrIP(MA("/unix/tmp/sock")));
  EXPECT_FALSE(AddrIP(Multiaddr()));
}

// A route owner that answers from a fixed text (or fails) and counts its questions.
struct ScriptedOwner {
  std::string iface = "dp-tun0";
  bool fail = false;
  std::atomic<int> asked{0};
  RouteOwner Fn() {
    return [this](const IPAddr&) -> util::Result<std::string> {
      ++asked;
      if (fail) return util::Error::New("p2pguard: no route reply for 100.64.0.7 within 250ms");
      return iface;
    };
  }
};

TEST(GuardTest, BlocksOnlyOverlayRoutedAddresses) {
  Registry reg;
  ScriptedOwner owner;
  Guard g(reg, owner.Fn());
  const auto tunnel = MA("/ip4/100.64.0.7/udp/4001/quic-v1");
  const auto mapped = MA("/ip6/::ffff:100.64.0.7/udp/4001/quic-v1");
  const auto outside = MA("/ip4/192.0.2.1/udp/4001/quic-v1");
  const auto dns = MA("/dns4/peer.example/udp/4001/quic-v1");

  // Nothing registered: every address allowed and no question asked.
  EXPECT_FALSE(g.BlockAddr(tunnel));
  const std::vector<Multiaddr> list{tunnel, outside, dns};
  EXPECT_EQ(g.FilterAddrs(list), list);
  EXPECT_EQ(owner.asked, 0);

  ASSERT_TRUE(reg.Register("dp-tun0", {"100.64.0.1/10"}).ok());
  EXPECT_TRUE(g.BlockAddr(tunnel));
  EXPECT_TRUE(g.BlockAddr(mapped));
  EXPECT_EQ(owner.asked, 2);  // no answer is cached
  EXPECT_FALSE(g.BlockAddr(outside));
  EXPECT_FALSE(g.BlockAddr(dns));
  EXPECT_FALSE(g.BlockAddr(Multiaddr()));
  EXPECT_EQ(owner.asked, 2);  // the cheap tests answer first
  EXPECT_EQ(g.FilterAddrs(list), (std::vector<Multiaddr>{outside, dns}));
  EXPECT_FALSE(g.InterceptAddrDial(p2p::peer::ID(), tunnel));
  EXPECT_TRUE(g.InterceptAddrDial(p2p::peer::ID(), outside));

  // The route leaves through another interface: allowed.
  owner.iface = "veth0";
  EXPECT_FALSE(g.BlockAddr(tunnel));
  EXPECT_EQ(g.Decide(tunnel).iface, "veth0");

  owner.iface = "dp-tun0";
  auto a = *p2p::peer::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto b = *p2p::peer::Decode("12D3KooWHFrmLWTTDD4NodngtRMEVYgcTAacwzzAZdxfi9FhxAFa");
  std::vector<p2p::peer::AddrInfo> infos{{a, {tunnel}}, {b, {tunnel, outside}}};
  auto kept = g.FilterAddrInfos(infos);
  ASSERT_EQ(kept.size(), 1u);  // a's record was left empty
  EXPECT_EQ(kept[0].ID, b);
  EXPECT_EQ(kept[0].Addrs, std::vector<Multiaddr>{outside});
}

TEST(GuardTest, UnknownRouteBlocksAndWarnsOncePerMinute) {
  util::ScopedLogCapture logs;
  util::ManualClock clock;
  Registry reg;
  ASSERT_TRUE(reg.Register("dp-tun0", {"100.64.0.1/10"}).ok());
  ScriptedOwner owner;
  owner.fail = true;
  Guard g(reg, owner.Fn(), clock);
  Guard no_owner(reg, nullptr, clock);
  const auto tunnel = MA("/ip4/100.64.0.7/udp/4001/quic-v1");
  auto warnings = [&] {
    int n = 0;
    for (const auto& e : logs.Entries())
      n += e.message == "cannot determine the route for an overlay address, blocking it";
    return n;
  };

  EXPECT_TRUE(g.BlockAddr(tunnel));
  EXPECT_EQ(g.Decide(tunnel).verdict, Guard::Verdict::RouteUnknown);
  EXPECT_EQ(warnings(), 1);
  util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.Find("cannot determine the route", &e));
  EXPECT_EQ(e.level, util::LogLevel::Warn);
  bool has_ip = false;
  for (const auto& f : e.fields) has_ip |= f.key == "ip" && f.value == "100.64.0.7";
  EXPECT_TRUE(has_ip);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(g.BlockAddr(tunnel));
  EXPECT_EQ(warnings(), 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(g.BlockAddr(tunnel));
  EXPECT_EQ(warnings(), 2);
  // No route owner at all: blocked as well.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(no_owner.BlockAddr(tunnel));
  EXPECT_EQ(warnings(), 3);

  // The gater's four other checks never refuse.
  p2p::testing::FakeConnParams params;
  params.local_addr = tunnel;
  params.remote_addr = tunnel;
  auto fake = p2p::testing::FakeConn::New(params);
  auto& conn = *fake;
  EXPECT_TRUE(g.InterceptAccept(conn));
  EXPECT_TRUE(g.InterceptPeerDial(p2p::peer::ID()));
  EXPECT_TRUE(g.InterceptSecured(p2p::network::Direction::Outbound, p2p::peer::ID(), conn));
  const auto upgraded = g.InterceptUpgraded(conn);
  EXPECT_TRUE(upgraded.Allow);
  EXPECT_EQ(upgraded.Reason, 0);
}

}  // namespace
}  // namespace vantle::p2pguard
