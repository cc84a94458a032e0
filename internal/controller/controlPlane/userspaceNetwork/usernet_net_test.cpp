// The user-space stack against the kernel: the stack is bridged to a kernel TUN "ctl0"
// (100.64.0.1/10) in a "controller" namespace, where real servers and curl run. The
// whole test process lives in an "agent" namespace of its own (entered before any
// thread starts), so its 127.0.0.1 services and routes touch nothing of the host.
// Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "internal/controller/controlPlane/userspaceNetwork/testing/stack_bridge.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/testing/http_server.h"
#include "platform/testing/netns.h"
#include "platform/testing/self_figures.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::controlplane {
namespace {

using namespace std::chrono_literals;
using platform::testing::HTTPReply;
using platform::testing::HTTPRoutes;
using platform::testing::HTTPTestServer;
using platform::testing::NetNamespace;
using testing::StackBridge;
using testing::StackEnd;
using util::testutil::Eventually;
using util::testutil::Soon;

NetNamespace* agentNs = nullptr;

// Moves the main thread into the agent namespace before the tests start any thread.
class AgentNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) return;
    agentNs = new NetNamespace("usna");
    if (!agentNs->ok()) return;
    util::UniqueFd fd(::open(("/run/netns/" + agentNs->name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter the agent namespace\n");
      std::abort();
    }
  }
  void TearDown() override { delete agentNs; }
};
[[maybe_unused]] auto* const kAgentEnv = ::testing::AddGlobalTestEnvironment(new AgentNamespace);

std::string IpIn(const NetNamespace& ns, std::vector<std::string> args) {
  auto r = ns.Ip(std::move(args));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

class UsernetNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(agentNs && agentNs->ok());
    ctl_ = std::make_unique<NetNamespace>("usnc");
    ASSERT_TRUE(ctl_->ok()) << ctl_->error().Message();
    auto t = UserspaceTUN::New("cp-tun0", "100.64.0.7/10", 1280);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    stack_ = std::move(*t);
    bridge_ = std::make_unique<StackBridge>(*ctl_, StackEnd(*stack_));
    ASSERT_TRUE(bridge_->ok()) << bridge_->error().Message();
  }
  void TearDown() override {
    bridge_.reset();
    stack_.reset();
    ctl_.reset();
  }

  // A TCP client in the controller namespace connected to the stack's `port`, or -1.
  util::UniqueFd ConnectFromController(uint16_t port) {
    return ctl_->Run([&] {
      util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      timeval tv{10, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, "100.64.0.7", &a.sin_addr);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
      return fd;
    });
  }

  std::unique_ptr<NetNamespace> ctl_;
  std::unique_ptr<UserspaceTUN> stack_;
  std::unique_ptr<StackBridge> bridge_;
};

// Reads until the peer ends the stream: what came, and whether it ended (not a time-out).
std::pair<std::string, bool> ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return {got, true};
    if (n < 0) return {got, false};
    got.append(buf, n);
  }
}

TEST_F(UsernetNetTest, HTTPClientReachesTheControllerThroughTheStack) {
  std::string mib(1 << 20, 'x');
  for (size_t i = 0; i < mib.size(); i += 4096) mib[i] = static_cast<char>('a' + (i / 4096) % 26);
  HTTPRoutes routes;
  routes.Serve("/x", mib);
  routes.Set("/silent", [] { return std::string(HTTPTestServer::kSilent); });
  auto server = ctl_->Run([&] { return std::make_unique<HTTPTestServer>("100.64.0.1", 8080, routes.Handler()); });

  auto got = stack_->HTTPClient(10s)->Do({"GET", "http://100.64.0.1:8080/x", {}, ""});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_TRUE(got->body == mib) << "body of " << got->body.size() << " bytes differs";

  // No answer: the client's 10 s end the request with a time-out.
  const auto start = std::chrono::steady_clock::now();
  auto silent = stack_->HTTPClient(10s)->Do({"GET", "http://100.64.0.1:8080/silent", {}, ""});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(util::Is(silent.error(), util::ErrTimeout)) << silent.error().Message();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);

  // Close while a request waits: it fails at once, and the stack takes no more dials.
  ASSERT_TRUE(Eventually([&] { return routes.Hits("/silent") == 1; }));
  std::atomic<bool> ended{false};
  util::Error err;
  std::thread waiter([&] {
    auto r = stack_->HTTPClient(10s)->Do({"GET", "http://100.64.0.1:8080/silent", {}, ""});
    if (!r.ok()) err = r.error();
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return routes.Hits("/silent") == 2; }));
  const auto closing = std::chrono::steady_clock::now();
  stack_->Close();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_TRUE(util::Is(err, util::ErrClosed)) << err.Message();
  auto after = stack_->Dial("100.64.0.1", 8080, Soon());
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(UserspaceTUN::Interfaces(), 0u);
}

