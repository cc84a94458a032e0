// A node under a flood stays within its limits file: A listens with small limits in one
// namespace, two flooders in two more open connections and streams past each limit in
// turn, and C in a fourth pings A every 100 ms all along. A's memory and descriptors
// stay bounded, C's pings are answered, and once the flooders are gone A keeps only
// C's scopes and a new peer connects.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "platform/testing/netns.h"

namespace {

using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using namespace std::chrono_literals;

constexpr int64_t kSystemMemory = 128 << 20;
constexpr int kFDLimit = 14;

// System: 14 inbound connections and descriptors, 128 MiB. Transient: 20 inbound
// streams. A peer: 8 connections, 32 MiB. The sink: 50 inbound streams per peer.
const char* const kSmallLimits = R"({
  "System": {"Conns": 20, "ConnsInbound": 14, "FD": 14, "Streams": 800, "StreamsInbound": 700, "Memory": 134217728},
  "Transient": {"Conns": 20, "ConnsInbound": 14, "Streams": 30, "StreamsInbound": 20},
  "PeerDefault": {"Conns": 8, "ConnsInbound": 8, "Streams": 400, "StreamsInbound": 300, "Memory": 33554432},
  "Protocol": {"/vantle-test/sink/1.0.0": {"Streams": 200, "StreamsInbound": 200}},
  "ProtocolPeer": {"/vantle-test/sink/1.0.0": {"Streams": 50, "StreamsInbound": 50}}
})";
// The same with a peer's memory at 4 MiB: sixteen stream windows at the most.
const char* const kSmallMemory = R"({
  "System": {"Conns": 20, "ConnsInbound": 14, "FD": 14, "Streams": 800, "StreamsInbound": 700, "Memory": 134217728},
  "Transient": {"Conns": 20, "ConnsInbound": 14, "Streams": 30, "StreamsInbound": 20},
  "PeerDefault": {"Conns": 8, "ConnsInbound": 8, "Streams": 400, "StreamsInbound": 300, "Memory": 4194304},
  "Protocol": {"/vantle-test/sink/1.0.0": {"Streams": 200, "StreamsInbound": 200}},
  "ProtocolPeer": {"/vantle-test/sink/1.0.0": {"Streams": 50, "StreamsInbound": 50}}
})";

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
int OpenFds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Two numbers after `what` in a flood line ("conns admitted 8 refused 4").
struct Counts {
  long admitted = -1, refused = -1, limitResets = -1;
};
Counts ParseCounts(const std::string& line) {
  Counts c;
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(admitted (\d+) refused (\d+))"))) {
    c.admitted = std::stol(m[1]);
    c.refused = std::stol(m[2]);
  }
  if (std::regex_search(line, m, std::regex(R"(limit-resets (\d+))"))) c.limitResets = std::stol(m[1]);
  return c;
}

// Polls `pred` every `every` until it holds or `within` has passed.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds within, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The program under `sh`, its standard error appended to `errFile` (exec keeps the pid).
// A sanitized build keeps up to 256 MiB of freed memory aside by default, which would
// count as the node's own; a small quarantine keeps the resident figure honest.
std::vector<std::string> WithStderr(const std::string& errFile, const std::vector<std::string>& argv) {
  std::string cmd = "ASAN_OPTIONS=quarantine_size_mb=8:thread_local_quarantine_size_kb=64 exec";
  for (const auto& a : argv) cmd += " '" + a + "'";
  cmd += " 2>>'" + errFile + "'";
  return {"/bin/sh", "-c", cmd};
}

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(a.ok() && f1.ok() && f2.ok() && c.ok());
    int subnet = 1;
    for (const NetNamespace* other : {&f1, &f2, &c}) {
      const std::string ours = "fa" + std::to_string(subnet), theirs = "fo" + std::to_string(subnet);
      const std::string net = "10.83." + std::to_string(subnet) + ".";
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", other->name()},
               {"addr", "add", net + "1/24", "dev", ours},
               {"link", "set", ours, "up"}}) {
        auto r = a.Ip(args);
        ASSERT_TRUE(r) << r.error().Message();
      }
      for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", net + "2/24", "dev", theirs},
                                                                     {"link", "set", theirs, "up"}}) {
        auto r = other->Ip(args);
        ASSERT_TRUE(r) << r.error().Message();
      }
      ++subnet;
    }
    char tmpl[] = "/tmp/vantle-flood-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  // C's ping lines read so far; fails the test for a slow one, and for a failed one
  // (on its standard error) since the last call.
  void DrainC(NsChild& pinger) {
    const std::string errs = ReadAll(dir + "/c.err");
    for (size_t at = errs.find("ping: ", cErrSeen); at != std::string::npos; at = errs.find("ping: ", at + 1)) {
      ADD_FAILURE() << errs.substr(at, errs.find('\n', at) - at);
    }
    cErrSeen = errs.size();
    for (;;) {
      const std::string l = pinger.ReadLine(20ms);
      if (l.empty()) return;
      std::smatch m;
      if (std::regex_search(l, m, std::regex(R"(^ping ([0-9.]+) ms)"))) {
        ++pings;
        EXPECT_LT(std::stod(m[1]), 1000.0) << l;
      }
    }
  }
  // A's report on SIGUSR1, up to its "end" line.
  std::string Report(NsChild& node) {
    ::kill(node.pid(), SIGUSR1);
    std::string out;
    for (;;) {
      const std::string l = node.ReadLine(20s);
      if (l.empty() || l == "end") return out;
      out += l + "\n";
    }
  }
  // Runs a flooder to its "holding" line; its output so far.
  static std::string Flooded(NsChild& f) {
    std::string out;
    for (;;) {
      const std::string l = f.ReadLine(120s);
      if (l.empty() || l == "holding") return out;
      out += l + "\n";
    }
  }

  NetNamespace a{"fla"}, f1{"flb"}, f2{"flc"}, c{"fld"};
  std::string dir;
  int pings = 0;
  size_t cErrSeen = 0;
};

