// The Transport's routing, stateless resets, raw datagrams, listener life cycle and
// dialing, with the connection constructors swapped for a double.
#include <gtest/gtest.h>

#include "quic/conn/stateless_resetter.h"
#include "quic/internal/qerr/errors.h"
#include "quic/transport/params.h"
#include "quic/transport/test_fakes.h"
#include "quic/transport/test_packets.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using logging::PacketDropReason;
using testing::CID;

// The same key goes to the Transport and to the test's own resetter, so the test can work out the
// token a reset must carry.
const StatelessResetKey kResetKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                                     3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};

// Each test talks to a real Transport over loopback UDP, while connections are doubles from fakes_
// and dropped datagrams are read back from drops_. Most tests call Start first; those that need
// other settings, or only the package-level functions, leave it out.
class TransportTest : public ::testing::Test {
 protected:
  // All fields must be filled in before WriteTo, because the set-up happens once and the settings
  // are constant from then on. Port 0 lets the kernel choose a free port, which addr_ then holds.
  void Start(std::optional<StatelessResetKey> key = std::nullopt) {
    tr_ = std::make_unique<Transport>();
    tr_->Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
    tr_->Tracer = drops_.tracer;
    tr_->StatelessResetKey = key;
    sock_ = tr_->Conn;
    addr_ = sock_->LocalAddr();
    ASSERT_TRUE(tr_->WriteTo(std::vector<uint8_t>{}, *parseAddr("127.0.0.1:9")).ok());  // sets up
  }
  // Tests may close the Transport themselves or never make one, hence the null check and the
  // ignored status. The stateless reset test also calls this between its cases.
  void TearDown() override {
    if (tr_) (void)tr_->Close();
  }
  // A datagram whose drop proves that everything sent before it was routed.
  void Sentinel(testing::udpPeer& peer, size_t size = 33) {
    // No test registers this connection ID, so the datagram ends as an UnknownConnectionID drop.
    // The size must stay at 42 or less when a reset key is set: a longer one would be answered
    // with a reset and no drop would be reported.
    peer.Send(testing::ShortHeaderDatagram(CID({0xee, 0xee, 0xee, 0xee}), size), addr_);
  }
  // Usable only after the set-up, which is what creates the map.
  std::shared_ptr<packetHandlerMap> handlerMap() { return tr_->implForTesting()->handlerMapForTesting(); }

  // Members are destroyed in reverse order, so the Transport goes before the recorder and the
  // constructors it uses.
  testing::fakeConstructors fakes_;
  testing::dropRecorder drops_;
  std::unique_ptr<Transport> tr_;
  // A second reference to the caller's socket, so that a test can still examine it after the
  // Transport has closed.
  std::shared_ptr<packetSocket> sock_;
  sockaddr_storage addr_{};
};

// A first byte with neither the long-header bit (0x80) nor the fixed bit (0x40) set marks a
// datagram as non-QUIC. Until someone has asked for such datagrams, the read thread discards them
// without reporting a drop.
TEST_F(TransportTest, NonQUICDatagramsAreKeptOnlyOnceAsked) {
  Start();
  testing::udpPeer peer;
  const std::vector<uint8_t> early = {0x01, 'e', 'a', 'r', 'l', 'y'};
  peer.Send(early, addr_);
  peer.Send({}, addr_);  // an empty datagram is ignored without any report
  Sentinel(peer, 40);
  auto d = drops_.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size, 40);  // the sentinel's, nothing before it
  std::vector<uint8_t> buf(64);
  // Two things in one call: it shows that the early datagram was not kept, and it asks for
  // non-QUIC datagrams from now on, so the next one is kept even if it arrives before the second
  // read starts.
  auto none = tr_->ReadNonQUICPacket(vantle::util::WithTimeout(nullptr, 50ms).first, buf);
  ASSERT_FALSE(none.ok());  // the early datagram was discarded
  EXPECT_TRUE(vantle::util::Is(none.error(), vantle::util::ErrDeadlineExceeded));

  const std::vector<uint8_t> later = {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  peer.Send(later, addr_);
  // Shorter than the 12-byte datagram: the read fills the 5 bytes it has room for and reports 5,
  // not 12.
  std::vector<uint8_t> small(5);
  auto got = tr_->ReadNonQUICPacket(vantle::util::WithTimeout(nullptr, 5s).first, small);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->first, small.size());
  EXPECT_EQ(small, std::vector<uint8_t>(later.begin(), later.begin() + 5));
  EXPECT_EQ(addrString(got->second), addrString(peer.Addr()));

  // Once the Transport closed, readers are told so.
  ASSERT_TRUE(tr_->Close().ok());
  // With no context there is no deadline to end this call. It returns because the read thread
  // closes the channel of non-QUIC datagrams as it ends.
  auto closed = tr_->ReadNonQUICPacket(nullptr, buf);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "closed");
}

