/*
 * Exercises the QUIC transport over real loopback sockets: dialling, streams, datagrams, gating,
 * resource scopes and hole punching. Node bundles a socket manager, a fresh key and a transport,
 * and Connect joins two nodes and returns both ends, the dialler's first. Accept blocks, so it
 * runs on a helper thread, which is joined after a connection has arrived or the listener was
 * closed. The hole punch dials run on a manual clock, so their timers fire only when a test
 * advances it, while the packets still cross real sockets. The error mapping and wait range tests
 * need no network at all.
 */
#include "p2pstack/p2p/transport/quic/transport.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "util/chan.h"
#include "util/executor.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/security/tls/identity.h"
#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/resource_manager.h"
#include "quic/conn/datagram_queue.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"
#include "quic/streams/stream_errors.h"
#include "quic/sys/addr.h"
#include "quic/transport/transport.h"

namespace p2p::libp2pquic {
namespace {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::testutil::Soon;

// Dereferences the parse result unchecked, so pass valid literals only.
Multiaddr Addr(const std::string& s) { return *Multiaddr::FromString(s); }

// Drops the cancel function that comes with the context, so only the timeout ends it. The default
// of 20 seconds keeps a broken test from hanging for good.
vantle::util::ContextPtr Ctx(std::chrono::nanoseconds d = std::chrono::seconds(20)) {
  return vantle::util::WithTimeout(vantle::util::Background(), d).first;
}

using vantle::util::testutil::Eventually;

// One peer. Declare nodes before the connections made from them: locals are destroyed in reverse,
// and a connection holds the transport, which still points at the node's socket manager.
struct Node {
  explicit Node(std::vector<Option> opts = {}, std::shared_ptr<connmgr::ConnectionGater> gater = nullptr,
                std::shared_ptr<network::ResourceManager> rcmgr = nullptr) {
    quic::StatelessResetKey srk{};
    quic::handshake::TokenProtectorKey tk{};
    cm = std::move(*quicreuse::ConnManager::New(srk, tk));
    keys = *crypto::GenerateEd25519Key();
    id = *peer::IDFromPrivateKey(*keys.priv);
    auto t = NewTransport(keys.priv, cm.get(), {}, std::move(gater), std::move(rcmgr), std::move(opts));
    // ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(t) << t.error().Message();
    tpt = *t;
  }
  ~Node() {
    if (ln) (void)ln->Close();
  }
  Multiaddr Listen() {
    // Port 0 lets the system pick a free port, so tests can run side by side; the returned address
    // carries the real one.
    auto l = tpt->Listen(Addr("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(l) << l.error().Message();
    ln = *l;
    return ln->Multiaddr();
  }
  // Must stay above `tpt` and `ln`. Members are destroyed in reverse order, and the transport
  // keeps only a raw pointer to this manager.
  std::unique_ptr<quicreuse::ConnManager> cm;
  crypto::KeyPair keys;
  peer::ID id;
  std::shared_ptr<transport::Transport> tpt;
  std::shared_ptr<transport::Listener> ln;
};

// Starts listening on `to` only when it has no listener yet, so repeated calls add connections to
// the same address. A failed side comes back null; callers assert on both.
std::pair<std::shared_ptr<transport::CapableConn>, std::shared_ptr<transport::CapableConn>> Connect(Node& from,
                                                                                                      Node& to) {
  const auto addr = to.ln ? to.ln->Multiaddr() : to.Listen();
  std::shared_ptr<transport::CapableConn> in;
  // The accept needs its own thread because the dial below blocks too. `in` is written there and
  // read only after the join, so it needs no lock.
  std::thread acc([&] {
    auto c = to.ln->Accept();
    if (c) in = *c;
  });
  auto out = from.tpt->Dial(Ctx(), addr, to.id);
  acc.join();
  EXPECT_TRUE(out) << out.error().Message();
  return {out ? *out : nullptr, in};
}

// The cast to a reference throws when the connection has no datagram interface, rather than
// yielding a null to dereference.
transport::DatagramCapableConn& DG(const std::shared_ptr<transport::CapableConn>& c) {
  return dynamic_cast<transport::DatagramCapableConn&>(*c);
}

TEST(QuicTransport, ConnectsWithPeerIDsFromCertificatesStreamsAndDatagrams) {
  Node a({WithDatagrams()}), b({WithDatagrams()});
  // `b` dials and `a` accepts, so the remote peer of `out` is `a`, and that of `in` is `b`.
  auto [out, in] = Connect(b, a);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->RemotePeer(), a.id);
  EXPECT_EQ(in->RemotePeer(), b.id);
  EXPECT_TRUE(in->RemotePublicKey()->Equals(*b.keys.pub));
  EXPECT_EQ(out->ConnState().Transport, "quic-v1");
  auto& dOut = dynamic_cast<network::Conn&>(*out);
  EXPECT_EQ(dOut.ID(), out->LocalMultiaddr().String() + "->" + out->RemoteMultiaddr().String());
  EXPECT_EQ(out->RemoteMultiaddr(), a.ln->Multiaddr());

  // Eight streams at once, each echoed.
  constexpr int kStreams = 8;
  std::vector<std::thread> echo;
  for (int i = 0; i < kStreams; ++i) {
    // Each thread copies the shared_ptr and takes whichever stream arrives next. Thread 3 need not
    // serve client 3: the echo goes back on the stream it came from.
    echo.emplace_back([in = in] {
      auto s = in->AcceptStream();
      ASSERT_TRUE(s) << s.error().Message();
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = (*s)->Read(buf);
        // A read may return bytes together with the end of the stream, so the bytes are echoed
        // before the error is looked at.
        if (r.N > 0) {
          ASSERT_EQ((*s)->Write(std::span(buf.data(), r.N)).N, r.N);
        }
        if (r.Err) {
          EXPECT_TRUE(vantle::util::Is(r.Err, manet::ErrEOF)) << r.Err.Message();
          break;
        }
      }
      (void)(*s)->CloseWrite();
    });
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto s = dOut.NewStream(Ctx());
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->ID(), "quic-stream");
      // Filled with the client's own number, so bytes that strayed between streams would show in
      // the comparison. The client reads nothing until its write ends; a far larger payload could
      // leave both sides waiting for flow control credit.
      std::vector<uint8_t> data(100000, static_cast<uint8_t>(i));
      ASSERT_EQ((*s)->Write(data).N, data.size());
      // Ends the sending half only. The echo thread sees EOF and finishes, while this side can
      // still read what comes back.
      ASSERT_TRUE((*s)->CloseWrite());
      std::vector<uint8_t> back;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = (*s)->Read(buf);
        back.insert(back.end(), buf.begin(), buf.begin() + r.N);
        if (r.Err) break;
      }
      EXPECT_EQ(back, data);
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : echo) t.join();

