// The outbound path against a real TUN device in a namespace the test makes: the
// kernel accepts a readdressed DNS query (so both checksums are right), and packets
// the kernel routes into the device come out of the reader in the peer's send queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/classify.h"
#include "internal/dataPlane/forwarding/fast_path.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "internal/dataPlane/forwarding/tun_reader.h"
#include "platform/net_config.h"
#include "platform/testing/netns.h"
#include "util/executor.h"
#include "util/fd.h"
#include "util/go.h"
#include "util/testing/test_deadline.h"
#include "util/wait_group.h"

namespace vantle::dataplane::forwarding {
namespace {

using testpkt::A;
using util::testutil::Eventually;

// Opens a TUN device in the namespace with `addr`/24 on it, up.
std::unique_ptr<platform::TunDevice> OpenTun(const platform::testing::NetNamespace& ns,
                                             const std::string& name, platform::IPAddr addr) {
  std::unique_ptr<platform::TunDevice> dev;
  ns.Run([&] {
    auto tun = platform::TunDevice::Open(name);
    ASSERT_TRUE(tun.ok()) << tun.error().Message();
    auto idx = platform::LinkIndex((*tun)->Name());
    ASSERT_TRUE(idx.ok());
    ASSERT_TRUE(platform::AddAddress(*idx, {addr, 24, {}}).ok());
    ASSERT_TRUE(platform::SetLinkUp(*idx, true).ok());
    dev = std::move(*tun);
  });
  return dev;
}

util::UniqueFd UdpSocket(const platform::testing::NetNamespace& ns, uint32_t addr, uint16_t port) {
  util::UniqueFd fd;
  ns.Run([&] {
    fd = util::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  return fd;
}

// The next datagram, or "" when none comes by the shared deadline.
std::string Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(util::testutil::kSoonAfter.count() * 1000)) != 1) return "";
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(OutboundNet, ReaddressedDnsQueryIsAcceptedByTheKernel) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vfwd");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  const uint32_t local = A(10, 77, 0, 1);  // the namespace's own address: the "DNS server"
  auto tun = OpenTun(ns, "vfwd0", platform::IPAddr::V4FromUint(local));
  ASSERT_TRUE(tun);
  util::UniqueFd dns = UdpSocket(ns, local, 53);

  PeerRouteTable table;
  table.Set("10.77.0.9", MakePeerRef("exit"));
  Classifier classifier(table, nullptr, nullptr);
  classifier.SetRouteToExit("10.77.0.9");
  classifier.SetDNS("10.77.0.1");

  // A query from a host of the tunnel's network to a resolver out there.
  auto query = [](const std::string& text) {
    std::vector<uint8_t> out(200);
    out.resize(BuildUDPPacket(out, {.src = A(10, 77, 0, 2), .dst = A(8, 8, 8, 8)}, 40000, 53,
                              std::vector<uint8_t>(text.begin(), text.end())));
    return out;
  };
  // A copy with a broken UDP checksum goes first: the kernel must drop it.
  auto bad = query("broken");
  ASSERT_TRUE(classifier.Classify(bad).dns_rewritten);
  bad[26] ^= 0x5a;
  ASSERT_TRUE(tun->Write(bad).ok());

  auto good = query("which address?");
  ClassifyResult r = classifier.Classify(good);
  ASSERT_TRUE(r.peer);
  EXPECT_EQ(*r.peer, "exit");
  ASSERT_TRUE(r.dns_rewritten);
  ASSERT_TRUE(tun->Write(good).ok());
  EXPECT_EQ(Receive(dns.get()), "which address?");
}

// The reader on a thread of its own until the scope ends: cancelled, its device closed
// (which ends its wait), joined.
class RunningReader {
 public:
  RunningReader(TunReader& reader, platform::TunDevice& tun) : tun_(tun) {
    auto [ctx, cancel] = util::WithCancel(util::Background());
    cancel_ = cancel;
    thread_ = std::thread([&reader, c = ctx] { reader.Run(c); });
  }
  ~RunningReader() {
    cancel_();
    (void)tun_.Close();
    thread_.join();
  }