// A short header with an unknown connection ID is answered with a reset only if a key is set and
// the datagram is longer than the reset itself; otherwise it is reported as dropped.
TEST_F(TransportTest, StatelessResetsForUnknownShortHeaders) {
  struct Case {
    const char* name;
    bool key;
    size_t trigger;
    bool reset;
  };
  // The limit is strict: a reset has 42 bytes, so 42 > 42 fails and the datagram is dropped, while
  // 43 > 42 gets a reset. Without a key the size does not matter, as the 100-byte case shows.
  const Case cases[] = {
      {"42-byte trigger", true, 42, false},
      {"43-byte trigger", true, 43, true},
      {"no reset key", false, 100, false},
  };
  auto resetter = newStatelessResetter(kResetKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new Transport since the key cannot change after the set-up. On the first
    // pass there is nothing to close yet.
    TearDown();
    Start(c.key ? std::optional<StatelessResetKey>(kResetKey) : std::nullopt);
    testing::udpPeer peer;
    // The last byte makes the ID, and so the token, differ from case to case: 42, 43 or 100.
    const auto id = CID({0x42, 0x42, 0x42, (uint8_t)c.trigger});
    peer.Send(testing::ShortHeaderDatagram(id, c.trigger), addr_);
    if (!c.reset) {
      auto d = drops_.Next();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->reason, PacketDropReason::UnknownConnectionID);
      EXPECT_EQ(d->size, static_cast<protocol::ByteCount>(c.trigger));
      continue;
    }
    const auto token = resetter->GetStatelessResetToken(id);
    std::vector<std::vector<uint8_t>> resets;
    // The first trigger is already on its way, so only the second pass sends one. Two resets for
    // the same ID are needed for the comparison below.
    for (int i = 0; i < 2; ++i) {
      if (i) peer.Send(testing::ShortHeaderDatagram(id, c.trigger), addr_);
      auto r = peer.Recv();
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->size(), kStatelessResetSize);
      // The two top bits must read 01: not a long header, fixed bit set. The other six bits of the
      // byte are random.
      EXPECT_EQ((*r)[0] & 0xc0, 0x40);
      EXPECT_TRUE(std::equal(token.begin(), token.end(), r->end() - 16));
      resets.push_back(*r);
    }
    // Of the 42 bytes the last 16 are the token, equal in both resets; the first 26 are drawn anew
    // for each one and must differ.
    EXPECT_NE(std::vector<uint8_t>(resets[0].begin(), resets[0].begin() + 26),
              std::vector<uint8_t>(resets[1].begin(), resets[1].begin() + 26));
  }
}