  // 10 000 datagrams of 1100 bytes, each intact.
  EXPECT_EQ(DG(out).MaxDatagramSize(), 1280);
  constexpr int kDatagrams = 10000;
  std::atomic<int> intact{0};
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;  // under mu
  std::thread rx([&, in = in] {
    // One context covers all the receives together, not 60 seconds for each.
    auto ctx = Ctx(std::chrono::seconds(60));
    for (int i = 0; i < kDatagrams; ++i) {
      auto d = DG(in).ReceiveDatagram(ctx);
      if (!d) break;
      bool ok = d->size() == 1100;
      // Bytes 0 to 3 carry the index, and each later byte must equal byte 0 plus its position,
      // modulo 256. Damage or a mix of two datagrams breaks the pattern.
      for (size_t j = 4; ok && j < d->size(); ++j) ok = (*d)[j] == static_cast<uint8_t>((*d)[0] + j);
      if (ok) ++intact;
      std::lock_guard lk(mu);
      // Counts damaged datagrams too, so the sender's window moves on and the fault shows in
      // `intact` instead of as a timeout.
      ++received;
      cv.notify_one();
    }
  });
  // The sender keeps at most a small window ahead of the receiver, so that no
  // datagram is dropped for want of room in a socket or connection queue.
  constexpr int kWindow = 64;
  std::vector<uint8_t> dg(1100);
  for (int i = 0; i < kDatagrams; ++i) {
    {
      std::unique_lock lk(mu);
      // At i = 63 the test is 0 > -1 and passes with nothing received; at i = 64 it is 0 > 0 and
      // waits for the first arrival. At most 64 datagrams are therefore on their way.
      ASSERT_TRUE(cv.wait_until(lk, Soon(), [&] { return received > i - kWindow; })) << i;
    }
    std::memcpy(dg.data(), &i, 4);
    // For i = 258 on a little-endian machine byte 0 is 2, so byte 4 is 6 and byte 254 wraps round
    // to 0.
    for (size_t j = 4; j < dg.size(); ++j) dg[j] = static_cast<uint8_t>(dg[0] + j);
    ASSERT_TRUE(DG(out).SendDatagram(dg));
  }
  rx.join();
  EXPECT_EQ(intact.load(), kDatagrams);

