// A node under a hostile client: p2p-testnode listens in one namespace, the hostile
// client opens silent connections and streams from a second, and a third peer pings
// over QUIC and TCP meanwhile. Every ping must succeed, the slowest no more than three
// times the slowest before the attack, and the node's threads, descriptors and memory
// stay near their count before it; the figures are printed. Between attacks the threads one left idle are
// let go, so that each attack is measured alone. The node runs the default resource
// manager with its shared scopes opened up (see below); one address brings at most
// eight connections.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/p2p-testnode/idle_signal.h"
#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using Clock = std::chrono::steady_clock;

constexpr int kPingsPerTransport = 3;
constexpr double kSlowdownAllowed = 3.0;
// Each ping is a fresh process and handshake, so a loaded machine alone moves the
// slowest by a second or more between runs; a starved node misses far more than this.
constexpr double kLoadSlackMs = 2000;
// A flood of TLS+yamux connections from one address takes pool threads for its
// upgrades (at most 8 for the address) and for its registrations and identify
// exchanges (the peer's one share of 16), and idle ones linger: on a busy two-core
// machine the node shows +21 to +23 during it (before the fair shares, +249). Threads
// held per connection or per stream would go far past it.
constexpr long kExtraThreadsAllowed = 24;
// An attack that held a descriptor per connection or stream would pass these by far
// (300 and 2 000 of them); one address keeps at most eight connections, three
// descriptors each over TCP.
constexpr long kExtraDescriptorsAllowed = 128;
// Resident memory in this sanitized build grows by a few hundred MB over the attacks
// (freed memory the allocator keeps); memory held per connection, at 2 000 of them,
// would pass this.
constexpr long kExtraResidentKiBAllowed = 1L << 20;

struct Figures {
  long threads = 0;
  long rssKiB = 0;
  long fds = 0;
};

Figures FiguresOf(int pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> f.threads;
    if (key == "VmRSS:") status >> f.rssKiB;
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++f.fds;
    ::closedir(d);
    f.fds -= 2;
  }
  return f;
}

// The one process in the namespace.
int PidIn(const NetNamespace& ns) {
  FILE* p = ::popen(("ip netns pids " + ns.name()).c_str(), "r");
  if (p == nullptr) return -1;
  int pid = -1;
  if (std::fscanf(p, "%d", &pid) != 1) pid = -1;
  ::pclose(p);
  return pid;
}

// Idle pool threads leave 30 s after their last job, or at once when the node is asked
// to let them go: a bound on the wait for those an attack left, so that the next
// attack's figure is its own.
constexpr auto kSettleLimit = std::chrono::seconds(60);
constexpr long kSettledThreads = 4;

// "name×count" of the process's threads, for a failure message.
std::string ThreadNames(int pid) {
  std::map<std::string, int> counts;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++counts[name];
    }
    ::closedir(d);
  }
  std::string out;
  for (const auto& [name, n] : counts) out += name + "x" + std::to_string(n) + " ";
  return out;
}

// Waits until the node's threads are back within kSettledThreads of `base`, asking it
// meanwhile to let its idle pool threads go (threads still busy with the attack's end
// go idle later); false at kSettleLimit.
bool ThreadsSettle(int pid, long base) {
  const auto end = Clock::now() + kSettleLimit;
  while (FiguresOf(pid).threads > base + kSettledThreads) {
    if (Clock::now() > end) return false;
    ::kill(pid, p2ptestnode::ReleaseIdleSignal());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// How far a flood that goes on during the pings had got when they ended: "" for the
// other attacks, else ", then made K" or ", then done K" from its last such line.
std::string FloodProgress(const std::string& output) {
  std::string last;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    if (line.starts_with("made ") || line.starts_with("done ")) last = line;
    at = end + 1;
  }
  return last.empty() ? "" : ", then " + last;
}

struct PingRun {
  int failures = 0;
  double slowestMs = 0;
  std::vector<double> slowestByAddrMs;  // in the order of the addresses pinged
};

// kPingsPerTransport new connections per address, each pinging twice; wall time of each.
PingRun PingAll(const NetNamespace& from, const std::vector<std::string>& addrs) {
  PingRun run;
  for (const auto& a : addrs) {
    run.slowestByAddrMs.push_back(0);
    for (int i = 0; i < kPingsPerTransport; ++i) {
      const auto start = Clock::now();
      // The pinger stands for a client on a machine of its own: raised above the attacker
      // (which shares these cores but would not share that client's), so the time is the
      // node's service, not the pinger's start-up queued behind the attacker's threads.
      auto out = from.Exec({"nice", "-n", "-10", P2P_TESTNODE, "ping", a, "-c", "2"}, std::chrono::seconds(60));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!out || p2ptestnode::testing::PingLines(*out) != 2) ++run.failures;
      run.slowestMs = std::max(run.slowestMs, ms);
      run.slowestByAddrMs.back() = std::max(run.slowestByAddrMs.back(), ms);
    }
  }
  return run;
}