TEST_F(TransportTest, RecognisesStatelessResets) {
  Start();
  testing::udpPeer peer;
  protocol::StatelessResetToken token;
  // Its first byte reads as a short header, for the 16-byte case where it is the whole datagram.
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0x40 + i);
  auto conn = std::make_shared<testing::fakeConn>();
  // Only the token is registered, not a connection ID, so the token check is the only way a
  // datagram can reach this connection.
  handlerMap()->AddResetToken(token, conn);
  auto withToken = [&](std::vector<uint8_t> b) {
    // Overwrites the last 16 bytes, so the input must have at least that many. In the 16-byte case
    // this replaces the header and the connection ID too.
    std::copy(token.begin(), token.end(), b.end() - 16);
    return b;
  };
  // Not resets: 16 bytes (too short), a long header; both are dropped as unknown.
  peer.Send(withToken(testing::ShortHeaderDatagram(CID({1, 1, 1, 1}), 16)), addr_);
  peer.Send(withToken(testing::LongHeaderDatagram(0xc0, 1, CID({1, 1, 1, 1}), CID({2}), 60)), addr_);
  // Both drops must be in before the connection is checked: they show that the two datagrams were
  // fully routed, so the check below needs no waiting time.
  for (int i = 0; i < 2; ++i) {
    auto d = drops_.Next();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->reason, PacketDropReason::UnknownConnectionID);
  }
  EXPECT_FALSE(conn->WaitDestroyed(0ms));
  // 17 bytes ending with the token end the connection.
  peer.Send(withToken(testing::ShortHeaderDatagram(CID({1, 1, 1, 1}), 17)), addr_);
  // The read thread only posts the destroy to the executor, so the test has to wait for it.
  auto err = conn->WaitDestroyed();
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<qerr::StatelessResetError>(), nullptr);
}

// A long header states the length of its connection ID; a short one does not, so the Transport
// assumes its own length. Both forms must lead to the same handler.
TEST_F(TransportTest, RoutesByConnectionID) {
  Start();
  testing::udpPeer peer;
  auto conn = std::make_shared<testing::fakeConn>();
  const auto id = CID({4, 3, 2, 1});
  ASSERT_TRUE(handlerMap()->Add(id, conn));
  peer.Send(testing::ShortHeaderDatagram(id, 30), addr_);
  peer.Send(testing::LongHeaderDatagram(0xe0, 1, id, CID({5}), 50), addr_);
  // Depending on timing the two arrive one by one or as one burst. The order is kept either way,
  // which the sizes 30 and 50 make visible.
  auto got = conn->WaitPackets(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 30u);
  EXPECT_EQ(got[1].size(), 50u);
  // A long header for no known connection and no server: dropped as unknown.
  peer.Send(testing::LongHeaderDatagram(0xc0, 1, CID({7, 7, 7, 7, 7, 7, 7, 7}), CID({5}), 1200), addr_);
  auto d = drops_.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason, PacketDropReason::UnknownConnectionID);
  // The size also shows that neither of the two routed datagrams was reported as dropped before
  // this one.
  EXPECT_EQ(d->size, 1200);
}

TEST_F(TransportTest, ListenerLifeCycle) {
  Start();
  auto l = tr_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  auto again = tr_->ListenEarly(testing::ServerTLS(), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "listener already set");
  EXPECT_FALSE(tr_->Listen(nullptr, nullptr).ok());  // no TLS configuration
  // Nothing waits between this Close and the next Listen, so the listener's place must be free by
  // the time Close returns.
  ASSERT_TRUE((*l)->Close().ok());
  auto l2 = tr_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l2.ok()) << l2.error().Message();
  ASSERT_TRUE((*l2)->Close().ok());
}

TEST_F(TransportTest, DialAfterCloseFailsAsClosed) {
  Start();
  ASSERT_TRUE(tr_->Close().ok());
  auto c = tr_->Dial(nullptr, *parseAddr("127.0.0.1:9"), testing::ClientTLS(), nullptr);
  ASSERT_FALSE(c.ok());
  // rfind with position 0 tests for a prefix, leaving the rest of the message open. The error must
  // match both sentinels below, so callers can check for either.
  EXPECT_EQ(c.error().Message().rfind("quic: transport closed", 0), 0u) << c.error().Message();
  EXPECT_TRUE(vantle::util::Is(c.error(), qerr::ErrNetClosed));
  EXPECT_TRUE(vantle::util::Is(c.error(), ErrTransportClosed));
  EXPECT_FALSE(tr_->Listen(testing::ServerTLS(), nullptr).ok());
}

