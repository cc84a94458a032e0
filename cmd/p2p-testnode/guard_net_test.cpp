// p2p-testnode guard in the "net" namespace (dp-tun0 and a veth), and ws-tail against
// the hole-punch hub's WebSocket on the namespace's loopback.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/p2pguard/testing/overlay_netns.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "util/testing/test_deadline.h"

namespace {

using vantle::platform::testing::NsChild;
using vantle::util::testutil::Soon;

// The verdict lines of the output (which carries standard error too), in order.
std::string Verdicts(const std::string& out) {
  // Filtering by the start of the line drops the guard's messages on standard error, whose place
  // among the verdicts is not fixed. A last line without a newline is still examined and gets one,
  // so the expected strings can end every verdict with "\n".
  std::string v;
  size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    const auto line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with("blocked") || line.starts_with("allowed")) v += line + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return v;
}

// Runs the guard twice as a fresh process, so the second run must register dp-tun0 again. Between
// the runs only the routing table changes, which shows that the verdict follows the route and not
// just the registered prefix.
TEST(TestNodeGuard, VerdictPerAddress) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto net = vantle::p2pguard::testing::OverlayNetns::Make();
  ASSERT_TRUE(net.ok()) << net.error().Message();
  const auto& ns = (*net)->ns();
  // cp-tun0's prefix has no route at all in this namespace: the route is unknown.
  auto out = ns.Exec({P2P_TESTNODE, "guard", "--register", "dp-tun0=100.64.0.1/10", "--register",
                      "cp-tun0=10.250.0.2,bogus", "/ip4/100.64.0.7/udp/4001/quic-v1",
                      "/ip6/::ffff:100.64.0.7/udp/4001/quic-v1", "/ip4/10.250.0.2/udp/1/quic-v1",
                      "/ip4/10.99.0.5/udp/1/quic-v1", "/dns4/peer.invalid/udp/1/quic-v1"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(Verdicts(*out), "blocked iface=dp-tun0\nblocked iface=dp-tun0\nblocked: route unknown\nallowed\nallowed\n")
      << *out;
  EXPECT_NE(out->find("invalid prefix \"bogus\" for cp-tun0: not an IP address or CIDR"), std::string::npos);
  EXPECT_NE(out->find("cannot determine the route for an overlay address, blocking it"), std::string::npos);

  ASSERT_TRUE((*net)->Ip({"route", "add", "100.64.0.7/32", "dev", "veth0"}).ok());
  out = ns.Exec({P2P_TESTNODE, "guard", "--register", "dp-tun0= 100.64.0.1/10 ", "/ip4/100.64.0.7/udp/4001/quic-v1",
                 "/ip4/100.64.0.8/udp/4001/quic-v1"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(Verdicts(*out), "allowed\nblocked iface=dp-tun0\n") << *out;
  // Reaching a verdict must not itself send a packet into the tunnel.
  EXPECT_EQ((*net)->TunnelPackets(), 0);
}

TEST(TestNodeWsTail, PrintsEachHubEventOnALine) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  vantle::platform::testing::NetNamespace ns("wst");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  // The server's socket and io thread are made inside the namespace.
  auto server = ns.Run([] { return std::make_unique<vantle::system::testing::TestWebSocketServer>(); });
  vantle::dataplane::overlay::HolePunchHub hub;
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  vantle::util::WaitGroup wg;
  wg.Add(1);
  // The thread uses hub and wg by reference, so it has to be joined before either goes out of
  // scope; ctx is copied into the closure.
  std::thread loop([&, ctx = ctx] { hub.Run(ctx, wg); });

  NsChild tail(ns, {P2P_TESTNODE, "ws-tail", "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws/holepunch"});
  ASSERT_TRUE(tail.ok());
  auto conn = server->accepted().Recv(Soon());
  ASSERT_TRUE(conn.ok());
  bool registered = false;
  // An offer may be turned down, so it is repeated up to 100 times. The events are sent only once
  // the connection is registered.
  for (int i = 0; i < 100 && !registered; ++i) registered = hub.broadcast().OfferRegister(*conn);
  ASSERT_TRUE(registered);
  hub.Send("peer-a", "Initiating hole punch with peer", "StartHolePunch", "DPDT");
  hub.Send("peer-b", "Failed to dial peer", "HolePunchAttempt", "DPDT");
  const auto first = tail.ReadLine();
  const auto second = tail.ReadLine();
  // Only the start of each JSON line is compared, up to the comma after event_type; what follows
  // is left open.
  EXPECT_TRUE(first.starts_with(R"({"peer_id":"peer-a","mechanism":"DPDT","event_type":"StartHolePunch",)")) << first;
  EXPECT_TRUE(second.starts_with(R"({"peer_id":"peer-b","mechanism":"DPDT","event_type":"HolePunchAttempt",)"))
      << second;

  bool unregistered = false;
  // Comes before cancel(), while hub.Run still has a live context.
  for (int i = 0; i < 100 && !unregistered; ++i) unregistered = hub.broadcast().OfferUnregister(*conn);
  EXPECT_TRUE(unregistered);
  cancel();
  loop.join();
  // Overwriting the result drops the connection it held, so this variable no longer keeps it alive
  // when the server is destroyed.
  conn = vantle::util::Error::New("released");
  server.reset();  // closes the connection: ws-tail ends
  // Status 1 is ws-tail's report of a failed connection; any other ending is accepted here.
  EXPECT_NE(tail.Terminate(), 1);
}

}  // namespace
