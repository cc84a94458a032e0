// The server's admission of Initials and its replies, driven by hand-built datagrams
// from a raw UDP socket, with the connection constructor swapped for a double.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "quic/conn/buffer_pool.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/transport/params.h"
#include "quic/transport/server_internal.h"
#include "quic/transport/test_fakes.h"
#include "quic/transport/test_packets.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using logging::PacketDropReason;
using logging::PacketType;
using testing::CID;
using testing::initialSpec;

const handshake::TokenProtectorKey kTokenKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

protocol::ConnectionID nthCID(uint32_t n, uint8_t tag = 0xc1) {
  return CID({tag, 0x10, 0x20, 0x30, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(n), 0x99});
}

std::vector<uint8_t> initialFor(const protocol::ConnectionID& dest, std::vector<uint8_t> token = {},
                                size_t size = 1200) {
  initialSpec s;
  s.dest = dest;
  s.token = std::move(token);
  s.datagramSize = size;
  return testing::ClientInitial(s);
}

// A token sealed with the server's key, for addr, made `age` ago.
std::vector<uint8_t> makeToken(bool retry, const char* ip, std::chrono::nanoseconds age,
                               const protocol::ConnectionID& origDest = {}, const protocol::ConnectionID& retrySrc = {}) {
  vantle::util::ManualClock clock(std::chrono::steady_clock::now(), std::chrono::system_clock::now() - age);
  handshake::TokenGenerator gen(kTokenKey, &clock);
  auto addr = *parseAddr(std::string(ip) + ":1234");
  auto t = retry ? gen.NewRetryToken(addr, origDest, retrySrc) : gen.NewToken(addr);
  EXPECT_TRUE(t.ok());
  return *t;
}

// "127.0.<n / 200>.<n % 200 + 10>": one source address per n, as many hosts would be.
std::string nthIP(size_t n) { return fmt::format("127.0.{}.{}", n / 200, n % 200 + 10); }

// Peers on distinct addresses, so that no address's share of handshakes is reached.
std::vector<std::unique_ptr<testing::udpPeer>> peersOnDistinctAddresses(size_t n, size_t first = 0) {
  std::vector<std::unique_ptr<testing::udpPeer>> peers;
  for (size_t i = 0; i < n; ++i) peers.push_back(std::make_unique<testing::udpPeer>(nthIP(first + i).c_str()));
  return peers;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(bool early = false, const Config* config = nullptr) {
    tr_ = std::make_unique<Transport>();
    tr_->Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
    tr_->Tracer = drops_.tracer;
    tr_->TokenGeneratorKey = kTokenKey;
    tr_->VerifySourceAddress = verify_;
    tr_->DisableVersionNegotiationPackets = disableVN_;
    if (early) {
      auto l = tr_->ListenEarly(testing::ServerTLS(), config);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      early_ = *l;
    } else {
      auto l = tr_->Listen(testing::ServerTLS(), config);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      listener_ = *l;
    }
    addr_ = tr_->Conn->LocalAddr();
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    if (early_) (void)early_->Close();
    if (tr_) (void)tr_->Close();
  }
  // An Initial answered with INVALID_TOKEN (a Retry token for another address): its
  // reply shows that everything sent before it was processed.
  void SendSentinel(testing::udpPeer& peer) {
    const auto dest = CID({0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e});
    peer.Send(initialFor(dest, makeToken(true, "127.0.0.9", 0s, dest, CID({1, 1, 1, 1}))), addr_);
  }
  void ExpectSentinelNext(testing::udpPeer& peer) {
    auto reply = peer.Recv();
    ASSERT_TRUE(reply.has_value());
    auto cc = testing::ReadInitialClose(*reply, CID({0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e}));
    ASSERT_TRUE(cc.has_value()) << "another reply came first";
    EXPECT_EQ(cc->ErrorCode, static_cast<uint64_t>(qerr::TransportErrorCode::InvalidToken));
  }

  // Hands b to the server as if read from the socket at rcvTime: the 0-RTT queues
  // expire by the packets' receive times, so a test that sets them bets on no clock.
  void Inject(const std::vector<uint8_t>& b, vantle::util::MonoTime rcvTime) {
    auto server = tr_->implForTesting()->serverForTesting();
    ASSERT_TRUE(server);
    receivedPacket p;
    p.buffer = getPacketBuffer();
    ASSERT_TRUE(p.buffer.SetLen(b.size()));
    std::copy(b.begin(), b.end(), p.buffer.Data());
    p.data = p.buffer.Bytes();
    p.remoteAddr = *parseAddr("127.0.0.1:9");
    p.rcvTime = rcvTime;
    server->handlePacket(std::move(p));
  }

  testing::fakeConstructors fakes_;
  testing::dropRecorder drops_;
  std::function<bool(const sockaddr_storage&)> verify_;
  bool disableVN_ = false;
  std::unique_ptr<Transport> tr_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<EarlyListener> early_;
  sockaddr_storage addr_{};
};