TEST_F(UsernetNetTest, ProxyJoinsTheControllerToTheLocalPort) {
  HTTPTestServer local("127.0.0.1", 8443, [](const std::string&) { return HTTPReply(200, "local reply"); });
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  wg.Add(1);
  std::thread proxy([&, c = ctx] { stack_->StartTCPProxy(c, wg, "8443"); });
  std::string body;
  ASSERT_TRUE(Eventually([&] {
    auto r = ctl_->Exec({"curl", "-s", "--max-time", "5", "http://100.64.0.7:8443/"});
    if (r.ok()) body = *r;
    return r.ok() && !body.empty();
  }, 20ms));
  EXPECT_EQ(body, "local reply");

  // Cancelling closes the listener; a connection being proxied stays.
  ASSERT_TRUE(Eventually([&] { return stack_->ProxyConnections() == 0; }));
  util::UniqueFd open = ConnectFromController(8443);
  ASSERT_TRUE(open);
  // Accepted once the handshake's last ACK crossed the bridge.
  ASSERT_TRUE(Eventually([&] { return stack_->ProxyConnections() == 1; }));
  cancel();
  proxy.join();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_FALSE(ConnectFromController(8443)) << "the listener is still open";
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(open.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The server answers and closes: the proxy closes the controller's side too.
  auto [reply, ended] = ReadToEnd(open.get());
  EXPECT_TRUE(ended);
  EXPECT_NE(reply.find("local reply"), std::string::npos) << reply;
  EXPECT_TRUE(Eventually([&] { return stack_->ProxyConnections() == 0; }));
}

TEST_F(UsernetNetTest, ProxyWithoutLocalServiceClosesEachConnection) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread proxy([&, c = ctx] { (void)stack_->RunTCPListener(c, "100.64.0.7", 8444, 8444); });
  util::UniqueFd fd;
  ASSERT_TRUE(Eventually([&] { return bool(fd = ConnectFromController(8444)); }, 10ms));
  const auto start = std::chrono::steady_clock::now();
  auto [got, ended] = ReadToEnd(fd.get());
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  proxy.join();

  // A port that is not a number ends the task at once and releases the wait group.
  util::WaitGroup wg;
  wg.Add(1);
  stack_->StartTCPProxy(util::Background(), wg, "abc");
  EXPECT_EQ(wg.Count(), 0);
}

// A listener's full share of connections at once (more than 200) through one proxy to
// an echo service costs no thread per connection; one more is refused.
TEST_F(UsernetNetTest, ManyProxiedConnectionsLeaveTheThreadCountFlat) {
  util::UniqueFd lst(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lst.get(), 512), 0);
  socklen_t len = sizeof a;
  ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // The echo service: one thread, poll over its connections.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<util::UniqueFd> conns;
    while (!stop) {
      std::vector<pollfd> fds{{lst.get(), POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents) conns.emplace_back(::accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char b[256];
        const ssize_t n = ::read(fds[i].fd, b, sizeof b);
        if (n > 0) (void)!::write(fds[i].fd, b, n);
      }
    }
  });
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread proxy([&, c = ctx] { (void)stack_->RunTCPListener(c, "100.64.0.7", 8445, port); });
  auto roundTrip = [](int fd) {
    if (::write(fd, "ping", 4) != 4) return false;
    char b[4];
    size_t got = 0;
    while (got < 4) {
      const ssize_t n = ::read(fd, b + got, 4 - got);
      if (n <= 0) return false;
      got += n;
    }
    return std::string(b, 4) == "ping";
  };
  {
    util::UniqueFd warm;
    ASSERT_TRUE(Eventually([&] { return bool(warm = ConnectFromController(8445)); }, 10ms));
    ASSERT_TRUE(roundTrip(warm.get()));
  }
  ASSERT_TRUE(Eventually([&] { return stack_->ProxyConnections() == 0; }));
  const size_t threads = platform::testing::ThreadCount();
  std::vector<util::UniqueFd> clients;
  for (size_t i = 0; i < kProxyConnections; ++i) {
    clients.push_back(ConnectFromController(8445));
    ASSERT_TRUE(clients.back()) << "connection " << i;
  }
  for (auto& c : clients) ASSERT_TRUE(roundTrip(c.get()));
  EXPECT_EQ(stack_->ProxyConnections(), kProxyConnections);
  // ConnectFromController's namespace threads have ended; what is left is ours.
  EXPECT_LE(platform::testing::ThreadCount(), threads);
  // One more than the listener carries is reset as soon as it is accepted.
  util::UniqueFd extra = ConnectFromController(8445);
  if (extra) {
    auto [got, ended] = ReadToEnd(extra.get());
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(stack_->ProxyConnections(), kProxyConnections);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return stack_->ProxyConnections() == 0; }));
  cancel();
  proxy.join();
  stop = true;
  echo.join();
}

