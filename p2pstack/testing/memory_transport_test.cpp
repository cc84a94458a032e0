/*
 * Runs pairs of in-memory transports against each other on one MemoryNetwork, then a scripted
 * transport on a hand-moved clock. In the memory tests a listener has to be registered before the
 * dial; the dial queues the far end in the listener's backlog, so the Accept that follows finds it
 * waiting and one thread suffices. Scripted dials block until the clock reaches their time, so
 * they run on threads of their own while the test thread moves the clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/sec/sec.h"
#include "p2pstack/testing/memory_transport.h"
#include "p2pstack/testing/scripted_transport.h"
#include "util/testing/test_deadline.h"

namespace p2p::testing {
namespace {

using multiaddr::Multiaddr;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so callers pass only well-formed text.
Multiaddr MemAddr(std::string_view s) { return *Multiaddr::FromString(s); }

struct Node {
  peer::ID id;
  crypto::PubKeyPtr key;
};
// Each call makes a fresh key pair and derives the ID from its public half, so ID and key agree
// and two nodes never share an identity.
Node NewNode() {
  auto kp = crypto::GenerateEd25519Key();
  return {*peer::IDFromPublicKey(*kp->pub), kp->pub};
}

std::shared_ptr<MemoryTransport> Transport(const std::shared_ptr<MemoryNetwork>& net, const Node& n,
                                           std::vector<int> protocols, bool datagrams = false) {
  MemoryTransportParams p;
  p.local_peer = n.id;
  p.local_key = n.key;
  p.protocols = std::move(protocols);
  p.datagrams = datagrams;
  return MemoryTransport::New(net, std::move(p));
}

// Loops because one Read may deliver less than asked: for n = 2, a first read of 1 byte leaves the
// next call to write at offset 1 with room for 1. An error ends the loop early and the result is
// cut to the bytes that came, so a short stream shows as a mismatch in the caller's comparison.
std::string ReadAll(network::MuxedStream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (r.Err) break;
    got += r.N;
  }
  out.resize(got);
  return out;
}

TEST(MemoryTransport, DialReachesTheListenerWithCrossedPeersStreamsAndOneClose) {
  auto net = MemoryNetwork::New();
  const Node a = NewNode(), b = NewNode();
  auto ta = Transport(net, a, {6}), tb = Transport(net, b, {6});
  const Multiaddr addr = MemAddr("/ip4/127.0.0.1/tcp/4001");
  auto l = tb->Listen(addr);
  ASSERT_TRUE(l.ok()) << l.error().Message();

  // Room for one update is enough, and TryRecv needs no wait, because the progress update is
  // offered before DialWithUpdates returns.
  transport::DialUpdateQueue updates(1);
  // The address carries a trailing "/p2p" component on purpose: the dial has to strip it to find
  // the listener, and RemoteMultiaddr is expected to equal the bare address.
  auto c = ta->DialWithUpdates(nullptr, addr.Encapsulate(MemAddr("/p2p/" + b.id.String())), b.id, &updates);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto u = updates.TryRecv();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Kind, transport::DialUpdateKind::UpdateKindHandshakeProgressed);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  auto dialer = *c, server = *s;
  EXPECT_EQ(dialer->RemotePeer(), b.id);
  EXPECT_EQ(server->RemotePeer(), a.id);
  EXPECT_EQ(dialer->RemoteMultiaddr(), addr);
  EXPECT_EQ(server->LocalMultiaddr(), addr);
  EXPECT_TRUE(dialer->RemotePublicKey()->Equals(*b.key));
  EXPECT_EQ(dialer->Transport(), ta);
  EXPECT_EQ(server->Transport(), tb);
  EXPECT_EQ(dynamic_cast<transport::DatagramCapableConn*>(dialer.get()), nullptr);

  auto out = dialer->OpenStream(nullptr);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ((*out)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)).N, 2u);
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(ReadAll(**in, 2), "hi");

  // The accepting side closes, so the dialer has to see the close as remote, with the same code
  // 42, and can no longer open streams.
  ASSERT_TRUE(server->CloseWithError(42).ok());
  EXPECT_TRUE(dialer->IsClosed());
  auto gone = dialer->AcceptStream();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(vantle::util::Is(gone.error(), network::NewConnError(true, 42))) << gone.error().Message();
  EXPECT_FALSE(dialer->OpenStream(nullptr).ok());

  // Refusals: nobody listening, the wrong peer, an address taken, a closed listener.
  EXPECT_EQ(ta->Dial(nullptr, MemAddr("/ip4/127.0.0.1/tcp/9"), b.id).error().Message(),
            "dial /ip4/127.0.0.1/tcp/9: connection refused");
  // The listener is still registered here, so the dial gets as far as the peer check and fails on
  // the freshly made ID rather than with a refused connection.
  auto wrong = ta->Dial(nullptr, addr, NewNode().id);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().As<sec::ErrPeerIDMismatch>(), nullptr);
  EXPECT_EQ(tb->Listen(addr).error().Message(), "listen /ip4/127.0.0.1/tcp/4001: address already in use");
  // Closing has to free the address as well as end Accept, which the second Listen on the same
  // address proves.
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_EQ((*l)->Accept().error(), transport::ErrListenerClosed);
  EXPECT_TRUE(tb->Listen(addr).ok());
  // Failed dials are recorded too: the connected one, the refused one and the one with the wrong
  // peer make 3.
  EXPECT_EQ(ta->Dials().size(), 3u);
}

TEST(MemoryTransport, DatagramAndRelayVariants) {
  auto net = MemoryNetwork::New();
  const Node a = NewNode(), b = NewNode();
  auto ta = Transport(net, a, {461}, true), tb = Transport(net, b, {461}, true);
  const Multiaddr addr = MemAddr("/ip4/127.0.0.1/udp/4001/quic-v1");
  auto l = *tb->Listen(addr);
  auto c = ta->Dial(nullptr, addr, b.id);
  ASSERT_TRUE(c.ok());
  auto* dialer = dynamic_cast<transport::DatagramCapableConn*>(c->get());
  auto accepted = *l->Accept();
  auto* server = dynamic_cast<transport::DatagramCapableConn*>(accepted.get());
  ASSERT_NE(dialer, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(dialer->MaxDatagramSize(), transport::kQUICMaxDatagramSize);
  const std::vector<uint8_t> pkt = {1, 2, 3};
  ASSERT_TRUE(dialer->SendDatagram(pkt).ok());
  auto got = server->ReceiveDatagram(nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, pkt);
  // Relies on kQUICMaxDatagramSize being below 1281; raising the constant to that or more means
  // changing this size.
  EXPECT_FALSE(dialer->SendDatagram(std::vector<uint8_t>(1281)).ok());
  // The only datagram sent successfully was already received, so the queue is empty and the ended
  // context is what makes ReceiveDatagram return instead of blocking.
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  cancel();
  EXPECT_EQ(server->ReceiveDatagram(ctx).error(), vantle::util::ErrCanceled);

  auto relay = MemoryTransport::Relay(net, a.id);
  EXPECT_TRUE(relay->Proxy());
  EXPECT_TRUE(relay->SkipResolve(nullptr, addr));
  // The "/p2p" component stands in the middle here, not at the end, so it is not stripped and the
  // listener has to be registered under this whole address.
  const Multiaddr circuit = MemAddr("/ip4/127.0.0.1/tcp/1/p2p/" + b.id.String() + "/p2p-circuit");
  EXPECT_TRUE(relay->CanDial(circuit));
  EXPECT_FALSE(relay->CanDial(addr));
  auto relayed_end = Transport(net, b, {290});  // the listener's transport lives as long as it
  auto rl = *relayed_end->Listen(circuit);
  auto rc = relay->Dial(nullptr, circuit, b.id);
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  EXPECT_TRUE(dynamic_cast<network::ConnStat*>(rc->get())->Stat().Stats.Limited);
  EXPECT_EQ(dynamic_cast<transport::DatagramCapableConn*>(rc->get()), nullptr);
}

TEST(ScriptedTransport, DialsEndAtTheirScriptedTimesOnTheClock) {
  // Timeline of the two dials: progress of the first at 40ms, its failure at 100ms, success of the
  // second at 250ms. The clock steps of 40, 60 and 150ms land exactly on these points.
  vantle::util::ManualClock clock;
  const Node a = NewNode(), b = NewNode();
  auto t = ScriptedTransport::New(clock, {.protocols = {6}, .proxy = false, .limited = false, .local_peer = a.id});
  const Multiaddr fails = MemAddr("/ip4/1.2.3.4/tcp/1"), works = MemAddr("/ip4/1.2.3.5/tcp/1");
  t->Script(fails, {.after = 100ms, .err = vantle::util::Error::New("refused"), .progress_after = 40ms, .remote = {}});
  t->Script(works, {.after = 250ms, .err = {}, .progress_after = std::nullopt, .remote = {}});
  const auto start = clock.Now();

  transport::DialUpdateQueue updates(4);
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> r1 = vantle::util::Error::New("unset"),
                                                               r2 = vantle::util::Error::New("unset");
  std::thread d1([&] { r1 = t->DialWithUpdates(nullptr, fails, b.id, &updates); });
  std::thread d2([&] { r2 = t->DialWithUpdates(nullptr, works, b.id, &updates); });
  // Each step moves the clock once the dials that should see it wait.
  ASSERT_TRUE(t->WaitSleeping(2));
  clock.Advance(40ms);
  // The update comes from the dialing thread, so this waits for it under a deadline instead of
  // polling once.
  auto u = updates.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Addr, fails);
  // After its update the first dial has to go back to waiting for its end at 100ms; moving the
  // clock before both dials wait again could let one miss the step.
  ASSERT_TRUE(t->WaitSleeping(2));
  clock.Advance(60ms);
  ASSERT_TRUE(t->WaitEnded(1));
  ASSERT_TRUE(t->WaitSleeping(1));
  clock.Advance(150ms);
  // The threads write r1 and r2, so both are joined before either result is read.
  d1.join();
  d2.join();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().Message(), "refused");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ((*r2)->RemotePeer(), b.id);
  for (const auto& d : t->Dials()) {
    ASSERT_TRUE(d.ended.has_value());
    EXPECT_EQ(*d.ended - start, d.addr == fails ? 100ms : 250ms);
  }

  // A dial whose context ends returns at once, without the clock moving.
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  // The clock stays at 250ms and this script needs another 250ms, so only the cancel can end the
  // dial. WaitStarted(3) counts the two earlier dials as well.
  std::thread d3([&] { r1 = t->Dial(ctx, works, b.id); });
  ASSERT_TRUE(t->WaitStarted(3));
  cancel();
  d3.join();
  EXPECT_EQ(r1.error(), vantle::util::ErrCanceled);
}

}  // namespace
}  // namespace p2p::testing
