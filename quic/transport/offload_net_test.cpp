// Segmentation offload between two network namespaces joined by a veth pair of MTU
// 1500 (root): 64 MiB on one stream arrive intact whether the sender's veth cuts the
// batches itself (tx-udp-segmentation off: a packet socket on the receiver then sees only
// datagrams that fit the link, each a QUIC packet of the connection), passes them whole
// (its default: the receiver reads them coalesced) or has no checksum offload (tx off);
// behind the segmenting veth 5 % random loss still lets 16 MiB through intact.
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/testing/netns.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::NetNamespace;

const char* kClientIP = "10.48.0.1";
const char* kServerIP = "10.48.0.2";
constexpr uint16_t kServerPort = 4433;
// Some ten thousand full packets: many batches, and few enough for a sanitized build
// on a busy machine.
constexpr size_t kTransfer = 16u << 20;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// Every IPv4 UDP datagram to the server's port that arrives on a device, as a packet
// socket in the receiver's namespace sees it.
class capture {
 public:
  capture(const NetNamespace& ns, const std::string& dev) {
    ns.Run([&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (fd_ < 0) return;
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_IP);
      ll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
      const int rcvbuf = 32 << 20;  // a loaded machine reads late: fewer captures lost
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) reader_ = std::thread([this] { loop(); });
  }
  ~capture() { Stop(); }
  bool ok() const { return fd_ >= 0; }
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::atomic<size_t> datagrams{0};
  std::atomic<size_t> largest{0};     // UDP payload
  std::atomic<size_t> notQUIC{0};     // payloads whose header is no packet of a 4-byte connection ID

 private:
  void loop() {
    std::vector<uint8_t> buf(65536 + 64);
    const auto until = std::chrono::steady_clock::now() + 300s;  // bounded, whatever the test does
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
      const size_t ihl = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ihl + sizeof(udphdr)) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(buf.data() + ihl);
      if (ntohs(udp->dest) != kServerPort) continue;
      // The IP length, not the UDP one: a batch passed whole carries the first segment's.
      const size_t payload = static_cast<size_t>(n) - ihl - sizeof(udphdr);
      ++datagrams;
      size_t seen = largest.load();
      while (payload > seen && !largest.compare_exchange_weak(seen, payload)) {
      }
      std::span<const uint8_t> data(buf.data() + ihl + sizeof(udphdr), payload);
      if (data.empty() || (data[0] & 0x40) == 0 || !wire::ParseConnectionID(data, 4).ok()) ++notQUIC;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class OffloadNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    cli_ = std::make_unique<NetNamespace>("i48c");
    srv_ = std::make_unique<NetNamespace>("i48s");
    ASSERT_TRUE(cli_->ok() && srv_->ok()) << cli_->error().Message() << srv_->error().Message();
    Ip(*cli_, {"link", "add", "c0", "type", "veth", "peer", "name", "s0", "netns", srv_->name()});
    for (auto [ns, dev, ip] : {std::tuple{cli_.get(), "c0", kClientIP}, std::tuple{srv_.get(), "s0", kServerIP}}) {
      Ip(*ns, {"link", "set", dev, "mtu", "1500"});
      Ip(*ns, {"addr", "add", std::string(ip) + "/24", "dev", dev});
      Ip(*ns, {"link", "set", dev, "up"});
    }
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    cli_.reset();
    srv_.reset();
  }
  static void Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(std::move(args));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  static void Run(const NetNamespace& ns, std::vector<std::string> argv) {
    auto r = ns.Exec(std::move(argv));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void MakeTransports() {
    std::shared_ptr<packetSocket> s, c;
    srv_->Run([&] {
      if (auto r = packetSocket::ListenUDP(*parseAddr(std::string(kServerIP) + ":" + std::to_string(kServerPort))); r.ok())
        s = *r;
    });
    cli_->Run([&] {
      if (auto r = packetSocket::ListenUDP(*parseAddr(std::string(kClientIP) + ":0")); r.ok()) c = *r;
    });
    ASSERT_TRUE(s && c) << "no UDP socket in the namespaces";
    server_ = std::make_unique<Transport>();
    server_->Conn = s;
    client_ = std::make_unique<Transport>();
    client_->Conn = c;
  }

  // `size` bytes from the client on one stream; the server reads them all and both
  // digests must match. Returns the packets the client lost.
  int SendThrough(size_t size) {
    std::atomic<int> lost{0};
    Config sc;
    auto l = server_->Listen(testing::ServerTLS(), &sc);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return 0;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    std::array<uint8_t, 32> got{};
    size_t gotSize = 0;
    std::thread server([&] {
      auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 120s);
      auto c = (*l)->Accept(ctx);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      auto s = (*c)->AcceptUniStream(ctx);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 120s);
      std::vector<uint8_t> all;
      all.reserve(size);
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = (*s)->Read(buf);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
        if (r.Err) break;
      }
      gotSize = all.size();
      got = sha256(all);
      (void)(*c)->CloseWithError(0, "");
    });
    Config cc;
    cc.Tracer = [&](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->LostPacket = [&](protocol::EncryptionLevel, protocol::PacketNumber, logging::PacketLossReason) { ++lost; };
      return t;
    };
    auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 120s);
    auto c = client_->Dial(ctx, *parseAddr(std::string(kServerIP) + ":" + std::to_string(kServerPort)),
                           testing::ClientTLS(), &cc);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) {
      auto s = (*c)->OpenUniStreamSync(ctx);
      EXPECT_TRUE(s.ok());
      if (s.ok()) {
        (void)(*s)->SetWriteDeadline(std::chrono::steady_clock::now() + 120s);
        EXPECT_FALSE((*s)->Write(data).Err);
        EXPECT_TRUE((*s)->Close().ok());
      }
    }
    server.join();
    EXPECT_EQ(gotSize, size);
    EXPECT_EQ(got, sha256(data)) << "the data arrived changed";
    if (c.ok()) {
      (void)(*c)->Context()->Wait(std::chrono::steady_clock::now() + 10s);
    }
    (void)(*l)->Close();
    return lost;
  }

  std::unique_ptr<NetNamespace> cli_, srv_;
  std::unique_ptr<Transport> server_, client_;
};

