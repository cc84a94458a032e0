// The delivery writer on a real TUN device in a namespace the test makes: a batch of
// packets reaches a kernel socket, and of virtio-net frames only those whose header
// asks for nothing arrive, without the header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/tun/tun.h"
#include "platform/testing/netns.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

constexpr uint32_t kLocal = 0x0a4f0001;  // 10.79.0.1
constexpr uint32_t kPeer = 0x0a4f0002;   // 10.79.0.2

util::UniqueFd UdpSocket(const platform::testing::NetNamespace& ns, uint16_t port) {
  util::UniqueFd fd;
  ns.Run([&] {
    fd = util::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(kLocal);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  return fd;
}

// The datagrams that arrive until none comes for a moment (the first may take the
// shared deadline).
std::vector<std::string> Receive(int fd, std::size_t want) {
  std::vector<std::string> out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(util::testutil::kSoonAfter.count() * 1000)) != 1) break;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<uint8_t> Datagram(const std::string& text) {
  std::vector<uint8_t> out(200);
  out.resize(BuildUDPPacket(out, {.src = kPeer, .dst = kLocal}, 40000, 5555,
                            std::vector<uint8_t>(text.begin(), text.end())));
  return out;
}

std::vector<uint8_t> Frame(uint8_t flags, uint8_t gso, const std::string& text) {
  std::vector<uint8_t> f(10, 0);
  f[0] = flags;
  f[1] = gso;
  auto pkt = Datagram(text);
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

TEST(ReceiveNet, DeliveredPacketsReachTheKernel) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vrx");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  std::shared_ptr<tun::TUN> dev;
  ns.Run([&] {
    auto t = tun::TUN::New("vrx0", {tun::Address("10.79.0.1/24"), tun::DestAddress("10.79.0.1/24")});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    dev = std::move(*t);
    ASSERT_TRUE(dev->Up().ok());
    ASSERT_TRUE(dev->SetRoute("add", {"10.79.0.0/24"}).ok());
  });
  ASSERT_TRUE(dev);
  util::UniqueFd sock = UdpSocket(ns, 5555);
  auto writer = NewTunPacketWriter(dev);

  const auto a = Datagram("one"), b = Datagram("two");
  const std::span<const uint8_t> batch[] = {a, b};
  ASSERT_TRUE(writer->WriteBatch(batch).ok());
  EXPECT_EQ(Receive(sock.get(), 2), (std::vector<std::string>{"one", "two"}));

  // Checksum completion (flags bit 0) and segmentation (gso_type) cannot be asked of
  // this device: such frames are not written.
  const auto plain = Frame(0, 0, "raw"), csum = Frame(1, 0, "csum"), gso = Frame(0, 1, "gso"),
             last = Frame(0, 0x80, "ecn bit only");
  const std::span<const uint8_t> frames[] = {csum, plain, gso, last};
  ASSERT_TRUE(writer->WriteRawBatch(frames).ok());
  EXPECT_EQ(Receive(sock.get(), 2), (std::vector<std::string>{"raw", "ecn bit only"}));
  ns.Run([&] { dev.reset(); });
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
