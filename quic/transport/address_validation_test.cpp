// The server's amplification limit, counted on the socket by the tests' UDP relay: before
// the handshake validates the client's address, and on a new path after a NAT rebinding,
// where the client's PATH_RESPONSE datagrams are also expanded to 1200 bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/udp_relay.h"
#include "quic/logging/connection_tracer.h"
#include "quic/packing/path_manager.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "util/testing/test_deadline.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::UDPRelay;

std::unique_ptr<Transport> loopbackTransport() {
  auto t = std::make_unique<Transport>();
  t->Conn = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  return t;
}

// Polls an outside counter (the relay's tallies) until pred holds or the shared deadline.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = vantle::util::testutil::Soon();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A server connection that ends its handshake unvalidated: the client's datagrams after
// the first never reach it. The server sends at most three times that datagram.
TEST(AddressValidationTest, ServerSendsAtMostThreeTimesWhatItGotBeforeValidation) {
  for (uint16_t clientSize : {uint16_t{1200}, uint16_t{0}}) {
    SCOPED_TRACE(clientSize);
    auto server = loopbackTransport();
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    Config sc;
    sc.HandshakeIdleTimeout = 2s;
    sc.Tracer = [&](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->ClosedConnection = [&](const vantle::util::Error&) {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
      };
      return t;
    };
    auto l = server->Listen(testing::ServerTLS(), &sc);
    ASSERT_TRUE(l.ok());
    UDPRelay relay(*parseAddr("127.0.0.1:0"), server->Conn->LocalAddr(), {});
    relay.LimitToTarget(1);
    relay.Start();

    auto client = loopbackTransport();
    Config cc;
    cc.InitialPacketSize = clientSize;  // 0: the default, 1252 over IPv4
    cc.HandshakeIdleTimeout = 2s;
    auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 5s);
    // The client may see its side of the handshake complete from the server's flight.
    auto c = client->Dial(ctx, relay.Addr(), testing::ClientTLS(), &cc);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_until(lk, vantle::util::testutil::Soon(), [&] { return closed; }))
          << "the server's connection did not end";
    }
    const auto t = relay.BackTally(0);
    EXPECT_EQ(t.datagramsToTarget, 1u);
    EXPECT_GE(t.bytesToTarget, 1200u);
    EXPECT_LE(t.bytesFromTarget, 3 * t.bytesToTarget) << t.datagramsFromTarget << " datagrams";
    // It did use its allowance: the flight and its retransmissions came back.
    EXPECT_GE(t.datagramsFromTarget, 2u);
    if (c.ok()) (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
  }
}

// What the client's tracer saw of its PATH_RESPONSE packets.
struct pathResponses {
  std::mutex mu;
  std::vector<protocol::ByteCount> sizes;

  TracerFunc Factory() {
    return [this](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->SentShortHeaderPacket = [this](const logging::ShortHeader&, protocol::ByteCount size, protocol::ECN,
                                        const wire::AckFrame*, const logging::Frames& frames) {
        for (const auto& f : frames) {
          if (std::holds_alternative<wire::PathResponseFrame>(f)) {
            std::lock_guard lk(mu);
            sizes.push_back(size);
          }
        }
      };
      return t;
    };
  }
};

// A client behind a NAT that rebinds to a new port. While its answers to the server's
// challenges are lost, everything the server sends to the new, unvalidated address
// stays within three times what came from it; once they get through, the server moves
// to the new address. Every datagram carrying PATH_RESPONSE has at least 1200 bytes.
TEST(AddressValidationTest, RebindingKeepsTheLimitOnTheNewPath) {
  auto server = loopbackTransport();
  auto l = server->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  UDPRelay relay(*parseAddr("127.0.0.1:0"), server->Conn->LocalAddr(), {.backSockets = 2});
  relay.Start();
  auto client = loopbackTransport();
  pathResponses responses;
  Config cc;
  cc.Tracer = responses.Factory();
  cc.DisablePathMTUDiscovery = true;  // its probes would be large datagrams too
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
  auto c = client->Dial(ctx, relay.Addr(), testing::ClientTLS(), &cc);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto sc = (*l)->Accept(ctx);
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  struct echoing {
    std::shared_ptr<Connection> client, server;
    std::thread t{[s = server] { testing::echoStreams(s); }};
    ~echoing() {
      (void)client->CloseWithError(0, "");
      (void)server->CloseWithError(0, "");
      t.join();
    }
  } pair{*c, *sc};
  const auto& conn = pair.client;
  const auto& serverConn = pair.server;
  ASSERT_EQ(testing::RoundTrip(*conn, "before"), "before");

  // The rebinding, with every large datagram to the server lost: the PATH_RESPONSEs.
  relay.DropLargeToTarget(1200);
  relay.SwitchBack(1);
  for (int i = 0; i < 200 && relay.BackTally(1).datagramsFromTarget < 3; ++i) {
    ASSERT_EQ(testing::RoundTrip(*conn, "while unvalidated"), "while unvalidated");
  }
  const auto unvalidated = relay.BackTally(1);
  EXPECT_GE(unvalidated.datagramsFromTarget, 3u) << "the server stopped challenging the new address";
  EXPECT_LE(unvalidated.bytesFromTarget, 3 * unvalidated.bytesToTarget);

  // The answers get through: the server validates the path and moves to it.
  relay.DropLargeToTarget(0);
  const auto newAddr = relay.BackAddr(1);
  EXPECT_TRUE(eventually([&] {
    if (testing::RoundTrip(*conn, "after") != "after") return false;
    const auto remote = serverConn->RemoteAddr();
    return addrsEqual(&remote, &newAddr);
  })) << "the server did not move to the new address";
  EXPECT_GE(relay.BackTally(1).largeToTarget, 1u) << "no PATH_RESPONSE datagram of 1200 bytes on the socket";
  {
    std::lock_guard lk(responses.mu);
    EXPECT_FALSE(responses.sizes.empty());
    for (auto size : responses.sizes) EXPECT_GE(size, 1200);
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace quic
