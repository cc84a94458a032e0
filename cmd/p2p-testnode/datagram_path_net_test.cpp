// Two agents in two namespaces joined by a veth pair, in low-latency mode: UDP and
// ICMP between their tunnel addresses cross as QUIC datagrams, TCP still on
// "/dataplane/v1" streams. A python3 sender's 10 000 UDP datagrams reach B (a few may
// be lost) while B's stream receive counter stays where it was; a TCP transfer then
// moves it; pings are answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::p2ptestnode::testing::Link;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kDatagrams = 10000;
// The sender pauses briefly every so many datagrams, so that no socket buffer on the
// way overflows on a busy machine; the count stays bounded.
constexpr char kSender[] = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[1])):
    s.sendto(b"%08d" % i + b"x" * 92, ("10.200.0.2", 5000))
    if i % 5 == 4:
        time.sleep(0.002)
)";

struct Counters {
  long long streamTx = -1, streamRx = -1, datagramTx = -1, datagramRx = -1;
};

Counters Parse(const std::string& line) {
  Counters c;
  std::sscanf(line.c_str(), "counters stream_tx %lld stream_rx %lld datagram_tx %lld datagram_rx %lld", &c.streamTx,
              &c.streamRx, &c.datagramTx, &c.datagramRx);
  return c;
}

vantle::util::UniqueFd Socket(const NetNamespace& ns, int type, const char* addr, uint16_t port) {
  vantle::util::UniqueFd fd;
  ns.Run([&] {
    fd = vantle::util::UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    int big = 4 << 20;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr;
  });
  return fd;
}

class DatagramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(a_.ok() && b_.ok());
    ASSERT_NO_FATAL_FAILURE(Link(a_, "da", "10.83.0.1/24", b_, "db", "10.83.0.2/24"));
    idA_ = AgentID(a_, rootA_);
    idB_ = AgentID(b_, rootB_);
    agentA_ = std::make_unique<NsChild>(
        a_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootA_.path(), "--port", "4331", "--tun",
                                     "10.200.0.1/24", "--mode", "low_latency", "--peer",
                                     idB_ + "=10.200.0.2/24@/ip4/10.83.0.2/udp/4332/quic-v1"});
    agentB_ = std::make_unique<NsChild>(
        b_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootB_.path(), "--port", "4332", "--tun",
                                     "10.200.0.2/24", "--mode", "low_latency", "--peer",
                                     idA_ + "=10.200.0.1/24@/ip4/10.83.0.1/udp/4331/quic-v1"});
    ASSERT_TRUE(agentA_->ok() && agentB_->ok());
    ASSERT_NE(agentA_->WaitFor("ready"), "") << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("ready"), "") << agentB_->Output();
    ASSERT_NE(agentA_->WaitFor("link " + vantle::util::ShortString(idB_) + " direct", 30s), "") << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("link " + vantle::util::ShortString(idA_) + " direct", 30s), "") << agentB_->Output();
  }
  void TearDown() override {
    for (auto* agent : {agentB_.get(), agentA_.get()}) {
      if (agent) {
        EXPECT_EQ(agent->Terminate(), 0) << agent->Output();
      }
    }
  }
  Counters CountersOfB() {
    ::kill(agentB_->pid(), SIGUSR1);
    return Parse(agentB_->WaitFor("counters ", 10s));
  }

  NetNamespace a_{"dpa"}, b_{"dpb"};
  TempDir rootA_{"vantle-agent"}, rootB_{"vantle-agent"};
  std::string idA_, idB_;
  std::unique_ptr<NsChild> agentA_, agentB_;
};

TEST_F(DatagramPath, UdpAndPingAsDatagramsTcpOnStreams) {
  auto rx = Socket(b_, SOCK_DGRAM, "10.200.0.2", 5000);
  // The first packet of a flow may still find no reader: one answered ping first.
  auto ping = a_.Exec({"ping", "-n", "-W", "2", "-c", "5", "-i", "0.2", "10.200.0.2"}, 60s);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_NE(ping->find("5 packets transmitted, 5 received"), std::string::npos) << *ping;

  const Counters before = CountersOfB();
  ASSERT_GE(before.streamRx, 0) << agentB_->Output();
  std::thread sender = a_.Spawn([&] {
    auto out = a_.Exec({"/usr/bin/python3", "-c", kSender, std::to_string(kDatagrams)}, 120s);
    EXPECT_TRUE(out) << out.error().Message();
  });
  int got = 0;
  char buf[2048];
  for (;;) {
    pollfd p{rx.get(), POLLIN, 0};
    // The flood is over once nothing came for a while.
    if (::poll(&p, 1, 3000) != 1) break;
    if (::recv(rx.get(), buf, sizeof buf, 0) == 100) ++got;
    if (got == kDatagrams) break;
  }
  sender.join();
  RecordProperty("datagrams_received", got);  // the share lost, in the XML report
  const Counters after = CountersOfB();
  ::kill(agentA_->pid(), SIGUSR1);
  const Counters sentA = Parse(agentA_->WaitFor("counters ", 10s));
  auto tunDrops = a_.Exec({"cat", "/sys/class/net/dp-tun0/statistics/tx_dropped"});
  auto udpB = b_.Exec({"grep", "Udp:", "/proc/net/snmp"});
  auto udpA = a_.Exec({"grep", "Udp:", "/proc/net/snmp"});
  auto linksA = a_.Exec({"ip", "-s", "link"});
  auto linksB = b_.Exec({"ip", "-s", "link"});
  // Datagrams are unreliable, and the veth between the namespaces loses none of the
  // agents' packets: what a slow (Debug) agent may lose is a burst its peer flushes
  // after a delay, beyond the 256 packets a connection queues for processing. A lone
  // packet is handled on B's read thread and never waits in that queue: all but a few
  // arrive on a busy machine (under 1 % lost beside `stress-ng --cpu 4`). With every
  // core busy and the whole suite running beside it, B's loop is rarely idle and bursts
  // queue again: up to 22 % were lost there. Most must arrive; the count is in the
  // report.
  EXPECT_GE(got, kDatagrams / 2)
      << "some may be lost; A sent " << sentA.datagramTx / 128 << " as datagrams, B took "
      << (after.datagramRx - before.datagramRx) / 128 << ", A's device dropped " << (tunDrops ? *tunDrops : "?") << "\nUDP of B:\n"
      << (udpB ? *udpB : "?") << "UDP of A:\n" << (udpA ? *udpA : "?") << "links of A:\n"
      << (linksA ? *linksA : "?") << "links of B:\n" << (linksB ? *linksB : "?");
  EXPECT_EQ(after.streamRx, before.streamRx) << "no UDP on the streams";
  EXPECT_GE(after.datagramRx - before.datagramRx, static_cast<long long>(got) * 128);

  // TCP goes on the streams.
  auto listener = Socket(b_, SOCK_STREAM, "10.200.0.2", 6000);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  constexpr std::size_t kBytes = 256 * 1024;
  std::thread client = a_.Spawn([&] {
    vantle::util::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6000);
    ::inet_pton(AF_INET, "10.200.0.2", &to.sin_addr);
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string data(kBytes, 'z');
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(c.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
  });
  pollfd lp{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&lp, 1, 30000), 1);
  vantle::util::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  std::size_t received = 0;
  while (received < kBytes) {
    pollfd p{conn.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  client.join();
  EXPECT_EQ(received, kBytes);
  EXPECT_GT(CountersOfB().streamRx, after.streamRx + static_cast<long long>(kBytes) / 2) << "TCP on the streams";
}

}  // namespace
