// Throughput of a 64 MiB download over the control plane's packet bridge, once through
// the user-space stack and once through the kernel's own TCP, in the same run.
//
// A server in a "controller" namespace listens on 100.64.0.1:9000 behind the kernel
// TUN ctl0 (MTU 1280) and sends 64 MiB to each client. The stack run dials it from a
// UserspaceTUN 100.64.0.7/10 bridged to ctl0; the kernel run dials it from a socket in
// an "agent" namespace behind a second kernel TUN agt0 (100.64.0.7/10, MTU 1280),
// bridged to a ctl0 by the same pump. Runs alternate; prints MiB/s of each run and
// the ratio of the medians (stack / kernel). Needs root; without it, prints why and
// exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/testing/stack_bridge.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "platform/testing/netns.h"
#include "util/fd.h"

namespace {

using namespace std::chrono_literals;
using vantle::controlplane::UserspaceTUN;
using vantle::controlplane::testing::KernelEnd;
using vantle::controlplane::testing::KernelTun;
using vantle::controlplane::testing::StackBridge;
using vantle::controlplane::testing::StackEnd;
using vantle::platform::testing::NetNamespace;
using vantle::util::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kDownload = 64u << 20;
constexpr int kRounds = 3;
constexpr int kMTU = 1280;

// Sends kDownload bytes to every client until stopped.
class Server {
 public:
  explicit Server(const NetNamespace& ns) {
    fd_ = ns.Run([] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9000);
      ::inet_pton(AF_INET, "100.64.0.1", &a.sin_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0) {
        fd.reset();
      }
      return fd;
    });
    if (!fd_) return;
    thread_ = std::thread([this] {
      std::vector<char> chunk(256u << 10, 'v');
      for (;;) {
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c || stop_) return;
        for (size_t sent = 0; sent < kDownload;) {
          const ssize_t n = ::send(c.get(), chunk.data(), std::min(chunk.size(), kDownload - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      }
    });
  }
  ~Server() {
    stop_ = true;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bool(fd_); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double MiBps(size_t bytes, Clock::duration d) {
  return bytes / double(1 << 20) / std::chrono::duration<double>(d).count();
}

// One download through the stack; 0 on failure.
double StackRound(UserspaceTUN& stack) {
  const auto start = Clock::now();
  auto conn = stack.Dial("100.64.0.1", 9000, start + 10s);
  if (!conn.ok()) {
    std::fprintf(stderr, "stack dial: %s\n", conn.error().Message().c_str());
    return 0;
  }
  std::vector<uint8_t> buf(256u << 10);
  size_t got = 0;
  while (got < kDownload) {
    auto n = (*conn)->Read(buf, Clock::now() + 30s);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  const auto took = Clock::now() - start;
  return got == kDownload ? MiBps(got, took) : 0;
}

double KernelRound(const NetNamespace& agent) {
  return agent.Run([] {
    const auto start = Clock::now();
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    ::inet_pton(AF_INET, "100.64.0.1", &a.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0.0;
    std::vector<char> buf(256u << 10);
    size_t got = 0;
    while (got < kDownload) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) break;
      got += n;
    }
    const auto took = Clock::now() - start;
    return got == kDownload ? MiBps(got, took) : 0.0;
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!vantle::platform::testing::HaveNetAdmin()) {
    std::printf("usernet bench: needs root and /dev/net/tun; skipped\n");
    return 0;
  }
  NetNamespace stackCtl("ubc"), kernelCtl("ubk"), agent("uba");
  if (!stackCtl.ok() || !kernelCtl.ok() || !agent.ok()) {
    std::fprintf(stderr, "cannot create namespaces\n");
    return 1;
  }
  auto stack = UserspaceTUN::New("cp-tun0", "100.64.0.7/10", kMTU);
  if (!stack.ok()) return 1;
  StackBridge stackBridge(stackCtl, StackEnd(**stack));
  auto agt0 = KernelTun(agent, "agt0", "100.64.0.7/10", kMTU);
  if (!stackBridge.ok() || !agt0.ok()) {
    std::fprintf(stderr, "cannot create the bridges\n");
    return 1;
  }
  StackBridge kernelBridge(kernelCtl, KernelEnd(*agt0));
  Server stackServer(stackCtl), kernelServer(kernelCtl);
  if (!kernelBridge.ok() || !stackServer.ok() || !kernelServer.ok()) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  std::vector<double> viaStack, viaKernel;
  std::printf("64 MiB download over a TUN bridge (MTU %d), MiB/s\n", kMTU);
  for (int r = 0; r < kRounds; ++r) {
    viaStack.push_back(StackRound(**stack));
    viaKernel.push_back(KernelRound(agent));
    std::printf("  round %d: user-space stack %.1f, kernel TCP %.1f\n", r + 1, viaStack.back(),
                viaKernel.back());
  }
  const double s = Median(viaStack), k = Median(viaKernel);
  std::printf("median: user-space stack %.1f MiB/s, kernel TCP %.1f MiB/s, ratio %.2f (goal >= 0.5)\n", s,
              k, k > 0 ? s / k : 0.0);
  return 0;
}
