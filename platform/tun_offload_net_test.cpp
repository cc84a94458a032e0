// Two namespaces, each with a TUN device opened with offload, joined by a user-space
// pump (reads from one device, batch writes into the other): a TCP transfer between
// them arrives intact, the reads were cut from large segments into packets within the
// MTU, and the batch writes put many packets in one write. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/netns.h"
#include "platform/tun_device.h"
#include "util/fd.h"

namespace vantle::platform {
namespace {

constexpr int kMTU = 1400;
constexpr size_t kBytes = 16 << 20;

struct PumpFigures {
  size_t packets = 0;
  size_t largest = 0;
  TunSyscallCounters calls;
};

// Moves packets from `from` to `to` in batches of up to 64 until `from` closes.
PumpFigures Pump(TunDevice& from, TunDevice& to) {
  PumpFigures f;
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(2048));
  std::vector<std::span<const uint8_t>> batch;
  const TunSyscallCounters before = ThisThreadTunSyscalls();
  for (;;) {
    batch.clear();
    auto first = from.Read(bufs[0]);
    if (!first) break;
    batch.push_back(std::span(bufs[0]).first(*first));
    while (batch.size() < bufs.size()) {
      auto more = from.TryRead(bufs[batch.size()]);
      if (!more || !*more) break;
      batch.push_back(std::span(bufs[batch.size()]).first(**more));
    }
    for (const auto& p : batch) f.largest = std::max(f.largest, p.size());
    f.packets += batch.size();
    (void)to.WriteBatch(batch);
  }
  const TunSyscallCounters after = ThisThreadTunSyscalls();
  f.calls = {after.reads - before.reads, after.writes - before.writes, after.polls - before.polls,
             after.segmented - before.segmented};
  return f;
}

util::UniqueFd Socket(const testing::NetNamespace& ns) {
  return ns.Run([] { return util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(TunOffloadNetTest, TCPThroughOffloadedDevicesArrivesIntactInPacketsWithinTheMTU) {
  if (!testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  testing::NetNamespace nsA("toa"), nsB("tob");
  ASSERT_TRUE(nsA.ok() && nsB.ok());
  auto a = nsA.Run([] { return TunDevice::Open("toff0", true); });
  auto b = nsB.Run([] { return TunDevice::Open("toff0", true); });
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->VNetHeader());
  if (!(*a)->Offloaded() || !(*b)->Offloaded()) GTEST_SKIP() << "the kernel refuses TUN offloads";
  for (auto [ns, ip, peer] : {std::tuple{&nsA, "10.91.0.1", "10.91.0.2"}, std::tuple{&nsB, "10.91.0.2", "10.91.0.1"}}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", ip, "peer", std::string(peer) + "/32", "dev", "toff0"},
             {"link", "set", "toff0", "mtu", std::to_string(kMTU), "up"}}) {
      auto r = ns->Ip(args);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  PumpFigures ab, ba;
  std::thread pumpAB([&] { ab = Pump(**a, **b); });
  std::thread pumpBA([&] { ba = Pump(**b, **a); });

  util::UniqueFd listener = Socket(nsB);
  const sockaddr_in at = Addr("10.91.0.2", 5201);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  util::UniqueFd client = Socket(nsA);
  timeval limit{60, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << errno;
  util::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  std::thread sender([&] {
    std::vector<uint8_t> chunk(256 << 10);
    for (size_t off = 0; off < kBytes;) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((off + i) % 251);
      ssize_t n = ::send(client.get(), chunk.data(), std::min(chunk.size(), kBytes - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
      // A partial send resends the rest of the chunk with the pattern realigned.
    }
    ::shutdown(client.get(), SHUT_WR);
  });
  size_t got = 0;
  size_t wrong = 0;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    ssize_t n = ::recv(server.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) wrong += buf[i] != static_cast<uint8_t>((got + i) % 251) ? 1 : 0;
    got += static_cast<size_t>(n);
  }
  sender.join();
  (void)(*a)->Close();
  (void)(*b)->Close();
  pumpAB.join();
  pumpBA.join();

  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(ab.largest, static_cast<size_t>(kMTU)) << "a packet over the MTU left the device";
  EXPECT_LE(ba.largest, static_cast<size_t>(kMTU));
  // The sender's kernel handed over large segments: most packets came without a read.
  EXPECT_GT(ab.calls.segmented, ab.calls.reads) << ab.packets << " packets, " << ab.calls.reads << " reads";
  // And the receiving side took runs of them in one write.
  EXPECT_LT(ab.calls.writes * 4, ab.packets) << ab.calls.writes << " writes";
}

}  // namespace
}  // namespace vantle::platform