// Drops CAP_NET_ADMIN from the calling thread's effective set (capabilities are per
// thread), so that its route requests fail with EPERM; `on` gives it back.
void NetAdmin(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  if (on) {
    data[0].effective |= 1u << CAP_NET_ADMIN;
  } else {
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
  }
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
}

TEST_F(UsernetNetTest, EndpointRoutesFollowTheGateway) {
  const NetNamespace& ns = *agentNs;
  IpIn(ns, {"link", "add", "wan0", "type", "veth", "peer", "name", "wan0-p"});
  IpIn(ns, {"link", "set", "wan0-p", "up"});
  IpIn(ns, {"link", "set", "wan0", "up"});
  IpIn(ns, {"addr", "add", "192.168.77.2/24", "dev", "wan0"});
  IpIn(ns, {"route", "add", "default", "via", "192.168.77.1", "dev", "wan0"});
  auto routeOf = [&] { return IpIn(ns, {"route", "show", "203.0.113.5"}); };
  using Keys = std::set<std::string>;

  ASSERT_TRUE(stack_->AddEndPointRoute("203.0.113.5/32").ok());
  ASSERT_TRUE(stack_->AddEndPointRoute("203.0.113.5/32").ok());
  EXPECT_EQ(stack_->EndPointRoutes().Keys(), Keys{"203.0.113.5/32 192.168.77.1"});
  EXPECT_NE(routeOf().find("203.0.113.5 via 192.168.77.1 dev wan0"), std::string::npos) << routeOf();
  EXPECT_EQ(stack_->AddEndPointRoute("203.0.113.5").error().Message(),
            "invalid CIDR address: 203.0.113.5");
  EXPECT_EQ(stack_->EndPointRoutes().Keys().size(), 1u);
  EXPECT_TRUE(stack_->RemoveAllEndPointRoute().ok());
  EXPECT_EQ(routeOf(), "");
  ASSERT_TRUE(stack_->AddEndPointRoute("203.0.113.5/32").ok());
  EXPECT_NE(routeOf(), "");

  // No gateway: an error even for the recorded key.
  IpIn(ns, {"route", "del", "default"});
  auto none = stack_->AddEndPointRoute("203.0.113.5/32");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no default gateway found");
  // A new gateway: a second key; both routes go.
  IpIn(ns, {"route", "add", "default", "via", "192.168.77.254", "dev", "wan0"});
  ASSERT_TRUE(stack_->AddEndPointRoute("203.0.113.5/32").ok());
  EXPECT_EQ(stack_->EndPointRoutes().Keys(),
            (Keys{"203.0.113.5/32 192.168.77.1", "203.0.113.5/32 192.168.77.254"}));

  // A delete the kernel refuses keeps its key; the next removal takes the route.
  std::thread([&] {
    NetAdmin(false);
    EXPECT_TRUE(stack_->RemoveAllEndPointRoute().ok());
    NetAdmin(true);
  }).join();
  EXPECT_EQ(stack_->EndPointRoutes().Keys().size(), 2u);
  EXPECT_NE(routeOf(), "");
  EXPECT_TRUE(stack_->RemoveAllEndPointRoute().ok());
  EXPECT_TRUE(stack_->EndPointRoutes().Keys().empty());
  EXPECT_EQ(routeOf(), "");
  IpIn(ns, {"link", "del", "wan0"});
}

}  // namespace
}  // namespace vantle::controlplane
