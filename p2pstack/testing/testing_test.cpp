// The kit's doubles behave as the contracts they stand in for say, so that tests built
// on them fail for the code under test and not for the double.
#include <gtest/gtest.h>

#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"
#include "p2pstack/testing/fake_transport.h"
#include "p2pstack/testing/resource_manager.h"

namespace p2p::testing {
namespace {

using vantle::util::Error;
using vantle::util::Is;

// The parse result is dereferenced unchecked, so pass only well-formed addresses.
multiaddr::Multiaddr MA(std::string_view s) { return *multiaddr::Multiaddr::FromString(s); }

// Each call generates a new key, so two calls give different peers.
peer::ID NewID() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

// A connection's parameters: f sets the fields a test cares about.
template <class F>
std::shared_ptr<FakeConn> Conn(F&& f) {
  FakeConnParams p;
  f(p);
  return FakeConn::New(std::move(p));
}

// Starts from a struct that refuses nothing, whereas New without arguments uses RefuseAll. A test
// names just the refusals it wants.
template <class F>
ResourceRefusals Refusals(F&& f) {
  ResourceRefusals r;
  f(r);
  return r;
}

// This is a view, not a copy, so the text must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The three-byte buffer splits "hello" into reads of 3 and 2 bytes. End of stream may show only
// after the buffered bytes are drained, and closing the write side must leave the opposite
// direction working.
TEST(FakeStream, PipeEndOfStreamAndResets) {
  auto [a, b] = FakeStream::Pair();
  EXPECT_EQ(a->Write(Bytes("hello")).N, 5u);
  ASSERT_TRUE(a->CloseWrite().ok());
  uint8_t buf[3];
  auto r = b->Read(buf);
  EXPECT_EQ(r.N, 3u);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(b->Read(buf).N, 2u);
  EXPECT_EQ(b->Read(buf).Err, manet::ErrEOF);
  EXPECT_EQ(a->Write(Bytes("x")).Err, vantle::util::ErrClosed);

  // The other direction still works, then a reset with a code reaches both ends.
  EXPECT_EQ(b->Write(Bytes("y")).N, 1u);
  EXPECT_EQ(a->Read(buf).N, 1u);
  // The reset may come before the read starts or while it blocks. Both orders must give the same
  // error, so the threads need no further coordination.
  std::thread reader([&, a = a] {
    auto rr = a->Read(buf);
    EXPECT_TRUE(Is(rr.Err, network::NewStreamError(0x1001, true))) << rr.Err.Message();
  });
  ASSERT_TRUE(b->ResetWithError(0x1001).ok());
  reader.join();
  EXPECT_EQ(b->ResetCode(), 0x1001u);
  // ResetCode tells of a reset made by this end: b reports its code, while a, which only received
  // the reset, reports none. The flag in the error differs likewise, true at a and false at b.
  EXPECT_FALSE(a->ResetCode());
  auto w = b->Write(Bytes("z"));
  EXPECT_TRUE(Is(w.Err, network::NewStreamError(0x1001, false)));
  // The same error must match both the coded form and the general reset sentinel, so callers can
  // test for either.
  EXPECT_TRUE(Is(w.Err, network::ErrStreamReset));
}

TEST(FakeStream, ReadDeadline) {
  auto [a, b] = FakeStream::Pair();
  uint8_t buf[1];
  // This deadline is on the real steady clock. Nothing has been written, so the read can only end
  // by timing out.
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)).ok());
  auto r = a->Read(buf);
  EXPECT_EQ(r.Err, manet::ErrIOTimeout);
  EXPECT_TRUE(r.Err.Timeout());
  // A timeout must not spoil the stream: once the deadline is removed, the next read gets its
  // byte.
  ASSERT_TRUE(a->SetReadDeadline(manet::kNoDeadline).ok());
  EXPECT_EQ(b->Write(Bytes("k")).N, 1u);
  EXPECT_EQ(a->Read(buf).N, 1u);
}