TEST_F(ServerTest, VersionNegotiationOnlyForFullSizeDatagrams) {
  struct Case {
    const char* name;
    uint32_t version;
    size_t size;
    bool disabled;
    bool wantVN;
    std::optional<PacketType> wantDrop;
  };
  const Case cases[] = {
      {"unsupported, 1199 bytes", 0x1a2a3a4a, 1199, false, false, PacketType::NotDetermined},
      {"unsupported, 1200 bytes", 0x1a2a3a4a, 1200, false, true, std::nullopt},
      {"version 0 is Version Negotiation", 0, 1200, false, false, PacketType::VersionNegotiation},
      {"negotiation disabled", 0x1a2a3a4a, 1200, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    disableVN_ = c.disabled;
    Start();
    testing::udpPeer peer;
    const auto dest = CID({1, 2, 3, 4, 5});
    const auto src = CID({6, 7, 8});
    peer.Send(testing::LongHeaderDatagram(0xc0, c.version, dest, src, c.size), addr_);
    if (c.wantDrop) {
      auto d = drops_.WaitFor(PacketDropReason::UnexpectedPacket, static_cast<protocol::ByteCount>(c.size));
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->type, *c.wantDrop);
    }
    if (c.wantVN) {
      auto reply = peer.Recv();
      ASSERT_TRUE(reply.has_value());
      ASSERT_TRUE(wire::IsVersionNegotiationPacket(*reply));
      auto vn = wire::ParseVersionNegotiationPacket(*reply);
      ASSERT_TRUE(vn.ok());
      EXPECT_EQ(vn->Dest, protocol::ArbitraryLenConnectionID(src.Bytes()));
      EXPECT_EQ(vn->Src, protocol::ArbitraryLenConnectionID(dest.Bytes()));
      ASSERT_EQ(vn->Versions.size(), 3u);  // ours and a greased one
      EXPECT_TRUE(protocol::IsSupportedVersion(vn->Versions, protocol::Version1));
      EXPECT_TRUE(protocol::IsSupportedVersion(vn->Versions, protocol::Version2));
    } else {
      SendSentinel(peer);
      ExpectSentinelNext(peer);
    }
    EXPECT_EQ(fakes_.Servers(), 0u);
  }
}

TEST_F(ServerTest, InitialAdmission) {
  struct Case {
    const char* name;
    protocol::ConnectionID dest;
    std::vector<uint8_t> token;
    size_t size;
    bool admitted;
  };
  const Case cases[] = {
      {"1199 bytes", nthCID(1), {}, 1199, false},
      {"1200 bytes", nthCID(2), {}, 1200, true},
      {"7-byte ID without token", CID({1, 2, 3, 4, 5, 6, 7}), {}, 1200, false},
      {"7-byte ID with an unreadable token", CID({1, 2, 3, 4, 5, 6, 8}), {0xde, 0xad}, 1200, true},
  };
  Start();
  testing::udpPeer peer;
  size_t admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Send(initialFor(c.dest, c.token, c.size), addr_);
    if (c.admitted) {
      auto conn = fakes_.WaitServer(++admitted);
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->clientDestConnID, c.dest);
      EXPECT_EQ(conn->origDestConnID, c.dest);
      EXPECT_EQ(conn->destConnID, CID({9, 9, 9, 9}));
      EXPECT_EQ(conn->srcConnID.Len(), kDefaultConnectionIDLength);
      EXPECT_FALSE(conn->retrySrcConnID.has_value());
      EXPECT_FALSE(conn->addrValidated);
      EXPECT_EQ(conn->version, protocol::Version1);
      EXPECT_EQ(conn->WaitPackets(1).size(), 1u);  // the Initial itself
      EXPECT_TRUE(conn->WaitRunning());
    } else {
      auto d = drops_.WaitFor(PacketDropReason::UnexpectedPacket);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->type, PacketType::Initial);
      EXPECT_EQ(fakes_.Servers(), admitted);
    }
  }
  // A repeated Initial goes to the connection it created.
  peer.Send(initialFor(nthCID(2)), addr_);
  EXPECT_EQ(fakes_.WaitServer(1)->WaitPackets(2).size(), 2u);
  EXPECT_EQ(fakes_.Servers(), admitted);
}