 private:
  platform::TunDevice& tun_;
  util::CancelFunc cancel_;
  std::thread thread_;
};

// Sends datagrams from the namespace to a peer's tunnel address; the reader takes
// them from the device and they leave through the peer's send queue.
class RecordingLinks final : public PeerHooks {
 public:
  std::optional<LinkSnapshot> PeerLink(const std::string&) override {
    return LinkSnapshot{status, "QUIC"};
  }
  bool HasDirectConnection(const std::string&) override { return true; }
  void ClosePooledStreams(const std::string&) override {}
  std::string status = "direct";
};

TEST(OutboundNet, ReaderHandsRoutedPacketsToThePeersSendQueue) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vfwr");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto tun = OpenTun(ns, "vfwr0", platform::IPAddr::V4(10, 78, 0, 1));
  ASSERT_TRUE(tun);

  for (TunnelMode m : {TunnelMode::kHighThroughput, TunnelMode::kLowLatency}) {
    SCOPED_TRACE(static_cast<int>(m));
    util::BufferPool pool;
    util::Executor executor(2, "reader test");
    DropLog drops;
    FlowShards shards;
    RecordingLinks links;
    links.status = m == TunnelMode::kHighThroughput ? "direct" : "relay";
    std::atomic<int64_t> relay_rate{int64_t{1} << 30};
    std::atomic<TunnelMode> mode{m};
    FairScheduler* sched_ptr = nullptr;
    PeerStageEnv stage_env{.shards = &shards, .hooks = &links, .drops = &drops,
                           .relay_rate = &relay_rate,
                           .wake_scheduler = [&sched_ptr] { sched_ptr->Wake(); }};
    PeerLanes lanes(stage_env);
    FairScheduler sched({.shards = &shards, .sink = &lanes, .mode = &mode});
    sched_ptr = &sched;
    FastPath fast({.hooks = &links, .sink = &lanes, .mode = &mode});
    PeerRouteTable table;
    PeerRef peer = MakePeerRef("peer-P");
    table.Set("10.78.0.2", peer);
    Classifier classifier(table, nullptr, &drops);
    std::atomic<int> ready{0};
    auto send_queue = lanes.Join(peer, util::SerialQueue::Create(executor));
    send_queue->SetOnReady([&ready] { ++ready; });
    std::mutex tx_mu;
    int64_t tx_bytes = 0;
    TunReader reader({.device = tun.get(), .pool = &pool, .mtu = 1280, .classifier = &classifier,
                      .fast_path = &fast, .lanes = &lanes, .scheduler = &sched,
                      .report_tx = [&](const std::string& p, int64_t n) {
                        std::lock_guard lk(tx_mu);
                        EXPECT_EQ(p, "peer-P");
                        tx_bytes += n;
                      }});
    auto [ctx, cancel] = util::WithCancel(util::Background());
    util::WaitGroup wg;
    util::Go(ctx, wg, "Exiting scheduler under test", [&](const util::ContextPtr& c) { sched.Run(c); });
    std::thread reader_thread([&, c = ctx] { reader.Run(c); });

    util::UniqueFd sender = UdpSocket(ns, A(10, 78, 0, 1), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    to.sin_addr.s_addr = htonl(A(10, 78, 0, 2));
    constexpr int kPackets = 100;
    for (int i = 0; i < kPackets; ++i) {
      std::string msg = "datagram " + std::to_string(i);
      ASSERT_EQ(::sendto(sender.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                static_cast<ssize_t>(msg.size()));
    }
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually([&] {
      PacketBatch b;
      while (send_queue->TryPop(b)) {
        for (PktData& p : b) {
          auto ip = p.ipPacket();
          if (ip.size() > 28 && ip[9] == kProtoUDP && Load16(&ip[22]) == 9000) {
            got.emplace_back(reinterpret_cast<const char*>(ip.data()) + 28, ip.size() - 28);
          }
        }
      }
      return got.size() == kPackets;
    })) << got.size();
    EXPECT_EQ(got.front(), "datagram 0");
    EXPECT_EQ(got.back(), "datagram 99");
    EXPECT_GT(ready.load(), 0);

    cancel();
    sched.Wake();
    (void)tun->Close();  // ends the reader's wait
    reader_thread.join();
    wg.Wait();
    std::lock_guard lk(tx_mu);
    EXPECT_GE(tx_bytes, int64_t{kPackets} * 28);
    if (m == TunnelMode::kHighThroughput) {
      tun = OpenTun(ns, "vfwr0", platform::IPAddr::V4(10, 78, 0, 1));
      ASSERT_TRUE(tun);
    }
  }
}

// Tx bytes go to link status per 100 ms, or at once when 2 MiB are pending.
TEST(OutboundNet, TxReportsAreBatched) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vfwt");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto tun = OpenTun(ns, "vfwt0", platform::IPAddr::V4(10, 79, 0, 1));
  ASSERT_TRUE(tun);
  util::ManualClock clock;
  util::TimerService timers(clock);
  util::BufferPool pool;
  util::Executor executor(1, "tx test");
  FlowShards shards;
  RecordingLinks links;
  links.status = "idle";  // through the peer stage; nobody schedules, the flow queue keeps them
  PeerLanes lanes({.clock = &clock, .timers = &timers, .shards = &shards, .hooks = &links,
                    .drops = nullptr, .relay_rate = nullptr, .wake_scheduler = {}});
  PeerRouteTable table;
  PeerRef peer = MakePeerRef("peer-T");
  table.Set("10.79.0.2", peer);
  lanes.Join(peer, util::SerialQueue::Create(executor));
  Classifier classifier(table, nullptr, nullptr);
  std::mutex mu;
  std::vector<int64_t> reports;
  std::atomic<int64_t> accepted{0};
  TunReader reader({.device = tun.get(), .pool = &pool, .mtu = 1500, .classifier = &classifier,
                    .lanes = &lanes, .clock = &clock,
                    .report_tx = [&](const std::string&, int64_t n) {
                      std::lock_guard lk(mu);
                      reports.push_back(n);
                    }});
  RunningReader running(reader, *tun);
  auto count_reports = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  };
  auto filed = [&] {
    std::vector<FlowQueuePtr> qs;
    shards.Collect(qs);
    std::size_t n = 0;
    for (auto& q : qs) {
      std::shared_lock lk(q->mu);
      n += q->ring.Count();
    }
    return n;
  };

  util::UniqueFd sender = UdpSocket(ns, A(10, 79, 0, 1), 0);
  std::vector<util::UniqueFd> more;
  for (int i = 0; i < 3; ++i) more.push_back(UdpSocket(ns, A(10, 79, 0, 1), 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  to.sin_addr.s_addr = htonl(A(10, 79, 0, 2));
  auto send = [&](std::size_t size, int n, int fd = -1) {
    std::string msg(size, 'x');
    for (int i = 0; i < n; ++i) {
      ::sendto(fd < 0 ? sender.get() : fd, msg.data(), msg.size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  };
  // The first round reports at once (nothing was reported for 100 ms before it).
  send(100, 1);
  ASSERT_TRUE(Eventually([&] { return count_reports() == 1; }));
  send(100, 5);
  ASSERT_TRUE(Eventually([&] { return filed() == 6; }));
  EXPECT_EQ(count_reports(), 1u) << "held until 100 ms have passed";
  clock.Advance(std::chrono::milliseconds(100));
  send(100, 1);
  ASSERT_TRUE(Eventually([&] { return count_reports() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reports[1], 6 * 128);
  }
  // 2 MiB pending report without the clock moving. The flow queue keeps only its
  // newest 1024 packets; what counts here is what the reader accepted.
  // Sent in steps the reader keeps up with, over three more flows, so that none is lost.
  std::size_t want = filed();
  for (int step = 0; step < 15 && count_reports() == 2; ++step) {
    for (auto& fd : more) send(1400, 36, fd.get());
    want += 3 * 36;
    ASSERT_TRUE(Eventually([&] { return filed() == want || count_reports() == 3; }));
  }
  ASSERT_TRUE(Eventually([&] { return count_reports() == 3; }));
  {
    std::lock_guard lk(mu);
    EXPECT_GE(reports[2], int64_t{2} * 1024 * 1024);
    EXPECT_LT(reports[2], int64_t{2} * 1024 * 1024 + 64 * 1428);
  }
}

// With the plane's packet pool, the packets read and still held fill its cap; the next
// packet is read and dropped ("pool_exhausted"), and released packets make room again.
TEST(OutboundNet, PacketsPastThePacketPoolsCapAreDropped) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vfwp");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  // No IPv6 chatter of the kernel's: only the test's packets take the pool's room.
  ASSERT_TRUE(ns.Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}).ok());
  auto tun = OpenTun(ns, "vfwp0", platform::IPAddr::V4(10, 80, 0, 1));
  ASSERT_TRUE(tun);
  constexpr std::size_t kMTU = 1280;
  CappedBufferPool packet_pool(kMTU, 16, 3 * kMTU);  // room for three packets
  util::Executor executor(1, "pool test");
  DropLog drops;
  FlowShards shards;
  RecordingLinks links;
  links.status = "idle";  // nobody schedules: the flow queue holds what is filed
  PeerLanes lanes({.shards = &shards, .hooks = &links, .drops = &drops, .relay_rate = nullptr,
                   .wake_scheduler = {}});
  PeerRouteTable table;
  PeerRef peer = MakePeerRef("peer-C");
  table.Set("10.80.0.2", peer);
  lanes.Join(peer, util::SerialQueue::Create(executor));
  Classifier classifier(table, nullptr, &drops);
  TunReader reader({.device = tun.get(), .packet_pool = &packet_pool, .mtu = kMTU,
                    .classifier = &classifier, .lanes = &lanes, .drops = &drops, .report_tx = {}});
  RunningReader running(reader, *tun);
  auto held = [&](bool release) {
    std::vector<FlowQueuePtr> qs;
    shards.Collect(qs);
    std::size_t n = 0;
    for (auto& q : qs) {
      std::unique_lock lk(q->mu);
      n += q->ring.Count();
      if (release) q->ring.Drain();
    }
    return n;
  };
  util::UniqueFd sender = UdpSocket(ns, A(10, 80, 0, 1), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  to.sin_addr.s_addr = htonl(A(10, 80, 0, 2));
  auto send = [&](int n) {
    std::string msg(100, 'x');
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(::sendto(sender.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                static_cast<ssize_t>(msg.size()));
    }
  };

  send(3);
  ASSERT_TRUE(Eventually([&] { return held(false) == 3; }))
      << held(false) << " held, " << packet_pool.BytesOut() << " bytes out, "
      << drops.Count(kDropPoolExhausted) << " past the cap";
  EXPECT_EQ(packet_pool.BytesOut(), 3 * kMTU);
  EXPECT_EQ(drops.Count(kDropPoolExhausted), 0u);
  send(1);
  ASSERT_TRUE(Eventually([&] { return drops.Count(kDropPoolExhausted) >= 1; }));
  EXPECT_EQ(held(false), 3u) << "the packet past the cap is not handed on";

  // The reader now waits for the next packet in its own buffer: the room released
  // meanwhile takes it.
  held(true);
  EXPECT_EQ(packet_pool.BytesOut(), 0u);
  const uint64_t dropped = drops.Count(kDropPoolExhausted);
  send(2);
  ASSERT_TRUE(Eventually([&] { return held(false) == 2; })) << "released packets give room again";
  // The two, and the buffer of the reader's next read once it has one again.
  EXPECT_GE(packet_pool.BytesOut(), 2 * kMTU);
  EXPECT_LE(packet_pool.BytesOut(), 3 * kMTU);
  EXPECT_EQ(drops.Count(kDropPoolExhausted), dropped);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
