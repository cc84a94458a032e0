// The host's address computations as tables: AllAddrs over interface lists, NAT
// mappings and observed addresses; the relay swap; certificate hashes added and
// removed; the record budget; change events; and the NAT manager's external address
// for a listen address, over a scripted gateway.
#include "p2pstack/p2p/host/basic/host_addrs.h"

#include <gtest/gtest.h>

#include <map>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/protocol/identify/addr_selection.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_transport.h"

namespace p2p::basichost {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// A bad text is recorded as a failure and gives an empty address. ASSERT cannot be used here
// because the function returns a value.
Multiaddr M(std::string_view s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

// Keeps the order given, which matters because several results below are compared as lists.
std::vector<Multiaddr> Ms(std::initializer_list<std::string_view> l) {
  std::vector<Multiaddr> out;
  for (auto s : l) out.push_back(M(s));
  return out;
}

// Keeps order and duplicates, so comparing these texts also checks the sequence in which addresses
// come out.
std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

// Two different hashes let a test tell one that a transport added (kHash1) from one that the
// address already carried (kHash2).
const std::string kHash1 = "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";
const std::string kHash2 = "uEiAtcRZCtyawRAFifKn7rDL1yFMPsZA8xNsCJYcXkhpIgQ";

TEST(NormalizeMultiaddr, DropsOnlyTrailingCertHashes) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/" + kHash1 + "/certhash/" + kHash2,
       "/ip4/1.2.3.4/udp/443/quic-v1/webtransport"},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport", "/ip4/1.2.3.4/udp/443/quic-v1/webtransport"},
      {"/ip4/1.2.3.4/udp/443/webrtc-direct/certhash/" + kHash1, "/ip4/1.2.3.4/udp/443/webrtc-direct"},
      {"/ip4/1.2.3.4/udp/443/webrtc-direct", "/ip4/1.2.3.4/udp/443/webrtc-direct"},
      {"/ip4/1.2.3.4/udp/443/quic-v1", "/ip4/1.2.3.4/udp/443/quic-v1"},
      // webtransport without quic-v1 before it is not a WebTransport address.
      {"/ip4/1.2.3.4/udp/443/webtransport/certhash/" + kHash1, "/ip4/1.2.3.4/udp/443/webtransport/certhash/" + kHash1},
  };
  for (const auto& r : rows) EXPECT_EQ(NormalizeMultiaddr(M(r.in)).String(), r.out) << r.in;

  // Starts at a value that neither call should give, so a 1 shows that the function wrote the
  // count. The hash is counted even though /p2p-circuit follows it.
  size_t n = 9;
  EXPECT_TRUE(IsWebTransportAddr(M("/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/" + kHash1 + "/p2p-circuit"), &n));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(IsWebRTCDirectAddr(M("/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/" + kHash1 + "/p2p-circuit"), &n));
  EXPECT_EQ(n, 1u);
  // webrtc-direct counts only straight after the UDP port; with quic-v1 in between, the address is
  // refused.
  EXPECT_FALSE(IsWebRTCDirectAddr(M("/ip4/1.2.3.4/udp/1/quic-v1/webrtc-direct")));
}

// A NAT manager that answers from a table.
struct FakeNAT final : NATManager {
  // Looked up by the exact text, so a wildcard entry does not answer for a specific IP on the same
  // port.
  std::map<std::string, std::string> mapped;  // listen address -> external address
  // Separate from the table, so a test can have entries present while no gateway counts as found.
  bool discovered = true;
  util::Status Close() override { return {}; }
  std::optional<Multiaddr> GetMapping(const Multiaddr& a) override {
    auto it = mapped.find(a.String());
    if (it == mapped.end()) return std::nullopt;
    return M(it->second);
  }
  bool HasDiscoveredNAT() override { return discovered; }
};

AddrSources Sources(std::initializer_list<std::string_view> listen) {
  AddrSources s;
  s.listen = Ms(listen);
  s.filteredInterfaceAddrs = Ms({"/ip4/192.168.1.5", "/ip4/127.0.0.1", "/ip6/::1"});
  s.allInterfaceAddrs = Ms({"/ip4/192.168.1.5", "/ip4/10.9.0.1", "/ip4/127.0.0.1", "/ip6/::1"});
  // Answers for one concrete local address, not for the wildcard, so the caller must expand the
  // listener first. It gives one public and one private address, and only the public one may be
  // used.
  s.observedAddrsFor = [](const Multiaddr& local) -> std::vector<Multiaddr> {
    if (local.String() == "/ip4/10.9.0.1/udp/4001/quic-v1") return Ms({"/ip4/5.6.7.8/udp/9999/quic-v1", "/ip4/10.0.0.9/udp/1/quic-v1"});
    return {};
  };
  // The node's own observed address stands for the case without a gateway; it must not appear in
  // the rows that have a NAT manager.
  s.ownObservedAddrs = [] { return Ms({"/ip4/8.8.4.4/udp/4001/quic-v1"}); };
  return s;
}

