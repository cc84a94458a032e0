// AutoNAT end to end: server S and node P on public addresses, node N behind a router
// that masquerades it with nftables. All "public" addresses exist only inside the
// test's namespaces, which have no route out. P must become Public and N Private (its
// service switched off); S's dial-backs must come from its dialer's own socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;

// A p2p-testnode process in a namespace, its standard output read line by line.
class Proc {
 public:
  Proc(const NetNamespace& ns, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), P2P_TESTNODE, "autonat"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv("/usr/bin/ip", cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line, or "" after `within` without one.
  std::string ReadLine(std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string line;
    char c;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      if (::read(fd_, &c, 1) != 1) return "";
      if (c == '\n') break;
      line.push_back(c);
    }
    all_.push_back(line);
    return line;
  }
  // Reads until a line starting with `prefix`; "" when none came in time.
  std::string WaitFor(const std::string& prefix, std::chrono::seconds within = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto l = ReadLine(std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()) +
                        std::chrono::seconds(1));
      if (l.starts_with(prefix)) return l;
      if (l.empty()) break;
    }
    return "";
  }
  bool Saw(const std::string& needle) const {
    for (const auto& l : all_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string Output() const {
    std::string s;
    for (const auto& l : all_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> all_;
};

void IpOk(const NetNamespace& ns, std::vector<std::string> args) {
  auto r = ns.Ip(args);
  ASSERT_TRUE(r) << ns.name() << ": " << r.error().Message();
}

void ExecOk(const NetNamespace& ns, std::vector<std::string> argv) {
  auto r = ns.Exec(argv);
  ASSERT_TRUE(r) << ns.name() << ": " << r.error().Message();
}

TEST(AutoNATNet, PublicAndMasqueradedNodes) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace r("anr"), s("ans"), p("anp"), n("ann");
  ASSERT_TRUE(r.ok() && s.ok() && p.ok() && n.ok());
  // R joins three links: S's and P's public ones and N's private one.
  struct Link {
    const NetNamespace& ns;
    std::string rIf, rAddr, nsAddr, gw;
  };
  const Link links[] = {{s, "r-s", "11.0.1.1/24", "11.0.1.2/24", "11.0.1.1"},
                        {p, "r-p", "11.0.2.1/24", "11.0.2.2/24", "11.0.2.1"},
                        {n, "r-n", "10.0.3.1/24", "10.0.3.2/24", "10.0.3.1"}};
  for (const auto& l : links) {
    IpOk(r, {"link", "add", l.rIf, "type", "veth", "peer", "name", "eth0", "netns", l.ns.name()});
    IpOk(r, {"addr", "add", l.rAddr, "dev", l.rIf});
    IpOk(r, {"link", "set", l.rIf, "up"});
    IpOk(l.ns, {"addr", "add", l.nsAddr, "dev", "eth0"});
    IpOk(l.ns, {"link", "set", "eth0", "up"});
    IpOk(l.ns, {"route", "add", "default", "via", l.gw});
  }
  ExecOk(r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  ExecOk(r, {"nft", "add", "table", "ip", "nat"});
  ExecOk(r, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
  ExecOk(r, {"nft", "add", "rule", "ip", "nat", "post", "ip", "saddr", "10.0.3.0/24", "oifname", "!=", "r-n",
             "masquerade"});

  Proc server(s, {"/ip4/11.0.1.2/udp/4001/quic-v1", "--service", "--dial-timeout", "3"});
  const std::string sAddr = server.WaitFor("addr ").substr(5);
  ASSERT_FALSE(sAddr.empty()) << server.Output();
  const std::string sID = sAddr.substr(sAddr.rfind('/') + 1);

  Proc pub(p, {"/ip4/11.0.2.2/udp/4002/quic-v1", "--service", "--connect", sAddr});
  Proc nat(n, {"/ip4/10.0.3.2/udp/4003/quic-v1", "--service", "--connect", sAddr});

  EXPECT_EQ(pub.WaitFor("reachability "), "reachability Public service on") << pub.Output();
  EXPECT_EQ(nat.WaitFor("reachability "), "reachability Private service off") << nat.Output();
  EXPECT_TRUE(nat.Saw("log NAT status is private")) << nat.Output();

  // P saw S's dial-back: a peer other than S, from S's IP but not from S's listening port.
  bool dialBack = false;
  for (std::string l = pub.ReadLine(std::chrono::seconds(1)); !l.empty(); l = pub.ReadLine(std::chrono::seconds(1))) {
  }
  for (const auto& line : {pub.Output()}) {
    size_t pos = 0;
    while ((pos = line.find("inbound ", pos)) != std::string::npos) {
      const auto end = line.find('\n', pos);
      const std::string l = line.substr(pos, end - pos);
      pos = end;
      if (l.find(sID) == std::string::npos && l.find("/ip4/11.0.1.2/udp/") != std::string::npos &&
          l.find("/udp/4001/") == std::string::npos) {
        dialBack = true;
      }
    }
  }
  EXPECT_TRUE(dialBack) << pub.Output();
}

}  // namespace
