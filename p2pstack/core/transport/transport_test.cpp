/*
 * Tests of the transport interfaces, run against fakes instead of a network. The first tests pin
 * the texts of dial update kinds and how an offered update is dropped when the queue cannot take
 * it at once. A bare transport then shows the defaults that hold when nothing optional is
 * overridden. The last test starts an accept, feeds or closes the fake it waits on, and carries
 * the result from the serial queue to the test thread through a channel.
 */
#include "p2pstack/core/transport/transport.h"

#include <gtest/gtest.h>

#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_transport.h"

namespace p2p::transport {
namespace {

using vantle::util::Result;

TEST(DialUpdateKind, Texts) {
  EXPECT_EQ(String(DialUpdateKind::DialFailed), "DialFailed");
  EXPECT_EQ(String(DialUpdateKind::DialSuccessful), "DialSuccessful");
  EXPECT_EQ(String(DialUpdateKind::UpdateKindHandshakeProgressed), "UpdateKindHandshakeProgressed");
  // Values outside the named kinds still print, with their signed number after the hyphen, so -7
  // gives two hyphens in a row.
  EXPECT_EQ(String(static_cast<DialUpdateKind>(3)), "DialUpdateKind<Unknown-3>");
  EXPECT_EQ(String(static_cast<DialUpdateKind>(-7)), "DialUpdateKind<Unknown--7>");
}

TEST(DialUpdates, OfferedWithoutWaiting) {
  DialUpdateQueue rendezvous(0);
  OfferDialUpdate(&rendezvous, DialUpdate{});  // nobody receiving: dropped at once
  EXPECT_FALSE(rendezvous.TryRecv());
  // A null queue must be accepted: the call has to return without effect.
  OfferDialUpdate(nullptr, DialUpdate{});

  DialUpdateQueue one(1);
  DialUpdate u;
  u.Kind = DialUpdateKind::UpdateKindHandshakeProgressed;
  // With room for one, the first update stays and the later one does not replace it, so the first
  // read gives the handshake kind and the second finds nothing.
  OfferDialUpdate(&one, u);
  OfferDialUpdate(&one, DialUpdate{});  // full: dropped
  auto got = one.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, DialUpdateKind::UpdateKindHandshakeProgressed);
  EXPECT_FALSE(one.TryRecv());
}

// A transport with none of the optional extensions.
class PlainTransport final : public Transport {
 public:
  bool CanDial(const multiaddr::Multiaddr&) const override { return false; }
  Result<std::shared_ptr<CapableConn>> Dial(const vantle::util::ContextPtr&, const multiaddr::Multiaddr&,
                                            const peer::ID&) override {
    return vantle::util::Error::New("no");
  }
  Result<std::shared_ptr<Listener>> Listen(const multiaddr::Multiaddr&) override {
    return vantle::util::Error::New("no");
  }
  std::vector<int> Protocols() const override { return {6}; }
  bool Proxy() const override { return false; }
};

TEST(Transport, ListenOrderAndDefaults) {
  PlainTransport plain;
  // The class overrides neither a listen order nor Close, so these two lines pin the defaults.
  EXPECT_EQ(ListenOrder(plain), 0);
  EXPECT_TRUE(plain.Close().ok());
  EXPECT_EQ(ListenOrder(*p2p::testing::FakeTransport::Ordered({461}, 1)), 1);
  EXPECT_EQ(ListenOrder(*p2p::testing::FakeTransport::Ordered({280}, 2)), 2);
}

// The completion forms deliver on the caller's queue, and closing ends them.
TEST(Transport, CompletionFormsOfAcceptAndAcceptStream) {
  vantle::util::Executor exec(2, "test");
  auto queue = vantle::util::SerialQueue::Create(exec, "conn");
  auto listener = std::make_shared<p2p::testing::FakeListener>(
      *multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/1/quic-v1"));
  auto conn = std::make_shared<p2p::testing::FakeCapableConn>(p2p::testing::FakeCapableConnParams{});

  // Room for four while at most two results arrive, so TrySend has space for each and the callback
  // need not wait.
  vantle::util::Chan<Result<std::shared_ptr<CapableConn>>> accepted(4);
  auto on_accept = [&](Result<std::shared_ptr<CapableConn>> r) {
    EXPECT_TRUE(queue->IsCurrent());
    (void)accepted.TrySend(std::move(r));
  };
  // The accept starts before there is a connection, so the later Push is what completes it.
  listener->AcceptAsync(nullptr, *queue, on_accept);
  ASSERT_TRUE(listener->Push(conn));
  auto first = accepted.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), conn);
  // This accept finds no connection waiting; closing the listener has to complete it with an error
  // instead of leaving it pending.
  listener->AcceptAsync(nullptr, *queue, on_accept);
  ASSERT_TRUE(listener->Close().ok());
  auto second = accepted.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error(), ErrListenerClosed);

  vantle::util::Chan<Result<std::shared_ptr<network::MuxedStream>>> streams(4);
  auto on_stream = [&](Result<std::shared_ptr<network::MuxedStream>> r) {
    (void)streams.TrySend(std::move(r));
  };
  conn->AcceptStreamAsync(nullptr, *queue, on_stream);
  auto [a, b] = p2p::testing::FakeStream::Pair();
  ASSERT_TRUE(conn->PushStream(a));
  auto s = streams.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(s && s->ok());
  EXPECT_EQ(s->value(), a);
  conn->AcceptStreamAsync(nullptr, *queue, on_stream);
  ASSERT_TRUE(conn->CloseWithError(network::kConnTrimmed).ok());
  auto closed = streams.Recv(vantle::util::testutil::Soon());
  ASSERT_TRUE(closed && !closed->ok());
  // The code given to CloseWithError must come back out of the waiting accept, matched against an
  // error built afresh.
  EXPECT_TRUE(vantle::util::Is(closed->error(), network::NewConnError(false, network::kConnTrimmed)));
  // Stopped while the queue and the channels, which the callbacks capture by reference, still
  // exist.
  exec.Shutdown();
}

}  // namespace
}  // namespace p2p::transport
