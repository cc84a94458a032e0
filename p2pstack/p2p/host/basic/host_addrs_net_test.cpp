// The host's addresses in network namespaces: a wildcard listener expanded by the
// default route's source (with and without a gateway or a source), and port mappings
// on Debian's miniupnpd gateway (checked with upnpc).
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "platform/testing/netns.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"
#include "p2pstack/testing/fake_network.h"

namespace p2p::basichost {
namespace {

namespace util = vantle::util;
namespace ptest = vantle::platform::testing;
using multiaddr::Multiaddr;
using testing::Node;
using testing::NodeOptions;
using util::testutil::Eventually;
using namespace std::chrono_literals;

// Equality between two of these sets ignores the order of the addresses, and a repeated address
// counts once.
std::set<std::string> TextSet(const std::vector<Multiaddr>& v) {
  std::set<std::string> out;
  for (const auto& a : v) out.insert(a.String());
  return out;
}

// Counts the address task's passes.
struct PassCounter {
  // Atomic because the host's hook increments it while the test's polling loop reads it.
  std::atomic<int> n{0};
  void operator()(std::string_view) { ++n; }
};

// GTEST_SKIP in SetUp keeps the test body from running, so the derived fixture needs no check of
// its own.
class HostAddrsNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root";
  }
};

// Two veths from "node" to "peer": v1 10.49.1.2/24 and v2 10.49.2.2/24.
TEST_F(HostAddrsNetTest, AWildcardListenerExpandsToTheDefaultRouteSource) {
  ptest::NetNamespace node("i49n"), peer("i49p");
  ASSERT_TRUE(node.ok() && peer.ok());
  for (int i : {1, 2}) {
    const std::string v = fmt::format("v{}", i), p = fmt::format("p{}", i);
    // The far end of each pair is created directly in the peer's namespace, so its address and its
    // link state must be set through peer.Ip.
    ASSERT_TRUE(node.Ip({"link", "add", v, "type", "veth", "peer", "name", p, "netns", peer.name()}).ok());
    ASSERT_TRUE(node.Ip({"addr", "add", fmt::format("10.49.{}.2/24", i), "dev", v}).ok());
    ASSERT_TRUE(node.Ip({"link", "set", v, "up"}).ok());
    ASSERT_TRUE(peer.Ip({"addr", "add", fmt::format("10.49.{}.1/24", i), "dev", p}).ok());
    ASSERT_TRUE(peer.Ip({"link", "set", p, "up"}).ok());
  }
  ASSERT_TRUE(node.Ip({"route", "add", "default", "via", "10.49.1.1"}).ok());

  // The hook captures its own reference, so the counter lives as long as the hook does.
  auto passes = std::make_shared<PassCounter>();
  std::unique_ptr<Node> n;
  node.Run([&] {
    NodeOptions o;
    o.kind = testing::Kind::QUIC;
    o.host.AddrPassHook = [passes](std::string_view w) { (*passes)(w); };
    auto made = testing::NewNode(std::move(o));
    ASSERT_TRUE(made.ok()) << made.error().Message();
    n = std::move(*made);
    ASSERT_TRUE(n->Listen("/ip4/0.0.0.0/udp/0/quic-v1").ok());
  });
  // A failed ASSERT inside the lambda leaves only the lambda, so the test has to check the node
  // again here.
  ASSERT_TRUE(n);
  const Multiaddr listen = n->swarm->ListenAddresses().at(0);
  const std::string rest = listen.String().substr(std::string("/ip4/0.0.0.0").size());
  auto expanded = [&](std::initializer_list<const char*> ips) {
    std::set<std::string> out;
    for (const char* ip : ips) out.insert(fmt::format("/ip4/{}{}", ip, rest));
    return out;
  };
  // Refreshes the interface lists through one pass of the address task. Addrs and
  // AllAddrs were kept since the last change: they follow the new lists at once.
  auto refreshed = [&] {
    (void)n->host->Addrs();
    (void)n->host->AllAddrs();
    // Read before the signal: a pass that ended between the signal and a later read would already
    // be in the count, and the wait would look for one more.
    const int before = passes->n;
    n->host->SignalAddressChange();
    EXPECT_TRUE(Eventually([&] { return passes->n > before; }));
    // Both views are compared on each refresh, so every route case below checks Addrs as well as
    // AllAddrs.
    return node.Run([&] {
      auto all = TextSet(n->host->AllAddrs());
      EXPECT_EQ(TextSet(n->host->Addrs()), all);
      return all;
    });
  };

  EXPECT_EQ(refreshed(), expanded({"10.49.1.2", "127.0.0.1"})) << "via a gateway";
  // Replace swaps the default route in one step, so there is never a second one competing by
  // metric. The route's own source is taken before any gateway is considered.
  ASSERT_TRUE(node.Ip({"route", "replace", "default", "dev", "v2", "src", "10.49.2.2"}).ok());
  EXPECT_EQ(refreshed(), expanded({"10.49.2.2", "127.0.0.1"})) << "on a device, with its source";
  // With neither a source nor a gateway the lookup succeeds without an address, and the wildcard
  // expands to all the interface addresses.
  ASSERT_TRUE(node.Ip({"route", "replace", "default", "dev", "v2"}).ok());
  EXPECT_EQ(refreshed(), expanded({"10.49.1.2", "10.49.2.2", "127.0.0.1"})) << "on a device, without a source";
  // Here the lookup fails instead, with the same resulting list. The failure goes to the back-off,
  // which may hold off the next lookup, so a case added after this one might not see its route at
  // once.
  ASSERT_TRUE(node.Ip({"route", "del", "default"}).ok());
  EXPECT_EQ(refreshed(), expanded({"10.49.1.2", "10.49.2.2", "127.0.0.1"})) << "no default route";
  (void)n->host->Close();
}

