/*
 * Wires two network namespaces together with a veth pair, gives the gateway a stand-alone WAN
 * side, and runs a UPnP daemon there as a child process. The constructors don't report failure by
 * throwing: they keep the error of the first failed step, so callers check ok() before using
 * either object. The network has to be built first, because the daemon's start returns the
 * network's own error if that failed. The rules, configuration, log and PID file share one
 * temporary directory, and the log serves both as the sign of readiness and as the text of start
 * errors.
 */
#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/file.h"

namespace p2p::nat::testkit {

using util::Error;

namespace {

// The chains miniupnpd 2.3 fills (its defaults: table "filter", family inet).
constexpr const char* kRuleset = R"(table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
)";

// A file that cannot be read gives an empty string, so the start loop can poll the log before the
// child has created it.
std::string ReadAll(const std::string& path) { return util::ReadFile(path).value_or(std::string()); }

}  // namespace

HomeNetwork::HomeNetwork() : gw_if_("lan0"), lan_if_("eth0") {
  if (!gw_.ok()) {
    error_ = gw_.error();
  } else if (!lan_.ok()) {
    error_ = lan_.error();
  } else {
    error_ = Build().status();
  }
}

util::Status HomeNetwork::Build() {
  // The peer end is created directly inside the LAN namespace, so from here on only lan_ can
  // configure it.
  VTRY(gw_.Ip({"link", "add", gw_if_, "type", "veth", "peer", "name", lan_if_, "netns", lan_.name()}));
  VTRY(gw_.Ip({"addr", "add", fmt::format("{}/24", kGatewayLanIP), "dev", gw_if_}));
  VTRY(gw_.Ip({"link", "set", gw_if_, "up"}));
  // Both ends of this pair stay in the gateway namespace. A veth has carrier only while its peer
  // is up, which is why wanp is raised too although it gets no address.
  VTRY(gw_.Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wanp"}));
  VTRY(gw_.Ip({"addr", "add", fmt::format("{}/24", kWanIP), "dev", "wan0"}));
  VTRY(gw_.Ip({"link", "set", "wan0", "up"}));
  VTRY(gw_.Ip({"link", "set", "wanp", "up"}));
  VTRY(lan_.Ip({"addr", "add", fmt::format("{}/24", kNodeIP), "dev", lan_if_}));
  VTRY(lan_.Ip({"link", "set", lan_if_, "up"}));
  // This comes last because the kernel accepts a next hop only when an address and a link that is
  // up already make it reachable.
  VTRY(lan_.Ip({"route", "add", "default", "via", kGatewayLanIP}));
  return {};
}

MiniUPnPd::MiniUPnPd(HomeNetwork& net, int http_port) { error_ = Start(net, http_port).status(); }

util::Status MiniUPnPd::Start(HomeNetwork& net, int http_port) {
  if (!net.ok()) return net.error();
  const std::string rules = dir_.path() + "/rules.nft";
  VTRY(util::WriteFileAtomic(rules, kRuleset, 0600));
  // The chains must exist before the daemon starts, as it puts its rules into them rather than
  // creating them.
  VTRY(net.gw().Exec({"nft", "-f", rules}));
  const std::string conf = dir_.path() + "/miniupnpd.conf";
  VTRY(util::WriteFileAtomic(conf, fmt::format(
      "ext_ifname=wan0\n"
      "listening_ip={}\n"
      "http_port={}\n"
      "enable_natpmp=yes\n"
      "enable_upnp=yes\n"
      "secure_mode=yes\n"
      "system_uptime=yes\n"
      "notify_interval=600\n"
      "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
      "allow 1024-65535 192.168.77.0/24 1024-65535\n"
      "deny 0-65535 0.0.0.0/0 0-65535\n",
      net.gw_lan_if(), http_port), 0600));
  const std::string log_path = dir_.path() + "/log";
  const std::string pid_path = dir_.path() + "/pid";
  const std::string ns = net.gw().name();
  // All strings are built before the fork, so the child only opens, duplicates, execs or exits and
  // never allocates memory. If the exec fails, _exit ends it with 127 without running the test
  // process's exit handlers.
  pid_ = ::fork();
  if (pid_ < 0) return Error::New("fork failed");
  if (pid_ == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // `ip netns exec` enters the namespace and execs the program: the PID stays ours.
    ::execl("/usr/bin/ip", "ip", "netns", "exec", ns.c_str(), "/usr/sbin/miniupnpd", "-f", conf.c_str(), "-d",
            "-P", pid_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadAll(log_path).find("Listening for NAT-PMP") != std::string::npos) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its PID may be reused; clearing it keeps the destructor from
      // signalling another process.
      pid_ = -1;
      return Error::New("miniupnpd exited: " + ReadAll(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a time-out pid_ stays set, which leaves the destructor to end the daemon.
  return Error::New("miniupnpd did not start: " + ReadAll(log_path));
}

std::string MiniUPnPd::log() const { return ReadAll(dir_.path() + "/log"); }

MiniUPnPd::~MiniUPnPd() {
  // Covers a daemon that was not started, a failed fork and a child already reaped. Passing -1 on
  // to kill would signal every process the test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG, 0 means still running; the PID or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace p2p::nat::testkit
