// Hole punching through two NATs in the testbed: B reaches A through the relay R, and
// A's hole puncher and B's responder meet on a direct QUIC connection; with B behind a
// router that picks a random port per destination, every attempt fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "p2pstack/p2p/protocol/holepunch/testing/nat_testbed.h"

namespace p2p::holepunch::testing {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;

std::unique_ptr<NsChild> TestNode(const NetNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), P2P_TESTNODE);
  return std::make_unique<NsChild>(ns, std::move(args));
}

std::string Quic(const char* ip) { return std::string("/ip4/") + ip + "/udp/4001/quic-v1"; }

// The identifier at the end of a printed address.
std::string IDOf(const std::string& addr) { return addr.substr(addr.rfind('/') + 1); }

// The event lines of `type` about `remote`, in order.
std::vector<std::string> Events(const std::string& out, const std::string& type, const std::string& remote) {
  std::vector<std::string> lines;
  size_t pos = 0;
  const std::string want = "event " + type + " " + remote;
  while ((pos = out.find(want, pos)) != std::string::npos) {
    const auto end = out.find('\n', pos);
    lines.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Where each of the three lines of an attempt first appears; all must be there.
void ExpectAttemptInOrder(const std::string& out, const std::string& remote) {
  const auto start = out.find("event StartHolePunch " + remote);
  const auto attempt = out.find("event HolePunchAttempt " + remote);
  const auto end = out.find("event EndHolePunch " + remote);
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(attempt, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_LT(start, attempt) << out;
  EXPECT_LT(attempt, end) << out;
}

struct Peers {
  std::unique_ptr<NsChild> relay, a, b;
  std::string idA, idB;
};

// R relays, A reserves on it, B connects to A's circuit address and pings A every
// 500 ms; both run hole punching and announce their router's address.
void Start(const NATTestbed& bed, Peers& p) {
  p.relay = TestNode(bed.R(), {"relay", Quic(NATTestbed::kAddrR)});
  const std::string relayAddr = p.relay->WaitFor(Quic(NATTestbed::kAddrR));
  ASSERT_FALSE(relayAddr.empty()) << p.relay->Output();

  p.a = TestNode(bed.A(), {"listen", Quic(NATTestbed::kAddrA), "--holepunch", "--announce", Quic(NATTestbed::kPublicA),
                           "--reserve", relayAddr});
  const std::string circuit = p.a->WaitFor(relayAddr + "/p2p-circuit/p2p/");
  ASSERT_FALSE(circuit.empty()) << p.a->Output();
  p.idA = IDOf(circuit);

  p.b = TestNode(bed.B(), {"listen", Quic(NATTestbed::kAddrB), "--holepunch", "--announce", Quic(NATTestbed::kPublicB),
                           "--connect", circuit, "--ping-every", "500ms"});
  const std::string own = p.b->WaitFor(Quic(NATTestbed::kAddrB));
  ASSERT_FALSE(own.empty()) << p.b->Output();
  p.idB = IDOf(own);
}

TEST(HolePunchNet, ARelayedConnectionBecomesADirectOne) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  auto bed = NATTestbed::New();
  ASSERT_TRUE(bed.ok()) << bed.error().Message();
  Peers p;
  ASSERT_NO_FATAL_FAILURE(Start(**bed, p));

  // B's pings first run through the relay, then on the punched connection to A's router.
  const std::string first = p.b->WaitFor("ping ", 60s);
  EXPECT_NE(first.find("/p2p-circuit"), std::string::npos) << p.b->Output();
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    line = p.b->WaitFor("ping ", 10s);
    if (!line.empty() && line.find("/p2p-circuit") == std::string::npos) break;
  }
  EXPECT_EQ(line.substr(line.find(" via ") + 5), Quic(NATTestbed::kPublicA)) << p.b->Output();

  for (auto* node : {p.a.get(), p.b.get()}) {
    if (!node->Saw("event EndHolePunch")) node->WaitFor("event EndHolePunch", 30s);
  }
  ASSERT_FALSE(Events(p.a->Output(), "EndHolePunch", p.idB).empty()) << p.a->Output();
  EXPECT_NE(Events(p.a->Output(), "EndHolePunch", p.idB)[0].find("success=true"), std::string::npos)
      << p.a->Output();
  ExpectAttemptInOrder(p.a->Output(), p.idB);
  ExpectAttemptInOrder(p.b->Output(), p.idA);
  EXPECT_EQ(Events(p.a->Output(), "HolePunchAttempt", p.idB), (std::vector<std::string>{
                                                                   "event HolePunchAttempt " + p.idB + " attempt=1"}));
  // The responder reports the same step from its side.
  ASSERT_FALSE(Events(p.b->Output(), "EndHolePunch", p.idA).empty()) << p.b->Output();
  EXPECT_NE(Events(p.b->Output(), "EndHolePunch", p.idA)[0].find("success=true"), std::string::npos)
      << p.b->Output();
}

TEST(HolePunchNet, BehindARandomPortRouterEveryAttemptFails) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  auto bed = NATTestbed::New({.natA = NATKind::PortPreserving, .natB = NATKind::Symmetric});
  ASSERT_TRUE(bed.ok()) << bed.error().Message();
  Peers p;
  ASSERT_NO_FATAL_FAILURE(Start(**bed, p));

  const std::string failed = p.a->WaitFor("log attempt to perform DirectConnect", 240s);
  EXPECT_EQ(failed, "log attempt to perform DirectConnect to " + p.idB +
                        " failed: all retries for hole punch with peer " + p.idB + " failed")
      << p.a->Output();
  const auto attempts = Events(p.a->Output(), "HolePunchAttempt", p.idB);
  EXPECT_EQ(attempts, (std::vector<std::string>{"event HolePunchAttempt " + p.idB + " attempt=1",
                                                "event HolePunchAttempt " + p.idB + " attempt=2",
                                                "event HolePunchAttempt " + p.idB + " attempt=3"}))
      << p.a->Output();
  for (const auto& end : Events(p.a->Output(), "EndHolePunch", p.idB)) {
    EXPECT_NE(end.find("success=false"), std::string::npos) << end;
  }
  // The pings never leave the relay.
  EXPECT_EQ(p.b->Output().find("via " + Quic(NATTestbed::kPublicA)), std::string::npos) << p.b->Output();
}

}  // namespace
}  // namespace p2p::holepunch::testing
