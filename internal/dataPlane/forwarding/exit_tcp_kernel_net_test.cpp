// The exit's TCP with the Linux kernel's TCP as the client: a client namespace whose
// TUN device carries its packets to the exit (as a peer's would arrive) and takes the
// exit's answers, and a server on the outside host; on the system clock, so that the
// retransmission timers run for real. Losses are made by the pump itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <random>

#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace exittest;

// Drops about one packet in `one_in` (0: none), the same way on every run.
class Loss {
 public:
  explicit Loss(unsigned one_in, unsigned seed) : one_in_(one_in), rng_(seed) {}
  void Set(unsigned one_in, unsigned seed) {
    std::lock_guard lk(mu_);
    one_in_ = one_in;
    rng_.seed(seed);
  }
  bool Drop() {
    std::lock_guard lk(mu_);
    return one_in_ && rng_() % one_in_ == 0;
  }

 private:
  unsigned one_in_;
  std::mutex mu_;
  std::minstd_rand rng_;
};

// The plane whose peer is the client namespace: what the exit sends goes into its TUN.
class TunPlane final : public ExitPlane {
 public:
  TunPlane(int tun, Loss& loss) : tun_(tun), loss_(loss) {}
  bool IsExitNode() const override { return true; }
  std::string TunnelAddress() const override { return "10.0.0.1/24"; }
  std::optional<std::string> PeerOfTunnelAddress(uint32_t a) const override {
    if (a == kClientA) return "peerA";
    return std::nullopt;
  }
  bool PeerSharesSubnet(const std::string&, uint32_t) const override { return false; }
  void SendToPeer(const std::string&, std::vector<uint8_t> packet) override {
    if (!loss_.Drop()) [[maybe_unused]] ssize_t n = ::write(tun_, packet.data(), packet.size());
  }
  void SendBatchToPeer(const std::string& peer, std::vector<std::vector<uint8_t>> packets) override {
    for (auto& p : packets) SendToPeer(peer, std::move(p));
  }
  int TunMTU() const override { return 1420; }

 private:
  int tun_;
  Loss& loss_;
};

class ExitTCPKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(rig_.ok);
    tun_ = client_ns_.Run([] {
      util::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
      if (!fd || ::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) fd.reset();
      return fd;
    });
    ASSERT_TRUE(tun_.valid());
    ASSERT_TRUE(client_ns_.Ip({"addr", "add", "10.0.0.2/24", "dev", "tun0"}).ok());
    ASSERT_TRUE(client_ns_.Ip({"link", "set", "tun0", "mtu", "1420", "up"}).ok());
    ASSERT_TRUE(client_ns_.Ip({"route", "add", "203.0.113.0/24", "dev", "tun0"}).ok());
    plane_ = std::make_shared<TunPlane>(tun_.get(), down_);
    exit_.SetCurrentRunning([p = plane_]() -> std::shared_ptr<ExitPlane> { return p; });
    // The pump lives in the exit's namespace, where the exit's sockets must be made.
    rig_.exit_ns.Run([this] { pump_ = std::thread([this] { Pump(); }); });
  }
  void TearDown() override {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }

  void Pump() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{tun_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(tun_.get(), buf.data(), buf.size());
      if (n <= 0 || up_.Drop()) continue;
      exit_.handleExitNodePacketFromPeer(*plane_, std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                                         "peerA");
    }
  }

  // The client namespace's kernel connects to the outside host's `port`.
  util::UniqueFd Dial(uint16_t port) {
    return client_ns_.Run([port] {
      util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(kFarAddr);
      const timeval tv{30, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
      return fd;
    });
  }

  ExitRig rig_;
  ptest::NetNamespace client_ns_{"cl"};
  util::UniqueFd tun_;
  Loss up_{0, 1}, down_{0, 2};
  std::shared_ptr<TunPlane> plane_;
  ExitNode exit_{ExitNode::Options{}};
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

std::vector<uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A server on the outside host: reads the request until the client's end, then sends
// `answer` and closes.
std::thread Serve(const ptest::NetNamespace& far, uint16_t port, const std::vector<uint8_t>& answer,
                  std::vector<uint8_t>& request) {
  util::UniqueFd l = FarTcpListener(far, port, 8);
  return std::thread([l = std::move(l), &answer, &request] {
    pollfd p{l.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    util::UniqueFd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const timeval tv{30, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      request.insert(request.end(), buf.begin(), buf.begin() + n);
    }
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = ::send(c.get(), answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
}

// Everything until the end of the stream (or a 30 s silence).
std::vector<uint8_t> ReadAll(int fd) {
  std::vector<uint8_t> out, buf(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

TEST_F(ExitTCPKernel, AHalfClosedRequestGetsTheWholeAnswerAlsoWithLossEachWay) {
  struct Case {
    const char* name;
    unsigned one_in;  // 0: no loss; 100: 1 %
    std::size_t answer;
  } cases[] = {{"no loss", 0, 16 << 20}, {"1 % loss each way", 100, 4 << 20}};
  uint16_t port = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.Set(c.one_in, 11), down_.Set(c.one_in, 12);
    const std::vector<uint8_t> request = RandomBytes(100000, port), answer = RandomBytes(c.answer, port + 1);
    std::vector<uint8_t> got_request;
    std::thread server = Serve(rig_.far, ++port, answer, got_request);
    util::UniqueFd fd = Dial(port);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd.get(), SHUT_WR);
    const std::vector<uint8_t> got = ReadAll(fd.get());
    server.join();
    EXPECT_EQ(got_request.size(), request.size());
    EXPECT_TRUE(got_request == request);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_TRUE(util::testutil::Eventually([&] { return exit_.TCPConnCount() == 0; }))
        << "both ends closed, the connection is gone";
  }
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
