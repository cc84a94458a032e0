// p2p-testnode over TCP in two namespaces joined by a veth pair: one listens on a
// "/tcp/" address, the other pings it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;

// Reads from `fd` until a newline or 30 s without one.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

TEST(TestNodeTCP, PingsAcrossAVethPairOverTCP) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tta"), b("ttb");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "ta", "type", "veth", "peer", "name", "tb", "netns", b.name()},
           {"addr", "add", "10.79.1.1/24", "dev", "ta"},
           {"link", "set", "ta", "up"}}) {
    auto r = a.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.79.1.2/24", "dev", "tb"},
                                                                 {"link", "set", "tb", "up"}}) {
    auto r = b.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string ns = a.name();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/ip", "ip", "netns", "exec", ns.c_str(), P2P_TESTNODE, "listen", "/ip4/10.79.1.1/tcp/0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string addr = ReadLine(out[0]);
  ::close(out[0]);
  EXPECT_TRUE(addr.starts_with("/ip4/10.79.1.1/tcp/")) << addr;
  EXPECT_NE(addr.find("/p2p/"), std::string::npos) << addr;

  auto pinged = b.Exec({P2P_TESTNODE, "ping", addr, "-c", "3"}, std::chrono::seconds(60));
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_EQ(std::count(pinged->begin(), pinged->end(), '\n'), 3) << *pinged;
  EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