  std::vector<uint8_t> big(1500);
  auto tooBig = DG(out).SendDatagram(big);
  ASSERT_FALSE(tooBig);
  const auto* e = tooBig.error().As<quic::DatagramTooLargeError>();
  ASSERT_NE(e, nullptr);
  // The error reports the limit in force on this connection, which need not equal the fixed 1280
  // of MaxDatagramSize, so only a range is checked.
  EXPECT_GT(e->MaxDatagramPayloadSize, 1000);
  EXPECT_LE(e->MaxDatagramPayloadSize, 1415);

  // The deadline call changes nothing: the receive waits for its context.
  EXPECT_TRUE(DG(in).SetDatagramReadDeadline(std::chrono::steady_clock::now()));
  auto none = DG(in).ReceiveDatagram(Ctx(std::chrono::milliseconds(50)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(vantle::util::Is(none.error(), vantle::util::ErrDeadlineExceeded));

  // The connection leaves the transport when it ends, from either side.
  ASSERT_TRUE(out->Close());
  EXPECT_TRUE(out->IsClosed());
  // The peer learns of the close from a packet, so its side is polled, while the closing side is
  // closed at once.
  EXPECT_TRUE(Eventually([&] { return in->IsClosed(); }));
}

// The forms for executor jobs over a real connection: TrySendDatagram never waits,
// and a reader registered with NotifyDatagram on a serial queue takes every datagram
// with TryReceiveDatagram, holding no thread between them; the close ends it.
TEST(QuicTransport, DatagramsOnReadiness) {
  Node a({WithDatagrams()}), b({WithDatagrams()});
  auto [out, in] = Connect(b, a);
  ASSERT_TRUE(out && in);
  // Jobs of a serial queue do not overlap, so onReadable never runs twice at the same time.
  auto queue = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor());
  constexpr int kDatagrams = 200;
  std::atomic<int> got{0}, intact{0};
  std::atomic<bool> closed{false};
  // A named std::function, because the body has to pass itself on when it registers again.
  std::function<void()> onReadable = [&, in = in] {
    for (;;) {
      auto d = DG(in).TryReceiveDatagram();
      // A failed result means the connection has ended. The reader returns without registering
      // again, so nothing touches the test's locals afterwards.
      if (!d) {
        closed = true;
        return;
      }
      // A good result with an empty buffer means the queue is drained for now.
      if (!*d) break;
      if (d->Len() == 600 && d->Data()[599] == 0x5a) ++intact;
      ++got;
    }
    // A registration is used up by one wake-up. The test relies on it firing also for a datagram
    // that came in after the last TryReceiveDatagram; otherwise the final one could lie unread.
    DG(in).NotifyDatagram(*queue, [&] { onReadable(); });
  };
  DG(in).NotifyDatagram(*queue, [&] { onReadable(); });
  std::vector<uint8_t> dg(600, 0x5a);
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(DG(out).TrySendDatagram(dg));
    // A window keeps the sockets from dropping any.
    ASSERT_TRUE(Eventually([&] { return got > i - 32; })) << i;
  }
  ASSERT_TRUE(Eventually([&] { return got == kDatagrams; }));
  EXPECT_EQ(intact.load(), kDatagrams);
  ASSERT_TRUE(in->Close());
  EXPECT_TRUE(Eventually([&] { return closed.load(); })) << "the close wakes the reader";
}