TEST(FakeConn, DatagramsOn) {
  auto c = Conn([](FakeConnParams& p) { p.datagrams = true; });
  EXPECT_EQ(c->MaxDatagramSize(), 1280);
  EXPECT_TRUE(c->SetDatagramReadDeadline(manet::kNoDeadline).ok());
  ASSERT_TRUE(c->SendDatagram(Bytes("pkt")).ok());
  ASSERT_EQ(c->SentDatagrams().size(), 1u);
  // The error is injected, not worked out from the size: "big" has 3 bytes, far below the reported
  // maximum of 1280. The check is that the very same error comes back.
  Error too_large = Error::New("DATAGRAM frame too large (max 1200)");
  c->SetSendError(too_large);
  EXPECT_EQ(c->SendDatagram(Bytes("big")).error(), too_large);  // unchanged

  ASSERT_TRUE(c->DeliverDatagram({1, 2, 3}));
  auto got = c->ReceiveDatagram(vantle::util::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint8_t>{1, 2, 3}));

  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  // Cancelling may happen before or during the receive, and either order must end it with the
  // context's error.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = c->ReceiveDatagram(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vantle::util::ErrCanceled);  // exactly the context's error

  // Again the close may win or lose the race with the receive. The lambda holds its own reference
  // to the connection.
  std::thread closer([c] { (void)c->CloseWithError(network::kConnTrimmed); });
  auto after = c->ReceiveDatagram(vantle::util::Background());
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), network::NewConnError(false, network::kConnTrimmed)));
  EXPECT_TRUE(c->IsClosed());
  EXPECT_FALSE(c->SendDatagram(Bytes("late")).ok());
}

TEST(FakeConn, DatagramsOff) {
  // With datagrams off, each datagram call must fail with exactly the configured text, so both
  // known texts are tried.
  for (auto text : {transport::kNoDatagramsUnderlying, transport::kDatagramsNotSupported}) {
    auto c = Conn([&](FakeConnParams& p) { p.no_datagram_text = std::string(text); });
    transport::DatagramCapableConn& d = *c;  // passes the interface test regardless
    EXPECT_EQ(d.MaxDatagramSize(), 0);
    EXPECT_EQ(d.SendDatagram(Bytes("p")).error().Message(), text);
    // A null context is enough here, since the call has to fail without waiting.
    EXPECT_EQ(d.ReceiveDatagram(nullptr).error().Message(), text);
    EXPECT_EQ(d.SetDatagramReadDeadline(manet::kNoDeadline).error().Message(), text);
    EXPECT_FALSE(c->DeliverDatagram({1}));
  }
}

TEST(FakeConn, StreamsAndSettableStats) {
  auto c = Conn([](FakeConnParams& p) { p.id = "c1"; p.remote_peer = NewID(); });
  network::ConnStats st;
  st.Stats.Direction = network::Direction::Inbound;
  st.Stats.Limited = true;
  // No stream is open yet, so reading back 7 shows that Stat returns the value that was set and
  // does not count streams.
  st.NumStreams = 7;
  c->SetStats(st);
  EXPECT_TRUE(c->Stat().Stats.Limited);
  EXPECT_EQ(c->Stat().NumStreams, 7);
  auto s = c->NewStream(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Conn(), c);
  EXPECT_EQ(c->GetStreams().size(), 1u);
  // NewStream returned the local end; this takes the other end of the same pipe, as the remote
  // side would see it.
  auto remote = c->TakeRemoteStream();
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(c->Close().ok());
  uint8_t b[1];
  EXPECT_TRUE(Is(remote->Read(b).Err, network::ErrStreamReset));  // closing resets its streams
  EXPECT_TRUE(Is(c->NewStream(nullptr).error(), network::NewConnError(false, 0)));
}

// New without arguments refuses both kinds of request. Each refusal is counted once, and neither
// may leave an open scope behind.
TEST(RefusingResourceManager, RefusalsLeaveNothingReserved) {
  auto m = RefusingResourceManager::New();
  EXPECT_EQ(m->OpenConnection(network::Direction::Inbound, true, MA("/ip4/1.2.3.4/tcp/1")).error(),
            network::ErrLimitExceeded);
  EXPECT_EQ(m->OpenStream(NewID(), network::Direction::Inbound).error(), network::ErrLimitExceeded);
  EXPECT_EQ(m->RefusedCount(), 2);
  EXPECT_EQ(m->OpenConnScopes(), 0);
  EXPECT_EQ(m->OpenStreamScopes(), 0);
}

