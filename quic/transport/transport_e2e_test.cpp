// Whole connections over Transports on the loopback: many clients on one listener, a
// socket that listens and dials, Version Negotiation, Retry, stateless resets after a
// restart, a cancelled dial, and the thread count with many idle connections.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "util/fd.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "platform/testing/self_figures.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"
#include "quic/transport/params.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_fakes.h"
#include "quic/transport/test_packets.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "quic/transport/transport_impl.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::util::ContextPtr;

std::unique_ptr<Transport> newTransport(std::shared_ptr<packetSocket> sock = nullptr) {
  auto t = std::make_unique<Transport>();
  t->Conn = sock ? std::move(sock) : *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  return t;
}

ContextPtr timeout(std::chrono::milliseconds d = 10s) { return vantle::util::WithTimeout(nullptr, d).first; }

std::shared_ptr<Connection> dial(Transport& from, Transport& to, const Config* config = nullptr) {
  auto c = from.Dial(timeout(), to.Conn->LocalAddr(), testing::ClientTLS(), config);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

TEST(TransportE2ETest, ManyClientsOnOneListener) {
  auto server = newTransport();
  auto l = server->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  std::vector<std::unique_ptr<Transport>> clients;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(newTransport());
    for (int j = 0; j < 3; ++j) conns.push_back(dial(*clients.back(), *server));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i]);
    const std::string msg = "hello " + std::to_string(i);
    EXPECT_EQ(testing::RoundTrip(*conns[i], msg), msg);
  }
  EXPECT_EQ(echo.Accepted(), conns.size());
  for (auto& c : conns) (void)c->CloseWithError(0, "");
}

TEST(TransportE2ETest, OneSocketListensAndDials) {
  auto a = newTransport(), b = newTransport();
  auto la = a->Listen(testing::ServerTLS(), nullptr);
  auto lb = b->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(la.ok() && lb.ok());
  testing::echoServer ea(*la), eb(*lb);
  auto ab = dial(*a, *b), ba = dial(*b, *a);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(testing::RoundTrip(*ab, "a to b"), "a to b");
  EXPECT_EQ(testing::RoundTrip(*ba, "b to a"), "b to a");
  EXPECT_EQ(addrString(ab->LocalAddr()), addrString(a->Conn->LocalAddr()));
  EXPECT_EQ(addrString(ba->RemoteAddr()), addrString(a->Conn->LocalAddr()));
  (void)ab->CloseWithError(0, "");
  (void)ba->CloseWithError(0, "");
}

TEST(TransportE2ETest, VersionNegotiationListingOnlyVersion2) {
  auto server = newTransport(), client = newTransport();
  Config sc;
  sc.Versions = {protocol::Version2};
  auto l = server->Listen(testing::ServerTLS(), &sc);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  Config cc;
  cc.Versions = {protocol::Version1, protocol::Version2};
  auto c = dial(*client, *server, &cc);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConnectionState().Version, protocol::Version2);
  EXPECT_EQ(testing::RoundTrip(*c, "v2"), "v2");
  (void)c->CloseWithError(0, "");
}

TEST(TransportE2ETest, RetryWhenTheServerAsksForAddressValidation) {
  auto server = newTransport(), client = newTransport();
  std::atomic<int> asked{0};
  server->VerifySourceAddress = [&](const sockaddr_storage&) {
    asked.fetch_add(1);
    return true;
  };
  auto l = server->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  auto c = dial(*client, *server);
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::RoundTrip(*c, "after retry"), "after retry");
  EXPECT_EQ(asked.load(), 1);  // the second Initial carried a valid Retry token
  (void)c->CloseWithError(0, "");
}

// A lone Initial that opens but starts no handshake (junk, or spoofed) is the common
// case under a flood: its connection ends on the handshake time-out with a debug line
// that names it, and no error line.
TEST(TransportE2ETest, AbandonedHandshakeEndsQuietly) {
  vantle::util::ScopedLogCapture logs;
  auto server = newTransport();
  Config sc;
  sc.HandshakeIdleTimeout = 200ms;
  auto& logger = utils::DefaultLogger();
  const auto level = logger.Level();
  logger.SetLogLevel(utils::LogLevel::Debug);  // the server copies the logger when it starts
  auto l = server->Listen(testing::ServerTLS(), &sc);
  logger.SetLogLevel(level);
  ASSERT_TRUE(l.ok());
  testing::initialSpec spec;
  spec.dest = testing::CID({0xab, 0xad, 0x1d, 0xea, 0x00, 0x11, 0x22, 0x33});
  const auto junk = testing::ClientInitial(spec);
  vantle::util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto to = server->Conn->LocalAddr();
  ASSERT_EQ(::sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), addrLen(to)),
            static_cast<ssize_t>(junk.size()));
  vantle::util::ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.WaitFor("closed before its handshake completed", vantle::util::testutil::Soon(), &e));
  EXPECT_EQ(e.level, vantle::util::LogLevel::Debug);
  EXPECT_NE(e.message.find(spec.dest.String()), std::string::npos) << e.message;
  ASSERT_TRUE(logs.WaitFor("Connection " + spec.dest.String() + " closed.", vantle::util::testutil::Soon(), &e));
  EXPECT_EQ(e.level, vantle::util::LogLevel::Debug);
  for (const auto& entry : logs.Entries()) EXPECT_NE(entry.level, vantle::util::LogLevel::Error) << entry.message;
  (void)(*l)->Close();
}