TEST(QuicTransport, WithoutTheOptionDatagramsAreRefused) {
  // Neither node has the option, so the refusal comes from the local setting and all three calls
  // give the same message. PeerWithoutQUICDatagrams covers the case where only the remote lacks
  // them.
  Node a, b;
  auto [out, in] = Connect(b, a);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(DG(out).MaxDatagramSize(), 0);
  const uint8_t one[] = {1};
  EXPECT_EQ(DG(out).SendDatagram(one).error().Message(), "datagrams not supported");
  EXPECT_EQ(DG(out).ReceiveDatagram(Ctx()).error().Message(), "datagrams not supported");
  EXPECT_EQ(DG(out).SetDatagramReadDeadline({}).error().Message(), "datagrams not supported");
}

TEST(QuicTransport, PeerWithoutQUICDatagrams) {
  Node a({WithDatagrams()});
  auto peerKey = *crypto::GenerateEd25519Key();
  auto peerID = *peer::IDFromPrivateKey(*peerKey.priv);
  auto identity = *libp2ptls::NewIdentity(*peerKey.priv);
  // A bare QUIC endpoint stands in for the peer, since its datagram setting has to differ from the
  // transport under test. It still presents a libp2p certificate, or the dial would fail its peer
  // ID check.
  quic::Transport raw;
  raw.Conn = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  auto serverTLS = std::make_shared<quic::handshake::TLSConfig>(*identity->Template());
  // Called for each handshake. The capture keeps the identity alive as long as the TLS
  // configuration is, and no particular peer is named because the server does not know who will
  // dial.
  serverTLS->GetConfigForClient = [identity](const quic::handshake::ClientHelloInfo&)
      -> vantle::util::Result<std::shared_ptr<const quic::handshake::TLSConfig>> {
    return std::shared_ptr<const quic::handshake::TLSConfig>(identity->ConfigForPeer(peer::ID()).Config);
  };
  quic::Config conf;  // datagrams off
  auto l = raw.Listen(serverTLS, &conf);
  ASSERT_TRUE(l) << l.error().Message();
  std::thread acc([&] { (void)(*l)->Accept(Ctx()); });
  auto out = a.tpt->Dial(Ctx(), *quicreuse::ToQuicMultiaddr(raw.Conn->LocalAddr(), quic::protocol::Version1), peerID);
  acc.join();
  ASSERT_TRUE(out) << out.error().Message();
  const uint8_t one[] = {1};
  // Not the "datagrams not supported" of a node without the option: here the local side allows
  // them and the remote did not offer them in the handshake.
  EXPECT_EQ(DG(*out).SendDatagram(one).error().Message(), "datagram support disabled");
  (void)(*out)->Close();
  (void)raw.Close();
}

TEST(QuicTransport, GatedConnections) {
  // The listener refuses after the handshake: the dialler sees 0x1007 "connection gated".
  testing::FakeGaterRules inRules;
  // The rule returns true to allow. Only inbound connections are refused, so the same node could
  // still dial out.
  inRules.secured = [](network::Direction d, const peer::ID&, const network::ConnMultiaddrs&) {
    return d != network::Direction::Inbound;
  };
  auto refuseIn = std::make_shared<testing::FakeGater>(inRules);
  Node a({}, refuseIn), b;
  const auto addr = a.Listen();
  std::thread acc([&] { (void)a.ln->Accept(); });  // ends with the listener's close
  // Succeeds although the listener refuses: the dialler's handshake is complete before the refusal
  // reaches it. The refusal shows only as a close soon after.
  auto out = b.tpt->Dial(Ctx(), addr, a.id);
  ASSERT_TRUE(out) << out.error().Message();
  auto* qc = dynamic_cast<network::Conn*>(out->get());
  ASSERT_TRUE(Eventually([&] { return qc->IsClosed(); }));
  // Opening a stream on the closed connection is how the caller learns the reason: the error
  // carries the peer's code.
  auto s = (*out)->OpenStream(Ctx());
  ASSERT_FALSE(s);
  const auto* ce = s.error().As<network::ConnError>();
  ASSERT_NE(ce, nullptr) << s.error().Message();
  EXPECT_EQ(ce->ErrorCode, kErrorCodeGated);
  // Set because the peer closed the connection, not this side.
  EXPECT_TRUE(ce->Remote);
  EXPECT_NE(s.error().Message().find("connection gated"), std::string::npos) << s.error().Message();
  (void)a.ln->Close();
  acc.join();

  // The dialler refuses: its Dial fails.
  testing::FakeGaterRules outRules;
  outRules.secured = [](network::Direction d, const peer::ID&, const network::ConnMultiaddrs&) {
    return d != network::Direction::Outbound;
  };
  auto refuseOut = std::make_shared<testing::FakeGater>(outRules);
  Node c({}, refuseOut), d;
  const auto daddr = d.Listen();
  // Whether this accept returns a short-lived connection or waits until the close does not matter;
  // the result is dropped.
  std::thread acc2([&] { (void)d.ln->Accept(); });
  // The gater on the dialling side acts before Dial returns, so the caller gets the error directly
  // and never holds a connection.
  auto refused = c.tpt->Dial(Ctx(), daddr, d.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "secured connection gated");
  (void)d.ln->Close();
  acc2.join();
}