TEST_F(ServerTest, RetryRoundTrip) {
  verify_ = [](const sockaddr_storage&) { return true; };
  Start();
  testing::udpPeer peer;
  const auto first = nthCID(7);
  peer.Send(initialFor(first), addr_);
  auto reply = peer.Recv();
  ASSERT_TRUE(reply.has_value());
  wire::Header retry;
  std::span<const uint8_t> packet, rest;
  ASSERT_TRUE(wire::ParsePacket(*reply, retry, packet, rest).ok());
  ASSERT_EQ(retry.Type, protocol::PacketType::Retry);
  EXPECT_EQ(retry.DestConnectionID, CID({9, 9, 9, 9}));
  std::span<const uint8_t> d(*reply);
  const auto tag = handshake::GetRetryIntegrityTag(d.first(d.size() - 16), first, protocol::Version1);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), d.end() - 16));
  EXPECT_EQ(fakes_.Servers(), 0u);

  // Back with the token and the Retry's source ID as destination: admitted, verified.
  peer.Send(initialFor(retry.SrcConnectionID, retry.Token), addr_);
  auto conn = fakes_.WaitServer(1);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->origDestConnID, first);
  ASSERT_TRUE(conn->retrySrcConnID.has_value());
  EXPECT_EQ(*conn->retrySrcConnID, retry.SrcConnectionID);
  EXPECT_EQ(conn->clientDestConnID, retry.SrcConnectionID);
  EXPECT_TRUE(conn->addrValidated);
}

TEST_F(ServerTest, AddressValidationTokens) {
  Config config;
  config.HandshakeIdleTimeout = 5s;  // Retry tokens live 10 s
  Start(false, &config);
  testing::udpPeer peer;  // on 127.0.0.1
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    bool admitted;
    bool verified;
  };
  const auto stale = nthCID(40);
  const Case cases[] = {
      {"NEW_TOKEN, same IP, other port", makeToken(false, "127.0.0.1", 1min), true, true},
      {"NEW_TOKEN, other IP", makeToken(false, "127.0.0.2", 1min), true, false},
      {"NEW_TOKEN, too old", makeToken(false, "127.0.0.1", 25h), true, false},
      {"Retry token within 10 s", makeToken(true, "127.0.0.1", 9s, nthCID(41), nthCID(42)), true, true},
      {"Retry token older than 10 s", makeToken(true, "127.0.0.1", 11s, stale, nthCID(43)), false, false},
  };
  size_t admitted = 0;
  uint32_t n = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dest = nthCID(n++);
    peer.Send(initialFor(dest, c.token), addr_);
    if (c.admitted) {
      auto conn = fakes_.WaitServer(++admitted);
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->addrValidated, c.verified);
    } else {
      // An authentic Initial with a stale Retry token draws INVALID_TOKEN...
      auto reply = peer.Recv();
      ASSERT_TRUE(reply.has_value());
      auto cc = testing::ReadInitialClose(*reply, dest);
      ASSERT_TRUE(cc.has_value());
      EXPECT_EQ(cc->ErrorCode, static_cast<uint64_t>(qerr::TransportErrorCode::InvalidToken));
      // ... a corrupted one draws nothing.
      auto corrupted = initialFor(nthCID(n++), c.token);
      corrupted.back() ^= 0x80;
      peer.Send(corrupted, addr_);
      auto drop = drops_.WaitFor(PacketDropReason::PayloadDecryptError);
      ASSERT_TRUE(drop.has_value());
      EXPECT_EQ(drop->type, PacketType::Initial);
      SendSentinel(peer);
      ExpectSentinelNext(peer);
    }
  }
  EXPECT_EQ(fakes_.Servers(), admitted);
}

