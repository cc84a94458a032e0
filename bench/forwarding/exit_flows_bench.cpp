// The exit node's cost of idle UDP flows: resident memory and descriptors per 1000
// flows held open through the exit, in a namespace pair of its own (needs root).
// Prints its figures; asserts nothing.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "util/clock.h"
#include "util/timer_service.h"

using namespace vantle;
using namespace vantle::dataplane::forwarding;
using namespace vantle::dataplane::forwarding::exittest;

namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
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

}  // namespace

int main() {
  if (!platform::testing::HaveNetAdmin()) {
    std::printf("exit flows bench: needs root; skipped\n");
    return 0;
  }
  ExitRig rig;
  if (!rig.ok) {
    std::fprintf(stderr, "exit flows bench: the namespaces could not be made\n");
    return 1;
  }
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
  std::printf("resident memory per 1000 idle flows: %.1f KiB (user space; socket buffers are the kernel's)\n",
              static_cast<double>(after - before) / kFlows * 1000 / 1024);
  return 0;
}