TEST(AllAddrs, ExpansionMappingsAndObservedAddresses) {
  FakeNAT nat;
  nat.mapped = {
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/100.64.0.9/udp/30000/quic-v1"},  // behind a second NAT
      {"/ip4/192.168.1.5/tcp/4002", "/ip4/1.2.3.4/tcp/40002"},
      {"/ip4/192.168.1.5/tcp/4003", "/ip4/0.0.0.0/tcp/40003"},
  };
  struct Row {
    const char* what;
    std::vector<std::string> listen;
    bool withNAT;
    std::vector<std::string> want;
  } rows[] = {
      {"nothing listens", {}, true, {}},
      {"wildcard expands to the filtered list, observed addresses follow",
       {"/ip4/0.0.0.0/tcp/1", "/ip6/::/tcp/2", "/p2p-circuit"},
       false,
       {"/ip4/192.168.1.5/tcp/1", "/ip4/127.0.0.1/tcp/1", "/ip6/::1/tcp/2", "/ip4/8.8.4.4/udp/4001/quic-v1"}},
      {"a public mapping",
       {"/ip4/192.168.1.5/tcp/4002"},
       true,
       {"/ip4/192.168.1.5/tcp/4002", "/ip4/1.2.3.4/tcp/40002"}},
      {"a private mapping with the observed public IP joined to the mapped port",
       {"/ip4/0.0.0.0/udp/4001/quic-v1"},
       true,
       {"/ip4/192.168.1.5/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/100.64.0.9/udp/30000/quic-v1",
        "/ip4/5.6.7.8/udp/30000/quic-v1"}},
      {"an unspecified external IP is not advertised", {"/ip4/192.168.1.5/tcp/4003"}, true, {"/ip4/192.168.1.5/tcp/4003"}},
  };
  for (const auto& r : rows) {
    AddrSources s = Sources({});
    for (const auto& l : r.listen) s.listen.push_back(M(l));
    // A plain pointer: the fake is declared outside the loop and outlives each row's sources.
    if (r.withNAT) s.natmgr = &nat;
    // A new capture for each row, so the warning looked for below can only come from that row.
    util::ScopedLogCapture logs;
    EXPECT_EQ(Texts(computeAllAddrs(s)), r.want) << r.what;
    if (std::string_view(r.what).starts_with("an unspecified")) {
      EXPECT_TRUE(logs.Find("NAT device reported an unspecified IP as it's external address"));
    }
  }
  // A NAT manager that found no gateway leaves the observed addresses in.
  nat.discovered = false;
  AddrSources s = Sources({"/ip4/192.168.1.5/tcp/4002"});
  s.natmgr = &nat;
  EXPECT_EQ(Texts(computeAllAddrs(s)), (std::vector<std::string>{"/ip4/192.168.1.5/tcp/4002", "/ip4/8.8.4.4/udp/4001/quic-v1"}));
}

TEST(AllAddrs, PrivateNodesSwapPublicAddressesForRelayOnes) {
  const auto addrs = Ms({"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/192.168.1.5/udp/1/quic-v1"});
  const auto relay = Ms({"/ip4/9.9.9.9/udp/2/quic-v1/p2p-circuit"});
  // The public address goes, the private one stays, and the relay address is appended at the end.
  EXPECT_EQ(Texts(applyRelayAddrs(addrs, true, relay)),
            (std::vector<std::string>{"/ip4/192.168.1.5/udp/1/quic-v1", "/ip4/9.9.9.9/udp/2/quic-v1/p2p-circuit"}));
  // Both conditions are needed for the swap. A node that is not private keeps its list, and a
  // private node without relay addresses keeps its public ones instead of being left with LAN
  // addresses alone.
  EXPECT_EQ(applyRelayAddrs(addrs, false, relay), addrs);
  EXPECT_EQ(applyRelayAddrs(addrs, true, {}), addrs);
}

