/*
 * Runs ConnManager over real loopback sockets: one manager listens, another dials, and the tests
 * compare ports, socket counts, negotiated protocols and close errors on both sides. The helpers
 * build managers, TLS settings and bounded waits, so a lost packet or a stuck thread fails a test
 * instead of hanging it. Tests of idle collection hand the manager a timer service on a manual
 * clock and step time themselves, while handshakes and closes still run in real time. The last
 * tests lend the manager a socket and check that it gives the socket back open.
 */
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/fd.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/transport/quicreuse/quic_listener.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/internal/handshake/test_tls.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys/addr.h"

namespace p2p::quicreuse {
namespace {

using multiaddr::Multiaddr;
using vantle::util::testutil::Soon;

// Unwraps without a check, so pass only literals that are known to parse.
Multiaddr Addr(const std::string& s) { return *Multiaddr::FromString(s); }

std::unique_ptr<ConnManager> NewManager(ConnManagerOptions opts = {}) {
  quic::StatelessResetKey srk{};
  quic::handshake::TokenProtectorKey tk{};
  srk[0] = 1;
  tk[0] = 2;
  auto m = ConnManager::New(srk, tk, std::move(opts));
  EXPECT_TRUE(m);
  return std::move(*m);
}

// `alpns` must not be empty: its first entry is read for the base settings before the whole list
// is moved in. The settings are copied first, so the object the test helper returned is not
// changed.
TLSConfigPtr ServerTLS(std::vector<std::string> alpns) {
  auto c = std::make_shared<quic::handshake::TLSConfig>(*quic::testing::LocalhostServerTLS(alpns[0].c_str()));
  c->NextProtos = std::move(alpns);
  return c;
}
// The order of `alpns` matters here, because the server picks by the client's order of offers.
TLSConfigPtr ClientTLS(std::vector<std::string> alpns) {
  auto c =
      std::make_shared<quic::handshake::TLSConfig>(*quic::testing::LocalhostClientTLS(alpns[0].c_str(), "localhost"));
  c->NextProtos = std::move(alpns);
  return c;
}

Multiaddr QuicAddrOf(const Listener& l) { return l.Multiaddrs().at(0); }

// Twenty seconds bound a dial or accept, so a handshake that never ends is reported as an error.
vantle::util::ContextPtr SoonCtx() {
  return vantle::util::WithTimeout(vantle::util::Background(), std::chrono::seconds(20)).first;
}

// The application close the peer sent, once the connection has ended.
const quic::qerr::ApplicationError* RemoteClose(const std::shared_ptr<quic::Connection>& c) {
  // Null means either that the connection did not end in time or that it ended with something
  // other than an application close.
  if (!c->Context()->Wait(Soon())) return nullptr;
  // The returned pointer points into this stored error, which must therefore outlive the call. The
  // next call on the same thread overwrites it, so read one result before asking for another.
  static thread_local vantle::util::Error keep;
  keep = c->Context()->Cause();
  return keep.As<quic::qerr::ApplicationError>();
}

TEST(ConnManager, TwoProtocolsShareOneSocketEachSeesItsOwn) {
  auto a = NewManager();
  auto b = NewManager();
  auto la = a->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(la) << la.error().Message();
  // The first listen asked for port 0, so the port really bound is read back. Listening on that
  // exact address is what makes the second listen join the first socket.
  const Multiaddr addr = QuicAddrOf(**la);
  auto lb = a->ListenQUIC(addr, ServerTLS({"test-b"}), nullptr);
  ASSERT_TRUE(lb) << lb.error().Message();
  EXPECT_EQ(quic::addrString((*la)->Addr()), quic::addrString((*lb)->Addr()));
  EXPECT_EQ(a->SocketCountForTesting(), 1u);

  // "other" is free but "libp2p" is taken, and one clash refuses the whole list. Nothing of it is
  // registered.
  auto dup = a->ListenQUIC(addr, ServerTLS({"other", "libp2p"}), nullptr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "already listening for protocol libp2p");

  // The dials are made in the opposite order to the accepts below. With one common queue the first
  // accept would tend to return "test-b"; with a queue for each listener the order cannot matter.
  auto cb = b->DialQUIC(SoonCtx(), addr, ClientTLS({"test-b"}), nullptr);
  ASSERT_TRUE(cb) << cb.error().Message();
  auto ca = b->DialQUIC(SoonCtx(), addr, ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto got = (*la)->Accept(SoonCtx());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->ConnectionState().TLS.NegotiatedProtocol, "libp2p");
  got = (*lb)->Accept(SoonCtx());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->ConnectionState().TLS.NegotiatedProtocol, "test-b");