TEST(QuicTransport, ScopesAreReleasedOnceWhenConnectionsEnd) {
  auto rmA = testing::RefusingResourceManager::New({});
  auto rmB = testing::RefusingResourceManager::New({});
  // A manager for each node, so a scope left open can be traced to its side.
  Node a({}, nullptr, rmA), b({}, nullptr, rmB);
  auto [out, in] = Connect(b, a);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(rmA->OpenConnScopes(), 1);
  EXPECT_EQ(rmB->OpenConnScopes(), 1);
  // The accepting side learns of the end from the peer only.
  ASSERT_TRUE(out->Close());
  EXPECT_TRUE(Eventually([&] { return rmA->OpenConnScopes() == 0 && rmB->OpenConnScopes() == 0; }));

  testing::ResourceRefusals refuse;
  // The refusal comes from the dialler's own manager. It must be counted once and leave no scope
  // open.
  refuse.connections = true;
  rmB->SetRefusals(refuse);
  auto refused = b.tpt->Dial(Ctx(), a.ln->Multiaddr(), a.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rmB->RefusedCount(), 1);
  EXPECT_EQ(rmB->OpenConnScopes(), 0);
}

// A reader blocked on a stream outlives every reference to its connection: dropping
// the last one closes the connection, and the read ends with an error.
TEST(QuicTransport, AReadOutlivesItsConnectionsLastReference) {
  Node a, b;
  auto [out, accepted] = Connect(b, a);
  ASSERT_TRUE(out && accepted);
  // Moving empties `accepted`, which leaves `in` as the test's only reference; a copy would keep
  // the connection open past the reset below.
  std::shared_ptr<transport::CapableConn> in = std::move(accepted);
  auto w = out->OpenStream(Ctx());
  ASSERT_TRUE(w);
  // The accept below would wait for ever without this byte, as an unused stream is not announced
  // to the peer.
  ASSERT_EQ((*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)).N, 1u);
  auto r = in->AcceptStream();
  ASSERT_TRUE(r);
  std::shared_ptr<network::MuxedStream> reading = *r;
  vantle::util::Chan<std::string> ended(1);  // the read's error
  // Captures the stream but not the connection, since a reference held by this thread would defeat
  // the test. The first Read returns the byte, and the next one blocks.
  std::thread reader([reading, &ended] {
    uint8_t buf[64];
    for (;;) {
      auto got = reading->Read(buf);
      if (got.Err) {
        (void)ended.TrySend(got.Err.Message());
        return;
      }
    }
  });
  // Drops the last reference. The destructor closes the connection, and that must wake the reader.
  in.reset();
  auto err = ended.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(err) << "the read is still blocked";
  EXPECT_FALSE(err->empty());
  reader.join();
}