using nat::testkit::HomeNetwork;
using nat::testkit::MiniUPnPd;

// Shortens the gateway searches; the limit on the whole discovery stays at the default unless the
// test passes its own.
NATManagerOptions QuickNAT(util::Duration discovery = kNATDiscoveryTimeout) {
  NATManagerOptions o;
  o.discoveryTimeout = discovery;
  o.nat.discovery.search_wait = 1s;
  o.nat.discovery.general_search_wait = 1500ms;
  return o;
}

// Runs in the LAN namespace, from which the gateway is reached. If the command gives no output,
// the fixed text takes its place and appears in the failure messages.
std::string Upnpc(HomeNetwork& net) { return net.lan().Exec({"upnpc", "-l"}).value_or(std::string("upnpc failed")); }

// Matches the internal side of a mapping, whatever external port the gateway gave. The space after
// the port ends the number, so 4001 does not match 40010.
bool Mapped(HomeNetwork& net, int port) {
  return Upnpc(net).find(fmt::format("->{}:{} ", nat::testkit::kNodeIP, port)) != std::string::npos;
}

class HostNATTest : public HostAddrsNetTest {
 protected:
  // A QUIC node in the LAN namespace with the port-mapping manager.
  std::unique_ptr<Node> LanNode(HomeNetwork& net, NATManagerOptions o) {
    // Stays null if the node cannot be made, since the ASSERT below only leaves the lambda;
    // callers must check the result.
    std::unique_ptr<Node> n;
    net.lan().Run([&] {
      NodeOptions no;
      no.kind = testing::Kind::QUIC;
      no.host.NATManager = NATManagerConstructor(o);
      auto made = testing::NewNode(std::move(no));
      ASSERT_TRUE(made.ok()) << made.error().Message();
      n = std::move(*made);
    });
    return n;
  }
};

