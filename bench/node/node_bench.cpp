// Time and resident memory of building a node with New and the overlay's thirteen
// options (the default resource manager comes from the fallback table; AutoNAT's dial-back service included, so a second swarm with its own QUIC
// sockets) against the test host over one swarm and one QUIC transport. Each kind runs
// in a child process of its own (forked before any thread exists), so neither reuses
// the other's freed memory; the figures are per node, over a batch held open at once.
// With root, the nodes live in a namespace of their own (the port mapper's discovery
// stays inside it); else they listen on loopback without the port mapper.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "p2pstack/config/config.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"

namespace {

namespace util = vantle::util;
namespace ptest = vantle::platform::testing;
using Clock = std::chrono::steady_clock;

class allowAll final : public p2p::connmgr::ConnectionGater {
 public:
  bool InterceptAccept(const p2p::network::ConnMultiaddrs&) override { return true; }
  bool InterceptAddrDial(const p2p::peer::ID&, const p2p::multiaddr::Multiaddr&) override { return true; }
  bool InterceptPeerDial(const p2p::peer::ID&) override { return true; }
  bool InterceptSecured(p2p::network::Direction, const p2p::peer::ID&, const p2p::network::ConnMultiaddrs&) override {
    return true;
  }
  p2p::connmgr::UpgradedDecision InterceptUpgraded(const p2p::network::Conn&) override { return {true, {}}; }
};

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::vector<p2p::config::Option> OverlayOptions(bool portMap) {
  using namespace p2p::config;
  auto key = p2p::crypto::GenerateEd25519Key();
  std::vector<Option> o = {
      ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"}),
      Identity(key->priv),
      SecurityOption("/tls/1.0.0", TLSSecurity()),
      DefaultMuxerOption(),
      EnableQUICDatagrams(),
      EnableNATService(),
      EnableHolePunching({}),
      WithDialTimeout(std::chrono::seconds(15)),
      EnableRelay(),
      ConnectionGater(std::make_shared<allowAll>()),
      UDPBlackHoleSuccessCounter(nullptr),
      AddrsFactory([](std::vector<p2p::multiaddr::Multiaddr> a) { return a; }),
  };
  if (portMap) o.push_back(NATPortMap());
  return o;
}

struct Figures {
  double usPerNode = 0;
  double kibPerNode = 0;
};

// Builds `count` nodes of one kind and holds them while measuring; 1 on failure.
template <class Make>
int Measure(size_t count, Make make, int out) {
  { auto warm = make(); if (!warm) return 1; }  // the process-wide pools and caches
  std::vector<std::shared_ptr<void>> held;
  const long rss0 = RssKiB();
  const auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    auto n = make();
    if (!n) return 1;
    held.push_back(std::move(n));
  }
  const auto t1 = Clock::now();
  const long rss1 = RssKiB();
  Figures f{std::chrono::duration<double, std::micro>(t1 - t0).count() / count,
            static_cast<double>(rss1 - rss0) / count};
  return write(out, &f, sizeof f) == sizeof f ? 0 : 1;
}

std::shared_ptr<void> TestHost() {
  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  auto n = p2p::basichost::testing::NewNode(std::move(o));
  if (!n || !(*n)->Listen().ok()) return nullptr;
  return std::shared_ptr<p2p::basichost::testing::Node>(std::move(*n));
}

std::shared_ptr<void> OverlayNode(bool portMap) {
  auto n = p2p::config::New(OverlayOptions(portMap));
  if (!n) {
    std::fprintf(stderr, "New: %s\n", n.error().Message().c_str());
    return nullptr;
  }
  return *n;
}

// Runs fn in a child process (inside the namespace when there is one) and reads its figures.
bool InChild(ptest::NetNamespace* ns, const std::function<int(int)>& fn, Figures& f) {
  int p[2];
  if (pipe(p) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const int rc = ns ? ns->Run([&] { return fn(p[1]); }) : fn(p[1]);
    _exit(rc);
  }
  close(p[1]);
  const bool got = read(p[0], &f, sizeof f) == sizeof f;
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  std::unique_ptr<ptest::NetNamespace> ns;
  if (ptest::HaveNetAdmin()) {
    ns = std::make_unique<ptest::NetNamespace>("i51b");
    if (!ns->ok()) return 1;
  }
  const bool portMap = ns != nullptr;
  Figures host, node;
  if (!InChild(ns.get(), [&](int out) { return Measure(count, TestHost, out); }, host) ||
      !InChild(ns.get(), [&](int out) { return Measure(count, [&] { return OverlayNode(portMap); }, out); }, node)) {
    std::fprintf(stderr, "a child failed\n");
    return 1;
  }
  std::printf("%zu nodes held at once%s\n", count, portMap ? " (in a namespace, with the port mapper)" : "");
  std::printf("test host (one swarm, one QUIC transport): %8.0f us, %7.0f KiB resident per node\n", host.usPerNode,
              host.kibPerNode);
  std::printf("New with the overlay's options:            %8.0f us, %7.0f KiB resident per node\n", node.usPerNode,
              node.kibPerNode);
  std::printf("ratio New/test host: time %.2f, memory %.2f  (goal <= 2.5 in memory)\n", node.usPerNode / host.usPerNode,
              node.kibPerNode / host.kibPerNode);
  return 0;
}
