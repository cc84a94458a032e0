// p2p-testnode natmap against miniupnpd in a gateway namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"
#include "platform/testing/netns.h"

namespace {

using namespace p2p::nat::testkit;

TEST(TestNodeNatMap, MapsUntilSIGTERM) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root";
  HomeNetwork net;
  ASSERT_TRUE(net.ok()) << net.error().Message();
  MiniUPnPd daemon(net);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string ns = net.lan().name();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/ip", "ip", "netns", "exec", ns.c_str(), P2P_TESTNODE, "natmap", "udp", "4005",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;  // discovery takes about 5 s
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with(fmt::format("{}:", kWanIP))) << line;
  const std::string port = line.substr(line.find(':') + 1, line.find('\n') - line.find(':') - 1);
  const std::string row = fmt::format("UDP {:>5}->{}:4005", port, kNodeIP);
  EXPECT_NE(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos) << row;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(net.lan().Exec({"upnpc", "-l"})->find(row), std::string::npos);
}

}  // namespace