// An Initial that does not open under the keys of its destination ID is junk: it is
// dropped before it costs a connection, and the sealed Initial after it gets one.
TEST_F(ServerTest, InitialThatDoesNotOpenCostsNoConnection) {
  Start();
  testing::udpPeer peer;
  auto junk = initialFor(nthCID(50));
  junk.back() ^= 0x01;  // the tag no longer fits
  peer.Send(junk, addr_);
  auto d = drops_.WaitFor(PacketDropReason::PayloadDecryptError);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, PacketType::Initial);
  EXPECT_EQ(fakes_.Servers(), 0u);
  peer.Send(initialFor(nthCID(51)), addr_);
  EXPECT_TRUE(fakes_.WaitServer(1));
  EXPECT_EQ(fakes_.Servers(), 1u);
}

TEST_F(ServerTest, RefusedByGetConfigForClient) {
  Config config;
  config.GetConfigForClient = [](const ClientHelloInfo& info) -> vantle::util::Result<std::shared_ptr<const Config>> {
    EXPECT_FALSE(info.AddrVerified);
    return vantle::util::Error::New("not today");
  };
  Start(false, &config);
  testing::udpPeer peer;
  const auto dest = nthCID(60);
  peer.Send(initialFor(dest), addr_);
  auto reply = peer.Recv();
  ASSERT_TRUE(reply.has_value());
  auto cc = testing::ReadInitialClose(*reply, dest);
  ASSERT_TRUE(cc.has_value());
  EXPECT_EQ(cc->ErrorCode, static_cast<uint64_t>(qerr::TransportErrorCode::ConnectionRefused));
  EXPECT_EQ(fakes_.Servers(), 0u);
}

TEST_F(ServerTest, ZeroRTTPacketsWaitForTheirInitial) {
  Start(true);
  testing::udpPeer peer;
  const auto dest = nthCID(70);
  // All within the queues' lifetime, however long the test takes.
  const auto t0 = std::chrono::steady_clock::now();
  // 31 are kept in order, the 32nd is one too many.
  for (uint8_t i = 1; i <= kMaxZeroRTTQueueLen + 1; ++i) Inject(testing::ZeroRTTDatagram(dest, CID({9, 9, 9, 9}), i), t0);
  auto d = drops_.WaitFor(PacketDropReason::DoSPrevention);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, PacketType::ZeroRTT);
  // 31 more client IDs fill the 32 queues; the next one is dropped.
  for (uint32_t i = 1; i < kMaxZeroRTTQueues; ++i) Inject(testing::ZeroRTTDatagram(nthCID(100 + i), CID({9}), 0), t0);
  Inject(testing::ZeroRTTDatagram(nthCID(999), CID({9}), 0), t0);
  d = drops_.WaitFor(PacketDropReason::DoSPrevention);
  ASSERT_TRUE(d.has_value());

  Inject(initialFor(dest), t0);
  auto conn = fakes_.WaitServer(1);
  ASSERT_TRUE(conn);
  auto got = conn->WaitPackets(1 + kMaxZeroRTTQueueLen);
  ASSERT_EQ(got.size(), 1 + kMaxZeroRTTQueueLen);
  EXPECT_EQ(got[0].size(), 1200u);  // the Initial first
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].back(), i) << "0-RTT packet " << i << " out of order";
  // Later 0-RTT packets go straight to the connection.
  peer.Send(testing::ZeroRTTDatagram(dest, CID({9, 9, 9, 9}), 0x77), addr_);
  EXPECT_EQ(conn->WaitPackets(2 + kMaxZeroRTTQueueLen).back().back(), 0x77);
}

