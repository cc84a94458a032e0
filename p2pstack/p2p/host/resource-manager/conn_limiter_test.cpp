/*
 * Drives the connection limiter by adding and removing addresses and reads its counts back by
 * subnet text. The expected figures rest on the default limits: 8 per IPv4 address, 8 per IPv6
 * /56, 64 per /48 and no bound on loopback. Every test makes its own limiters, because counts
 * persist and prefix limits can be added only before the first count. The last test shares one
 * limiter between threads and expects empty maps once every admitted connection is removed.
 */
#include "p2pstack/p2p/host/resource-manager/conn_limiter.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "util/testing/log_capture.h"

namespace p2p::rcmgr {
namespace {

using vantle::platform::IPAddr;
using vantle::platform::IPNet;

// Bad text is recorded as a failure and gives an invalid address, which addConn refuses.
IPAddr ip(std::string_view text) {
  auto a = vantle::platform::ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddr();
}

// The text must be a valid CIDR: the result is dereferenced without a check.
IPNet net(std::string_view cidr) { return vantle::platform::ParseCIDR(cidr)->net; }

// Adds `n` connections from the addresses `at(i)`; returns how many were admitted.
template <class F>
int addMany(connLimiter& l, int n, F at) {
  int ok = 0;
  // An admitted connection adds 1, a refused one 0.
  for (int i = 0; i < n; ++i) ok += l.addConn(at(i));
  return ok;
}

TEST(ConnLimiter, PerAddressAndSubnetCounts) {
  {
    connLimiter l;
    EXPECT_EQ(addMany(l, 9, [](int) { return ip("192.0.2.7"); }), 8);
    EXPECT_FALSE(l.addConn(ip("192.0.2.7")));
    EXPECT_TRUE(l.addConn(ip("192.0.2.8")));  // counted apart
    // One place is freed, so exactly one more connection fits and the count ends at 8 again.
    l.rmConn(ip("192.0.2.7"));
    EXPECT_TRUE(l.addConn(ip("192.0.2.7")));
    auto counts = l.SubnetCounts(false, 0);
    EXPECT_EQ(counts.at("192.0.2.7/32"), 8);
    EXPECT_EQ(counts.at("192.0.2.8/32"), 1);
  }
  {
    connLimiter l;
    // Eight in one /56, then refused there.
    EXPECT_EQ(addMany(l, 9, [](int i) { return ip(fmt::format("2001:db8:0:1{:02x}::{}", 0, i + 1)); }), 8);
    // The addresses run from 2001:db8:0:100::1 to ::9. A /56 keeps the upper byte of the fourth
    // group, so they all share 2001:db8:0:100::/56.
    EXPECT_EQ(l.SubnetCounts(true, 0).at("2001:db8:0:100::/56"), 8);
    // 8 and not 9: the ninth was refused at its /56, before the /48 was looked at.
    EXPECT_EQ(l.SubnetCounts(true, 1).at("2001:db8::/48"), 8);
    // Seven more /56s of the same /48 fill it to 64; the 65th is refused though its
    // /56 is empty.
    EXPECT_EQ(addMany(l, 56, [](int i) { return ip(fmt::format("2001:db8:0:{:x}00::1", 2 + i / 8)); }), 56);
    // i / 8 runs from 0 to 6, so the /56s 200 to 800 took 8 each, and 8 + 56 = 64. The new /56 has
    // room, but the /48 does not.
    EXPECT_FALSE(l.addConn(ip("2001:db8:0:f000::1")));
    EXPECT_EQ(l.SubnetCounts(true, 1).at("2001:db8::/48"), 64);
    // addConn had entered this /56 before the /48 refused, and must have taken it out again.
    EXPECT_FALSE(l.SubnetCounts(true, 0).contains("2001:db8:0:f000::/56"));  // a refusal counts nothing
    EXPECT_TRUE(l.addConn(ip("2001:db8:1::1")));  // another /48
  }
}

TEST(ConnLimiter, LoopbackIsNeverRefusedAndMappedCountsAsIPv4) {
  connLimiter l;
  for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.255.0.9"}) {
    EXPECT_EQ(addMany(l, 100, [&](int) { return ip(a); }), 100) << a;
  }
  // A prefix limit decides alone: addConn returns before any subnet is entered.
  EXPECT_TRUE(l.SubnetCounts(false, 0).empty());
  EXPECT_TRUE(l.SubnetCounts(true, 0).empty());
  // Three of the four addresses count as IPv4, the mapped one included, so 300 here and 100 for
  // ::1.
  EXPECT_EQ(l.PrefixCounts(false), std::vector<int64_t>{300});
  EXPECT_EQ(l.PrefixCounts(true), std::vector<int64_t>{100});