// Accepts of the completion form wait for the QUIC connection's own notification:
// pending accepts on many connections hold no pool thread, and each ends with the
// peer's stream, the caller's context or the connection's close.
TEST(QuicTransport, PendingStreamAcceptsHoldNoThread) {
  using Accepted = vantle::util::Result<std::shared_ptr<network::MuxedStream>>;
  // Accepts finish in any order, so each result carries the index of its connection.
  struct Got {
    int conn;
    Accepted r;
  };
  Node a, b;
  constexpr int kConns = 48;
  std::vector<std::pair<std::shared_ptr<transport::CapableConn>, std::shared_ptr<transport::CapableConn>>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Connect(b, a));
    ASSERT_TRUE(conns.back().first && conns.back().second);
  }
  // Room for one result per connection, so TrySend never finds it full. Each completion shares
  // ownership, which keeps the channel valid even if one runs after the test has returned.
  auto got = std::make_shared<vantle::util::Chan<Got>>(kConns);
  auto accept = [&](int i, const vantle::util::ContextPtr& ctx) {
    conns[i].second->AcceptStreamAsync(ctx, vantle::util::DefaultExecutor(),
                                       [got, i](Accepted r) { (void)got->TrySend(Got{i, std::move(r)}); });
  };
  const size_t before = vantle::util::DefaultBlockingPool().Threads();
  for (int i = 0; i < kConns; ++i) accept(i, nullptr);
  // A thread held per pending accept would add 48; the bound allows fewer than 24 more, which
  // leaves room for unrelated pool work.
  EXPECT_LT(vantle::util::DefaultBlockingPool().Threads(), before + kConns / 2);
  EXPECT_FALSE(got->TryRecv()) << "an accept ended with no stream opened";

  // A QUIC stream reaches the peer with its first frame.
  for (auto& [out, in] : conns) {
    auto s = out->OpenStream(Ctx());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_EQ((*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)).N, 1u);
  }
  std::vector<bool> seen(kConns, false);
  for (int n = 0; n < kConns; ++n) {
    auto g = got->Recv(Soon());
    ASSERT_TRUE(g.ok()) << n << " of " << kConns << " accepts ended";
    ASSERT_TRUE(g->r) << g->r.error().Message();
    // An index seen twice would mean that one accept completed more than once.
    EXPECT_FALSE(seen[g->conn]);
    seen[g->conn] = true;
    uint8_t buf[1];
    EXPECT_EQ((*g->r)->Read(buf).N, 1u);
  }

  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  // Connection 0 stays open and no new stream is opened on it, so only the cancelled context can
  // end this accept.
  accept(0, ctx);
  cancel();
  auto ended = got->Recv(Soon());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->conn, 0);
  ASSERT_FALSE(ended->r);
  EXPECT_TRUE(vantle::util::Is(ended->r.error(), vantle::util::ErrCanceled)) << ended->r.error().Message();

  accept(1, nullptr);
  // Closes the dialler's end, so the pending accept is ended by the peer's close.
  ASSERT_TRUE(conns[1].first->Close());
  auto closed = got->Recv(Soon());
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->conn, 1);
  EXPECT_FALSE(closed->r);
}

TEST(QuicTransport, DialChecksThePeerID) {
  Node a, b;
  const auto addr = a.Listen();
  std::thread acc([&] { (void)a.ln->Accept(); });
  // Dials a's address but expects b's own ID, so the key presented by `a` cannot match.
  auto wrong = b.tpt->Dial(Ctx(), addr, b.id);
  EXPECT_FALSE(wrong);
  (void)a.ln->Close();
  acc.join();
}

