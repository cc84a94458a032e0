/*
 * Checks the error translation on its own first, then the adapter over real loopback TCP
 * connections. Most session tests open a stream on the client, accept it on the server, and look
 * at what one side sees after the other closes or resets. The last test plays the client by hand
 * with raw frames, to open more streams than the server's window memory allows. State that changes
 * in the background is polled until a deadline.
 */
#include "p2pstack/p2p/muxer/yamux/yamux.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/testing/resource_manager.h"
#include "p2pstack/yamux/frame.h"

namespace p2p::muxer::yamux {
namespace {

namespace ymx = p2p::yamux;
using vantle::util::Error;
using vantle::util::Is;
using vantle::util::testutil::Soon;

// Port 0 lets the system pick a free port. Accept blocks, so it runs on its own thread while this
// one dials; the join has to come before accepted is read.
std::pair<std::shared_ptr<manet::Conn>, std::shared_ptr<manet::Conn>> LoopbackTCP() {
  auto l = *manet::ListenTCP(*multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  std::shared_ptr<manet::Conn> accepted;
  std::thread t([&] { accepted = *l->Accept(); });
  auto d = *manet::DialTCP(vantle::util::Background(), l->Multiaddr());
  t.join();
  (void)l->Close();
  return {d, accepted};
}

struct Muxed {
  std::shared_ptr<network::MuxedConn> client, server;
};

// Both ends get the same scope, so each stream is charged to it twice, once per side.
Muxed Connect(std::shared_ptr<network::PeerScope> scope = nullptr) {
  auto [c, s] = LoopbackTCP();
  Muxed m;
  m.client = *DefaultTransport()->NewConn(c, false, scope);
  m.server = *DefaultTransport()->NewConn(s, true, scope);
  return m;
}

TEST(ParseError, RulesApplyInOrder) {
  const Error other = Error::New("something else");
  EXPECT_FALSE(ParseError(Error()));
  EXPECT_EQ(ParseError(other), other);

  // A yamux stream error (which also counts as a reset) becomes a StreamError.
  const Error se = vantle::util::MakeError<ymx::StreamError>(42, true);
  // Confirms the overlap that makes the order of the rules matter: this error would also satisfy
  // the bare reset rule.
  ASSERT_TRUE(Is(se, ymx::ErrStreamReset));
  const Error got = ParseError(se);
  const auto* st = got.As<network::StreamError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ErrorCode, 42u);
  EXPECT_TRUE(st->Remote);
  EXPECT_EQ(st->TransportError, se);

  const Error ge = vantle::util::MakeError<ymx::GoAwayError>(4098, true);
  const Error conn_err = ParseError(ge);
  const auto* ce = conn_err.As<network::ConnError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->ErrorCode, 4098u);
  EXPECT_TRUE(ce->Remote);
  EXPECT_EQ(ce->TransportError, ge);