  // Mapped addresses of different IPv4 hosts do not share one IPv6 /56.
  for (int host = 1; host <= 20; ++host) {
    // Held as IPv6, all twenty hosts would fall in one /56 and get 8 connections between them
    // instead of 8 each.
    EXPECT_EQ(addMany(l, 9, [&](int) { return ip(fmt::format("::ffff:198.51.100.{}", host)); }), 8) << host;
  }
  EXPECT_EQ(l.SubnetCounts(false, 0).at("198.51.100.20/32"), 8);
  EXPECT_TRUE(l.SubnetCounts(true, 0).empty());
}

TEST(ConnLimiter, RemovalsAndTheirMistakes) {
  // Made before the limiter is used, so that it catches every line logged below.
  vantle::util::ScopedLogCapture logs;
  connLimiter l;
  ASSERT_TRUE(l.addConn(ip("192.0.2.7")));
  l.rmConn(ip("192.0.2.7"));
  EXPECT_TRUE(l.SubnetCounts(false, 0).empty());  // back to 0: the subnet leaves its map

  // Nothing is counted now, so each removal is a mistake. The IPv6 one logs twice, since rmConn
  // goes on to the /48 after the /56 fails; with one line each for the other two that makes four.
  l.rmConn(ip("192.0.2.7"));
  l.rmConn(ip("2001:db8::1"));
  l.rmConn(ip("127.0.0.1"));
  std::vector<std::string> lines;
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.level, vantle::util::LogLevel::Error);
    EXPECT_EQ(e.subsystem, "rcmgr");
    lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "unexpected conn count for 192.0.2.7/32 ok=false count=0",
                       "unexpected conn count for 2001:db8::/56 ok=false count=0",
                       "unexpected conn count for 2001:db8::/48 ok=false count=0",
                       "unexpected conn count for ip 127.0.0.1. Was this not added with addConn first?",
                   }));
  // Still 0, not -1: a negative count would later let in more connections than the limit.
  EXPECT_EQ(l.PrefixCounts(false), std::vector<int64_t>{0});
  EXPECT_TRUE(l.addConn(ip("192.0.2.7")));
  EXPECT_EQ(l.SubnetCounts(false, 0).at("192.0.2.7/32"), 1);
}

TEST(ConnLimiter, PrefixLimitsMostSpecificFirst) {
  connLimiter l;
  l.addNetworkPrefixLimit(false, {net("10.0.0.0/8"), 3});
  l.addNetworkPrefixLimit(false, {net("10.1.0.0/16"), 2});
  l.addNetworkPrefixLimit(false, {net("10.2.0.0/16"), 1});
  auto limits = l.PrefixLimits(false);
  ASSERT_EQ(limits.size(), 4u);
  EXPECT_EQ(limits[0].Network.String(), "10.1.0.0/16");
  EXPECT_EQ(limits[1].Network.String(), "10.2.0.0/16");  // equal lengths keep their order
  EXPECT_EQ(limits[2].Network.String(), "127.0.0.0/8");
  EXPECT_EQ(limits[3].Network.String(), "10.0.0.0/8");

  EXPECT_EQ(addMany(l, 3, [](int) { return ip("10.1.2.3"); }), 2);
  EXPECT_EQ(l.PrefixCounts(false), (std::vector<int64_t>{2, 0, 0, 0}));
  // A prefix limit replaces the subnet limits: 3 from one address of 10.0.0.0/8.
  EXPECT_EQ(addMany(l, 4, [](int) { return ip("10.9.9.9"); }), 3);
  EXPECT_TRUE(l.SubnetCounts(false, 0).empty());
}