TEST(QuicTransport, ListenTwiceOnOneAddressIsRefusedAndCloseStartsAfresh) {
  Node a;
  const auto addr = a.Listen();
  // `addr` holds the real port, so this asks for exactly the address already in use.
  EXPECT_FALSE(a.tpt->Listen(addr));
  ASSERT_TRUE(a.ln->Close());
  EXPECT_TRUE(a.ln->Close());  // a second close is harmless
  // Works only if the close gave up both the transport's entry for this address and the socket's
  // hold on it.
  auto again = a.tpt->Listen(addr);
  ASSERT_TRUE(again) << again.error().Message();
  auto other = a.tpt->Listen(Addr("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Multiaddr(), (*again)->Multiaddr());
  (void)(*again)->Close();
  (void)(*other)->Close();
  // The first listener is closed already; clearing it leaves the Node destructor nothing to close.
  a.ln = nullptr;
}

TEST(QuicTransport, CanDialTable) {
  Node a;
  // The address must be an IP literal, so a DNS name is refused until it has been resolved, and
  // quic-v1 must be the last part.
  struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1/webtransport", false},
      {"/ip4/127.0.0.1/udp/4001/quic", false},
      {"/dns/example.com/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.tpt->CanDial(Addr(c.addr)), c.want) << c.addr;
  // 461 is the multiaddr code of quic-v1.
  EXPECT_EQ(a.tpt->Protocols(), std::vector<int>{461});
  EXPECT_FALSE(a.tpt->Proxy());
  EXPECT_EQ(transport::ListenOrder(*a.tpt), 1);
  const crypto::PrivKeyPtr key = a.keys.priv;
  quicreuse::ConnManager* cm = a.cm.get();
  // A private network key makes the construction itself fail, so no transport exists that would
  // ignore it.
  auto pnet = NewTransport(key, cm, pnet::PSK(32, 1), nullptr, nullptr);
  ASSERT_FALSE(pnet);
  EXPECT_EQ(pnet.error().Message(), "QUIC doesn't support private networks yet");
}

TEST(QuicTransport, ErrorMappingTable) {
  using quic::qerr::ApplicationError;
  // QUIC codes reach 62 bits and libp2p codes 32. A code that fits is kept, such as 7 or 42; 1 <<
  // 32 is one above the largest 32-bit value and becomes the "too large" code of its kind. The
  // remote flag passes through unchanged.
  struct Case {
    Error in;
    bool stream;  // a libp2p StreamError, else a ConnError
    uint32_t code;
    bool remote;
  } cases[] = {
      {quic::NewStreamError(4, 7, true), true, 7, true},
      {quic::NewStreamError(4, uint64_t(1) << 32, false), true, kStreamErrorCodeTooLarge, false},
      {vantle::util::MakeError<ApplicationError>(42, "bye", true), false, 42, true},
      {vantle::util::MakeError<ApplicationError>(uint64_t(1) << 40, "", true), false, kConnErrorCodeTooLarge, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Message());
    Error out = ParseStreamError(c.in);
    if (c.stream) {
      const auto* se = out.As<network::StreamError>();
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->ErrorCode, c.code);
      EXPECT_EQ(se->Remote, c.remote);
    } else {
      const auto* ce = out.As<network::ConnError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->ErrorCode, c.code);
      EXPECT_EQ(ce->Remote, c.remote);
    }
  }
  // No error in gives no error out, so callers can map a result without testing it first.
  EXPECT_FALSE(ParseStreamError(Error()));
  // The end of a stream becomes the stack's own EOF, the one readers compare against.
  EXPECT_TRUE(vantle::util::Is(ParseStreamError(quic::quicvarint::ErrEOF), manet::ErrEOF));
  const Error other = Error::New("other");
  EXPECT_EQ(ParseStreamError(other), other);
}

TEST(HolePunch, WaitRangesByAttempt) {
  // A fixed seed makes each run draw the same waits.
  std::mt19937_64 rng(1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The spread grows with the square of the attempt and is then capped: 10 for attempt 0, 160
    // for attempt 3, and 250 cut to 200 for attempt 4. The last gives waits of 10 to 209 ms.
    const int n = std::min(10 * (attempt + 1) * (attempt + 1), 200);
    for (int k = 0; k < 200; ++k) {
      const auto w = HolePunchWait(attempt, rng).count();
      EXPECT_GE(w, 10);
      EXPECT_LE(w, 10 + n - 1);
    }
  }
}

TEST(HolePunch, DialOfTheNonClientReturnsThePeersIncomingConnection) {
  // Nobody advances this clock, so the punch cannot time out and can end only with the peer's
  // connection. Clock and timers are declared before the nodes because b's transport uses them
  // until it is destroyed.
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  Option manual = [&](TransportConfig& c) -> vantle::util::Status {
    c.timers = &timers;
    return {};
  };
  Node a, b({manual});
  const auto aAddr = a.Listen();
  const auto bAddr = b.Listen();
  // Filled by the accept thread and read only after its join.
  std::vector<std::shared_ptr<transport::CapableConn>> acceptedByListener;
  std::thread bAccept([&] {
    for (;;) {
      auto c = b.ln->Accept();
      if (!c) break;
      acceptedByListener.push_back(*c);
    }
  });
  std::thread aAccept([&] { (void)a.ln->Accept(); });

  // The false picks the non-client role: `b` sends punch packets and waits instead of dialling.
  auto punchCtx = network::WithSimultaneousConnect(Ctx(), false, "hole punch");
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> punched = Error::New("not run");
  std::thread punch([&] { punched = b.tpt->Dial(punchCtx, aAddr, a.id); });
  // The punch is filed and waits on its two timers (the bound and the attempt).
  ASSERT_TRUE(Eventually([&] { return timers.ArmedCount() >= 2; }));
  // The first punch is still filed under the same address and peer, so this one fails at once.
  auto second = b.tpt->Dial(punchCtx, aAddr, a.id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "already punching hole for " + quic::addrString(quicreuse::FromQuicMultiaddr(aAddr)->first));

  // An ordinary dial from `a`. It arrives at b's listener, which has to hand it to the waiting
  // punch instead of returning it from Accept.
  auto aOut = a.tpt->Dial(Ctx(), bAddr, b.id);
  ASSERT_TRUE(aOut) << aOut.error().Message();
  punch.join();
  ASSERT_TRUE(punched) << punched.error().Message();
  EXPECT_EQ((*punched)->RemotePeer(), a.id);
  // Holds only if `a` dialled from the socket it listens on; from another port the punch would not
  // recognise the peer.
  EXPECT_EQ((*punched)->RemoteMultiaddr(), aAddr);
  (void)b.ln->Close();
  (void)a.ln->Close();
  bAccept.join();
  aAccept.join();
  // The connection must be delivered once: to the punch, not to the listener as well.
  EXPECT_TRUE(acceptedByListener.empty());
}

TEST(HolePunch, PacketsAndWaitsUntilTheBound) {
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  vantle::util::Chan<std::pair<int, std::chrono::milliseconds>> waits(64);
  Option manual = [&](TransportConfig& c) -> vantle::util::Status {
    c.timers = &timers;
    // The waits are random, so the observer reports each one and the test can advance the clock by
    // exactly that much.
    c.holePunchObserver = [&](int attempt, std::chrono::milliseconds w) { waits.TrySend({attempt, w}); };
    return {};
  };
  Node b({manual});
  // A bare socket that never answers, so the punch runs until its bound.
  auto peer = *quic::packetSocket::ListenUDP(*quic::parseAddr("127.0.0.1:0"));
  const auto peerAddr = *quicreuse::ToQuicMultiaddr(peer->LocalAddr(), quic::protocol::Version1);
  auto other = *crypto::GenerateEd25519Key();
  const auto otherID = *peer::IDFromPrivateKey(*other.priv);

  auto ctx = network::WithSimultaneousConnect(Ctx(), false, "hole punch");
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> punched = Error::New("not run");
  std::thread punch([&] { punched = b.tpt->Dial(ctx, peerAddr, otherID); });

  uint8_t buf[2048];
  // The next punch packet's size; 0 when none arrives before `deadline`.
  auto readOne = [&](vantle::util::MonoTime deadline) -> size_t {
    // Built afresh for each call, because a receive overwrites the header's fields.
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    (void)peer->SetReadDeadline(deadline);
    auto n = peer->ReadMsg(msg);
    // A read that hits the deadline returns an error, reported here as 0.
    return n ? *n : 0;
  };
  std::chrono::milliseconds elapsed{0};
  for (int attempt = 0; attempt < 6; ++attempt) {
    ASSERT_EQ(readOne(Soon()), 64u) << attempt;
    auto w = waits.Recv(Soon());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, attempt);
    const int n = std::min(10 * (attempt + 1) * (attempt + 1), 200);
    EXPECT_GE(w->second.count(), 10) << attempt;
    EXPECT_LE(w->second.count(), 10 + n - 1) << attempt;
    // The next packet leaves exactly when the wait is over.
    ASSERT_TRUE(Eventually([&] { return timers.ArmedCount() >= 2; }));
    // Stops one millisecond short of the wait; the read with a deadline of now must find nothing,
    // and the last millisecond then releases the next packet.
    clock.Advance(w->second - std::chrono::milliseconds(1));
    EXPECT_EQ(readOne(std::chrono::steady_clock::now()), 0u) << attempt;
    clock.Advance(std::chrono::milliseconds(1));
    elapsed += w->second;
  }
  ASSERT_EQ(readOne(Soon()), 64u);
  // Moves the clock to exactly 5 seconds after the start. The six waits add up to at most 19 + 49
  // + 99 + 169 + 209 + 209 = 754 ms, so the remainder is always positive.
  clock.Advance(std::chrono::seconds(5) - elapsed);
  punch.join();
  ASSERT_FALSE(punched);
  EXPECT_EQ(punched.error().Message(), "hole punching attempted; no active dial");
  (void)peer->Close();
}

}  // namespace
}  // namespace p2p::libp2pquic