  // Nobody registered what this client offers: the handshake fails.
  auto none = b->DialQUIC(SoonCtx(), addr, ClientTLS({"x", "y"}), nullptr);
  EXPECT_FALSE(none);
  (void)(*la)->Close();
  (void)(*lb)->Close();
}

TEST(ConnManager, ChoosesTLSByTheClientsFirstRegisteredOffer) {
  auto x = ServerTLS({"x"});
  auto y = ServerTLS({"y"});
  auto lookup = [&](const std::string& p) -> TLSConfigPtr { return p == "x" ? x : p == "y" ? y : nullptr; };
  quic::handshake::ClientHelloInfo hello;
  // "z" is not registered and is skipped, then "y" matches before "x" is looked at. The client's
  // order decides.
  hello.SupportedProtos = {"z", "y", "x"};
  auto got = ChooseTLSConfig(hello, lookup);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, y);
  hello.SupportedProtos = {"a", "b"};
  got = ChooseTLSConfig(hello, lookup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no supported protocol found. offered: [a b]");
  // A registration with its own per-client hook answers for itself.
  auto hooked = std::make_shared<quic::handshake::TLSConfig>(*x);
  // The lookup below returns `hooked` for whatever it is asked, so getting `y` back shows that the
  // hook's answer replaced the registered settings.
  hooked->GetConfigForClient = [&](const quic::handshake::ClientHelloInfo&) -> vantle::util::Result<TLSConfigPtr> {
    return y;
  };
  hello.SupportedProtos = {"x"};
  got = ChooseTLSConfig(hello, [&](const std::string&) -> TLSConfigPtr { return hooked; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, y);
}

TEST(ConnManager, SeventeenthQueuedConnectionIsRefused) {
  auto a = NewManager();
  auto b = NewManager();
  auto l = a->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(l);
  // Kept in dial order, so that an index reported by a watcher further down leads back to its
  // connection.
  std::vector<std::shared_ptr<quic::Connection>> conns;
  // Nobody accepts during this loop, so the connections pile up in the listener's queue, whose
  // default length these tests take to be 16.
  for (int i = 0; i < 16; ++i) {
    auto c = b->DialQUIC(SoonCtx(), QuicAddrOf(**l), ClientTLS({"libp2p"}), nullptr);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    conns.push_back(*c);
  }
  // The seventeenth is closed as soon as its handshake ends; on a loaded machine the
  // close may arrive before the dial returns, which then fails with it.
  auto last = b->DialQUIC(SoonCtx(), QuicAddrOf(**l), ClientTLS({"libp2p"}), nullptr);
  // Both outcomes carry the same code and text; only the place where they show up differs.
  if (last) {
    const auto* closed = RemoteClose(*last);
    ASSERT_NE(closed, nullptr);
    EXPECT_TRUE(closed->Remote);
    EXPECT_EQ(closed->ErrorCode, 1u);
    EXPECT_EQ(closed->ErrorMessage, "queue full");
  } else {
    EXPECT_NE(last.error().Message().find("Application error 0x1 (remote): queue full"), std::string::npos)
        << last.error().Message();
  }
  // Sixteen wait in the queue; take fifteen, and closing the listener closes the last.
  vantle::util::Chan<size_t> ended(16);
  // There is one slot for each connection, so TrySend finds room even if all sixteen end. The
  // watchers report an index because the server may have queued the connections in another order
  // than they were dialled, so the one left over is not assumed to be the last.
  std::vector<vantle::util::AfterDoneHandle> watches;
  for (size_t i = 0; i < 16; ++i) {
    watches.push_back(conns[i]->Context()->AfterDone([&ended, i] { ended.TrySend(i); }));
  }
  for (int i = 0; i < 15; ++i) ASSERT_TRUE((*l)->Accept(SoonCtx())) << i;
  // Taking a connection from the queue must not end it, and the one still queued is open too.
  EXPECT_FALSE(ended.TryRecv());
  (void)(*l)->Close();
  // The queue was drained by Close, so this Accept has nothing left to hand out and reports the
  // closed listener.
  EXPECT_TRUE(vantle::util::Is((*l)->Accept(SoonCtx()).error(), transport::ErrListenerClosed));
  // The first index to arrive belongs to the connection that was still queued when the listener
  // closed.
  auto first = ended.Recv(Soon());
  ASSERT_TRUE(first);
  const auto* closing = RemoteClose(conns[*first]);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->ErrorCode, kCodeClosing);
  EXPECT_EQ(closing->ErrorMessage, "closing");
  // The callbacks hold `ended` by reference, so they are stopped before it goes out of scope.
  for (auto& w : watches) w.Stop();
}

TEST(ConnManager, ListenersAnswerClosedAfterManagerClose) {
  auto a = NewManager();
  auto l = a->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(l);
  // The thread may already be blocked in Accept when the manager closes, or may get there
  // afterwards. Either way it must see the same error, so the test needs no synchronisation
  // between the two.
  std::thread waiter([&] {
    auto r = (*l)->Accept(SoonCtx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "listener closed");
  });
  EXPECT_TRUE(a->Close());
  waiter.join();
  // The closed state lasts: a later Accept fails in the same way, without waiting for its context.
  EXPECT_EQ((*l)->Accept(SoonCtx()).error().Message(), "listener closed");
  (void)(*l)->Close();
}

TEST(ConnManager, DialsLeaveFromTheListeningPortAndShareOneDialSocket) {
  auto a = NewManager();
  auto b = NewManager();
  auto la = a->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(la);
  const Multiaddr target = QuicAddrOf(**la);

  // B listens on nothing yet: two dials share one 0.0.0.0 socket.
  auto c1 = b->DialQUIC(SoonCtx(), target, ClientTLS({"libp2p"}), nullptr);
  auto c2 = b->DialQUIC(SoonCtx(), target, ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c1 && c2);
  // Equal local ports, together with the count of one, show that the second dial reused the first
  // one's socket.
  EXPECT_EQ(quic::addrPort((*c1)->LocalAddr()), quic::addrPort((*c2)->LocalAddr()));
  EXPECT_EQ(b->SocketCountForTesting(), 1u);
  const uint16_t dialPort = quic::addrPort((*c1)->LocalAddr());

  // A listen on 0.0.0.0 takes that socket over.
  auto lAny = b->ListenQUIC(Addr("/ip4/0.0.0.0/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(lAny);
  // The listen asked for port 0 and could have received a new port. Getting the dial port shows
  // that the existing socket was reused.
  EXPECT_EQ(quic::addrPort((*lAny)->Addr()), dialPort);
  EXPECT_EQ(b->SocketCountForTesting(), 1u);

  // A listener on 127.0.0.1, the route's preferred source towards A: dials leave from it.
  auto lLoop = b->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(lLoop);
  auto c3 = b->DialQUIC(SoonCtx(), target, ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c3);
  EXPECT_EQ(quic::addrPort((*c3)->LocalAddr()), quic::addrPort((*lLoop)->Addr()));
  // The three connections may be accepted in a different order from the dials, so each source port
  // only has to be one of the two expected.
  for (int i = 0; i < 3; ++i) {
    auto in = (*la)->Accept(SoonCtx());
    ASSERT_TRUE(in);
    const uint16_t from = quic::addrPort((*in)->RemoteAddr());
    EXPECT_TRUE(from == dialPort || from == quic::addrPort((*lLoop)->Addr())) << from;
  }
  (void)(*la)->Close();
  (void)(*lAny)->Close();
  (void)(*lLoop)->Close();
}

TEST(ConnManager, IdleSocketIsCollectedAndItsPortCanBeListenedOnAgain) {
  // The clock and the timer service are declared before the manager that uses them, so they are
  // destroyed after it. Time moves only through Advance, which makes the idle periods exact.
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  ConnManagerOptions opts;
  opts.timers = &timers;
  auto m = NewManager(opts);
  auto peer = NewManager();
  auto lp = peer->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(lp);

  auto l = m->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(l);
  const Multiaddr fixed = QuicAddrOf(**l);
  auto c = m->DialQUIC(SoonCtx(), QuicAddrOf(**lp), ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(quic::addrPort((*c)->LocalAddr()), quic::addrPort((*l)->Addr()));
  (void)(*c)->CloseWithError(0, "");
  ASSERT_TRUE((*c)->Context()->Wait(Soon()));
  (void)(*l)->Close();

  clock.Advance(std::chrono::seconds(10));
  // Ten seconds are too short for collection, even with both users gone.
  EXPECT_EQ(m->SocketCountForTesting(), 1u);
  // The connection's end gives the dial's reference back on its own thread; each pass
  // after that collects the socket.
  bool relistened = false;
  // The deadline is in real time, because the reference comes back on another thread, while each
  // pass moves the manual clock on by 30 seconds.
  for (auto deadline = Soon(); !relistened && std::chrono::steady_clock::now() < deadline;) {
    clock.Advance(std::chrono::seconds(30));
    // A collected socket may still be closing. Its port can be bound again only once that is
    // finished, so the wait comes before the new listen.
    ASSERT_TRUE(m->WaitClosesForTesting(Soon()));
    if (m->SocketCountForTesting() != 0) continue;
    auto again = m->ListenQUIC(fixed, ServerTLS({"libp2p"}), nullptr);
    ASSERT_TRUE(again) << again.error().Message();
    relistened = true;
    (void)(*again)->Close();
  }
  EXPECT_TRUE(relistened);
  (void)(*lp)->Close();
}

TEST(ConnManager, IdleTimerBounds) {
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  ConnManagerOptions opts;
  opts.timers = &timers;
  auto m = NewManager(opts);
  // Only the socket is needed, so nothing has to answer on port 9. The returned transport carries
  // a reference for the caller, and giving it back with DecreaseCount is what starts the idle
  // time.
  auto t = m->TransportForDial("udp4", *quic::parseAddr("127.0.0.1:9"));
  ASSERT_TRUE(t);
  (*t)->DecreaseCount();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(m->SocketCountForTesting(), 1u);
  // This makes 40 seconds of idling in total: the socket was kept at 10 and must be gone now.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(m->SocketCountForTesting(), 0u);
  EXPECT_FALSE(m->TransportForDial("udp5", *quic::parseAddr("127.0.0.1:9")));
}

TEST(ConnManager, SharedNonQUICPacketConnReadsWhileQUICGoesOn) {
  auto a = NewManager();
  auto b = NewManager();
  auto local = *quic::parseAddr("127.0.0.1:0");
  // No socket is open yet, so there is none to share, and the call must not open one by itself.
  EXPECT_FALSE(a->SharedNonQUICPacketConn("udp4", local));
  auto l = a->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(l);
  auto pc = a->SharedNonQUICPacketConn("udp4", (*l)->Addr());
  ASSERT_TRUE(pc) << pc.error().Message();
  // A first read opens the queue; with the deadline past it ends at once.
  ASSERT_TRUE((*pc)->SetReadDeadline(std::chrono::steady_clock::now()));
  uint8_t buf[64];
  EXPECT_FALSE((*pc)->ReadFrom(buf));
  // Clears the expired deadline, so that the read below can wait for the datagram.
  ASSERT_TRUE((*pc)->SetReadDeadline(vantle::util::MonoTime{}));

  vantle::util::UniqueFd raw(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A first byte with its two top bits clear is not a QUIC packet, which sends this datagram to
  // the shared reader.
  const uint8_t msg[] = {0x00, 'h', 'i'};
  const auto to = (*l)->Addr();
  ASSERT_EQ(::sendto(raw.get(), msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&to), quic::addrLen(to)), 3);
  auto got = (*pc)->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  EXPECT_EQ(buf[1], 'h');

  // The packet reader is still open here, so a finished handshake shows that it does not take QUIC
  // packets away from the listener.
  auto c = b->DialQUIC(SoonCtx(), QuicAddrOf(**l), ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*l)->Accept(SoonCtx()));
  (void)(*pc)->Close();
  (void)(*l)->Close();
}

// A caller's own Transport on a 0.0.0.0 socket, as it would lend it.
struct Lent {
  std::shared_ptr<quic::packetSocket> sock;
  std::shared_ptr<quic::Transport> tr;
};
Lent MakeLent(const char* laddr) {
  auto sock = quic::packetSocket::ListenUDP(*quic::parseAddr(laddr));
  EXPECT_TRUE(sock);
  auto tr = std::make_shared<quic::Transport>();
  // The Transport and the returned struct share one socket, which lets the tests check the socket
  // after the manager has dropped it.
  tr->Conn = *sock;
  return {*sock, tr};
}

TEST(ConnManager, LendTransportRefusals) {
  auto m = NewManager();
  auto lent = MakeLent("0.0.0.0:0");
  auto specific = MakeLent("127.0.0.1:0");
  auto unixSock = quic::packetSocket::Adopt(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(unixSock);
  // This lend succeeds and occupies the port, which sets up the duplicate case in the table.
  ASSERT_TRUE(m->LendTransport("udp4", lent.tr, lent.sock));
  const std::string dupMsg = fmt::format("already have global dialer for port {}", quic::addrPort(lent.sock->LocalAddr()));
  struct Case {
    std::string network;
    std::shared_ptr<quic::packetSocket> sock;
    std::string want;
  } cases[] = {
      {"udp4", *unixSock, "lent packet connection's local address is not a UDP address"},
      {"udp5", lent.sock, "invalid network: must be either udp4 or udp6"},
      {"udp4", specific.sock, "adding transport for specific IP not supported"},
      {"udp4", lent.sock, dupMsg},
  };
  // The Transport stays the same in each case and only the network and the socket vary, so the
  // message can be traced to those two.
  for (const auto& c : cases) {
    auto got = m->LendTransport(c.network, lent.tr, c.sock);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Only the first lend counts; a refused one leaves no entry behind.
  EXPECT_EQ(m->SocketCountForTesting(), 1u);
}

TEST(ConnManager, DialsLeaveFromALentSocketAndCloseOnlySignalsTheLender) {
  auto peer = NewManager();
  auto lp = peer->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), ServerTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(lp);
  auto m = NewManager();
  auto lent = MakeLent("0.0.0.0:0");
  const uint16_t port = quic::addrPort(lent.sock->LocalAddr());
  auto done = m->LendTransport("udp4", lent.tr, lent.sock);
  ASSERT_TRUE(done) << done.error().Message();

  auto c = m->DialQUIC(SoonCtx(), QuicAddrOf(**lp), ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(quic::addrPort((*c)->LocalAddr()), port);
  auto in = (*lp)->Accept(SoonCtx());
  ASSERT_TRUE(in);
  EXPECT_EQ(quic::addrPort((*in)->RemoteAddr()), port);
  EXPECT_EQ(m->SocketCountForTesting(), 1u);

  // The channel carries no value: being closed is the whole signal that the manager has let go of
  // the socket. It must stay open while the manager is still using it.
  EXPECT_FALSE((*done)->Closed());
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE((*done)->Closed());
  EXPECT_TRUE(vantle::util::Is((*done)->Recv(Soon()).error(), vantle::util::ErrClosed));
  // The lender's Transport and socket still work: the connection lives on.
  EXPECT_FALSE(lent.sock->Closed());
  EXPECT_FALSE((*c)->Context()->Done());
  const uint8_t ping[] = {0x00};
  EXPECT_TRUE(lent.tr->WriteTo(ping, (*lp)->Addr()));
  (void)(*c)->CloseWithError(0, "");
  (void)(*lp)->Close();
}

TEST(ConnManager, IdleCollectionOfALentSocketLeavesItOpen) {
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  ConnManagerOptions opts;
  opts.timers = &timers;
  auto m = NewManager(opts);
  auto lent = MakeLent("0.0.0.0:0");
  auto done = m->LendTransport("udp4", lent.tr, lent.sock);
  ASSERT_TRUE(done);
  // Never used: never idle, so never collected.
  clock.Advance(std::chrono::seconds(60));
  // Waits for pending closes, so that the count below cannot miss a collection still under way.
  ASSERT_TRUE(m->WaitClosesForTesting(Soon()));
  EXPECT_EQ(m->SocketCountForTesting(), 1u);

  // Using the lent socket once and giving it back makes it subject to idle collection, like a
  // socket the manager opened itself.
  auto t = m->TransportForDial("udp4", *quic::parseAddr("127.0.0.1:9"));
  ASSERT_TRUE(t);
  EXPECT_EQ(quic::addrPort((*t)->LocalAddr()), quic::addrPort(lent.sock->LocalAddr()));
  (*t)->DecreaseCount();
  clock.Advance(std::chrono::seconds(40));
  ASSERT_TRUE(m->WaitClosesForTesting(Soon()));
  EXPECT_EQ(m->SocketCountForTesting(), 0u);
  // Collection gives the lender the same signal as closing the manager does.
  auto r = (*done)->Recv(Soon());
  ASSERT_FALSE(r);
  EXPECT_TRUE(vantle::util::Is(r.error(), vantle::util::ErrClosed));
  EXPECT_FALSE(lent.sock->Closed());
  // UDP needs no receiver, so a successful write only shows that the lender's socket and Transport
  // still work.
  const uint8_t ping[] = {0x00};
  EXPECT_TRUE(lent.tr->WriteTo(ping, *quic::parseAddr("127.0.0.1:9")));
}

}  // namespace
}  // namespace p2p::quicreuse
