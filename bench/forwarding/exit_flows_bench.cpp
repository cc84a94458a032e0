// The exit node's cost of idle flows: resident memory and descriptors per 1000 UDP
// flows and per 1000 TCP connections held open through the exit, in a namespace pair
// of its own (needs root). Prints its figures; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/clock.h"
#include "util/timer_service.h"

using namespace vantle;
using namespace vantle::dataplane::forwarding;
using namespace vantle::dataplane::forwarding::exittest;

namespace {

constexpr uint16_t kTcpPort = 8080;
const std::vector<uint8_t> kSynOptions = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};  // MSS 1460, shift 7

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double KiBPer1000(long before, long after, int count) {
  return static_cast<double>(after - before) / count * 1000 / 1024;
}

// Opens `count` flows (one datagram each) from client ports starting at `first_port`.
void OpenFlows(ExitRig& rig, ExitNode& exit, FakePlane& plane, int first_port, int count) {
  rig.exit_ns.Run([&] {
    const uint8_t payload[] = {'i', 'd', 'l', 'e'};
    for (int i = 0; i < count; ++i) {
      const auto port = static_cast<uint16_t>(first_port + i);
      auto packet = Packet(kClientA, kFarAddr, 17, UdpSegment(kClientA, kFarAddr, port, 9999, payload));
      exit.handleExitNodePacketFromPeer(plane, packet, "peerA");
    }
  });
  exit.Sync();
}

void UdpFlows(ExitRig& rig) {
  util::ManualClock clock;  // never advanced: the flows stay idle and open
  util::TimerService timers(clock);
  auto plane = TwoPeerPlane();
  ExitNode exit({.timers = &timers, .current_running = [plane] { return plane; }, .host_addresses = {}});
  exit.SetSettings({.allow_subnets = {}, .udp_flows_per_peer = 16384});

  OpenFlows(rig, exit, *plane, 20000, 200);  // warm the allocator and the loop
  constexpr int kFlows = 10000;
  const long before = ResidentBytes();
  OpenFlows(rig, exit, *plane, 30000, kFlows);
  const long after = ResidentBytes();
  std::printf("exit flows bench: %zu idle UDP flows open, one descriptor each\n", exit.UDPFlowCount());
  std::printf("resident memory per 1000 idle UDP flows: %.1f KiB (user space; socket buffers are the kernel's)\n",
              KiBPer1000(before, after, kFlows));
}

// A listening socket on the outside host, with room for a round of handshakes.
util::UniqueFd Listen(ExitRig& rig) {
  return rig.far.Run([] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    a.sin_addr.s_addr = htonl(kFarAddr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1024) != 0) fd.reset();
    return fd;
  });
}

// Opens `count` connections from client ports starting at `first_port` through the
// handshake, in rounds of the dials one peer may have pending; the outside host's ends
// are kept in `held`. False when a round does not complete within 10 s.
bool OpenConnections(ExitRig& rig, ExitNode& exit, FakePlane& plane, int listener, int first_port, int count,
                     std::vector<util::UniqueFd>& held) {
  const int round = static_cast<int>(kExitTCPDialsPerPeer);
  for (int done = 0; done < count;) {
    const int n = std::min(round, count - done);
    const auto port = [&](int i) { return static_cast<uint16_t>(first_port + done + i); };
    const auto isn = [](uint16_t p) { return uint32_t{p} * 100000u; };
    plane.Clear();
    rig.exit_ns.Run([&] {
      for (int i = 0; i < n; ++i) {
        auto syn = TcpPacket(TcpOut()
                                 .From(kClientA, port(i))
                                 .To(kFarAddr, kTcpPort)
                                 .Seq(isn(port(i)))
                                 .Flags(kTCPSyn)
                                 .Options(kSynOptions));
        exit.handleExitNodePacketFromPeer(plane, syn, "peerA");
      }
    });
    std::map<uint16_t, uint32_t> server_isn;
    for (std::size_t at = 0; server_isn.size() < static_cast<std::size_t>(n); ++at) {
      auto sent = plane.WaitSent(at);
      if (!sent) return false;
      auto t = ReadTcp(sent->packet);
      if (t && t->flags == (kTCPSyn | kTCPAck)) server_isn[t->dport] = t->seq;
    }
    for (int i = 0; i < n; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      held.emplace_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (const auto& [p, server] : server_isn) {
      auto ack = TcpPacket(
          TcpOut().From(kClientA, p).To(kFarAddr, kTcpPort).Seq(isn(p) + 1).Ack(server + 1).Flags(kTCPAck));
      exit.handleExitNodePacketFromPeer(plane, ack, "peerA");
    }
    done += n;
  }
  plane.Clear();
  exit.Sync();
  return true;
}

bool TcpConnections(ExitRig& rig) {
  util::ManualClock clock;  // never advanced: no idle sweep, no retransmission
  util::TimerService timers(clock);
  auto plane = TwoPeerPlane();
  ExitNode exit({.timers = &timers, .current_running = [plane] { return plane; }, .host_addresses = {}});
  util::UniqueFd listener = Listen(rig);
  if (!listener.valid()) {
    std::fprintf(stderr, "exit flows bench: no listener on the outside host\n");
    return false;
  }
  std::vector<util::UniqueFd> held;
  // Within one peer's connection bound, warm-up included.
  constexpr int kWarm = 64, kConns = 4000;
  held.reserve(kWarm + kConns);
  if (!OpenConnections(rig, exit, *plane, listener.get(), 20000, kWarm, held)) {
    std::fprintf(stderr, "exit flows bench: the warm-up connections were not made\n");
    return false;
  }
  const long before = ResidentBytes();
  if (!OpenConnections(rig, exit, *plane, listener.get(), 30000, kConns, held)) {
    std::fprintf(stderr, "exit flows bench: the connections were not made\n");
    return false;
  }
  const long after = ResidentBytes();
  std::printf("exit flows bench: %zu idle TCP connections established, one descriptor each\n",
              exit.TCPConnCount());
  std::printf("resident memory per 1000 idle TCP connections: %.1f KiB (user space; socket buffers are the "
              "kernel's)\n",
              KiBPer1000(before, after, kConns));
  return true;
}

}  // namespace

int main() {
  if (!platform::testing::HaveNetAdmin()) {
    std::printf("exit flows bench: needs root; skipped\n");
    return 0;
  }
  // Both ends of every TCP connection are this process's descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ExitRig rig;
  if (!rig.ok) {
    std::fprintf(stderr, "exit flows bench: the namespaces could not be made\n");
    return 1;
  }
  UdpFlows(rig);
  return TcpConnections(rig) ? 0 : 1;
}