  // A bare reset matches both reset values.
  const Error bare = ParseError(ymx::ErrStreamReset);
  EXPECT_TRUE(Is(bare, network::ErrStreamReset));
  EXPECT_TRUE(Is(bare, ymx::ErrStreamReset));
  // Both reset values have the same text, so joining them repeats it.
  EXPECT_EQ(bare.Message(), "stream reset: stream reset");
}

TEST(Adapter, ConnectionCodeReachesThePeersNextStreamOperation) {
  auto m = Connect();
  auto a = *m.client->OpenStream(vantle::util::Background());
  auto b = *m.server->AcceptStream();
  // 4098 is 0x1002, the form in which the code appears in the message checked below.
  ASSERT_TRUE(m.client->CloseWithError(4098).ok());
  uint8_t buf[4];
  const Error err = b->Read(buf).Err;
  const auto* ce = err.As<network::ConnError>();
  ASSERT_NE(ce, nullptr) << err.Message();
  EXPECT_EQ(ce->ErrorCode, 4098u);
  EXPECT_TRUE(ce->Remote);
  EXPECT_TRUE(Is(err, network::NewConnError(true, 4098)));
  EXPECT_EQ(err.Message().rfind("connection closed (remote): code: 0x1002", 0), 0u) << err.Message();
  // The server's session may finish closing a little after its stream has reported the error, so
  // the test polls instead of checking once.
  for (auto until = Soon(); !m.server->IsClosed() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(m.server->IsClosed());
  EXPECT_TRUE(m.client->IsClosed());
  // This side's streams see the local form.
  const Error local_err = a->Write(buf).Err;
  const auto* local = local_err.As<network::ConnError>();
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(local->Remote);
}

TEST(Adapter, StreamResetCodeReachesThePeer) {
  auto m = Connect();
  auto a = *m.client->OpenStream(vantle::util::Background());
  auto b = *m.server->AcceptStream();
  ASSERT_TRUE(a->ResetWithError(4097).ok());
  uint8_t buf[4];
  const Error err = b->Read(buf).Err;
  // Matches by code and side; the next check shows that the translated error still counts as a
  // plain reset too.
  EXPECT_TRUE(Is(err, network::NewStreamError(4097, true))) << err.Message();
  EXPECT_TRUE(Is(err, network::ErrStreamReset));
  EXPECT_EQ(err.Message().rfind("stream reset (remote): code: 0x1001", 0), 0u) << err.Message();
  // Reset is the code 0: a plain reset on the far side.
  auto c = *m.client->OpenStream(vantle::util::Background());
  auto d = *m.server->AcceptStream();
  ASSERT_TRUE(c->Reset().ok());
  const Error plain = d->Read(buf).Err;
  EXPECT_TRUE(Is(plain, network::ErrStreamReset));
  // The far side's error takes ParseError's bare reset branch, which yields no StreamError to read
  // a code from.
  EXPECT_EQ(plain.As<network::StreamError>(), nullptr);
}

TEST(Adapter, WindowsAreChargedToThePeerScope) {
  // The limit of 1 MiB is 1048576 bytes, just four windows of 256 KiB.
  auto rm = testing::RefusingResourceManager::New(testing::ResourceRefusals{.peer_memory_limit = 1 << 20});
  auto kp = crypto::GenerateEd25519Key();
  const peer::ID p = *peer::IDFromPublicKey(*kp->pub);
  auto scope = *rm->OpenConnection(network::Direction::Outbound, true, {});
  // The connection is assigned to the peer before its peer scope is taken, so the windows count
  // against this peer.
  ASSERT_TRUE(scope->SetPeer(p).ok());
  auto m = Connect(scope->PeerScope());
  std::vector<std::shared_ptr<network::MuxedStream>> streams;
  // Both ends reserve in the same peer scope here: two streams of 256 KiB each side.
  for (int i = 0; i < 2; ++i) {
    streams.push_back(*m.client->OpenStream(vantle::util::Background()));
    // Accepting each stream before the next is opened ensures that both ends have set it up by the
    // time the memory is compared.
    streams.push_back(*m.server->AcceptStream());
  }
  EXPECT_EQ(rm->PeerStat(p).Memory, 4 * 256 * 1024);
  // The limit is reached: a new stream cannot reserve its window.
  EXPECT_FALSE(m.client->OpenStream(vantle::util::Background()).ok());
  // The vector holds both ends of each stream, so all four reservations are given back; the loop
  // then waits for the total to reach 0.
  for (auto& s : streams) (void)s->Reset();
  for (auto until = Soon(); rm->PeerStat(p).Memory != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(rm->PeerStat(p).Memory, 0);
}

// A session without a counting scope is bounded by the adapter itself: the initial
// windows of 256 KiB fit 64 MiB 256 times, so the 257th stream the peer opens is reset.
TEST(Adapter, NullScopeBoundsIncomingStreamsByWindowMemory) {
  for (std::shared_ptr<network::PeerScope> scope : {std::shared_ptr<network::PeerScope>(),
                                                    std::shared_ptr<network::PeerScope>(network::NullScope::Get())}) {
    auto [c, s] = LoopbackTCP();
    auto server = *DefaultTransport()->NewConn(s, true, scope);
    std::vector<uint8_t> frames;
    // More than the 256 streams whose windows fit, yet below the limit of 1000 incoming streams,
    // so memory is what refuses the rest.
    constexpr uint32_t kOpened = 300;
    for (uint32_t i = 0; i < kOpened; ++i) {
      uint8_t h[ymx::kHeaderSize];
      // Client stream IDs are odd in yamux, so these run 1, 3, 5 up to 599. The SYN flag opens the
      // stream, and the final 0 adds nothing to the window.
      ymx::EncodeHeader({0, ymx::FrameType::WindowUpdate, ymx::kFlagSYN, 2 * i + 1, 0}, h);
      frames.insert(frames.end(), h, h + sizeof h);
    }
    std::vector<std::shared_ptr<network::MuxedStream>> accepted;
    // Takes streams while the frames are still arriving and keeps them in accepted. The loop ends
    // when closing the server makes AcceptStream fail.
    std::thread acceptor([&] {
      for (;;) {
        auto r = server->AcceptStream();
        if (!r) return;
        accepted.push_back(*r);
      }
    });
    ASSERT_EQ(c->Write(frames).N, frames.size());
    // Count the RSTs the raw peer gets back.
    uint32_t resets = 0, acks = 0;
    (void)c->SetReadDeadline(Soon());
    // Each SYN is answered with either an ACK or an RST, so the two counts together reach 300.
    while (resets + acks < kOpened) {
      uint8_t h[ymx::kHeaderSize];
      std::size_t got = 0;
      while (got < sizeof h) {
        // TCP may deliver part of a header, so reading goes on until it is complete.
        auto r = c->Read(std::span(h + got, sizeof h - got));
        ASSERT_FALSE(r.Err) << r.Err.Message();
        got += r.N;
      }
      auto hdr = *ymx::DecodeHeader(h);
      if (hdr.Type != ymx::FrameType::WindowUpdate) continue;  // pings
      resets += (hdr.Flags & ymx::kFlagRST) != 0;
      acks += (hdr.Flags & ymx::kFlagACK) != 0;
    }
    // 64 MiB divided by 256 KiB is 256 accepted streams, which leaves 44 resets out of 300.
    EXPECT_EQ(acks, 256u);
    EXPECT_EQ(resets, kOpened - 256);
    (void)server->Close();
    acceptor.join();
  }
}

}  // namespace
}  // namespace p2p::muxer::yamux
