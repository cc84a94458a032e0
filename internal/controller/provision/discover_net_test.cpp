// LAN discovery between two namespaces joined by a veth pair: the agent's (A) routines
// run on threads inside A, the controllers' sockets live in C, whose route sends
// multicast out on the veth.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/config/config.h"
#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/profile.h"
#include "internal/controller/provision/tlv.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "model/controller_flags.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::provision {
namespace {

namespace ctl = model::controller;
using platform::testing::NetNamespace;
using util::testutil::Eventually;

constexpr const char* kAgentAddr = "10.82.0.1";
constexpr const char* kController = "12D3KooWController";

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

util::UniqueFd Udp(const char* ip, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const auto a = Addr(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return {};
  return fd;
}

struct Datagram {
  Bytes bytes;
  std::string from;
  int port = 0;
};

// The next datagram within `within`, none after it.
std::optional<Datagram> Receive(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
  Datagram d;
  d.bytes.resize(kMaxDatagram);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  d.from = text;
  d.port = ntohs(from.sin_port);
  return d;
}

std::vector<int> Tags(const Bytes& b) {
  std::vector<int> tags;
  for (std::size_t at = 0; at + 4 <= b.size(); at += 4 + ((b[at + 2] << 8) | b[at + 3])) {
    tags.push_back((b[at] << 8) | b[at + 1]);
  }
  return tags;
}

util::UniqueFd Connect(const char* from, const char* to, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto src = Addr(from, 0);
  const auto dst = Addr(to, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&src), sizeof(src)) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) != 0) {
    return {};
  }
  return fd;
}

// Unchecked: a connection refused for the cap is seen by its (empty) answer.
void SendText(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the agent answers before it closes (within the shared deadline).
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(util::testutil::kSoonAfter.count() * 1000)) <= 0) return out + "<timeout>";
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class DiscoverNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(a_.ok() && c_.ok());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "va", "type", "veth", "peer", "name", "vc", "netns", c_.name()},
             {"addr", "add", std::string(kAgentAddr) + "/24", "dev", "va"},
             {"link", "set", "dev", "va", "up"}}) {
      auto r = a_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.82.0.2/24", "dev", "vc"},
                                                                   {"addr", "add", "10.82.0.3/24", "dev", "vc"},
                                                                   {"addr", "add", "10.82.0.4/24", "dev", "vc"},
                                                                   {"link", "set", "dev", "vc", "up"},
                                                                   {"route", "add", "224.0.0.0/4", "dev", "vc"}}) {
      auto r = c_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(config::SaveConfig(kController, "lan-agent", true, false, "none", "none", "0", "0").ok());
    ctl::IsConnectedController = 0;
    ctl::IsProvisioned = 0;
    ProvisionEnvironment env;
    env.setControlPlaneStatus = [](std::string_view) {};
    // The pool threads that serve connections are outside A; its subnet is given here.
    env.lanSubnets = [] { return std::vector<platform::IPNet>{platform::ParseCIDR("10.82.0.0/24")->net}; };
    SetProvisionEnvironment(env);
  }
  void TearDown() override {
    Stop();
    SetProvisionEnvironment(DefaultProvisionEnvironment());
    ctl::IsConnectedController = 0;
    ctl::IsProvisioned = 0;
    (void)database::Reset();
  }

  void Start(std::function<void(const util::ContextPtr&)> routine) {
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
    runs_.push_back(a_.Spawn([routine = std::move(routine), ctx = ctx_] { routine(ctx); }));
  }
  void Stop() {
    if (cancel_) cancel_();
    for (auto& t : runs_) t.join();
    runs_.clear();
  }
  // Something listens on the port in A (TCP or UDP).
  bool Listening(const std::string& port) {
    auto out = a_.Exec({"ss", "-lntuH"});
    return out && out->find(":" + port + " ") != std::string::npos;
  }
  // A controller's request from `from` to `group`.
  void Ask(const char* from, const char* group, const Bytes& payload) {
    auto fd = c_.Run([&] { return Udp(from, 0); });
    ASSERT_TRUE(fd);
    const auto to = Addr(group, kDiscoverPort);
    ASSERT_EQ(::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(payload.size()));
  }
  static Bytes Request() {
    TlvWriter w;
    w.Text(ctl::ControllerDiscover::kTlvID, kController);
    w.U32(ctl::ControllerDiscover::kTlvIP, 0x64400001);
    return *w.Take();
  }

  platform::testing::TempRoot root_{"vantle-discover"};
  NetNamespace a_{"pva"}, c_{"pvc"};
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  std::vector<std::thread> runs_;
};