TEST(AddrEvents, DiffsIgnoreOrder) {
  const auto a = Ms({"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"});
  const auto reordered = Ms({"/ip4/2.2.2.2/tcp/2", "/ip4/1.1.1.1/tcp/1"});
  // No event is made when the two lists hold the same addresses, and two empty lists count as the
  // same.
  EXPECT_FALSE(makeUpdatedAddrEvent(a, reordered));
  EXPECT_FALSE(makeUpdatedAddrEvent({}, {}));

  auto e = makeUpdatedAddrEvent(a, Ms({"/ip4/2.2.2.2/tcp/2", "/ip4/3.3.3.3/tcp/3"}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Diffs);
  std::map<std::string, event::AddrAction> current;
  // Collected in a map so that the check does not depend on the order of Current.
  for (const auto& u : e->Current) current[u.Address.String()] = u.Action;
  EXPECT_EQ(current, (std::map<std::string, event::AddrAction>{{"/ip4/2.2.2.2/tcp/2", event::AddrAction::Maintained},
                                                                {"/ip4/3.3.3.3/tcp/3", event::AddrAction::Added}}));
  // Removed addresses are listed apart; the map above shows that Current does not hold them.
  ASSERT_EQ(e->Removed.size(), 1u);
  EXPECT_EQ(e->Removed[0].Address.String(), "/ip4/1.1.1.1/tcp/1");
  EXPECT_EQ(e->Removed[0].Action, event::AddrAction::Removed);
}

TEST(SignedRecordBudget, Ed25519KeysLeave7744BytesAndLongListsAreCut) {
  auto kp = crypto::GenerateEd25519Key();
  ASSERT_TRUE(kp.ok());
  // The budget is worked out from the private key given.
  const size_t budget = signedRecordBudget(*kp->priv);
  EXPECT_EQ(budget, 7744u);

  // Loopback first in the input, so that a cut by order alone would keep them.
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 400; ++i) addrs.push_back(M(fmt::format("/ip4/127.0.0.1/tcp/{}", 1000 + i)));
  // Division and remainder keep the addresses distinct: i = 799 gives 192.168.3.199. In binary
  // form each takes 11 bytes, against 8 for the TCP ones, so the public and private groups come to
  // 200 * 8 + 800 * 11 = 10400 bytes. That is already over 7744, so nothing is left for loopback.
  for (int i = 0; i < 800; ++i) addrs.push_back(M(fmt::format("/ip4/192.168.{}.{}/udp/4001/quic-v1", i / 200, i % 200)));
  for (int i = 0; i < 200; ++i) addrs.push_back(M(fmt::format("/ip4/8.8.{}.{}/tcp/4001", i / 100, i % 100)));
  auto kept = identify::trimHostAddrList(addrs, budget);
  size_t used = 0, loopback = 0;
  for (const auto& a : kept) {
    // The budget is measured on the binary form, which is shorter than the text.
    used += a.bytes().size();
    loopback += identify::IsLoopbackAddr(a);
  }
  EXPECT_LE(used, budget);
  EXPECT_LT(kept.size(), addrs.size());
  // The public addresses come last in the input, so finding one in front shows that the list was
  // ranked before it was cut.
  EXPECT_EQ(Texts(kept).front(), "/ip4/8.8.0.0/tcp/4001");
  EXPECT_EQ(loopback, 0u);
}

