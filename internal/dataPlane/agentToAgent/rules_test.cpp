/*
 * Pins down the rules with tables of accepted and refused values, so that a loosened check shows
 * up as a named case. The permission test walks the real list of request kinds, which means a
 * newly added kind is covered without editing the test. The remaining tests feed boundary values
 * on both sides of each limit, then check how the list functions treat a mix of good and bad
 * entries.
 */
#include "internal/dataPlane/agentToAgent/rules.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/agentToAgent/messages.h"

namespace vantle::dataplane::agenttoagent {
namespace {

namespace md = vantle::model::dataplane;

// Each kind is tried three ways: by an administrator, by another peer, and by the same
// administrator ID against an empty list. The last shows that the right comes from the list and
// not from the ID.
TEST(PermissionTest, ReadsOpenChangesForAdministratorsOnly) {
  const std::vector<std::string> admins{"12D3KooWAdmin"};
  for (const auto& k : RequestKinds()) {
    EXPECT_TRUE(MayServe(k, "12D3KooWAdmin", admins).ok()) << k.type;
    auto other = MayServe(k, "12D3KooWOther", admins);
    // The expectation comes from the type's name, independently of the `changes` flag that
    // MayServe reads. A new read-only kind whose name does not start with "Get" would fail here.
    const bool readOnly = k.type.starts_with("Get") || k.type == kAnnouncementType;
    EXPECT_EQ(other.ok(), readOnly) << k.type;
    if (!other.ok()) {
      EXPECT_EQ(other.error().Message(), "permission denied: peer 12D3KooWOther may not " + std::string(k.type));
    }
    // Nobody is an administrator by default.
    EXPECT_EQ(MayServe(k, "12D3KooWAdmin", {}).ok(), readOnly) << k.type;
  }
}

// The lengths straddle the limit of 63. The name of 63 letters plus "\xc3\xab" is 65 bytes but 64
// characters, one too many, while the refused control characters cover the C0, DEL, C1 and line
// separator branches.
TEST(ValueRulesTest, DeviceNames) {
  const std::pair<std::string, bool> cases[] = {
      {"office-mac", true},
      {"Zoë's laptop", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "\xc3\xab", false},  // 64 characters
      {"", false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {"ls\xe2\x80\xa8", false},
      {"bad\xff", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(CheckDeviceName(name).ok(), ok) << name;
}

TEST(ValueRulesTest, TunnelModes) {
  EXPECT_TRUE(CheckTunnelMode("high_throughput").ok());
  EXPECT_TRUE(CheckTunnelMode("low_latency").ok());
  EXPECT_FALSE(CheckTunnelMode("").ok());
  EXPECT_FALSE(CheckTunnelMode("turbo").ok());
}

TEST(ValueRulesTest, RouteToExit) {
  const std::vector<std::string> neighbours{"100.64.0.2", "100.64.0.3"};
  auto route = [](bool enable, std::string ip, std::string dns, std::vector<std::string> subnets) {
    md::RouteToExitInput in;
    in.Enable = enable;
    in.ExitNode = {"home", std::move(ip)};
    in.DNS = std::move(dns);
    in.Subnets = std::move(subnets);
    return in;
  };
  const std::pair<md::RouteToExitInput, bool> cases[] = {
      {route(true, "100.64.0.2", "1.1.1.1", {"0.0.0.0/0"}), true},
      {route(true, "100.64.0.3", "", {}), true},
      {route(false, "", "", {}), true},
      {route(false, "100.64.0.9", "", {}), true},  // off: not used for routing
      {route(true, "100.64.0.9", "", {}), false},  // no neighbour has it
      {route(true, "", "", {}), false},
      {route(true, "100.64.0.2", "dns.example", {}), false},
      {route(true, "100.64.0.2", "1.1.1.1; rm -rf /", {}), false},
      {route(true, "100.64.0.2", "::1", {}), false},
      {route(true, "100.64.0.2", "", {"10.0.0.0"}), false},
      {route(true, "100.64.0.2", "", {"fd00::/8"}), false},
      {route(false, "not-an-ip", "", {}), false},
  };
  // The rows have no names; the index in the message counts from 0 in table order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CheckRouteToExit(cases[i].first, &neighbours).ok(), cases[i].second) << "case " << i;
  }
  // Without this agent's neighbours (a route set on another agent) only the form counts.
  EXPECT_TRUE(CheckRouteToExit(route(true, "100.64.0.9", "", {}), nullptr).ok());
  // A null list drops only the membership test: an enabled route still needs a well-formed exit
  // address.
  EXPECT_FALSE(CheckRouteToExit(route(true, "", "", {}), nullptr).ok());
}

TEST(ValueRulesTest, LANSubnets) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.0/24", true}, {"10.0.0.0/8", true},      {"172.16.5.0/24", true},  {"192.168.1.7/32", true},
      {"0.0.0.0/0", false},     {"0.0.0.0/1", false},      {"128.0.0.0/1", false},   {"10.0.0.0/7", false},
      {"100.64.0.1/32", false}, {"100.100.0.0/16", false}, {"100.0.0.0/8", false},   {"127.0.0.0/8", false},
      {"169.254.0.0/16", false}, {"224.0.0.0/8", false},   {"239.1.1.1/32", false},  {"fd00::/64", false},
      {"192.168.1.0", false},   {"junk", false},
  };
  for (const auto& [subnet, ok] : cases) EXPECT_EQ(CheckLANSubnet(subnet).ok(), ok) << subnet;

  // All 32 entries are the same subnet, which shows that duplicates are accepted and that the
  // limit counts entries. The next one makes 33 and is refused, though valid in itself.
  std::vector<md::LANSubnet> many(kMaxLANSubnets, md::LANSubnet{"10.1.0.0/16", true});
  EXPECT_TRUE(CheckLANSubnetSharing(many).ok());
  many.push_back({"10.2.0.0/16", true});
  EXPECT_FALSE(CheckLANSubnetSharing(many).ok());
  // One bad entry refuses the whole request, unlike the filter for announcements.
  EXPECT_FALSE(CheckLANSubnetSharing({{"10.1.0.0/16", true}, {"0.0.0.0/1", false}}).ok());
}

TEST(ValueRulesTest, AnnouncedSubnetsFiltered) {
  const std::vector<platform::IPNet> own{{platform::IPAddr::V4(192, 168, 1, 0), 24}};
  std::vector<md::LANSubnet> list{
      {"10.9.0.0/16", true},     // kept
      {"192.168.0.0/16", true},  // covers this agent's LAN
      {"192.168.1.128/25", false},  // inside it
      {"0.0.0.0/1", true},       // half the internet
      {"100.64.0.1/32", true},   // the controller's tunnel address
      {"192.168.2.0/24", false},  // kept, switch as announced
  };
  // Makes 46 entries in all. The first six give 2 kept and 4 dropped, so 30 of these 40 fill the
  // list up to 32 and the last 10 are dropped for the limit.
  for (int i = 0; i < 40; ++i) list.push_back({fmt::format("10.10.{}.0/24", i), true});
  std::vector<std::string> dropped;
  auto kept = FilterAnnouncedSubnets(list, own, dropped);
  ASSERT_EQ(kept.size(), kMaxLANSubnets);
  EXPECT_EQ(kept[0].Subnet, "10.9.0.0/16");
  EXPECT_EQ(kept[1].Subnet, "192.168.2.0/24");
  // The switch is copied as announced: an entry that is off is kept and still takes a place.
  EXPECT_FALSE(kept[1].Enable);
  EXPECT_EQ(kept[2].Subnet, "10.10.0.0/24");
  // Each entry ends up either kept or with exactly one reason, here 46 - 32 = 14.
  EXPECT_EQ(dropped.size(), list.size() - kMaxLANSubnets);
}

// The accepted request differs from the stored service in the whitelist mark and in one status
// field; the refused ones each differ in a single field that a neighbour may not touch.
TEST(ValueRulesTest, EditsChangeOnlyTheWhitelistMark) {
  md::Service ssh;
  ssh.Name = "ssh";
  ssh.Type = "ssh";
  ssh.Port = "22";
  ssh.Protocol = "tcp";
  ssh.ListenIP = "0.0.0.0";
  ssh.ProxyPort = "22";
  ssh.ProxyAvailable = true;
  const std::vector<md::Service> current{ssh};

  md::Service ask = ssh;
  ask.Whitelist = true;
  ask.ProxyRunning = true;  // a status field: not taken from the request
  auto ok = WhitelistOnlyEdit(current, ask);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Whitelist);
  // The result starts as a copy of the stored service, so the requested status is ignored without
  // causing a refusal.
  EXPECT_FALSE(ok->ProxyRunning);

  using Change = void (*)(md::Service&);
  const std::pair<const char*, Change> refused[] = {
      {"proxy on", [](md::Service& s) { s.ProxyEnabled = true; }},
      {"proxy port", [](md::Service& s) { s.ProxyPort = "8022"; }},
      {"https", [](md::Service& s) { s.ProxyHTTPS = true; }},
      {"listen address", [](md::Service& s) { s.ListenIP = "127.0.0.1"; }},
      {"name", [](md::Service& s) { s.Name = "other"; }},
      {"unknown port", [](md::Service& s) { s.Port = "2222"; }},
  };
  // Each change is made to a fresh copy, so no case inherits the one before. "unknown port" fails
  // at the lookup, since the port is part of the key; the others fail at the field comparison.
  for (const auto& [name, change] : refused) {
    md::Service s = ssh;
    change(s);
    EXPECT_FALSE(WhitelistOnlyEdit(current, s).ok()) << name;
  }
}

}  // namespace
}  // namespace vantle::dataplane::agenttoagent