TEST_F(HostNATTest, ListenersAreMappedOnTheGatewayAndAdvertised) {
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  auto n = LanNode(net, QuickNAT());
  ASSERT_TRUE(n);
  const auto wild = *Multiaddr::FromString("/ip4/0.0.0.0/udp/4001/quic-v1");
  net.lan().Run([&] {
    ASSERT_TRUE(n->Listen(wild.String()).ok());
    ASSERT_TRUE(n->Listen("/ip4/127.0.0.1/udp/4101/quic-v1").ok());
  });
  // The gateway's external IP and port, then /quic-v1.
  std::string external;
  // Discovery and mapping go on after Listen returns, so the address is polled for. The WAN IP
  // belongs to the gateway and not to the node, so an address with it shows that the mapping is
  // advertised.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& a : net.lan().Run([&] { return n->host->Addrs(); })) {
          const std::string s = a.String();
          if (s.starts_with(fmt::format("/ip4/{}/udp/", nat::testkit::kWanIP)) && s.ends_with("/quic-v1")) external = s;
        }
        return !external.empty();
      },
      20ms))
      << daemon.log();
  EXPECT_TRUE(Mapped(net, 4001)) << Upnpc(net);
  const std::string listing = Upnpc(net);
  // The 5 is the length of "/udp/": an address ending in /udp/31001/quic-v1 gives 31001. The
  // external port is read from the address because it need not equal 4001.
  const std::string port = external.substr(external.find("/udp/") + 5, external.find("/quic-v1") - external.find("/udp/") - 5);
  // The port is right-aligned to five places to match the listing, so 4001 gets one leading space
  // and 31001 none.
  EXPECT_NE(listing.find(fmt::format("UDP {:>5}->{}:4001", port, nat::testkit::kNodeIP)), std::string::npos) << listing;
  EXPECT_FALSE(Mapped(net, 4101)) << "a loopback listener maps nothing\n" << listing;

  // Closing the listener removes its mapping at the next synchronisation; reopening
  // maps it again.
  n->swarm->ListenClose(std::vector<Multiaddr>{n->swarm->ListenAddresses()[0].String().find("0.0.0.0") != std::string::npos
                                                   ? n->swarm->ListenAddresses()[0]
                                                   : n->swarm->ListenAddresses()[1]});
  EXPECT_TRUE(Eventually([&] { return !Mapped(net, 4001); }, 20ms)) << Upnpc(net);
  net.lan().Run([&] { ASSERT_TRUE(n->Listen(wild.String()).ok()); });
  EXPECT_TRUE(Eventually([&] { return Mapped(net, 4001); }, 20ms)) << Upnpc(net);

  // The host closes the manager, which deletes its mappings.
  (void)n->host->Close();
  // Checked once, without polling: the mapping must be gone by the time Close returns.
  EXPECT_FALSE(Mapped(net, 4001)) << Upnpc(net);
}

TEST_F(HostNATTest, WithoutAGatewayTheManagerStaysInert) {
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  util::ScopedLogCapture logs;
  auto n = LanNode(net, QuickNAT(3s));
  ASSERT_TRUE(n);
  net.lan().Run([&] { ASSERT_TRUE(n->Listen("/ip4/0.0.0.0/udp/4001/quic-v1").ok()); });
  // Discovery has to be over before the addresses are read; earlier, a missing external address
  // would prove nothing.
  ASSERT_TRUE(logs.WaitFor("DiscoverNAT error:", util::testutil::Soon()));
  const auto addrs = TextSet(net.lan().Run([&] { return n->host->Addrs(); }));
  EXPECT_EQ(addrs.count(fmt::format("/ip4/{}/udp/4001/quic-v1", nat::testkit::kNodeIP)), 1u);
  for (const auto& a : addrs) EXPECT_EQ(a.find(nat::testkit::kWanIP), std::string::npos) << a;
  (void)n->host->Close();
}

TEST_F(HostNATTest, CloseDuringDiscoveryGivesUpAndLeavesNoMapping) {
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  ptest::NetNamespace& lan = net.lan();
  lan.Run([&] {
    p2p::testing::FakeNetwork listening;
    // The listener exists before the manager does, so there is a port to map if discovery gets
    // that far.
    const Multiaddr wild[] = {*Multiaddr::FromString("/ip4/0.0.0.0/udp/4002")};
    ASSERT_TRUE(listening.Listen(wild).ok());
    auto mgr = NewNATManager(listening, QuickNAT());
    // Close follows construction at once, without waiting for the gateway to be found, although a
    // working one is running.
    EXPECT_TRUE(mgr->Close().ok());
    EXPECT_FALSE(mgr->HasDiscoveredNAT());
  });
  EXPECT_FALSE(Mapped(net, 4002)) << Upnpc(net);
}

}  // namespace
}  // namespace p2p::basichost