TEST(RefusingResourceManager, ConnectionScopeAttachesOnce) {
  auto m = RefusingResourceManager::New(Refusals([](auto& r) { r.conn_limit = 192; }));
  EXPECT_EQ(m->GetConnLimit(), 192);
  auto scope = m->OpenConnection(network::Direction::Outbound, true, MA("/ip4/1.2.3.4/tcp/1"));
  ASSERT_TRUE(scope);
  auto& s = **scope;
  EXPECT_EQ(s.PeerScope(), nullptr);
  // Reserved while no peer is known, so attaching must carry these 100 bytes over to the peer's
  // usage.
  ASSERT_TRUE(s.ReserveMemory(100, 255).ok());
  peer::ID p = NewID();
  ASSERT_TRUE(s.SetPeer(p).ok());
  ASSERT_NE(s.PeerScope(), nullptr);
  EXPECT_EQ(s.PeerScope()->Peer(), p);
  EXPECT_EQ(m->PeerStat(p).NumConnsOutbound, 1);
  EXPECT_EQ(m->PeerStat(p).Memory, 100);  // moved to the peer
  // Uses a different peer, and the attachment to the first must stay.
  auto again = s.SetPeer(NewID());
  EXPECT_EQ(again.error().Message(), "connection scope already attached to a peer");
  s.Done();
  // A second release must not subtract again; the peer's usage is compared with an all-zero stat
  // below.
  s.Done();
  EXPECT_EQ(m->OpenConnScopes(), 0);
  EXPECT_EQ(m->PeerStat(p), network::ScopeStat{});
  EXPECT_EQ(s.ReserveMemory(1, 255).error(), network::ErrScopeClosed);

  // Replaces the whole set of refusals, so opening is admitted and only the attach to a peer
  // fails.
  m->SetRefusals(Refusals([](auto& r) { r.set_peer = true; }));
  auto refused = m->OpenConnection(network::Direction::Inbound, true, MA("/ip4/1.2.3.4/tcp/1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->SetPeer(p).error(), network::ErrLimitExceeded);
  EXPECT_EQ((*refused)->PeerScope(), nullptr);
  (*refused)->Done();
}

TEST(RefusingResourceManager, StreamScopeAttachesToOneProtocol) {
  auto m = RefusingResourceManager::New(Refusals([](auto& r) { r.set_protocol = true; }));
  peer::ID p = NewID();
  auto scope = m->OpenStream(p, network::Direction::Inbound);
  ASSERT_TRUE(scope);
  auto& s = **scope;
  // OpenStream is given the peer, so the stream counts against it at once, with no attach step as
  // for connections.
  EXPECT_EQ(m->PeerStat(p).NumStreamsInbound, 1);
  EXPECT_EQ(s.SetProtocol("/ipfs/id/1.0.0").error(), network::ErrLimitExceeded);
  EXPECT_EQ(s.ProtocolScope(), nullptr);  // a refused attach stays unattached
  // With the refusals cleared, the same scope can attach: a refusal must not use up its one
  // attachment.
  m->SetRefusals({});
  ASSERT_TRUE(s.SetProtocol("/ipfs/id/1.0.0").ok());
  EXPECT_EQ(s.ProtocolScope()->Protocol(), "/ipfs/id/1.0.0");
  EXPECT_EQ(s.SetProtocol("/ipfs/ping/1.0.0").error().Message(), "stream scope already attached to a protocol");
  ASSERT_TRUE(s.SetService("libp2p.identify").ok());
  EXPECT_EQ(s.ServiceScope()->Name(), "libp2p.identify");

  // A stream whose protocol the manager refuses is left unset on the stream too.
  auto [a, b] = FakeStream::Pair();
  m->SetRefusals(Refusals([](auto& r) { r.set_protocol = true; }));
  auto s2 = m->OpenStream(p, network::Direction::Outbound);
  ASSERT_TRUE(s2);
  a->SetScope(*s2);
  // The stream has to ask its scope before it stores the protocol, otherwise the name would remain
  // after the refusal.
  EXPECT_FALSE(a->SetProtocol("/x").ok());
  EXPECT_EQ(a->Protocol(), "");
  (*s2)->Done();
  s.Done();
  // The outbound scope was already released, so this Done must bring both the peer's inbound count
  // and the number of open stream scopes to zero.
  EXPECT_EQ(m->PeerStat(p).NumStreamsInbound, 0);
  EXPECT_EQ(m->OpenStreamScopes(), 0);
}

// With a limit of 1024, the first 512 bytes fit. Another 512 would make 1024, above the 512 open
// to priority 127 but within the full limit open to 255. One byte more makes 1025 and fails even
// at 255.
TEST(RefusingResourceManager, PeerSpanHonoursThePeersMemoryLimit) {
  auto m = RefusingResourceManager::New(Refusals([](auto& r) { r.peer_memory_limit = 1024; }));
  peer::ID p = NewID();
  std::shared_ptr<network::ResourceScopeSpan> span;
  ASSERT_TRUE(m->ViewPeer(p, [&](network::PeerScope& ps) -> vantle::util::Status {
                 auto r = ps.BeginSpan();
                 if (!r) return r.error();
                 // The span is kept through a shared pointer, because it is used after the
                 // ViewPeer callback has returned.
                 span = *r;
                 return {};
               }).ok());
  ASSERT_TRUE(span->ReserveMemory(512, 255).ok());
  EXPECT_FALSE(span->ReserveMemory(512, 127).ok());  // beyond half the limit at 127
  ASSERT_TRUE(span->ReserveMemory(512, 255).ok());
  EXPECT_EQ(span->ReserveMemory(1, 255).error(), network::ErrLimitExceeded);
  EXPECT_EQ(m->PeerStat(p).Memory, 1024);
  // Ending the span gives all its memory back to the peer, including what several reservations
  // added up.
  span->Done();
  EXPECT_EQ(m->PeerStat(p).Memory, 0);
}

TEST(FakeTransport, RelayLike) {
  auto t = FakeTransport::RelayLike();
  EXPECT_EQ(t->Protocols(), std::vector<int>{290});
  EXPECT_TRUE(t->Proxy());
  auto relayed = MA("/ip4/1.2.3.4/tcp/1/p2p-circuit");
  EXPECT_TRUE(t->CanDial(relayed));
  EXPECT_FALSE(t->CanDial(MA("/ip4/1.2.3.4/tcp/1")));
  EXPECT_TRUE(t->SkipResolve(nullptr, relayed));
  auto c = t->Dial(nullptr, relayed, NewID());
  ASSERT_TRUE(c);
  // Dial returns the transport's connection type, so the stats are reached by a cast to the
  // separate ConnStat interface, which the fake must also implement.
  auto* stat = dynamic_cast<network::ConnStat*>(c->get());
  ASSERT_NE(stat, nullptr);
  EXPECT_TRUE(stat->Stat().Stats.Limited);
  EXPECT_EQ((*c)->Transport(), t);
  EXPECT_EQ(transport::ListenOrder(*t), 0);
}

TEST(FakeTransport, DialUpdatesScriptedErrorsAndListeners) {
  auto t = FakeTransport::Ordered({6}, 0);
  auto addr = MA("/ip4/10.0.0.1/tcp/4001");
  // Room for one update is enough, as a dial offers a single progress update.
  transport::DialUpdateQueue q(1);
  peer::ID p = NewID();
  auto c = t->DialWithUpdates(nullptr, addr, p, &q);
  ASSERT_TRUE(c);
  // TryRecv does not wait, so the update must already be queued when the dial returns.
  auto u = q.TryRecv();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Kind, transport::DialUpdateKind::UpdateKindHandshakeProgressed);
  EXPECT_EQ(u->Addr, addr);
  EXPECT_EQ(u->Conn, nullptr);

  Error refused = Error::New("connection refused");
  t->SetDialError(addr, refused);
  EXPECT_EQ(t->Dial(nullptr, addr, p).error(), refused);
  // The plain, failing Dial was given no queue and must not reach the earlier one. It is still
  // recorded, which makes two dials.
  EXPECT_FALSE(q.TryRecv());
  ASSERT_EQ(t->Dials().size(), 2u);
  EXPECT_EQ(t->Dials()[1].peer, p);

  auto l = t->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  // Closing the transport must also close the listener it handed out, so Accept fails instead of
  // blocking.
  ASSERT_TRUE(t->Close().ok());
  EXPECT_EQ((*l)->Accept().error(), transport::ErrListenerClosed);
  EXPECT_EQ(t->CloseCount(), 1);
}

// A web-like transport: its resolver adds a server name, its listeners open after QUIC's.
TEST(FakeTransport, ResolverAndListenOrder) {
  FakeTransportParams params;
  params.protocols = {static_cast<int>(multiaddr::P_WSS)};
  params.listen_order = 2;
  params.resolve = [](const multiaddr::Multiaddr& m) -> vantle::util::Result<std::vector<multiaddr::Multiaddr>> {
    // An address without a DNS name is returned as it is. For example.com the resolver appends
    // /sni/example.com to the whole address.
    auto host = m.ValueForProtocol(multiaddr::P_DNS);
    if (!host) return std::vector<multiaddr::Multiaddr>{m};
    return std::vector<multiaddr::Multiaddr>{m.Encapsulate(MA("/sni/" + *host))};
  };
  auto t = FakeTransport::New(std::move(params));
  auto addr = MA("/dns/example.com/tcp/443/wss");
  auto r = t->Resolve(nullptr, addr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].String(), "/dns/example.com/tcp/443/wss/sni/example.com");
  EXPECT_EQ(transport::ListenOrder(*t), 2);
  EXPECT_FALSE(t->Proxy());
  EXPECT_FALSE(t->SkipResolve(nullptr, addr));
  EXPECT_TRUE(t->CanDial(addr));
  auto plain = FakeTransport::Ordered({6}, 0);
  // Without a resolver function, Resolve hands back the address unchanged, even one whose protocol
  // this transport does not list.
  EXPECT_EQ(plain->Resolve(nullptr, addr)->front(), addr);
}