TEST_F(TransportTest, CloseLeavesTheCallersSocketUsable) {
  Start();
  ASSERT_TRUE(tr_->Close().ok());
  ASSERT_FALSE(sock_->Closed());
  // The read thread has ended: the next datagram is the caller's, and no deadline is left.
  testing::udpPeer peer;
  // The first byte reads as a QUIC short header. A read thread that was still running could take
  // this datagram, and the read below would then not get it.
  peer.Send(std::vector<uint8_t>{0x40, 1, 2, 3}, addr_);
  uint8_t b[16];
  iovec iov{b, sizeof b};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  auto n = sock_->ReadMsg(msg);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 4u);
}

TEST_F(TransportTest, DialPicksAFreeSourceID) {
  // The first ID the generator draws is taken already: the dial draws another.
  struct fixedFirst final : protocol::ConnectionIDGenerator {
    // The call number becomes the last byte of later IDs: the second call yields {2, 2, 2, 2},
    // which is the ID the dial is expected to end up with.
    int calls = 0;
    vantle::util::Result<protocol::ConnectionID> GenerateConnectionID() override {
      return ++calls == 1 ? CID({1, 1, 1, 1}) : CID({2, 2, 2, (uint8_t)calls});
    }
    int ConnectionIDLen() const override { return 4; }
  };
  tr_ = std::make_unique<Transport>();
  tr_->Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  tr_->ConnectionIDGenerator = std::make_shared<fixedFirst>();
  // Sets up the Transport so that the handler map exists and the first ID can be taken before the
  // dial.
  ASSERT_TRUE(tr_->WriteTo(std::vector<uint8_t>{}, *parseAddr("127.0.0.1:9")).ok());
  auto taken = std::make_shared<testing::fakeConn>();
  ASSERT_TRUE(handlerMap()->Add(CID({1, 1, 1, 1}), taken));
  // Without a finished handshake the dial would have nothing to return on, as it is given no
  // context.
  fakes_.onClient = [](const std::shared_ptr<testing::fakeConn>& c) { c->CompleteHandshake(); };
  auto c = tr_->Dial(nullptr, *parseAddr("127.0.0.1:9"), testing::ClientTLS(), nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(fakes_.WaitClient(1)->srcConnID, CID({2, 2, 2, 2}));
  EXPECT_EQ(handlerMap()->Get(CID({2, 2, 2, 2})), std::dynamic_pointer_cast<packetHandler>(fakes_.WaitClient(1)));
}

TEST_F(TransportTest, DialEndsWithItsContext) {
  Start();
  // The handshake is left unfinished, so that only the context can end the dial. The callback is
  // stored in the connection itself and holds it weakly; a shared pointer would make a cycle that
  // keeps it alive.
  fakes_.onClient = [](const std::shared_ptr<testing::fakeConn>& c) {
    c->onDestroy = [w = std::weak_ptr<testing::fakeConn>(c)](vantle::util::Error err) {
      if (auto c = w.lock()) c->End(err);
    };
  };
  auto ctx = vantle::util::WithTimeout(nullptr, 100ms).first;
  auto c = tr_->Dial(ctx, *parseAddr("127.0.0.1:9"), testing::ClientTLS(), nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(vantle::util::Is(c.error(), vantle::util::ErrDeadlineExceeded)) << c.error().Message();
  EXPECT_TRUE(fakes_.WaitClient(1)->WaitDestroyed());
}

TEST_F(TransportTest, TracingIDsCountUpAcrossDialsAndAccepts) {
  Start();
  auto l = tr_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  fakes_.onClient = [](const std::shared_ptr<testing::fakeConn>& c) { c->CompleteHandshake(); };
  auto idOf = [](const std::shared_ptr<testing::fakeConn>& c) { return *c->ctx->Value(ConnectionTracingKey); };
  ASSERT_TRUE(tr_->Dial(nullptr, *parseAddr("127.0.0.1:9"), testing::ClientTLS(), nullptr).ok());
  testing::udpPeer peer;
  testing::initialSpec s;
  peer.Send(testing::ClientInitial(s), addr_);
  // The accept must have happened before the second dial, or the two could take their IDs in the
  // other order.
  auto accepted = fakes_.WaitServer(1);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(tr_->Dial(nullptr, *parseAddr("127.0.0.1:9"), testing::ClientTLS(), nullptr).ok());
  // Only the distances are checked, first + 1 for the accept and first + 2 for the second dial, so
  // the counter may start anywhere.
  const auto first = idOf(fakes_.WaitClient(1));
  EXPECT_EQ(idOf(accepted), first + 1);
  EXPECT_EQ(idOf(fakes_.WaitClient(2)), first + 2);
  ASSERT_TRUE((*l)->Close().ok());
}

TEST_F(TransportTest, SingleUseTransports) {
  // DialAddrEarly issues zero-length connection IDs and names the server after the host.
  fakes_.onClient = [](const std::shared_ptr<testing::fakeConn>& c) { c->CompleteHandshake(); };
  auto c = DialAddrEarly(nullptr, "localhost:9", testing::ClientTLS(""), nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto fake = fakes_.WaitClient(1);
  EXPECT_EQ(fake->srcConnID.Len(), 0);
  // QUIC requires a client's first destination connection ID to have at least 8 bytes, even where
  // its own ID is empty.
  EXPECT_EQ(fake->destConnID.Len() >= 8, true);
  // Ends the connection without an error, as the single-use Transport behind it has no other owner
  // here to close it.
  fake->End(vantle::util::Error());

  // A listener on its own socket closes it; one on the caller's leaves it open.
  auto own = ListenAddrEarly("127.0.0.1:0", testing::ServerTLS(), nullptr);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  // Read before Close, to learn which port the kernel chose; binding that same address again tells
  // whether the socket was closed.
  auto ownAddr = (*own)->Addr();
  ASSERT_TRUE((*own)->Close().ok());
  auto rebound = packetSocket::ListenUDP(ownAddr);
  EXPECT_TRUE(rebound.ok()) << "the listener's socket is still open";

  auto sock = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  auto theirs = ListenEarly(sock, testing::ServerTLS(), nullptr);
  ASSERT_TRUE(theirs.ok());
  ASSERT_TRUE((*theirs)->Close().ok());
  EXPECT_FALSE(sock->Closed());
  EXPECT_FALSE(ListenEarly(sock, nullptr, nullptr).ok());  // no TLS configuration
}

TEST(TLSServerNameTest, FilledFromTheAddressOrHost) {
  struct Case {
    const char* configured;
    const char* addr;
    const char* host;
    const char* want;
  };
  // A configured name wins, then the host, then the address. Ports and IPv6 brackets are removed:
  // "[2001:db8::2]:4433" becomes "2001:db8::2", and a host without a port is taken as it is.
  const Case cases[] = {
      {"", "192.0.2.7:443", "", "192.0.2.7"},
      {"", "[2001:db8::1]:443", "", "2001:db8::1"},
      {"", "192.0.2.7:443", "example.com:4433", "example.com"},
      {"", "192.0.2.7:443", "example.com", "example.com"},
      {"", "192.0.2.7:443", "[2001:db8::2]:4433", "2001:db8::2"},
      {"given.example", "192.0.2.7:443", "example.com:1", "given.example"},
  };
  for (const auto& c : cases) {
    handshake::TLSConfig tls;
    tls.ServerName = c.configured;
    setTLSConfigServerName(tls, *parseAddr(c.addr), c.host);
    EXPECT_EQ(tls.ServerName, c.want) << c.addr << " " << c.host;
  }
}

}  // namespace
}  // namespace quic