TEST_F(ServerTest, ZeroRTTQueueExpiresAfter100ms) {
  Start(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto inject = [&](const std::vector<uint8_t>& b, std::chrono::milliseconds at) { Inject(b, t0 + at); };
  const auto dest = nthCID(80);
  inject(testing::ZeroRTTDatagram(dest, CID({9}), 1), 0ms);
  inject(testing::ZeroRTTDatagram(nthCID(81), CID({9}), 1), 50ms);
  // Any packet after the expiry time discards the first queue, not the second.
  inject(testing::LongHeaderDatagram(0xe0, protocol::Version1.value, nthCID(82), CID({9}), 60), 101ms);
  auto d = drops_.WaitFor(PacketDropReason::DoSPrevention);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, PacketType::ZeroRTT);
  inject(initialFor(dest), 102ms);
  inject(initialFor(nthCID(81)), 103ms);
  EXPECT_EQ(fakes_.WaitServer(1)->WaitPackets(1).size(), 1u);  // no 0-RTT packet left for it
  EXPECT_EQ(fakes_.WaitServer(2)->WaitPackets(2).size(), 2u);  // its 0-RTT packet waited
}

TEST_F(ServerTest, AcceptQueueAndClose) {
  Start();
  const size_t n = kAcceptQueueLen + 2;
  auto peers = peersOnDistinctAddresses(n);
  for (uint32_t i = 0; i < n; ++i) peers[i]->Send(initialFor(nthCID(200 + i)), addr_);
  std::vector<std::shared_ptr<testing::fakeConn>> conns;
  for (size_t i = 1; i <= n; ++i) {
    conns.push_back(fakes_.WaitServer(i));
    ASSERT_TRUE(conns.back());
  }
  // 33 complete their handshake with nobody accepting: the 33rd is refused.
  for (size_t i = 0; i <= kAcceptQueueLen; ++i) conns[i]->CompleteHandshake();
  EXPECT_EQ(conns[kAcceptQueueLen]->WaitClosedWith(), qerr::TransportErrorCode::ConnectionRefused);
  EXPECT_FALSE(conns[0]->WaitClosedWith(0ms).has_value());

  auto ctx = vantle::util::WithTimeout(nullptr, 5s).first;
  auto first = listener_->Accept(ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get(), conns[0].get());

  // Closing refuses the handshake still in progress; Accept drains the queue, then fails.
  ASSERT_TRUE(listener_->Close().ok());
  EXPECT_EQ(conns[n - 1]->WaitClosedWith(), qerr::TransportErrorCode::ConnectionRefused);
  for (size_t i = 1; i < kAcceptQueueLen; ++i) {
    auto c = listener_->Accept(ctx);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->get(), conns[i].get());
  }
  auto end = listener_->Accept(ctx);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "quic: server closed");
  EXPECT_TRUE(vantle::util::Is(end.error(), qerr::ErrNetClosed));
  listener_.reset();
}

TEST_F(ServerTest, HalfOpenHandshakesBeyondTheCapGetARetry) {
  // Early listeners too: a connection handed out early is still half-open (a spoofed
  // Initial is enough to make it ready).
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early listener" : "listener");
    TearDown();
    fakes_.Reset();
    Start(early);
    auto peers = peersOnDistinctAddresses(kMaxHalfOpenHandshakes);
    for (uint32_t i = 0; i < kMaxHalfOpenHandshakes; ++i) peers[i]->Send(initialFor(nthCID(1000 + i)), addr_);
    testing::udpPeer peer(nthIP(kMaxHalfOpenHandshakes).c_str());
    ASSERT_TRUE(fakes_.WaitServer(kMaxHalfOpenHandshakes)->WaitRunning());
    auto server = tr_->implForTesting()->serverForTesting();
    EXPECT_EQ(server->halfOpenCount(), kMaxHalfOpenHandshakes);
    if (early) {
      for (size_t i = 1; i <= 10; ++i) fakes_.WaitServer(i)->MakeEarlyReady();
      auto first = early_->Accept(vantle::util::WithTimeout(nullptr, 5s).first);
      ASSERT_TRUE(first.ok());
    }

    peer.Send(initialFor(nthCID(5000)), addr_);
    auto reply = peer.Recv();
    ASSERT_TRUE(reply.has_value());
    wire::Header retry;
    std::span<const uint8_t> packet, rest;
    ASSERT_TRUE(wire::ParsePacket(*reply, retry, packet, rest).ok());
    ASSERT_EQ(retry.Type, protocol::PacketType::Retry);
    EXPECT_EQ(fakes_.Servers(), kMaxHalfOpenHandshakes);

    // A client that proves its address is admitted even beyond the cap.
    peer.Send(initialFor(retry.SrcConnectionID, retry.Token), addr_);
    auto conn = fakes_.WaitServer(kMaxHalfOpenHandshakes + 1);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->addrValidated);
    ASSERT_TRUE(conn->WaitRunning());
    // Handshakes that end or complete free their places.
    fakes_.WaitServer(1)->End(vantle::util::Error::New("gone"));
    fakes_.WaitServer(2)->CompleteHandshake();
    EXPECT_EQ(server->halfOpenCount(), kMaxHalfOpenHandshakes - 1);
  }
}