TEST_F(DiscoverNet, MulticastAnswersOncePerSenderAndReadsOnAfterBadDatagrams) {
  // Every controller's answer port, on all of C's addresses.
  auto answers = c_.Run([] { return Udp("0.0.0.0", kAnswerPort); });
  ASSERT_TRUE(answers);
  Start(multicastDiscover);
  ASSERT_TRUE(Eventually([&] { return Listening(std::to_string(kDiscoverPort)); }));

  // A request repeated every second is answered once, from a socket of its own.
  std::optional<Datagram> first;
  for (int i = 0; i < 30 && !first; ++i) {  // until the listeners have joined
    Ask("10.82.0.2", "239.0.0.1", Request());
    first = Receive(answers.get(), std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from, kAgentAddr);
  EXPECT_NE(first->port, kDiscoverPort);
  auto record = Tags(first->bytes);
  EXPECT_EQ(record, (std::vector<int>{201, 202, 203, 204, 205, 206, 207, 208, 214, 215}));
  for (int i = 0; i < 3; ++i) {
    Ask("10.82.0.2", i % 2 ? "224.0.0.1" : "239.0.0.1", Request());
    EXPECT_FALSE(Receive(answers.get(), std::chrono::seconds(1))) << "answered twice within 30 s";
  }

  // A second controller is answered at once, also after an undecodable datagram.
  Ask("10.82.0.3", "239.0.0.1", Bytes{0x01, 0x30, 0x00, 0x02, 0x64, 0x40});
  Ask("10.82.0.3", "239.0.0.1", Request());
  auto second = Receive(answers.get(), std::chrono::seconds(10));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->from, kAgentAddr);

  // Connected: the listeners close.
  ctl::IsConnectedController = 1;
  EXPECT_TRUE(Eventually([&] { return !Listening(std::to_string(kDiscoverPort)); }));
}

TEST_F(DiscoverNet, ProfileOverTcpInPiecesWhileAnotherClientIsSilent) {
  Start(multicastDiscoverResponseHandler);
  ASSERT_TRUE(Eventually([&] { return Listening(std::to_string(kProfilePort)); }));
  auto silent = c_.Run([] { return Connect("10.82.0.4", kAgentAddr, kProfilePort); });
  ASSERT_TRUE(silent);
  std::vector<util::UniqueFd> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(c_.Run([] { return Connect("10.82.0.4", kAgentAddr, kProfilePort); }));
  // Four are being served; a fifth is closed at once.
  auto extra = c_.Run([] { return Connect("10.82.0.4", kAgentAddr, kProfilePort); });
  ASSERT_TRUE(extra);
  EXPECT_EQ(ReadAnswer(extra.get()), "");
  crowd.clear();  // their readers see the end and answer a profile error

  const std::string profile = std::string(R"({"deviceName":"lab","vpn":{"AuthKey":"AAEC","VantleAgentID":"12D3KooWAgent",)") +
                              R"("id":")" + kController + R"(","IP":1684275202}})";
  // The closed ones free their places as their tasks end; until then a try is closed.
  std::string answer;
  for (int i = 0; i < 10 && answer.empty(); ++i) {
    auto conn = c_.Run([] { return Connect("10.82.0.2", kAgentAddr, kProfilePort); });
    ASSERT_TRUE(conn);
    SendText(conn.get(), profile.substr(0, 30));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the gap under test, not a wait for an event
    SendText(conn.get(), profile.substr(30));
    answer = ReadAnswer(conn.get());
  }
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(ctl::IsProvisioned.load(), 1);
  auto node = database::controlplane::GetNodeCfg();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->IpAddr, "100.100.0.2/10");

  // A profile from outside the agent's subnets is refused.
  ctl::IsProvisioned = 0;
  ProvisionEnvironment env = DefaultProvisionEnvironment();
  env.setControlPlaneStatus = [](std::string_view) {};
  env.lanSubnets = [] { return std::vector<platform::IPNet>{platform::ParseCIDR("192.0.2.0/24")->net}; };
  SetProvisionEnvironment(env);
  auto outsider = c_.Run([] { return Connect("10.82.0.3", kAgentAddr, kProfilePort); });
  SendText(outsider.get(), profile);
  EXPECT_EQ(ReadAnswer(outsider.get()), "provisioning refused: source 10.82.0.3 is outside the LAN subnets");
}

// A tick shorter than the routine's 5 s, so that waiting out two takes seconds.
constexpr std::chrono::milliseconds kTick{1000};

TEST_F(DiscoverNet, RunDiscoverFollowsTheSwitchesAndTheConnectedFlag) {
  ctl::IsConnectedController = 1;
  Start([](const util::ContextPtr& ctx) { RunDiscover(ctx, {}, kTick); });
  // Two ticks while connected: nothing opens.
  std::this_thread::sleep_for(2 * kTick + std::chrono::seconds(1));  // absence has no event to wait for
  EXPECT_FALSE(Listening(std::to_string(kProfilePort)));
  ctl::IsConnectedController = 0;
  EXPECT_TRUE(Eventually([&] {
    return Listening(std::to_string(kProfilePort)) && Listening(std::to_string(kDiscoverPort));
  }));
  ctl::IsConnectedController = 1;
  EXPECT_TRUE(Eventually([&] {
    return !Listening(std::to_string(kProfilePort)) && !Listening(std::to_string(kDiscoverPort));
  }));
  Stop();

  database::controller::ProvisionOptionDB off;
  off.DisableMulticast = true;
  ASSERT_TRUE(database::RebuildSave(*database::Database(), off).ok());
  ctl::IsConnectedController = 0;
  Start([](const util::ContextPtr& ctx) { RunDiscover(ctx, {}, kTick); });
  std::this_thread::sleep_for(2 * kTick + std::chrono::seconds(1));  // absence has no event to wait for
  EXPECT_FALSE(Listening(std::to_string(kProfilePort)));
  EXPECT_FALSE(Listening(std::to_string(kDiscoverPort)));
}

}  // namespace
}  // namespace vantle::provision