TEST(FakeGater, BlocksPickedAddressesAndCounts) {
  auto g = FakeGater::WithBlockedAddrs(
      [](const multiaddr::Multiaddr& a) { return a.ValueForProtocol(multiaddr::P_IP4).value_or("") == "100.64.0.2"; });
  peer::ID p = NewID();
  EXPECT_TRUE(g->InterceptPeerDial(p));
  EXPECT_FALSE(g->InterceptAddrDial(p, MA("/ip4/100.64.0.2/udp/1/quic-v1")));
  EXPECT_TRUE(g->InterceptAddrDial(p, MA("/ip4/100.64.0.3/udp/1/quic-v1")));
  auto c = FakeConn::New();
  EXPECT_TRUE(g->InterceptAccept(*c));
  EXPECT_TRUE(g->InterceptSecured(network::Direction::Inbound, p, *c));
  EXPECT_TRUE(g->InterceptUpgraded(*c).Allow);
  auto n = g->Asked();
  // Refused questions count as well: one address was blocked and one allowed.
  EXPECT_EQ(n.addr_dial, 2);
  EXPECT_EQ(n.peer_dial, 1);
  EXPECT_EQ(n.upgraded, 1);
}

TEST(FakeNetwork, NotifiesAndReportsConnectedness) {
  FakeNetwork net;
  int connected = 0, disconnected = 0;
  auto bundle = std::make_shared<network::NotifyBundle>();
  bundle->ConnectedF = [&](network::Network&, const std::shared_ptr<network::Conn>&) { ++connected; };
  bundle->DisconnectedF = [&](network::Network&, const std::shared_ptr<network::Conn>&) { ++disconnected; };
  net.Notify(bundle);
  net.Notify(bundle);  // a second registration has no further effect

  peer::ID p = NewID();
  auto relayed = Conn([&](FakeConnParams& c) {
    c.remote_peer = p;
    c.remote_addr = MA("/ip4/1.2.3.4/tcp/1/p2p-circuit");
  });
  network::ConnStats limited;
  limited.Stats.Limited = true;
  relayed->SetStats(limited);
  net.AddConn(relayed);
  EXPECT_EQ(net.Connectedness(p), network::Connectedness::Limited);
  // A limited connection alone does not carry a new stream unless the context explicitly allows
  // it.
  EXPECT_EQ(net.NewStream(nullptr, p).error(), network::ErrLimitedConnection);
  EXPECT_TRUE(net.NewStream(network::WithAllowLimitedConn(nullptr, "ping"), p).ok());
  auto direct = Conn([&](FakeConnParams& c) { c.remote_peer = p; });
  net.AddConn(direct);
  // The relayed connection is still there, so a direct one must outrank it.
  EXPECT_EQ(net.Connectedness(p), network::Connectedness::Connected);
  // Two connections were added with the bundle registered twice; counting the second registration
  // would give 4.
  EXPECT_EQ(connected, 2);

  // One StopNotify must undo both registrations, and it comes before the removal so that no
  // disconnect is reported.
  net.StopNotify(bundle);
  net.RemoveConn(direct);
  EXPECT_EQ(disconnected, 0);
  // Just the direct connection was removed, so the relayed one remains.
  EXPECT_EQ(net.ConnsToPeer(p).size(), 1u);
  EXPECT_EQ(net.DialPeer(nullptr, NewID()).error(), network::ErrNoUsableConn);
}

}  // namespace
}  // namespace p2p::testing
