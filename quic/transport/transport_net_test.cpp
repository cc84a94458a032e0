// QUIC between two network namespaces joined by a veth pair with a link MTU of 1350:
// stream data stays intact under 2 % loss (nftables) and under delay and reordering
// (a UDP relay), path-MTU discovery settles at what the link carries, and CE marks set
// by nftables reach the sender's congestion controller. Needs root.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/testing/netns.h"
#include "platform/testing/udp_relay.h"
#include "quic/logging/connection_tracer.h"
#include "quic/quicvarint/varint.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::UDPRelay;

constexpr int kLinkMTU = 1350;
// The largest UDP payload an IPv4 packet on the link carries.
constexpr protocol::ByteCount kMaxPayload = kLinkMTU - 20 - 8;
const char* kClientIP = "10.77.0.1";
const char* kServerIP = "10.77.0.2";

// What a connection's tracer saw.
struct pathEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::ByteCount> mtus;  // every size a probe proved
  bool mtuDone = false;
  int lost = 0;
  int recoveries = 0;
  bool ecnCapable = false;

  TracerFunc Factory() {
    return [this](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->UpdatedMTU = [this](protocol::ByteCount m, bool done) { update([&] { mtus.push_back(m), mtuDone = done; }); };
      t->LostPacket = [this](protocol::EncryptionLevel, protocol::PacketNumber, logging::PacketLossReason) {
        update([&] { ++lost; });
      };
      t->UpdatedCongestionState = [this](logging::CongestionState s) {
        if (s == logging::CongestionState::Recovery) update([&] { ++recoveries; });
      };
      t->ECNStateUpdated = [this](logging::ECNState s, logging::ECNStateTrigger) {
        if (s == logging::ECNState::Capable) update([&] { ecnCapable = true; });
      };
      return t;
    };
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard<std::mutex> lk(mu);
      f();
    }
    cv.notify_all();
  }
  bool WaitMTUDone(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, d, [&] { return mtuDone; });
  }
};

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

class TransportNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    cli_ = std::make_unique<NetNamespace>("qtc");
    srv_ = std::make_unique<NetNamespace>("qts");
    ASSERT_TRUE(cli_->ok() && srv_->ok()) << cli_->error().Message() << srv_->error().Message();
    Ip(*cli_, {"link", "add", "c0", "type", "veth", "peer", "name", "s0", "netns", srv_->name()});
    for (auto [ns, dev, ip] : {std::tuple{cli_.get(), "c0", kClientIP}, std::tuple{srv_.get(), "s0", kServerIP}}) {
      Ip(*ns, {"link", "set", dev, "mtu", std::to_string(kLinkMTU)});
      Ip(*ns, {"addr", "add", std::string(ip) + "/24", "dev", dev});
      Ip(*ns, {"link", "set", dev, "up"});
    }
  }
  // Runs on failure too: the transports close before their namespaces go.
  void TearDown() override {
    conn_.reset();
    client_.reset();
    server_.reset();
    cli_.reset();
    srv_.reset();
  }
  static void Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(std::move(args));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // One nftables rule in a prerouting chain of the namespace (words separated by spaces).
  static void Nft(const NetNamespace& ns, const std::string& rule) {
    (void)ns.Exec({"nft", "add", "table", "inet", "qt"});
    (void)ns.Exec({"nft", "add", "chain", "inet", "qt", "pre", "{ type filter hook prerouting priority 0 ; }"});
    std::vector<std::string> argv = {"nft", "add", "rule", "inet", "qt", "pre"};
    for (size_t i = 0, j; i < rule.size(); i = j + 1) {
      j = rule.find(' ', i);
      if (j == std::string::npos) j = rule.size();
      argv.push_back(rule.substr(i, j - i));
    }
    auto r = ns.Exec(argv);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Drops every UDP datagram the namespace sends (the sender sees EPERM), or no more.
  static void DropOutput(const NetNamespace& ns, bool on) {
    (void)ns.Exec({"nft", "add", "table", "inet", "qt"});
    (void)ns.Exec({"nft", "add", "chain", "inet", "qt", "out", "{ type filter hook output priority 0 ; }"});
    auto r = on ? ns.Exec({"nft", "add", "rule", "inet", "qt", "out", "meta", "l4proto", "udp", "drop"})
                : ns.Exec({"nft", "flush", "chain", "inet", "qt", "out"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Transports on sockets made inside the namespaces.
  void MakeTransports() {
    srv_->Run([&] {
      if (auto s = packetSocket::ListenUDP(*parseAddr(std::string(kServerIP) + ":4433")); s.ok()) serverSock_ = *s;
    });
    cli_->Run([&] {
      if (auto s = packetSocket::ListenUDP(*parseAddr(std::string(kClientIP) + ":0")); s.ok()) clientSock_ = *s;
    });
    ASSERT_TRUE(serverSock_ && clientSock_) << "no UDP socket in the namespaces";
    server_ = std::make_unique<Transport>();
    server_->Conn = serverSock_;
    client_ = std::make_unique<Transport>();
    client_->Conn = clientSock_;
  }

  // Streams `size` bytes to the echo server at `to` and back; both directions must match.
  // progress, when set, is told the echoed bytes received so far after every read.
  void EchoThrough(const sockaddr_storage& to, size_t size, const Config& config,
                   const std::function<void(size_t)>& progress = nullptr) {
    auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 20s);
    auto c = client_->Dial(ctx, to, testing::ClientTLS(), &config);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn_ = *c;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    auto s = conn_->OpenStreamSync(ctx);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (void)(*s)->SetDeadline(std::chrono::steady_clock::now() + 60s);
    std::thread writer([&] {
      EXPECT_FALSE((*s)->Write(data).Err);
      EXPECT_TRUE((*s)->Close().ok());
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = (*s)->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
      if (progress) progress(got.size());
      if (r.Err) {
        EXPECT_TRUE(vantle::util::Is(r.Err, quicvarint::ErrEOF)) << r.Err.Message();
        break;
      }
    }
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(sha256(got), sha256(data));
  }
  // Path-MTU discovery, driven by traffic until it reports the end of its search (it
  // may also end on a lost probe, which it does not report) or for a few seconds:
  // every size it proved lies between the start size and what the link carries.
  void ExpectMTUSettles(pathEvents& ev) {
    ASSERT_TRUE(conn_) << "no connection";
    const auto until = std::chrono::steady_clock::now() + 4s;
    for (int i = 0; i < 4000 && !ev.WaitMTUDone(0ms) && std::chrono::steady_clock::now() < until; ++i) {
      testing::RoundTrip(*conn_, "probe");
    }
    std::lock_guard<std::mutex> lk(ev.mu);
    ASSERT_FALSE(ev.mtus.empty()) << "no probe was acknowledged";
    for (auto m : ev.mtus) {
      EXPECT_GT(m, 1252);  // the start size over IPv4
      EXPECT_LE(m, kMaxPayload);
    }
  }

  std::unique_ptr<NetNamespace> cli_, srv_;
  std::shared_ptr<packetSocket> serverSock_, clientSock_;
  std::unique_ptr<Transport> server_, client_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(TransportNetTest, StreamsSurviveTwoPercentLoss) {
  // Both sides lose 2 % of what they receive.
  Nft(*cli_, "udp sport 4433 numgen random mod 50 == 0 drop");
  Nft(*srv_, "udp dport 4433 numgen random mod 50 == 0 drop");
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  pathEvents clientEv, serverEv;
  Config sc;
  sc.Tracer = serverEv.Factory();
  auto l = server_->Listen(testing::ServerTLS(), &sc);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  Config cc;
  cc.Tracer = clientEv.Factory();
  ASSERT_NO_FATAL_FAILURE(EchoThrough(*parseAddr(std::string(kServerIP) + ":4433"), 2 << 20, cc));
  {
    std::lock_guard<std::mutex> lk(clientEv.mu);
    EXPECT_GT(clientEv.lost, 0) << "the loss rule did not bite";
  }
  ExpectMTUSettles(clientEv);
  ExpectMTUSettles(serverEv);
  (void)conn_->CloseWithError(0, "");
}

TEST_F(TransportNetTest, StreamsSurviveDelayAndReordering) {
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  pathEvents clientEv;
  auto l = server_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  std::unique_ptr<UDPRelay> relay;
  srv_->Run([&] {
    relay = std::make_unique<UDPRelay>(*parseAddr(std::string(kServerIP) + ":5000"),
                                       *parseAddr(std::string(kServerIP) + ":4433"),
                                       UDPRelay::Options{.delay = 10ms, .reorderEvery = 10, .reorderExtra = 5ms});
  });
  relay->Start();
  Config cc;
  cc.Tracer = clientEv.Factory();
  ASSERT_NO_FATAL_FAILURE(EchoThrough(relay->Addr(), 1 << 20, cc));
  ExpectMTUSettles(clientEv);
  (void)conn_->CloseWithError(0, "");
}

TEST_F(TransportNetTest, StreamsSurviveASecondOfLocalFirewallDrop) {
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  pathEvents clientEv;
  auto l = server_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  Config cc;
  cc.Tracer = clientEv.Factory();
  // Once a quarter of the echo is back, both sides' sends fail with EPERM for a second.
  // The reader puts the rules in place itself, so the outage falls inside the transfer.
  constexpr size_t kSize = 4 << 20;
  std::thread dropper;
  auto startDrop = [&](size_t received) {
    if (received < kSize / 4 || dropper.joinable()) return;
    DropOutput(*cli_, true);
    DropOutput(*srv_, true);
    dropper = std::thread([&] {
      std::this_thread::sleep_for(1s);  // the length of the outage, not a wait for an event
      DropOutput(*cli_, false);
      DropOutput(*srv_, false);
    });
  };
  EchoThrough(*parseAddr(std::string(kServerIP) + ":4433"), kSize, cc, startDrop);
  if (dropper.joinable()) dropper.join();
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard<std::mutex> lk(clientEv.mu);
    EXPECT_GT(clientEv.lost, 0) << "the drop did not bite";
  }
  EXPECT_EQ(testing::RoundTrip(*conn_, "after"), "after");
  (void)conn_->CloseWithError(0, "");
}

TEST_F(TransportNetTest, CEMarksReachTheCongestionController) {
  // A tenth of the ECT(0) datagrams reaching the server arrive marked CE. The client's
  // link segments its trains itself, so the rule decides per datagram, as a router
  // would, not once for a whole offloaded train.
  auto off = cli_->Exec({"ethtool", "-K", "c0", "tx-udp-segmentation", "off"});
  ASSERT_TRUE(off.ok()) << off.error().Message();
  Nft(*srv_, "udp dport 4433 ip ecn ect0 numgen random mod 10 == 0 ip ecn set ce");
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  pathEvents clientEv;
  auto l = server_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  Config cc;
  cc.Tracer = clientEv.Factory();
  cc.DisablePathMTUDiscovery = true;  // no lost probes: every congestion event is a CE mark
  ASSERT_NO_FATAL_FAILURE(EchoThrough(*parseAddr(std::string(kServerIP) + ":4433"), 1 << 20, cc));
  std::lock_guard<std::mutex> lk(clientEv.mu);
  EXPECT_TRUE(clientEv.ecnCapable);
  EXPECT_GT(clientEv.recoveries, 0);
  EXPECT_EQ(clientEv.lost, 0);
  (void)conn_->CloseWithError(0, "");
}

}  // namespace
}  // namespace quic