// Scripted gateway for the NAT manager.
struct FakeMapper final : PortMapper {
  // Keyed by protocol and internal port without an IP, so listeners on different IPs share an
  // entry.
  std::map<std::pair<std::string, uint16_t>, External> table;
  // Reports success but leaves the table alone, so GetMapping answers only what the test put
  // there.
  util::Status AddMapping(const util::ContextPtr&, std::string_view, uint16_t) override { return {}; }
  util::Status Close() override { return {}; }
  std::optional<External> GetMapping(std::string_view proto, uint16_t port) override {
    auto it = table.find({std::string(proto), port});
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  util::Status RemoveMapping(const util::ContextPtr&, std::string_view, uint16_t) override { return {}; }
};

TEST(NATManager, ExternalAddressOfAListenAddress) {
  p2p::testing::FakeNetwork net;
  NATManagerOptions o;
  // Takes the place of the gateway search: the manager receives this mapper as if it had been
  // found on the network.
  o.discover = [](const util::ContextPtr&) -> util::Result<std::unique_ptr<PortMapper>> {
    auto m = std::make_unique<FakeMapper>();
    m->table[{"udp", 4001}] = {*vantle::platform::ParseIP("11.0.0.1"), 31001};
    m->table[{"tcp", 4002}] = {*vantle::platform::ParseIP("2001:db8::7"), 4002};
    return std::unique_ptr<PortMapper>(std::move(m));
  };
  auto mgr = NewNATManager(net, o);
  // Discovery does not finish within the constructor, and GetMapping has nothing to answer from
  // until it has.
  ASSERT_TRUE(util::testutil::Eventually([&] { return mgr->HasDiscoveredNAT(); }));
  struct Row {
    const char* in;
    const char* out;  // "" for none
  } rows[] = {
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/11.0.0.1/udp/31001/quic-v1"},
      {"/ip4/192.168.77.10/udp/4001", "/ip4/11.0.0.1/udp/31001"},
      {"/ip6zone/eth0/ip6/2001:db8::1/tcp/4002", "/ip6/2001:db8::7/tcp/4002"},
      {"/ip4/192.168.77.10", ""},              // an IP without a port
      {"/ip4/127.0.0.1/udp/4001/quic-v1", ""},  // loopback
      {"/ip6zone/eth0/ip6/fe80::1/udp/4001", ""},  // link-local
      {"/ip4/192.168.77.10/udp/4999", ""},      // not mapped
      {"/dns4/example.com/udp/4001", ""},
      {"/ip4/192.168.77.10/ip4/10.0.0.1/udp/4001", ""},
  };
  for (const auto& r : rows) {
    // A missing mapping is compared as the empty text, which no real address gives.
    auto got = mgr->GetMapping(M(r.in));
    EXPECT_EQ(got ? got->String() : "", r.out) << r.in;
  }
  EXPECT_TRUE(mgr->Close().ok());
}

TEST(NATManager, WithoutAGatewayStaysInert) {
  p2p::testing::FakeNetwork net;
  NATManagerOptions o;
  // Atomic because the manager may call discover from another thread. The lambda holds it by
  // reference, so it must outlive the manager, which is declared after it.
  std::atomic<int> tries{0};
  o.discover = [&](const util::ContextPtr&) -> util::Result<std::unique_ptr<PortMapper>> {
    ++tries;
    return util::Error::New("no NAT found");
  };
  // Installed before the manager exists; otherwise a discovery that fails quickly could log its
  // error before anyone listens.
  util::ScopedLogCapture logs;
  auto mgr = NewNATManager(net, o);
  ASSERT_TRUE(logs.WaitFor("DiscoverNAT error: no NAT found", util::testutil::Soon()));
  EXPECT_FALSE(mgr->HasDiscoveredNAT());
  EXPECT_FALSE(mgr->GetMapping(M("/ip4/0.0.0.0/udp/4001/quic-v1")));
  EXPECT_TRUE(mgr->Close().ok());
  // Read after Close, so a second attempt made at any time before that would be counted: one
  // failure ends the search.
  EXPECT_EQ(tries.load(), 1);
}

// Certificate hashes come from the transport that listens on the address.
TEST(CertHashes, ReplacedByTheListeningTransportOrKept) {
  p2p::testing::FakeTransportParams tp;
  // The swarm picks a transport by protocol, so claiming WebTransport brings those addresses to
  // this fake.
  tp.protocols = {static_cast<int>(multiaddr::P_WEBTRANSPORT)};
  // Has a hash only for UDP port 1; for other ports it returns the address unchanged and false,
  // which is how a transport says it cannot add any.
  tp.add_cert_hashes = [](const Multiaddr& a) -> std::pair<Multiaddr, bool> {
    if (a.String().find("/udp/1/") == std::string::npos) return {a, false};
    return {a.Encapsulate(M("/certhash/" + kHash1)), true};
  };
  testing::NodeOptions no;
  // The node is not started: the test needs only its swarm, to find the transport for an address.
  no.start = false;
  auto n = testing::NewNode(no);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_TRUE((*n)->swarm->AddTransport(p2p::testing::FakeTransport::New(tp)).ok());
  const std::string wt1 = "/ip4/127.0.0.1/udp/1/quic-v1/webtransport";
  const std::string wt2 = "/ip4/127.0.0.1/udp/2/quic-v1/webtransport";
  const std::string hashed = "/ip4/127.0.0.1/udp/3/quic-v1/webtransport/certhash/" + kHash2;
  util::ScopedLogCapture logs;
  // Port 1 gains the transport's hash. Port 2 gets none, stays in the list as it is and is logged.
  // Port 3 keeps the hash it came with, and the TCP address passes through. Order and length of
  // the list do not change.
  auto out = addCertHashes(*(*n)->swarm, Ms({wt1, wt2, hashed, "/ip4/127.0.0.1/tcp/4"}));
  EXPECT_EQ(Texts(out), (std::vector<std::string>{wt1 + "/certhash/" + kHash1, wt2, hashed, "/ip4/127.0.0.1/tcp/4"}));
  EXPECT_TRUE(logs.Find("Couldn't add certhashes to multiaddr: " + wt2));
  // A network that cannot name its transports leaves the list alone.
  p2p::testing::FakeNetwork plain;
  EXPECT_EQ(Texts(addCertHashes(plain, Ms({wt1}))), (std::vector<std::string>{wt1}));
}

}  // namespace
}  // namespace p2p::basichost