// Compares the limiter's own subnet formatting with IPNet's text over 2000 addresses. The fixed
// seed repeats the same ones on every run.
TEST(ConnLimiter, SubnetTextsAreTheNetworksText) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint8_t b[16] = {};
    // Words that are often zero, so every placement of the zero runs shows up.
    for (int w = 0; w < 8; ++w) {
      // Skipping leaves the word zero. In the others the upper byte is often zero too, which gives
      // short groups that must print without leading zeros.
      if (rng() % 2) continue;
      b[2 * w] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
      b[2 * w + 1] = static_cast<uint8_t>(rng());
    }
    // A loopback address would meet its prefix limit and a mapped one would count as IPv4; either
    // way the IPv6 subnet maps would stay empty.
    b[0] |= 0x20;  // not loopback, not mapped
    const IPAddr a = IPAddr::FromBytes(b, 16);
    connLimiter l;
    ASSERT_TRUE(l.addConn(a));
    // The index follows the order of the default IPv6 limits: /56 first, then /48.
    for (auto [index, bits] : {std::pair{0, 56}, std::pair{1, 48}}) {
      auto counts = l.SubnetCounts(true, static_cast<size_t>(index));
      ASSERT_EQ(counts.size(), 1u);
      EXPECT_EQ(counts.begin()->first, (IPNet{a.Masked(bits), bits}.String())) << a.String();
    }
  }
  connLimiter l4;
  ASSERT_TRUE(l4.addConn(ip("10.200.3.45")));
  EXPECT_TRUE(l4.SubnetCounts(false, 0).contains("10.200.3.45/32"));
}

TEST(ConnLimiterDeathTest, PrefixLimitAfterTheFirstCount) {
  connLimiter l;
  ASSERT_TRUE(l.addConn(ip("192.0.2.1")));
  // The call runs in a child process, whose error output must match the text; the abort does not
  // end the test itself.
  EXPECT_DEATH(l.addNetworkPrefixLimit(false, {net("10.0.0.0/8"), 1}), "BUG: connLimiter");
}

TEST(ConnLimiter, ThreadsLeaveEveryMapEmpty) {
  connLimiter l;
  std::vector<IPAddr> addrs;
  for (int i = 0; i < 500; ++i) addrs.push_back(IPAddr::V4FromUint(0xc6120000u + static_cast<uint32_t>(i)));
  // 500 distinct addresses in only 3 x 7 = 21 /56s, so at most 168 of these connections fit at
  // once and the threads compete for places.
  for (int i = 0; i < 500; ++i) addrs.push_back(ip(fmt::format("2001:db8:{:x}:{:x}00::{:x}", i % 3, i % 7, i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<IPAddr> held;
      for (int i = 0; i < 4000; ++i) {
        if (!held.empty() && rng() % 3 == 0) {
          size_t k = rng() % held.size();
          l.rmConn(held[k]);
          held[k] = held.back();
          held.pop_back();
        } else {
          const IPAddr& a = addrs[rng() % addrs.size()];
          // Only admitted connections are held: removing a refused one would take away a count
          // that belongs to another.
          if (l.addConn(a)) held.push_back(a);
        }
      }
      // Each thread gives back what it still holds, so a count lost or doubled between threads
      // would show as an entry left in a map or as one missing too early.
      for (const auto& a : held) l.rmConn(a);
    });
  }
  // Joined before the maps are read, and before `l` and `addrs`, which the threads use by
  // reference, go away.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(l.SubnetCounts(false, 0).empty());
  EXPECT_TRUE(l.SubnetCounts(true, 0).empty());
  EXPECT_TRUE(l.SubnetCounts(true, 1).empty());
}

}  // namespace
}  // namespace p2p::rcmgr