void Link(const NetNamespace& host, const NetNamespace& peer, const std::string& here, const std::string& there,
          const std::string& net) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", here, "type", "veth", "peer", "name", there, "netns", peer.name()},
           {"addr", "add", net + ".1/24", "dev", here},
           {"link", "set", here, "up"}}) {
    auto r = host.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", net + ".2/24", "dev", there},
                                                                 {"link", "set", there, "up"}}) {
    auto r = peer.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST(HostileClient, OtherPeersAreStillServed) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace victim("i47v"), attacker("i47a"), third("i47t");
  ASSERT_TRUE(victim.ok() && attacker.ok() && third.ok());
  Link(victim, attacker, "va", "av", "10.47.1");
  Link(victim, third, "vt", "tv", "10.47.2");

  // The attacks measure threads and latency, not admission: with the default limits the
  // attacker's half-open streams and silent connections would fill the transient scope
  // every peer passes through, and the third peer's new streams would be refused until
  // they time out. The shared scopes are left unlimited here; every other limit stays.
  char dir[] = "/tmp/vantle-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string limits = std::string(dir) + "/limits.json";
  {
    const char* open = R"({"Conns":"unlimited","ConnsInbound":"unlimited","FD":"unlimited",)"
                       R"("Streams":"unlimited","StreamsInbound":"unlimited","Memory":"unlimited"})";
    std::ofstream(limits) << "{\"System\":" << open << ",\"Transient\":" << open << "}";
  }
  struct RemoveDir {
    std::string d;
    ~RemoveDir() { std::system(("rm -rf '" + d + "'").c_str()); }
  } removeDir{dir};
  NsChild node(victim, {P2P_TESTNODE, "listen", "--limits", limits, "/ip4/10.47.1.1/udp/0/quic-v1",
                        "/ip4/10.47.1.1/tcp/0", "/ip4/10.47.2.1/udp/0/quic-v1", "/ip4/10.47.2.1/tcp/0"});
  ASSERT_TRUE(node.ok());
  std::string quicToThird, tcpToThird, quicToAttacker, tcpToAttacker;
  for (int i = 0; i < 8; ++i) {
    const std::string line = node.ReadLine();
    if (line.empty()) break;
    const bool quic = line.find("/quic-v1/") != std::string::npos;
    if (line.starts_with("/ip4/10.47.2.1/")) (quic ? quicToThird : tcpToThird) = line;
    if (line.starts_with("/ip4/10.47.1.1/")) (quic ? quicToAttacker : tcpToAttacker) = line;
    if (!quicToThird.empty() && !tcpToThird.empty() && !quicToAttacker.empty() && !tcpToAttacker.empty()) break;
  }
  ASSERT_FALSE(quicToThird.empty() || tcpToThird.empty() || quicToAttacker.empty() || tcpToAttacker.empty());
  const int pid = PidIn(victim);
  ASSERT_GT(pid, 0);

  const std::vector<std::string> pinged = {quicToThird, tcpToThird};
  (void)PingAll(third, pinged);  // warm-up: the node's pools and caches
  const PingRun before = PingAll(third, pinged);
  const Figures base = FiguresOf(pid);
  EXPECT_EQ(before.failures, 0);
  std::printf("baseline: slowest ping %.0f ms (QUIC %.0f, TCP %.0f), %ld threads, %ld KiB resident, %ld descriptors\n",
              before.slowestMs, before.slowestByAddrMs[0], before.slowestByAddrMs[1], base.threads, base.rssKiB,
              base.fds);

  struct Attack {
    const char* name;
    std::vector<std::string> args;
  };
  const Attack attacks[] = {
      {"2000 connections that never answer identify", {"identify", tcpToAttacker, "2000"}},
      {"1000 idle streams on one QUIC connection", {"streams", quicToAttacker, "1000"}},
      {"1000 idle streams on one TCP+yamux connection", {"streams", tcpToAttacker, "1000"}},
      {"300 silent TCP connections", {"silent-tcp", tcpToAttacker, "300"}},
      // Measured while the attacker dials, 24 handshakes at once, more than one
      // address's share at the listener: the node refuses all but a few of these
      // connections soon after their handshake, so only the handshakes cost it.
      // Last: a dead QUIC client sends no close, so the victim holds its connections
      // until they idle out, and they would count against the address in a later row.
      {"2000 QUIC connections that never answer identify", {"identify-flood", quicToAttacker, "2000"}},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    std::vector<std::string> argv = {P2P_TESTNODE, "hostile"};
    argv.insert(argv.end(), attack.args.begin(), attack.args.end());
    NsChild hostile(attacker, argv);
    ASSERT_TRUE(hostile.ok());
    const std::string ready = hostile.WaitFor("ready", std::chrono::seconds(240));
    ASSERT_FALSE(ready.empty()) << hostile.Output();
    const PingRun during = PingAll(third, pinged);
    const Figures now = FiguresOf(pid);
    // The lines a flood printed meanwhile (a bounded count: one per 100 connections, and
    // what its log wrote).
    for (int i = 0; i < 256 && !hostile.ReadLine(std::chrono::milliseconds(100)).empty(); ++i) {
    }
    const std::string flood = FloodProgress(hostile.Output());
    std::printf("%s (%s%s): slowest ping %.0f ms (%.1fx; QUIC %.0f, TCP %.0f), %d failed, %ld threads (%+ld), "
                "%ld KiB resident, %ld descriptors\n",
                attack.name, ready.c_str(), flood.c_str(), during.slowestMs, during.slowestMs / before.slowestMs,
                during.slowestByAddrMs[0], during.slowestByAddrMs[1], during.failures, now.threads,
                now.threads - base.threads, now.rssKiB, now.fds);
    EXPECT_EQ(during.failures, 0);
    EXPECT_LE(during.slowestMs, kSlowdownAllowed * before.slowestMs + kLoadSlackMs);
    EXPECT_LE(now.threads, base.threads + kExtraThreadsAllowed) << ThreadNames(pid);
    EXPECT_LE(now.fds, base.fds + kExtraDescriptorsAllowed);
    EXPECT_LE(now.rssKiB, base.rssKiB + kExtraResidentKiBAllowed);
    (void)hostile.Terminate();
    if (!ThreadsSettle(pid, base.threads)) {
      std::printf("after %s: %ld threads still\n", attack.name, FiguresOf(pid).threads);
    }
  }
  EXPECT_EQ(node.Terminate(), 0);
}

}  // namespace