TEST_F(FloodTest, EveryLimitHoldsAndTheNodeStaysUsable) {
  const std::string limits = dir + "/small.json", aErr = dir + "/a.err";
  Write(limits, kSmallLimits);
  // The manager collects unused scopes every 2 s in place of once a minute, so that the
  // last check below waits for a pass and not for the minute.
  NsChild nodeA(a, WithStderr(aErr, {P2P_TESTNODE, "listen", "--limits", limits, "--rcmgr-collect-every", "2s",
                                     "/ip4/10.83.1.1/tcp/0", "/ip4/10.83.2.1/tcp/0", "/ip4/10.83.3.1/udp/0/quic-v1"}));
  ASSERT_TRUE(nodeA.ok());
  std::string viaF1, viaF2, viaC;
  while (viaF1.empty() || viaF2.empty() || viaC.empty()) {
    const std::string l = nodeA.ReadLine();
    ASSERT_FALSE(l.empty()) << ReadAll(aErr);
    if (l.starts_with("/ip4/10.83.1.1/")) viaF1 = l;
    if (l.starts_with("/ip4/10.83.2.1/")) viaF2 = l;
    if (l.starts_with("/ip4/10.83.3.1/")) viaC = l;
  }
  const std::string aID = viaF1.substr(viaF1.find("/p2p/") + 5);
  const long rss0 = RssKiB(nodeA.pid());
  const int fds0 = OpenFds(nodeA.pid());
  ASSERT_GT(rss0, 0);
  auto bounded = [&](const char* when) {
    EXPECT_LT(RssKiB(nodeA.pid()), rss0 + (kSystemMemory >> 10) + 64 * 1024) << when;
    EXPECT_LT(OpenFds(nodeA.pid()), fds0 + kFDLimit + 32) << when;
  };

  const auto start = std::chrono::steady_clock::now();
  NsChild pinger(c, WithStderr(dir + "/c.err",
                               {P2P_TESTNODE, "listen", "/ip4/10.83.3.2/udp/0/quic-v1", "--connect", viaC,
                                "--ping-every", "100ms"}));
  ASSERT_TRUE(pinger.ok());
  ASSERT_FALSE(pinger.WaitFor("ping ").empty()) << ReadAll(dir + "/c.err");
  ++pings;

  {
    SCOPED_TRACE("per address: 12 identities from one address");
    NsChild f(f1, {P2P_TESTNODE, "flood", viaF1, "--identities", "12"});
    const auto counts = ParseCounts(Flooded(f));
    EXPECT_EQ(counts.admitted, 8);
    EXPECT_EQ(counts.refused, 4);
    EXPECT_NE(ReadAll(aErr).find("connections per ip limit exceeded"), std::string::npos);
    bounded("per address");
    DrainC(pinger);
    EXPECT_EQ(f.Terminate(), 0);
  }
  {
    SCOPED_TRACE("peer connections: one key in both flooders");
    const std::string key = dir + "/flood.key";
    NsChild g1(f1, {P2P_TESTNODE, "flood", viaF1, "--key", key, "--conns", "6"});
    NsChild g2(f2, {P2P_TESTNODE, "flood", viaF2, "--key", key, "--conns", "6"});
    const auto c1 = ParseCounts(Flooded(g1)), c2 = ParseCounts(Flooded(g2));
    EXPECT_EQ(c1.admitted + c2.admitted, 8);
    EXPECT_EQ(c1.refused + c2.refused, 4);
    EXPECT_NE(ReadAll(aErr).find("resource manager blocked connection for peer"), std::string::npos);
    bounded("peer connections");
    DrainC(pinger);
    EXPECT_EQ(g1.Terminate(), 0);
    EXPECT_EQ(g2.Terminate(), 0);
  }
  {
    SCOPED_TRACE("system connections and descriptors: both flooders over TCP");
    NsChild g1(f1, {P2P_TESTNODE, "flood", viaF1, "--identities", "8"});
    NsChild g2(f2, {P2P_TESTNODE, "flood", viaF2, "--identities", "8"});
    const auto c1 = ParseCounts(Flooded(g1)), c2 = ParseCounts(Flooded(g2));
    // C holds one of the 14.
    EXPECT_LE(c1.admitted + c2.admitted, 13);
    EXPECT_GT(c1.refused + c2.refused, 0);
    const std::string report = Report(nodeA);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(system conns (\d+)/\d+ streams \d+/\d+ fd (\d+))")))
        << report;
    EXPECT_LE(std::stol(m[1]), 14);
    EXPECT_LE(std::stol(m[2]), kFDLimit);
    bounded("system");
    DrainC(pinger);
    EXPECT_EQ(g1.Terminate(), 0);
    EXPECT_EQ(g2.Terminate(), 0);
  }
  {
    SCOPED_TRACE("transient streams: 100 that never negotiate");
    // Every peer's new streams pass through the transient scope, so the flooder holds
    // only its share of it (a quarter of 20): C's pings go on being answered.
    NsChild f(f1, {P2P_TESTNODE, "flood", viaF1, "--streams", "100", "--no-negotiate"});
    const std::string out = Flooded(f);
    const auto counts = ParseCounts(out.substr(out.find("streams")));
    EXPECT_LE(counts.admitted, 5);
    EXPECT_GE(counts.refused, 95);
    EXPECT_GE(counts.limitResets, 95);
    // The negotiation time-out (10 s) frees the admitted ones while the flooder holds on.
    std::string report;
    EXPECT_TRUE(WaitUntil(
        [&] {
          DrainC(pinger);
          report = Report(nodeA);
          return report.find("transient conns 0/0 streams 0/0") != std::string::npos;
        },
        30s, 500ms))
        << out << report;
    const int before = pings;
    EXPECT_TRUE(WaitUntil(
        [&] {
          DrainC(pinger);
          return pings >= before + 3;
        },
        20s, 100ms));
    DrainC(pinger);
    bounded("transient");
    EXPECT_EQ(f.Terminate(), 0);
  }
  {
    SCOPED_TRACE("peer and protocol streams: 2000 on the sink");
    NsChild f(f1, {P2P_TESTNODE, "flood", viaF1, "--streams", "2000"});
    std::string out = Flooded(f);
    const auto counts = ParseCounts(out.substr(out.find("streams")));
    EXPECT_EQ(counts.admitted, 50) << out;
    EXPECT_EQ(counts.refused, 1950) << out;
    EXPECT_EQ(counts.limitResets, 1950) << out;
    bounded("streams");
    DrainC(pinger);
    EXPECT_EQ(f.Terminate(), 0);
  }
  {
    SCOPED_TRACE("memory: 1 MiB written on each sink stream, a peer's memory at 4 MiB");
    Write(limits, kSmallMemory);
    ::kill(nodeA.pid(), SIGHUP);
    EXPECT_TRUE(vantle::util::testutil::Eventually(
        [&] { return ReadAll(aErr).find("limits file " + limits + " applied") != std::string::npos; }));
    NsChild f(f1, {P2P_TESTNODE, "flood", viaF1, "--streams", "40", "--write", "1048576"});
    std::string out = Flooded(f);
    const auto counts = ParseCounts(out.substr(out.find("streams")));
    EXPECT_GT(counts.admitted, 0) << out;
    EXPECT_LE(counts.admitted, 16) << out;
    EXPECT_GE(counts.refused, 24) << out;
    const std::string report = Report(nodeA);
    EXPECT_NE(report.find(R"(resource="memory",scope="peer")"), std::string::npos) << report;
    bounded("memory");
    DrainC(pinger);
    EXPECT_EQ(f.Terminate(), 0);
  }
  {
    SCOPED_TRACE("a bad limits file on SIGHUP changes nothing");
    Write(limits, "{\"System\":");
    ::kill(nodeA.pid(), SIGHUP);
    EXPECT_TRUE(vantle::util::testutil::Eventually([&] {
      return ReadAll(aErr).find("refused: ") != std::string::npos &&
             ReadAll(aErr).find("; keeping the current limits") != std::string::npos;
    }));
  }

  // With the flooders gone, one collection pass leaves only C's peer.
  std::string report;
  EXPECT_TRUE(WaitUntil(
      [&] {
        DrainC(pinger);
        report = Report(nodeA);
        int peers = 0;
        for (size_t at = report.find("\npeer "); at != std::string::npos; at = report.find("\npeer ", at + 1)) {
          ++peers;
        }
        return peers == 1;
      },
      90s, 2s))
      << report;

  // Every ping of C was answered in time all along (at least 2 a second).
  DrainC(pinger);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(pings, 2 * elapsed.count()) << pings << " pings in " << elapsed.count() << " s";

  // A new peer connects and pings.
  auto pinged = f2.Exec({P2P_TESTNODE, "ping", viaF2, "-c", "3"}, 60s);
  ASSERT_TRUE(pinged) << pinged.error().Message();
  EXPECT_NE(pinged->find(" ms"), std::string::npos) << *pinged;

  EXPECT_EQ(pinger.Terminate(), 0);
  EXPECT_EQ(nodeA.Terminate(), 0);
}

}  // namespace
