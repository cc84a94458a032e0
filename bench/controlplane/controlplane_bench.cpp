// A 1 KiB GET through the control plane (agent's stack, "/controlplane/v1" frames, the
// controller's TUN and HTTP server) against a libp2p ping between the same two nodes,
// in the same run, with a TCP connect through the plane (one round trip on the tunnel)
// beside them. Rounds alternate; each prints the median of its requests; the last line
// is the ratio of the medians (GET / ping). Needs root; without it, prints why and
// exits 0.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "tests/e2e/controlplane/cp_pair.h"

namespace {

constexpr int kRounds = 5;
constexpr int kPerRound = 100;

// "<verb> N <median us> <failures>" -> median, or -1.
long long MedianOf(const std::string& line, int* failures) {
  std::istringstream in(line);
  std::string verb;
  long long n = 0, median = -1;
  in >> verb >> n >> median >> *failures;
  return in ? median : -1;
}

long long Median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  if (!vantle::platform::testing::HaveNetAdmin()) {
    std::printf("controlplane_bench: needs root and network namespaces; skipped\n");
    return 0;
  }
  // The agent reports at start; an accepted report keeps the next one a minute away.
  vantle::e2e::ControlPlanePair pair(P2P_TESTNODE, TEST_CONTROLLER,
                                     {{"kib", std::string(1024, 'k')},
                                      {"api/v2/inventory/report", R"({"reportMode":"asynchronous"})"}});
  if (!pair.ok()) {
    std::fprintf(stderr, "controlplane_bench: %s\n", pair.why().c_str());
    return 1;
  }
  const std::string get = "bench-http " + std::to_string(kPerRound) + " http://100.64.0.1:8080/kib";
  const std::string ping = "bench-ping " + std::to_string(kPerRound);
  // One round trip through the plane: a TCP connect to the controller's server.
  const std::string dial = "bench-dial " + std::to_string(kPerRound);
  int failures = 0;
  (void)pair.Ask("bench-http 5 http://100.64.0.1:8080/kib", "bench-http");  // streams and connections made
  (void)pair.Ask("bench-ping 5", "bench-ping");
  std::vector<long long> gets, pings;
  for (int round = 0; round < kRounds; ++round) {
    int fg = 0, fp = 0;
    const long long g = MedianOf(pair.Ask(get, "bench-http"), &fg);
    const long long p = MedianOf(pair.Ask(ping, "bench-ping"), &fp);
    failures += fg + fp;
    int fd = 0;
    const long long d = MedianOf(pair.Ask(dial, "bench-dial"), &fd);
    failures += fd;
    std::printf("round %d: 1 KiB GET %lld us, TCP connect %lld us, ping %lld us (failures %d)\n", round + 1, g, d, p,
                fg + fp + fd);
    if (g > 0) gets.push_back(g);
    if (p > 0) pings.push_back(p);
  }
  const long long g = Median(gets), p = Median(pings);
  std::printf("median 1 KiB GET %lld us, median ping %lld us, failures %d\n", g, p, failures);
  if (g > 0 && p > 0) std::printf("ratio GET/ping %.2f (goal <= 4)\n", static_cast<double>(g) / static_cast<double>(p));
  return 0;
}
