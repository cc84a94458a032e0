// Time of BasicHost::Addrs with eight QUIC listeners on four interfaces and a NAT
// manager (a gateway that maps every port) against the swarm's
// InterfaceListenAddresses over the same listeners, alternating in one run; beside
// them, a second such node whose gateway cannot tell its changes, so its host computes
// the addresses at every call, and a third with an address factory. With root, the nodes live in a namespace of their own
// with four veth interfaces; else in the current namespace on its loopback addresses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/netns.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/multiaddr/net/interfaces.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"

namespace {

namespace util = vantle::util;
namespace ptest = vantle::platform::testing;
using Clock = std::chrono::steady_clock;
using p2p::basichost::PortMapper;

// Maps every port to the same port on 11.0.0.1. A mapper that does not count its
// changes makes the host compute its addresses on every call.
struct MapsEverything final : PortMapper {
  explicit MapsEverything(bool counts) : counts(counts) {}
  bool counts;
  util::Status AddMapping(const util::ContextPtr&, std::string_view, uint16_t) override { return {}; }
  util::Status Close() override { return {}; }
  std::optional<External> GetMapping(std::string_view, uint16_t port) override {
    return External{*vantle::platform::ParseIP("11.0.0.1"), port};
  }
  util::Status RemoveMapping(const util::ContextPtr&, std::string_view, uint16_t) override { return {}; }
  std::optional<uint64_t> Generation() override {
    if (!counts) return std::nullopt;
    return 0;  // its answers never change
  }
};

double usPer(Clock::duration d, size_t n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using NodePtr = std::unique_ptr<p2p::basichost::testing::Node>;

NodePtr makeNode(bool counts, const std::vector<std::string>& ips, bool factory = false) {
  p2p::basichost::testing::NodeOptions o;
  o.kind = p2p::basichost::testing::Kind::QUIC;
  if (factory) o.host.AddrsFactory = [](std::vector<p2p::multiaddr::Multiaddr> a) { return a; };
  p2p::basichost::NATManagerOptions no;
  no.discover = [counts](const util::ContextPtr&) -> util::Result<std::unique_ptr<PortMapper>> {
    return std::unique_ptr<PortMapper>(std::make_unique<MapsEverything>(counts));
  };
  o.host.NATManager = p2p::basichost::NATManagerConstructor(no);
  auto n = p2p::basichost::testing::NewNode(std::move(o));
  if (!n) {
    std::fprintf(stderr, "node: %s\n", n.error().Message().c_str());
    return nullptr;
  }
  for (const auto& ip : ips) {
    for (int i = 0; i < 2; ++i) {
      if (auto st = (*n)->Listen(fmt::format("/ip4/{}/udp/0/quic-v1", ip)); !st.ok()) {
        std::fprintf(stderr, "listen %s: %s\n", ip.c_str(), st.error().Message().c_str());
        return nullptr;
      }
    }
  }
  // The mappings show once the manager has found its gateway (not for loopback listeners).
  auto& host = *(*n)->host;
  for (auto until = Clock::now() + std::chrono::seconds(5); host.Addrs().size() <= ips.size() * 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*n);
}

int run(size_t rounds, const std::vector<std::string>& ips) {
  auto n = makeNode(true, ips);
  auto computing = makeNode(false, ips);
  auto filtered = makeNode(true, ips, true);
  if (!n || !computing || !filtered) return 1;
  auto& host = *n->host;
  auto& swarm = *n->swarm;
  constexpr size_t kBatch = 200;
  // What the swarm does when its 60 s cache has run out.
  const auto listening = swarm.ListenAddresses();
  auto uncached = [&] {
    auto ifaces = p2p::manet::InterfaceMultiaddrs();
    if (ifaces) (void)p2p::manet::ResolveUnspecifiedAddresses(listening, *ifaces);
  };
  // Per-round figures, reported as medians: on a shared machine one descheduling
  // inside a round would otherwise weigh on the whole run.
  std::vector<double> host_us, swarm_us, uncached_us, computed_us, factory_us;
  for (size_t r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) (void)host.Addrs();
    auto t1 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) (void)swarm.InterfaceListenAddresses();
    auto t2 = Clock::now();
    for (size_t i = 0; i < kBatch / 10; ++i) uncached();
    auto t3 = Clock::now();
    for (size_t i = 0; i < kBatch / 10; ++i) (void)computing->host->Addrs();
    auto t4 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) (void)filtered->host->Addrs();
    auto t5 = Clock::now();
    factory_us.push_back(usPer(t5 - t4, kBatch));
    host_us.push_back(usPer(t1 - t0, kBatch));
    swarm_us.push_back(usPer(t2 - t1, kBatch));
    uncached_us.push_back(usPer(t3 - t2, kBatch / 10));
    computed_us.push_back(usPer(t4 - t3, kBatch / 10));
  }
  const double h = median(host_us), sw = median(swarm_us), un = median(uncached_us), co = median(computed_us);
  std::printf("medians of %zu rounds of %zu calls\n", rounds, kBatch);
  std::printf("Addrs (8 listeners, 4 interfaces, NAT manager): %.2f us  (%zu addresses)\n", h, host.Addrs().size());
  std::printf("  computed at each call (a source that cannot tell its changes): %.2f us\n", co);
  std::printf("  with an address factory (AllAddrs kept, the factory run per call): %.2f us\n", median(factory_us));
  std::printf("swarm InterfaceListenAddresses:                 %.2f us  (%zu addresses)\n", sw,
              swarm.InterfaceListenAddresses()->size());
  std::printf("  the same on a cache miss (netlink dump):      %.2f us\n", un);
  std::printf("ratio Addrs/InterfaceListenAddresses:           %.2f cached, %.2f on a miss  (goal <= 2)\n", h / sw,
              h / un);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  if (!ptest::HaveNetAdmin()) return run(rounds, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
  ptest::NetNamespace ns("i49b");
  if (!ns.ok()) return 1;
  std::vector<std::string> ips;
  for (int i = 1; i <= 4; ++i) {
    const std::string dev = fmt::format("va{}", i), ip = fmt::format("10.49.{}.1", i);
    if (!ns.Ip({"link", "add", dev, "type", "veth", "peer", "name", fmt::format("vb{}", i)}) ||
        !ns.Ip({"addr", "add", ip + "/24", "dev", dev}) || !ns.Ip({"link", "set", dev, "up"})) {
      std::fprintf(stderr, "cannot make interface %s\n", dev.c_str());
      return 1;
    }
    ips.push_back(ip);
  }
  return ns.Run([&] { return run(rounds, ips); });
}
