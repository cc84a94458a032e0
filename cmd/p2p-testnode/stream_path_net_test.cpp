// Two agents in two namespaces joined by a veth pair, each the other's neighbour, in
// high-throughput mode: packets between their tunnel addresses cross on
// "/dataplane/v1" streams. Pings get through without loss; a packet longer than the
// receiver's MTU is lost alone and the stream it came on carries the next one; a
// packet whose source is not the sender's tunnel address is not delivered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

// Agent A (10.200.0.1) and B (10.200.0.2), their links up and direct.
class StreamPath : public ::testing::Test {
 protected:
  void Start(int mtuA, int mtuB) {
    ASSERT_TRUE(a_.ok() && b_.ok());
    ASSERT_NO_FATAL_FAILURE(Link(a_, "sa", "10.82.0.1/24", b_, "sb", "10.82.0.2/24"));
    idA_ = AgentID(a_, rootA_);
    idB_ = AgentID(b_, rootB_);
    ASSERT_TRUE(idA_.starts_with("12D3KooW") && idB_.starts_with("12D3KooW"));
    agentA_ = std::make_unique<NsChild>(
        a_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootA_.path(), "--port", "4321", "--tun",
                                     "10.200.0.1/24", "--mtu", std::to_string(mtuA), "--peer",
                                     idB_ + "=10.200.0.2/24@/ip4/10.82.0.2/udp/4322/quic-v1"});
    agentB_ = std::make_unique<NsChild>(
        b_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootB_.path(), "--port", "4322", "--tun",
                                     "10.200.0.2/24", "--mtu", std::to_string(mtuB), "--peer",
                                     idA_ + "=10.200.0.1/24@/ip4/10.82.0.1/udp/4321/quic-v1"});
    ASSERT_TRUE(agentA_->ok() && agentB_->ok());
    ASSERT_NE(agentA_->WaitFor("ready"), "") << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("ready"), "") << agentB_->Output();
    ASSERT_NE(agentA_->WaitFor("link " + vantle::util::ShortString(idB_) + " direct", 30s), "")
        << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("link " + vantle::util::ShortString(idA_) + " direct", 30s), "")
        << agentB_->Output();
  }
  // Stops both agents, B first so that its output ends while A still runs, and reads
  // the rest of their output.
  void Stop() {
    for (auto* agent : {agentB_.get(), agentA_.get()}) {
      if (!agent || stopped_) continue;
      EXPECT_EQ(agent->Terminate(), 0) << agent->Output();
      while (!agent->ReadLine(10s).empty()) {
      }
    }
    stopped_ = true;
  }
  void TearDown() override { Stop(); }

  // `ping` from A to B's tunnel address: its output, or the failure's text.
  std::string Ping(std::vector<std::string> args) {
    std::vector<std::string> argv{"ping", "-n", "-W", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("10.200.0.2");
    auto out = a_.Exec(argv, 90s);
    return out ? *out : "failed: " + out.error().Message();
  }

  NetNamespace a_{"spa"}, b_{"spb"};
  TempDir rootA_{"vantle-agent"}, rootB_{"vantle-agent"};
  std::string idA_, idB_;
  std::unique_ptr<NsChild> agentA_, agentB_;
  bool stopped_ = false;
};

TEST_F(StreamPath, PingsCrossWithoutLoss) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  ASSERT_NO_FATAL_FAILURE(Start(1280, 1280));
  const std::string out = Ping({"-c", "20", "-i", "0.2"});
  EXPECT_NE(out.find("20 packets transmitted, 20 received"), std::string::npos) << out;
  // Each direction on one stream of its sender.
  Stop();
  const std::string streams = "streams in " + vantle::util::ShortString(idA_) + " ";
  const std::string log = agentB_->Output();
  const auto opened = log.find(streams + "1");
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_EQ(log.find(streams, opened + 1), std::string::npos) << log;
}

TEST_F(StreamPath, APacketOverTheReceiversMtuIsLostAloneAndTheStreamGoesOn) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  ASSERT_NO_FATAL_FAILURE(Start(1420, 1280));
  const std::string streams = "streams in " + vantle::util::ShortString(idA_) + " ";
  std::string first = Ping({"-c", "1"});
  ASSERT_NE(first.find("1 received"), std::string::npos) << first;
  ASSERT_NE(agentB_->WaitFor(streams + "1", 10s), "") << agentB_->Output();

  // 1350 bytes fit A's MTU, not B's: B passes the frame over.
  std::string big = Ping({"-c", "1", "-M", "do", "-s", "1322"});
  EXPECT_NE(big.find("0 received"), std::string::npos) << big;
  std::string small = Ping({"-c", "3", "-i", "0.2"});
  EXPECT_NE(small.find("3 received"), std::string::npos) << small;
  // Still the one stream: it was never closed, nor another opened.
  Stop();
  const std::string out = agentB_->Output();
  const auto opened = out.find(streams + "1");
  ASSERT_NE(opened, std::string::npos) << out;
  EXPECT_EQ(out.find(streams, opened + 1), std::string::npos) << out;
}

// A UDP socket in `ns` bound to addr:port.
vantle::util::UniqueFd Udp(const NetNamespace& ns, const char* addr, uint16_t port) {
  vantle::util::UniqueFd fd;
  ns.Run([&] {
    fd = vantle::util::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr;
  });
  return fd;
}

TEST_F(StreamPath, APacketWithAnotherSourceIsNotDelivered) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  ASSERT_NO_FATAL_FAILURE(Start(1280, 1280));
  // A second address on A's device: the kernel sends from it through the tunnel, but
  // no peer of B owns it.
  auto r = a_.Ip({"addr", "add", "10.200.0.77/32", "dev", "dp-tun0"});
  ASSERT_TRUE(r) << r.error().Message();
  auto rx = Udp(b_, "10.200.0.2", 5000);
  auto own = Udp(a_, "10.200.0.1", 0), spoofed = Udp(a_, "10.200.0.77", 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  ::inet_pton(AF_INET, "10.200.0.2", &to.sin_addr);
  auto send = [&](int fd, const std::string& text) {
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
  };
  auto receive = [&]() -> std::string {
    pollfd p{rx.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(vantle::util::testutil::kSoonAfter.count() * 1000)) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(rx.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };
  // Each spoofed datagram is followed by one from A's own address on the same stream:
  // only the latter arrive, in order.
  for (int i = 0; i < 3; ++i) {
    send(spoofed.get(), "spoofed " + std::to_string(i));
    send(own.get(), "own " + std::to_string(i));
    EXPECT_EQ(receive(), "own " + std::to_string(i));
  }
}

}  // namespace