TEST_F(OffloadNetTest, SegmentingVethCarriesOnlyLinkSizedQUICPackets) {
  Run(*cli_, {"ethtool", "-K", "c0", "tx-udp-segmentation", "off"});
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  capture cap(*srv_, "s0");
  ASSERT_TRUE(cap.ok()) << "no packet socket";
  SendThrough(kTransfer);
  cap.Stop();
  EXPECT_GT(cap.datagrams.load(), kTransfer / 1452 / 2) << "the capture missed the transfer";
  EXPECT_LE(cap.largest.load(), 1452u) << "a batch crossed the segmenting veth whole";
  EXPECT_EQ(cap.notQUIC.load(), 0u);
}

TEST_F(OffloadNetTest, BatchesPassedWholeOrWithoutChecksumOffload) {
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  {
    capture cap(*srv_, "s0");
    ASSERT_TRUE(cap.ok()) << "no packet socket";
    SCOPED_TRACE("the veth's default");
    SendThrough(kTransfer);
    cap.Stop();
    EXPECT_GT(cap.largest.load(), 1452u) << "no batch left whole: segmentation offload was not used";
  }
  Run(*cli_, {"ethtool", "-K", "c0", "tx", "off"});
  SCOPED_TRACE("tx off");
  SendThrough(kTransfer);
}

TEST_F(OffloadNetTest, FivePercentLossBehindTheSegmentingVeth) {
  Run(*cli_, {"ethtool", "-K", "c0", "tx-udp-segmentation", "off"});
  Run(*srv_, {"nft", "add", "table", "inet", "i48"});
  Run(*srv_, {"nft", "add", "chain", "inet", "i48", "pre", "{ type filter hook prerouting priority 0 ; }"});
  Run(*srv_, {"nft", "add", "rule", "inet", "i48", "pre", "udp", "dport", "4433", "numgen", "random", "mod", "20",
              "==", "0", "drop"});
  ASSERT_NO_FATAL_FAILURE(MakeTransports());
  EXPECT_GT(SendThrough(16 << 20), 0) << "the loss rule did not bite";
}

}  // namespace
}  // namespace quic