// One address holds at most its share of the half-open places: beyond it a client
// must prove its address (so a spoofer cannot use up another's share), and beyond the
// share of proven ones it is refused; other addresses are admitted meanwhile.
TEST_F(ServerTest, OneAddressHoldsOnlyItsShareOfHandshakes) {
  Start();
  testing::udpPeer flood("127.0.0.1"), other("127.0.0.2");
  auto server = tr_->implForTesting()->serverForTesting();
  uint32_t next = 3000;
  for (size_t i = 0; i < kMaxHalfOpenHandshakesPerAddr; ++i) flood.Send(initialFor(nthCID(next++)), addr_);
  ASSERT_TRUE(fakes_.WaitServer(kMaxHalfOpenHandshakesPerAddr));

  auto replyType = [](testing::udpPeer& p) -> std::optional<protocol::PacketType> {
    auto reply = p.Recv();
    if (!reply) return std::nullopt;
    wire::Header h;
    std::span<const uint8_t> packet, rest;
    if (!wire::ParsePacket(*reply, h, packet, rest).ok()) return std::nullopt;
    return h.Type;
  };
  // The next unproven one from the same address is asked to prove it...
  flood.Send(initialFor(nthCID(next++)), addr_);
  EXPECT_EQ(replyType(flood), protocol::PacketType::Retry);
  // ...while another address is admitted without.
  other.Send(initialFor(nthCID(next++)), addr_);
  auto admitted = fakes_.WaitServer(kMaxHalfOpenHandshakesPerAddr + 1);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->addrValidated);

  // Proven ones from the flooding address have a share of their own...
  size_t servers = kMaxHalfOpenHandshakesPerAddr + 1;
  for (size_t i = 0; i < kMaxHalfOpenHandshakesPerAddr; ++i) {
    flood.Send(initialFor(nthCID(next++), makeToken(false, "127.0.0.1", 0s)), addr_);
    auto c = fakes_.WaitServer(++servers);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->addrValidated);
  }
  // ...and beyond it are refused.
  const auto refusedID = nthCID(next++);
  flood.Send(initialFor(refusedID, makeToken(false, "127.0.0.1", 0s)), addr_);
  auto reply = flood.Recv();
  ASSERT_TRUE(reply.has_value());
  auto cc = testing::ReadInitialClose(*reply, refusedID);
  ASSERT_TRUE(cc.has_value());
  EXPECT_EQ(cc->ErrorCode, static_cast<uint64_t>(qerr::TransportErrorCode::ConnectionRefused));
  EXPECT_EQ(fakes_.Servers(), servers);
  EXPECT_EQ(server->halfOpenCount(), servers);

  // A handshake that completes or ends frees its address's place.
  fakes_.WaitServer(1)->CompleteHandshake();
  fakes_.WaitServer(2)->End(vantle::util::Error::New("gone"));
  EXPECT_TRUE(vantle::util::testutil::Eventually([&] { return server->halfOpenCount() == servers - 2; }));
  flood.Send(initialFor(nthCID(next++)), addr_);
  ASSERT_TRUE(fakes_.WaitServer(++servers));
  flood.Send(initialFor(nthCID(next++)), addr_);
  ASSERT_TRUE(fakes_.WaitServer(++servers));
  flood.Send(initialFor(nthCID(next++)), addr_);
  EXPECT_EQ(replyType(flood), protocol::PacketType::Retry);
}

}  // namespace
}  // namespace quic
