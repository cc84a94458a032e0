/*
 * Drives a real resource manager through its public calls and checks its accounting after each
 * step. A test sets the figures in env.limits, starts the manager, opens connections or streams,
 * attaches them to peers, protocols and services, and then compares counts, parent scopes and
 * refusal texts. Nothing waits for real minutes: the collection timer follows env.clock, so a test
 * advances that clock and then polls, because the pass itself runs on a queue. Tests that finish
 * their scopes usually end by expecting zero everywhere, which is how a reference or count left
 * behind by a refusal or a second Done shows up.
 */
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "util/testing/files.h"
#include "util/testing/log_capture.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr_testing.h"
#include "p2pstack/p2p/host/resource-manager/test_fixtures.h"

namespace p2p::rcmgr::rcmgr_test {
namespace {

using namespace testfix;
using network::Direction;
using network::ScopeStat;
using vantle::util::Is;
using vantle::util::testutil::Eventually;

const Direction kIn = Direction::Inbound;
const Direction kOut = Direction::Outbound;

// Success gives an empty string, so comparing this with an expected refusal also fails when the
// call unexpectedly succeeds.
std::string text(const vantle::util::Status& s) { return s.ok() ? "" : s.error().Message(); }
template <class T>
std::string text(const vantle::util::Result<T>& r) {
  return r.has_value() ? "" : r.error().Message();
}

using Conn = std::shared_ptr<network::ConnManagementScope>;
using Stream = std::shared_ptr<network::StreamManagementScope>;
using Names = std::vector<std::string>;

const peer::ID kA = testPeer(kPeerA);
const peer::ID kB = testPeer(kPeerB);

// Asks for a file descriptor each time, so every connection opened here also counts one
// descriptor. The expectation is non-fatal: a refusal is reported with its text and the caller
// gets a null pointer.
Conn openConn(resourceManager& m, std::string_view addr, Direction dir = kIn) {
  auto c = m.OpenConnection(dir, true, maddr(addr));
  EXPECT_TRUE(c.has_value()) << text(c);
  return c.has_value() ? *c : nullptr;
}

ScopeStat statOf(network::ResourceScope& s) { return s.Stat(); }
// Goes through ViewPeer, which builds the scope when it does not exist. An unknown peer therefore
// reads as all zeros and is listed afterwards, so use ListPeers to check that a peer is gone.
ScopeStat peerStat(resourceManager& m, const peer::ID& p) {
  ScopeStat st;
  (void)m.ViewPeer(p, [&](network::PeerScope& s) {
    // Copied out because the view keeps the scope in use only while this function runs.
    st = s.Stat();
    return vantle::util::Status{};
  });
  return st;
}

// The figures are inbound streams, outbound streams, inbound connections, outbound connections,
// file descriptors and memory. This is one inbound connection holding one descriptor.
constexpr ScopeStat kOneConnIn{0, 0, 1, 0, 1, 0};

// ---- admission ----------------------------------------------------------------------

TEST(ResourceManager, ScopesAreNumberedInAdmissionOrder) {
  {
    managerEnv env;
    // No connection fits in transient now, so each ordinary attempt is refused after it has taken
    // its number.
    env.limits->transient.Conns = 0;
    auto& m = env.start();
    // With no allow-list, a refusal names the connection and the refusing scope, and
    // still uses its number.
    auto r1 = m.OpenConnection(kIn, true, maddr("/ip4/192.0.2.7/tcp/1"));
    EXPECT_EQ(text(r1), "conn-1: transient: cannot reserve connection: resource limit exceeded");
    EXPECT_TRUE(Is(r1.error(), network::ErrLimitExceeded));
    EXPECT_EQ(text(m.OpenConnection(kIn, true, maddr("/ip4/192.0.2.7/tcp/1"))),
              "conn-2: transient: cannot reserve connection: resource limit exceeded");
    // The address was counted before the scopes refused, and both refusals must have given that
    // count back.
    EXPECT_TRUE(m.connLimits().SubnetCounts(false, 0).empty());
  }
  {
    managerEnv env;
    auto& m = env.start();
    std::vector<Conn> held;
    // Eight is what one address may hold here when it is not allow-listed, so the next attempt
    // from it is refused by the per-address count.
    for (int i = 1; i <= 8; ++i) {
      held.push_back(openConn(m, "/ip4/192.0.2.7/tcp/1"));
      EXPECT_EQ(scopeOf(held.back()).Name(), "conn-" + std::to_string(i));
    }
    // A refusal per address uses no number.
    EXPECT_FALSE(m.OpenConnection(kIn, true, maddr("/ip4/192.0.2.7/tcp/1")).has_value());
    // The refused ninth attempt did not use up a number, so another address gets conn-9 and not
    // conn-10.
    EXPECT_EQ(scopeOf(openConn(m, "/ip4/192.0.2.8/tcp/1")).Name(), "conn-9");
    auto s = m.OpenStream(kA, kOut);
    ASSERT_TRUE(s.has_value());
    // Streams have a counter of their own; the nine connections before this one do not move it.
    EXPECT_EQ(scopeOf(*s).Name(), "stream-1");
    (*s)->Done();
    for (auto& c : held) c->Done();
  }
  {
    managerEnv env;
    env.limits->transient.Conns = 0;
    auto& m = env.start({WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.0/ipcidr/24")})});
    // The allow-listed retry takes a number of its own.
    EXPECT_EQ(scopeOf(openConn(m, "/ip4/192.0.2.7/tcp/1")).Name(), "conn-2");
    // Each call uses two numbers: 1 and 3 went to the refused ordinary attempts, 2 and 4 to the
    // allow-listed retries.
    EXPECT_EQ(scopeOf(openConn(m, "/ip4/192.0.2.7/tcp/1")).Name(), "conn-4");
  }
}

TEST(ResourceManager, OptionsApplyInOrderAndTheFirstFailureEndsConstruction) {
  auto limits = std::make_shared<settableLimits>();
  // The second address starts with a DNS name and has no IP for the allow-list to take, so the
  // first option fails and the option after it must not run.
  auto bad = NewResourceManager(limits, {WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.7"), maddr("/dns4/x/tcp/1")}),
                                         [](resourceManager&) -> vantle::util::Status {
                                           ADD_FAILURE() << "an option after a failed one ran";
                                           return {};
                                         }});
  EXPECT_EQ(text(bad), "missing ip address");

  vantle::platform::testing::TempDir dir("rcmgr");
  const std::string path = dir.path() + "/trace.json.gz";
  {
    managerEnv env;
    auto& m = env.start({WithTracePath(path)});
    auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");
    c->Done();
    // The trace is closed by Close, so the file is read only after it.
    EXPECT_TRUE(m.Close().ok());
  }
  const std::string file = vantle::util::testutil::ReadFile(path);
  // Fatal, because the next two lines index the first two bytes.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(file[0]), 0x1f);  // a gzip stream
  // The cast is needed: where char is signed this byte reads as -117 and would not equal 0x8b.
  EXPECT_EQ(static_cast<uint8_t>(file[1]), 0x8b);
}

TEST(ResourceManager, OpenConnectionCountsPerAddress) {
  // Nine attempts are one past the eight an address may hold, enough to see one refusal. The
  // circuit gets twelve to show that the relay's address, shared by many peers, is not held to
  // eight.
  struct Case {
    const char* addr;
    int attempts;
    int admitted;
    bool v4;          // which family's counts should show it
    const char* key;  // the subnet text counted ("" not counted)
  } cases[] = {
      {"/dns4/example.com/tcp/1", 9, 9, true, ""},
      {"/ip6zone/eth0/ip6/2001:db8::1/tcp/1", 9, 8, false, "2001:db8::/56"},
      {"/ip4/192.0.2.7/tcp/4001", 9, 8, true, "192.0.2.7/32"},
      // An IPv4-mapped address counts as its IPv4 address.
      {"/ip6/::ffff:192.0.2.9/tcp/1", 9, 8, true, "192.0.2.9/32"},
      {"/ip4/192.0.2.8/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", 12, 12, true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    managerEnv env;
    auto& m = env.start();
    std::vector<Conn> held;
    std::string lastErr;
    for (int i = 0; i < c.attempts; ++i) {
      auto r = m.OpenConnection(kIn, true, maddr(c.addr));
      if (r.has_value()) {
        held.push_back(*r);
      } else {
        lastErr = text(r);
      }
    }
    EXPECT_EQ(static_cast<int>(held.size()), c.admitted);
    if (c.admitted < c.attempts) {
      // Built from the parsed address, since the message carries its String() and not the spelling
      // in the table.
      EXPECT_EQ(lastErr, "connections per ip limit exceeded for " + maddr(c.addr).String());
    }
    auto counts = m.connLimits().SubnetCounts(!c.v4, 0);
    if (*c.key) {
      EXPECT_EQ(counts.size(), 1u);
      EXPECT_EQ(counts[c.key], c.admitted);
    } else {
      // Both families are checked, since a DNS name or a circuit must not be counted in either.
      EXPECT_TRUE(m.connLimits().SubnetCounts(false, 0).empty());
      EXPECT_TRUE(m.connLimits().SubnetCounts(true, 0).empty());
    }
    // The system scope counts every admitted connection, including those the per-address limiter
    // passes over: 9 for the DNS name and 12 for the circuit.
    EXPECT_EQ(m.Stat().System.NumConnsInbound, c.admitted);
    for (auto& h : held) {
      h->Done();
      h->Done();  // forgets the address once only
    }
    // The subnet's entry must be gone, not merely at zero, once its last connection has finished.
    EXPECT_TRUE(m.connLimits().SubnetCounts(!c.v4, 0).empty());
  }
}

TEST(ResourceManager, AddressValueOfAnotherLengthIsRefused) {
  // Five bytes are neither the 4 of an IPv4 address nor the 16 of an IPv6 one.
  const std::vector<uint8_t> five = {192, 0, 2, 7, 1};
  EXPECT_EQ(ipFromValue(five).error().Message(), "failed to convert ip to netip.Addr");
  // The address codec refuses such a value first, so no endpoint can carry one.
  EXPECT_FALSE(multiaddr::Component::FromRaw(multiaddr::P_IP4, five).has_value());
  EXPECT_TRUE(ipFromValue(std::vector<uint8_t>{192, 0, 2, 7}).has_value());
}

TEST(ResourceManager, AnAllowlistedNetworkIsLimitedAsAWhole) {
  managerEnv env;
  env.limits->allowlistedSystem.Conns = 16;
  auto& m = env.start({WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.0/ipcidr/24")})});
  // Its own limit, the allow-listed system scope's connections, replaces the eight
  // per address, for the whole network together.
  std::vector<Conn> held;
  for (int i = 0; i < 17; ++i) {
    // Even steps use .9 and odd ones .7, so after sixteen admissions each address holds eight and
    // the seventeenth attempt comes from .9.
    const char* addr = i % 2 ? "/ip4/192.0.2.7/tcp/1" : "/ip4/192.0.2.9/tcp/1";
    auto r = m.OpenConnection(kIn, true, maddr(addr));
    if (r.has_value()) {
      held.push_back(*r);
    } else {
      // Only the seventeenth attempt may be refused. The message names the connecting address, not
      // the allow-listed network whose count was full.
      EXPECT_EQ(i, 16);
      EXPECT_EQ(text(r), "connections per ip limit exceeded for " + maddr(addr).String());
    }
  }
  EXPECT_EQ(held.size(), 16u);
  for (auto& c : held) c->Done();
}

TEST(ResourceManager, AllowlistAdmitsWhatTransientRefuses) {
  managerEnv env;
  env.limits->transient.Conns = 0;
  auto& m = env.start({WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.7")})});
  // Uses conn-1 for the refused ordinary attempt and conn-2 for the allow-listed one, which is why
  // the refusal further down is conn-3.
  auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");
  ASSERT_TRUE(c);
  EXPECT_EQ(scopeOf(c).EdgeNames(), (Names{"allowlistedTransient", "allowlistedSystem"}));
  // An allow-listed connection counts only in the allow-listed twins, so the ordinary system scope
  // must show nothing, not even the attempt that was rolled back.
  EXPECT_EQ(m.Stat().System, ScopeStat{});
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  // The standard attempt's count per address was given back.
  EXPECT_TRUE(m.connLimits().SubnetCounts(false, 0).empty());
  // Compares each entry with zero instead of expecting an empty list, so a prefix may stay listed
  // after its count is given back.
  for (auto n : m.connLimits().PrefixCounts(false)) EXPECT_EQ(n, 0);
  // Another address is not allow-listed.
  EXPECT_EQ(text(m.OpenConnection(kIn, true, maddr("/ip4/192.0.2.8/tcp/1"))),
            "conn-3: transient: cannot reserve connection: resource limit exceeded");
  c->Done();
}

// ---- attaching ----------------------------------------------------------------------

TEST(ResourceManager, SetPeerMovesTheConnectionUnderItsPeer) {
  managerEnv env;
  env.limits->peer.Conns = 1;
  auto& m = env.start();
  auto c1 = openConn(m, "/ip4/192.0.2.7/tcp/1");
  EXPECT_EQ(m.Stat().Transient, kOneConnIn);
  ASSERT_TRUE(c1->SetPeer(kA).ok());
  // The peer scope takes the place of transient. System stays a parent throughout, so its count
  // must still be one and not two.
  EXPECT_EQ(scopeOf(c1).EdgeNames(), (Names{"peer:" + kA.String(), "system"}));
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  EXPECT_EQ(m.Stat().System, kOneConnIn);
  EXPECT_EQ(peerStat(m, kA), kOneConnIn);
  ASSERT_TRUE(c1->PeerScope());
  EXPECT_EQ(c1->PeerScope()->Peer(), kA);
  EXPECT_EQ(text(c1->SetPeer(kA)), "connection scope already attached to a peer");

  // The peer is at its limit: the connection stays where it was.
  auto c2 = openConn(m, "/ip4/192.0.2.8/tcp/1");
  // The peer already holds its single connection, so the move is refused and has to be undone
  // completely.
  EXPECT_EQ(text(c2->SetPeer(kA)),
            "peer:" + kA.String() + ": cannot reserve connection: resource limit exceeded");
  EXPECT_EQ(scopeOf(c2).EdgeNames(), (Names{"transient", "system"}));
  EXPECT_FALSE(c2->PeerScope());
  EXPECT_EQ(m.Stat().Transient, kOneConnIn);
  EXPECT_EQ(m.Stat().System.NumConnsInbound, 2);
  // The refused SetPeer looked the peer scope up and took a reference. Had it kept that reference,
  // this would read 2 and the collection could never remove the peer.
  EXPECT_EQ(scopeOf(c1->PeerScope()).RefCount(), 1);  // c1's only

  c2->Done();
  c1->Done();
  EXPECT_EQ(m.Stat().System, ScopeStat{});
  EXPECT_EQ(peerStat(m, kA), ScopeStat{});
}

TEST(ResourceManager, AllowlistedConnectionAttachesByTheAllowlist) {
  managerEnv env;
  // One place in transient, which the filler takes, so that both later connections are pushed to
  // the allow-listed scopes.
  env.limits->transient.Conns = 1;
  auto& m = env.start({WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.7/p2p/" + kA.String())})});
  auto filler = openConn(m, "/ip4/198.51.100.1/tcp/1");  // transient is full now
  auto forA = openConn(m, "/ip4/192.0.2.7/tcp/1");
  // The peer is not known at admission, so an entry bound to a peer lets in any connection from
  // its IP. Whether the peer matches is decided in SetPeer.
  auto forB = openConn(m, "/ip4/192.0.2.7/tcp/2");
  const Names allowlisted{"allowlistedTransient", "allowlistedSystem"};
  EXPECT_EQ(scopeOf(forA).EdgeNames(), allowlisted);
  EXPECT_EQ(scopeOf(forB).EdgeNames(), allowlisted);

  ASSERT_TRUE(forA->SetPeer(kA).ok());
  // For the peer the entry names, only the transient twin is replaced; the connection stays under
  // the allow-listed system scope.
  EXPECT_EQ(scopeOf(forA).EdgeNames(), (Names{"peer:" + kA.String(), "allowlistedSystem"}));
  EXPECT_EQ(m.Stat().System.NumConnsInbound, 1);  // the filler only

  filler->Done();
  // Not allowed for B: it becomes a standard connection.
  ASSERT_TRUE(forB->SetPeer(kB).ok());
  EXPECT_EQ(scopeOf(forB).EdgeNames(), (Names{"peer:" + kB.String(), "system"}));
  EXPECT_FALSE(dynamic_cast<connectionScope&>(*forB).isAllowlistedNow());
  // The filler has finished and forA counts in allowlistedSystem, so the one connection here is
  // forB after its move.
  EXPECT_EQ(m.Stat().System, kOneConnIn);
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  forA->Done();
  forB->Done();
  EXPECT_EQ(m.Stat().System, ScopeStat{});
}

TEST(ResourceManager, AFailedMoveToTheStandardScopesCanBeRetried) {
  // Created before the manager so that the check at the end covers the failed move, the retry and
  // Done.
  vantle::util::ScopedLogCapture logs;
  managerEnv env;
  // The filler takes the only place in system. That sends the next connection to the allow-listed
  // scopes, and later makes its move back to the ordinary ones fail.
  env.limits->system.Conns = 1;
  auto& m = env.start({WithAllowlistedMultiaddrs({maddr("/ip4/192.0.2.7/p2p/" + kA.String())})});
  auto filler = openConn(m, "/ip4/198.51.100.1/tcp/1");
  auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");
  EXPECT_EQ(text(c->SetPeer(kB)), "system: cannot reserve connection: resource limit exceeded");
  EXPECT_TRUE(scopeOf(c).EdgeNames().empty());  // counted nowhere but in itself
  EXPECT_FALSE(c->PeerScope());
  // Frees the single place in system; nothing else changes before the same SetPeer call is
  // repeated and succeeds.
  filler->Done();
  ASSERT_TRUE(c->SetPeer(kB).ok());
  EXPECT_EQ(scopeOf(c).EdgeNames(), (Names{"peer:" + kB.String(), "system"}));
  EXPECT_EQ(m.Stat().System, kOneConnIn);
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  c->Done();
  EXPECT_EQ(m.Stat().System, ScopeStat{});
  // The accounting logs a BUG warning when a release is larger than what is counted. The retry
  // must therefore not release from the allow-listed scopes that the failed move had already left.
  EXPECT_FALSE(logs.Find("BUG:"));
}

TEST(ResourceManager, StreamAttachmentsInOrder) {
  managerEnv env;
  env.limits->protocol.Memory = 1000;
  env.limits->protocolPeer.Memory = 1000;
  auto& m = env.start();
  auto s = *m.OpenStream(kA, kIn);
  const std::string peerName = "peer:" + kA.String();
  EXPECT_EQ(scopeOf(s).EdgeNames(), (Names{peerName, "transient", "system"}));
  // A stream needs its protocol first; without one the service is refused and no parent changes.
  EXPECT_EQ(text(s->SetService("svc")), "stream scope not attached to a protocol");

  // Memory moves at the whole limit: 900 of 1000 would be refused at medium priority.
  ASSERT_TRUE(s->ReserveMemory(900, 255).ok());
  ASSERT_TRUE(s->SetProtocol("/p/1").ok());
  EXPECT_EQ(text(s->SetProtocol("/p/1")), "stream scope already attached to a protocol");
  const std::string sub = "protocol:/p/1.peer:" + kA.String();
  // Transient is replaced by two scopes, the protocol's and its sub-scope for this peer. The
  // stream's 900 bytes move along with its count.
  EXPECT_EQ(scopeOf(s).EdgeNames(), (Names{peerName, sub, "protocol:/p/1", "system"}));
  EXPECT_EQ(statOf(*s->ProtocolScope()).Memory, 900);
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  // Given back here so that the comparisons below can expect a memory of 0 in every scope.
  s->ReleaseMemory(900);

  ASSERT_TRUE(s->SetService("svc").ok());
  EXPECT_EQ(text(s->SetService("svc")), "stream scope already attached to a service");
  EXPECT_EQ(scopeOf(s).EdgeNames(),
            (Names{peerName, sub, "service:svc.peer:" + kA.String(), "protocol:/p/1", "service:svc", "system"}));
  EXPECT_EQ(s->ServiceScope()->Name(), "svc");
  EXPECT_EQ(s->ProtocolScope()->Protocol(), "/p/1");

  // A second stream shares the protocol-peer sub-scope.
  auto s2 = *m.OpenStream(kA, kOut);
  ASSERT_TRUE(s2->SetProtocol("/p/1").ok());
  auto& one = dynamic_cast<streamScope&>(*s);
  auto& two = dynamic_cast<streamScope&>(*s2);
  // Compared as pointers: both streams must share one sub-scope, or the limit per protocol and
  // peer would not cover them together.
  EXPECT_EQ(one.protocolPeerScope(), two.protocolPeerScope());
  EXPECT_EQ(one.protocolPeerScope()->Name(), sub);
  // Finished before the counting below, which expects exactly one stream in each scope.
  s2->Done();

  // Six scopes count the stream; Done gives back all six and their references.
  std::vector<resourceScope*> six = {&scopeOf(s->PeerScope()), one.protocolPeerScope().get(),
                                     one.servicePeerScope().get(), &scopeOf(s->ProtocolScope()),
                                     &scopeOf(s->ServiceScope())};
  // Covers the five parents other than system, which is checked separately through Stat. The
  // counts are recorded, not written as constants, because a scope can be referenced by others
  // besides this stream.
  std::vector<int64_t> refs;
  for (auto* e : six) {
    EXPECT_EQ(e->Stat(), (ScopeStat{1, 0, 0, 0, 0, 0})) << e->Name();
    refs.push_back(e->RefCount());
  }
  EXPECT_EQ(m.Stat().System, (ScopeStat{1, 0, 0, 0, 0, 0}));
  // The raw pointers above stay valid after this, because a finished stream still holds the scopes
  // it was attached to until s itself is dropped.
  s->Done();
  for (size_t i = 0; i < six.size(); ++i) {
    EXPECT_EQ(six[i]->Stat(), ScopeStat{}) << six[i]->Name();
    EXPECT_EQ(six[i]->RefCount(), refs[i] - 1) << six[i]->Name();
  }
  EXPECT_EQ(m.Stat().System, ScopeStat{});
}

TEST(ResourceManager, RefusedAttachmentsLeaveTheStreamAsItWas) {
  managerEnv env;
  env.limits->protocolPeer.Streams = 1;
  env.limits->servicePeer.Streams = 1;
  env.limits->peer.Streams = 2;
  auto& m = env.start();
  auto s1 = *m.OpenStream(kA, kIn);
  ASSERT_TRUE(s1->SetProtocol("/p").ok());
  ASSERT_TRUE(s1->SetService("svc").ok());
  auto s2 = *m.OpenStream(kA, kIn);
  EXPECT_EQ(text(s2->SetProtocol("/p")),
            "protocol:/p.peer:" + kA.String() + ": cannot reserve stream: resource limit exceeded");
  EXPECT_EQ(scopeOf(s2).EdgeNames(), (Names{"peer:" + kA.String(), "transient", "system"}));
  EXPECT_FALSE(s2->ProtocolScope());
  // Only s1 is left in the protocol scope: a refusal by the sub-scope must leave nothing of s2 in
  // its parent.
  EXPECT_EQ(statOf(*s1->ProtocolScope()).NumStreamsInbound, 1);
  // The limit of one applies to each pair of protocol and peer, so the same peer can still attach
  // under another protocol.
  ASSERT_TRUE(s2->SetProtocol("/q").ok());
  EXPECT_EQ(text(s2->SetService("svc")),
            "service:svc.peer:" + kA.String() + ": cannot reserve stream: resource limit exceeded");
  EXPECT_FALSE(s2->ServiceScope());
  EXPECT_EQ(statOf(*s1->ServiceScope()).NumStreamsInbound, 1);

  // The peer refuses a third stream; nothing stays counted.
  auto s3 = m.OpenStream(kA, kIn);
  EXPECT_EQ(text(s3), "stream-3: peer:" + kA.String() + ": cannot reserve stream: resource limit exceeded");
  // Both admitted streams have their protocols and so have left transient; the refused third must
  // not appear there.
  EXPECT_EQ(m.Stat().Transient.NumStreamsInbound, 0);
  EXPECT_EQ(m.Stat().System.NumStreamsInbound, 2);
  s1->Done();
  s2->Done();
  // s2 has a protocol and no service, so only the fact that it has finished can refuse it.
  EXPECT_EQ(text(s2->SetService("svc")), "stream-2: resource scope closed");
  EXPECT_EQ(m.Stat().System, ScopeStat{});
}

// One peer that opens streams and never negotiates them must not fill the transient
// scope that every peer's new streams pass through.
TEST(ResourceManager, APeersUnnegotiatedStreamsHoldOnlyItsShareOfTransient) {
  managerEnv env;
  env.limits->transient.StreamsInbound = 8;  // a share of 2 inbound per peer
  env.limits->transient.StreamsOutbound = 2; // a share of 1 (at least one) outbound
  auto& m = env.start();
  auto a1 = *m.OpenStream(kA, kIn);
  auto a2 = *m.OpenStream(kA, kIn);
  auto a3 = m.OpenStream(kA, kIn);
  ASSERT_FALSE(a3.has_value());
  // The longer message still wraps the general error, so callers that test for ErrLimitExceeded
  // keep working.
  EXPECT_TRUE(vantle::util::Is(a3.error(), network::ErrLimitExceeded));
  EXPECT_EQ(a3.error().Message(), "stream-3: peer:" + kA.String() +
                                      ": cannot reserve transient stream: past the peer's share: resource limit exceeded");
  const auto* n = a3.error().As<ErrStreamOrConnLimitExceeded>();
  ASSERT_NE(n, nullptr);
  // Two streams held plus one attempted would make three, past the share of two.
  EXPECT_EQ(std::tuple(n->current, n->attempted, n->limit), std::tuple(int64_t{2}, int64_t{1}, int64_t{2}));
  // The refused stream left nothing counted; another peer and the other direction still open.
  EXPECT_EQ(m.Stat().Transient.NumStreamsInbound, 2);
  auto b1 = *m.OpenStream(kB, kIn);
  // Takes the peer's only outbound place, so the stream of unknown direction below is refused when
  // it is counted as outbound.
  auto aOut = *m.OpenStream(kA, kOut);
  EXPECT_FALSE(m.OpenStream(kA, Direction::Unknown).has_value());  // counted as outbound

  // A stream that gets its protocol leaves the share; so does one that ends.
  ASSERT_TRUE(a1->SetProtocol("/p").ok());
  auto a4 = *m.OpenStream(kA, kIn);
  // a1 has left the share with its protocol; a2 and a4 now fill it.
  EXPECT_FALSE(m.OpenStream(kA, kIn).has_value());
  a2->Done();
  a2->Done();  // once only
  auto a5 = *m.OpenStream(kA, kIn);
  // a4 and a5 fill the share again. Had the second Done on a2 freed another place, this stream
  // would be admitted.
  EXPECT_FALSE(m.OpenStream(kA, kIn).has_value());
  for (auto* s : {&a1, &a4, &a5, &b1, &aOut}) (*s)->Done();
  EXPECT_EQ(m.Stat().Transient, ScopeStat{});
  EXPECT_EQ(m.Stat().System, ScopeStat{});
  // Opens once more for the same peer, to show that its share is usable after every stream has
  // ended.
  auto again = *m.OpenStream(kA, kIn);
  again->Done();
}

// ---- collection ---------------------------------------------------------------------

TEST(ResourceManager, CollectionRemovesUnusedPeersAndProtocols) {
  managerEnv env;
  auto& m = env.start();
  auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");
  ASSERT_TRUE(c->SetPeer(kA).ok());
  auto s = *m.OpenStream(kA, kIn);
  ASSERT_TRUE(s->SetProtocol("/p").ok());
  ASSERT_TRUE(s->SetService("svc").ok());
  auto& ss = dynamic_cast<streamScope&>(*s);
  // Weak pointers let the test see when the scopes are destroyed without keeping them alive
  // itself.
  std::weak_ptr<network::PeerScope> peerScope = s->PeerScope();
  std::weak_ptr<resourceScope> protoSub = ss.protocolPeerScope(), svcSub = ss.servicePeerScope();
  // Memory does not keep a scope in use.
  ASSERT_TRUE(m.ViewPeer(kA, [](network::PeerScope& p) { return p.ReserveMemory(100, 255); }).ok());
  ASSERT_TRUE(m.ViewService("viewed", [](network::ServiceScope&) { return vantle::util::Status{}; }).ok());

  s->Done();
  c->Done();
  s.reset();  // a finished scope still holds what it was attached to
  c.reset();
  // Finishing the last user does not remove the scope; it stays listed until a pass runs.
  EXPECT_EQ(m.ListPeers(), std::vector<peer::ID>{kA});
  env.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return m.ListPeers().empty(); }));
  EXPECT_TRUE(m.ListProtocols().empty());
  EXPECT_TRUE(peerScope.expired());
  EXPECT_TRUE(protoSub.expired());
  EXPECT_TRUE(svcSub.expired());
  // Services outlive the pass, including one that was only viewed and never had a stream.
  EXPECT_EQ(m.ListServices(), (std::vector<std::string>{"svc", "viewed"}));
  // Nobody released the 100 bytes reserved on the peer, yet the system scope must be at zero once
  // the pass has finished that scope.
  EXPECT_EQ(m.Stat().System, ScopeStat{});

  // The peer's next connection starts from zero.
  auto again = openConn(m, "/ip4/192.0.2.7/tcp/1");
  ASSERT_TRUE(again->SetPeer(kA).ok());
  EXPECT_EQ(peerStat(m, kA), kOneConnIn);
  again->Done();
}

// A period of its own: the pass comes after it (a minute would not have passed), and a
// period that is not positive refuses the manager.
TEST(ResourceManager, CollectionRunsAtTheGivenPeriod) {
  managerEnv env;
  auto& m = env.start({WithCollectionPeriod(std::chrono::seconds(5))});
  (*m.OpenStream(kA, kIn))->Done();
  EXPECT_EQ(m.ListPeers(), std::vector<peer::ID>{kA});
  env.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return m.ListPeers().empty(); }));

  // Zero and a negative second are the two kinds of period that construction refuses.
  for (auto period : {vantle::util::Duration::zero(), -vantle::util::Duration(std::chrono::seconds(1))}) {
    EXPECT_FALSE(NewResourceManager(env.limits, {WithCollectionPeriod(period)}).has_value());
  }
}

TEST(ResourceManager, ScopesWithALimitSetAreNeverCollected) {
  managerEnv env;
  auto& m = env.start();
  const peer::ID sticky = kB, plain = kA;
  // The value does not matter: setting any limit, even an unlimited one, is what keeps a scope
  // from being collected.
  auto limit = settableLimits::of(unlimitedLimit());
  ASSERT_TRUE(m.ViewPeer(sticky, [&](network::PeerScope& p) {
                 scopeOf(p).SetLimit(limit);
                 return vantle::util::Status{};
               }).ok());
  ASSERT_TRUE(m.ViewProtocol("/sticky", [&](network::ProtocolScope& p) {
                 scopeOf(p).SetLimit(limit);
                 return vantle::util::Status{};
               }).ok());
  std::weak_ptr<resourceScope> stickySub, plainSub;
  // Both peers use the same sticky protocol, so the two sub-scopes differ only in whether their
  // peer is sticky.
  for (const auto& p : {sticky, plain}) {
    auto s = *m.OpenStream(p, kIn);
    ASSERT_TRUE(s->SetProtocol("/sticky").ok());
    (p == sticky ? stickySub : plainSub) = dynamic_cast<streamScope&>(*s).protocolPeerScope();
    s->Done();
  }
  env.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return m.ListPeers() == std::vector<peer::ID>{sticky}; }));
  EXPECT_EQ(m.ListProtocols(), std::vector<ProtocolID>{"/sticky"});
  EXPECT_FALSE(stickySub.expired());
  // The sub-scope goes with its peer although the protocol scope above it stays.
  EXPECT_TRUE(plainSub.expired());
  EXPECT_EQ(scopeOf(stickySub.lock()).Name(), "protocol:/sticky.peer:" + sticky.String());
}

TEST(ResourceManager, CloseStopsCollectionAndAdmissionGoesOn) {
  managerEnv env;
  auto& m = env.start();
  // The one armed timer is the collection's; Close must disarm it, and a second Close must succeed
  // without doing anything more.
  EXPECT_EQ(env.timers.ArmedCount(), 1u);
  EXPECT_TRUE(m.Close().ok());
  EXPECT_TRUE(m.Close().ok());
  EXPECT_EQ(env.timers.ArmedCount(), 0u);
  auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");
  ASSERT_TRUE(c->SetPeer(kA).ok());
  auto s = m.OpenStream(kA, kOut);
  ASSERT_TRUE(s.has_value());
  (*s)->Done();
  c->Done();
  EXPECT_EQ(m.Stat().System, ScopeStat{});
}

// ---- inspection ---------------------------------------------------------------------

TEST(ResourceManager, ListsAndStat) {
  managerEnv env;
  auto& m = env.start();
  EXPECT_TRUE(m.ListServices().empty());
  EXPECT_TRUE(m.ListProtocols().empty());
  EXPECT_TRUE(m.ListPeers().empty());
  EXPECT_TRUE(m.Stat().Services.empty());

  struct Load {
    const peer::ID& p;
    Direction dir;
    const char* proto;
    const char* svc;
  } loads[] = {{kA, kIn, "/b", "y"}, {kA, kIn, "/b", "y"}, {kB, kOut, "/a", "x"}};
  std::vector<Stream> held;
  for (const auto& l : loads) {
    held.push_back(*m.OpenStream(l.p, l.dir));
    ASSERT_TRUE(held.back()->SetProtocol(l.proto).ok());
    ASSERT_TRUE(held.back()->SetService(l.svc).ok());
  }
  // Without SetPeer it remains in transient, where it is the only thing counted, since the three
  // streams left when they got their protocols.
  auto c = openConn(m, "/ip4/192.0.2.7/tcp/1");  // stays in transient
  // These 64 bytes show in each scope above the first stream: peer A, protocol /b, service y and
  // system.
  ASSERT_TRUE(held[0]->ReserveMemory(64, 255).ok());

  // The loads created y before x and used y twice; the list is sorted and names each once.
  EXPECT_EQ(m.ListServices(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.ListProtocols(), (std::vector<ProtocolID>{"/a", "/b"}));
  auto peers = std::vector<peer::ID>{kA, kB};
  // Sorted here because the test does not rely on which of the two IDs comes first.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(m.ListPeers(), peers);

  const ResourceManagerStat st = m.Stat();
  const ScopeStat twoIn{2, 0, 0, 0, 0, 64}, oneOut{0, 1, 0, 0, 0, 0};
  EXPECT_EQ(st.Peers.at(kA), twoIn);
  EXPECT_EQ(st.Peers.at(kB), oneOut);
  EXPECT_EQ(st.Protocols.at("/b"), twoIn);
  EXPECT_EQ(st.Protocols.at("/a"), oneOut);
  EXPECT_EQ(st.Services.at("y"), twoIn);
  EXPECT_EQ(st.Services.at("x"), oneOut);
  EXPECT_EQ(st.Transient, kOneConnIn);
  // The sum of all loads: two inbound streams and one outbound, plus the connection with its
  // descriptor and the 64 bytes.
  EXPECT_EQ(st.System, (ScopeStat{2, 1, 1, 0, 1, 64}));
  for (auto& s : held) s->Done();
  c->Done();
}

TEST(ResourceManager, GetConnLimitOfTheScaledDefaults) {
  // The arguments work out to 2 GiB and 128, and the limit expected below belongs to exactly these
  // values.
  auto m = *NewResourceManager(NewFixedLimiter(defaultLimitTable().Scale(16 * GiB / 8, 256 / 2)));
  const connmgr::GetConnLimiter& asked = *m;  // what the node's configuration check holds
  EXPECT_EQ(asked.GetConnLimit(), 384);
  EXPECT_TRUE(m->Close().ok());
}

TEST(ResourceManager, SetLimitAppliesToLaterReservations) {
  managerEnv env;
  auto& m = env.start();
  std::vector<Conn> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(openConn(m, "/ip4/192.0.2.7/tcp/1"));
    ASSERT_TRUE(held.back()->SetPeer(kA).ok());
  }
  // Starts from no limits and lowers only the connection total, so nothing else can cause the
  // refusal below.
  auto lowered = unlimitedLimit();
  lowered.Conns = 1;
  auto& ps = scopeOf(held[0]->PeerScope());
  ps.SetLimit(settableLimits::of(lowered));
  EXPECT_EQ(ps.Limit()->GetConnTotalLimit(), 1);
  // Lowering the limit beneath current use evicts nothing; the peer stays at two until its holders
  // finish.
  EXPECT_EQ(ps.Stat().NumConnsInbound, 2);  // what is held stays
  auto third = openConn(m, "/ip4/192.0.2.7/tcp/1");
  // Two held plus this one is past the new limit of one. The connection itself stays open and
  // still needs its Done.
  EXPECT_FALSE(third->SetPeer(kA).ok());
  third->Done();
  for (auto& c : held) c->Done();
}

}  // namespace
}  // namespace p2p::rcmgr::rcmgr_test
