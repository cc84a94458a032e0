// Circuits across three namespaces: A and B each reach the relay namespace R over a
// veth pair but have no route to each other. A reserves on two relays in R (one
// announcing a limit); B pings A through each and reads what its connection reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A p2p-testnode child in a namespace whose standard output the test reads; ended
// with SIGTERM when the test is done with it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  Child(const std::string& ns, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, P2P_TESTNODE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv("/usr/bin/ip", cargs.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

void Link(NetNamespace& from, const std::string& dev, const std::string& addr, NetNamespace& to,
          const std::string& peerDev, const std::string& peerAddr) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", dev, "type", "veth", "peer", "name", peerDev, "netns", to.name()},
           {"addr", "add", addr, "dev", dev},
           {"link", "set", "dev", dev, "up"}}) {
    auto r = from.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"addr", "add", peerAddr, "dev", peerDev}, {"link", "set", "dev", peerDev, "up"}}) {
    auto r = to.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

std::string IDOf(const std::string& full) { return full.substr(full.rfind('/') + 1); }

TEST(TestNodeCircuit, PeersWithoutARouteMeetThroughARelay) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("tca"), r("tcr"), b("tcb");
  ASSERT_TRUE(a.ok() && r.ok() && b.ok());
  Link(r, "vra", "10.81.1.1/24", a, "var", "10.81.1.2/24");
  Link(r, "vrb", "10.81.2.1/24", b, "vbr", "10.81.2.2/24");
  EXPECT_FALSE(b.Ip({"route", "get", "10.81.1.2"})) << "B has no route to A";

  Child limited(r.name(), {"relay", "/ip4/10.81.1.1/udp/4001/quic-v1", "/ip4/10.81.2.1/udp/4001/quic-v1", "--limit",
                           "120", "131072"});
  Child open(r.name(), {"relay", "/ip4/10.81.1.1/udp/4002/quic-v1", "/ip4/10.81.2.1/udp/4002/quic-v1"});
  const std::string limitedID = IDOf(ReadLine(limited.out)), openID = IDOf(ReadLine(open.out));
  ASSERT_FALSE(limitedID.empty());
  ASSERT_FALSE(openID.empty());

  Child holder(a.name(), {"reserve", "/ip4/10.81.1.1/udp/4001/quic-v1/p2p/" + limitedID,
                          "/ip4/10.81.1.1/udp/4002/quic-v1/p2p/" + openID, "--listen",
                          "/ip4/10.81.1.2/udp/0/quic-v1", "--hold"});
  const std::string reserved = ReadLine(holder.out);
  ASSERT_TRUE(reserved.starts_with(limitedID + " expiration ")) << reserved;
  const std::string aID = IDOf(ReadLine(holder.out));
  ASSERT_TRUE(ReadLine(holder.out).starts_with(openID + " expiration "));
  ASSERT_FALSE(aID.empty());

  struct Case {
    std::string relay;
    std::string port;
    bool limited;
  };
  for (const auto& c : {Case{limitedID, "4001", true}, Case{openID, "4002", false}}) {
    SCOPED_TRACE(c.limited ? "limited relay" : "relay without limits");
    const std::string relayAddr = "/ip4/10.81.2.1/udp/" + c.port + "/quic-v1/p2p/" + c.relay;
    const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + aID;
    auto pinged = b.Exec({P2P_TESTNODE, "ping", circuit, "-c", "3"}, std::chrono::seconds(60));
    ASSERT_TRUE(pinged) << pinged.error().Message();
    EXPECT_EQ(std::count(pinged->begin(), pinged->end(), '\n'), 3) << *pinged;
    EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

    auto info = b.Exec({P2P_TESTNODE, "circuit-info", circuit}, std::chrono::seconds(60));
    ASSERT_TRUE(info) << info.error().Message();
    std::string want = "remote " + relayAddr + "/p2p-circuit\n";
    want += c.limited ? "limited true\nlimit-duration 120\nlimit-data 131072\n" : "limited false\n";
    EXPECT_EQ(*info, want);
  }
}

}  // namespace