TEST(TransportE2ETest, RestartedServerResetsTheClient) {
  const StatelessResetKey key = {42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  auto sock = *packetSocket::ListenUDP(*parseAddr("127.0.0.1:0"));
  auto server = newTransport(sock);
  server->StatelessResetKey = key;
  auto l = server->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  auto client = newTransport();
  Config cc;
  cc.MaxIdleTimeout = 60s;  // far beyond the test: only a reset ends the connection
  // The client drops its Handshake keys once the handshake is confirmed. Before that
  // every datagram it sends that carries stream data starts with a Handshake packet
  // (an acknowledgement or a probe), and a long header never draws a reset: a server
  // gone between completing the handshake and its HANDSHAKE_DONE reaching the client
  // leaves the client to its idle time-out.
  auto [confirmed, confirm] = vantle::util::WithCancel(vantle::util::Background());
  cc.Tracer = [confirm](const ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
    auto t = std::make_shared<logging::ConnectionTracer>();
    t->DroppedEncryptionLevel = [confirm](protocol::EncryptionLevel level) {
      if (level == protocol::EncryptionLevel::Handshake) confirm();
    };
    return t;
  };
  auto c = dial(*client, *server, &cc);
  ASSERT_TRUE(c);
  auto accepted = (*l)->Accept(timeout());
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE(confirmed->Wait(vantle::util::testutil::Soon())) << "handshake not confirmed";

  // The server's Transport goes (its connections vanish without a word) and a new one
  // with the same key takes over the socket.
  ASSERT_TRUE((*l)->Close().ok());
  ASSERT_TRUE(server->Close().ok());
  auto restarted = newTransport(sock);
  restarted->StatelessResetKey = key;
  ASSERT_TRUE(restarted->WriteTo(std::vector<uint8_t>{}, *parseAddr("127.0.0.1:9")).ok());

  // Whatever the client sends now draws a reset; on a slow machine a late
  // acknowledgement may have drawn it already, and the stream cannot open.
  if (auto s = c->OpenStreamSync(timeout()); s.ok()) {
    const std::vector<uint8_t> data(200, 0x61);
    (void)(*s)->Write(data);
  }
  ASSERT_TRUE(c->Context()->Wait(vantle::util::testutil::Soon())) << "no reset detected";
  EXPECT_NE(c->Context()->Cause().As<qerr::StatelessResetError>(), nullptr) << c->Context()->Cause().Message();
}

TEST(TransportE2ETest, CancelledDialLeavesNothingRouted) {
  auto client = newTransport();
  testing::udpPeer silent;  // receives the Initials and never answers
  auto c = client->Dial(timeout(300ms), silent.Addr(), testing::ClientTLS(), nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(vantle::util::Is(c.error(), vantle::util::ErrDeadlineExceeded)) << c.error().Message();
  EXPECT_TRUE(silent.Recv().has_value());  // it did try
  EXPECT_EQ(client->implForTesting()->handlerMapForTesting()->NumConnIDs(), 0u);
}

std::string threadNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(f, n);
      out += n + ",";
    }
    closedir(d);
  }
  return out;
}

size_t threadCount() { return vantle::platform::testing::ThreadCount(); }

TEST(TransportE2ETest, ThreadCountStaysConstantWithManyIdleConnections) {
  constexpr size_t kConns = 1000;
  auto server = newTransport(), client = newTransport();
  Config config;
  // Longer than the thousand dials take on a loaded machine, so none idles out first.
  config.MaxIdleTimeout = 30min;
  config.HandshakeIdleTimeout = 30s;
  auto l = server->Listen(testing::ServerTLS(), &config);
  ASSERT_TRUE(l.ok());
  std::vector<std::shared_ptr<Connection>> accepted;
  std::promise<void> counted;
  std::thread acceptor([&] {
    while (accepted.size() < kConns) {
      auto c = (*l)->Accept(timeout(60s));
      if (!c.ok()) break;
      accepted.push_back(*c);
    }
    counted.get_future().wait();  // stays alive until the test has counted
  });
  std::vector<std::shared_ptr<Connection>> conns;
  auto dialSome = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto c = client->Dial(timeout(30s), server->Conn->LocalAddr(), testing::ClientTLS(), &config);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      conns.push_back(*c);
    }
  };
  dialSome(10);  // warms up the shared executor and timers
  const size_t before = threadCount();
  const std::string namesBefore = threadNames();
  dialSome(kConns - 10);
  // Every dial returned after its handshake, so both sides hold all connections now.
  EXPECT_EQ(threadCount(), before) << namesBefore << " then " << threadNames();
  counted.set_value();
  acceptor.join();
  ASSERT_EQ(accepted.size(), kConns);
  EXPECT_FALSE(conns.front()->Context()->Done());
  EXPECT_FALSE(accepted.front()->Context()->Done());
  ASSERT_TRUE((*l)->Close().ok());
}

}  // namespace
}  // namespace quic
