// Agents without a route between them, each joined to a relay's namespace by a veth
// pair: one reserves on `p2p-testnode relay`, the others reach it by its circuit
// address, and packets between their tunnel addresses cross on "/dataplane/v1"
// streams over the relayed connections. Pings answer and TCP runs at the relay rate;
// the reserving agent holds 200 quiet streams from four neighbours without a thread
// per stream, and one more stream still carries packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "cmd/p2p-testnode/idle_signal.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

// The number of threads of a process, from /proc; -1 when it is gone.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// One agent in its own namespace, joined to the relay's on 10.84.<net>.0/24 (the
// agent .2, the relay .1); its tunnel address is 10.204.0.<net>.
struct Side {
  explicit Side(int n) : net(n), ns("rsp") {}
  std::string VethAddr() const { return "10.84." + std::to_string(net) + ".2"; }
  std::string RelayAddr() const { return "10.84." + std::to_string(net) + ".1"; }
  std::string TunAddr() const { return "10.204.0." + std::to_string(net); }

  int net;
  NetNamespace ns;
  TempDir root{"vantle-agent"};
  std::string id;
  std::unique_ptr<NsChild> agent;
};

// Whether the process's threads come down to at most `bound` within `within`: threads
// a pool started for a burst of work leave once idle for a while, or at once when the
// agent is asked to let its idle pool threads go.
bool ThreadsSettleAtMost(pid_t pid, int bound, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const int n = Threads(pid);
    if (n >= 0 && n <= bound) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::kill(pid, p2ptestnode::ReleaseIdleSignal());
    std::this_thread::sleep_for(200ms);
  }
}

constexpr const char* kRelayPort = "4401";
constexpr const char* kAgentPort = "4461";

class RelayedStreamPath : public ::testing::Test {
 protected:
  // Joins the side to the relay's namespace and makes its agent's ID.
  void Join(Side& side) {
    ASSERT_TRUE(side.ns.ok());
    const std::string dev = "vr" + std::to_string(side.net), peerDev = "va" + std::to_string(side.net);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", dev, "type", "veth", "peer", "name", peerDev, "netns", side.ns.name()},
             {"addr", "add", side.RelayAddr() + "/24", "dev", dev},
             {"link", "set", "dev", dev, "up"}}) {
      auto r = relayNs_.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", side.VethAddr() + "/24", "dev", peerDev},
                                                                   {"link", "set", "dev", peerDev, "up"}}) {
      auto r = side.ns.Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    side.id = AgentID(side.ns, side.root);
    ASSERT_TRUE(side.id.starts_with("12D3KooW")) << side.id;
  }

  // The relay on every side's address, then the reserving agent B with the others as
  // its neighbours (at addresses it has no route to).
  void StartRelayAndB(Side& b, const std::vector<Side*>& others) {
    ASSERT_TRUE(relayNs_.ok());
    ASSERT_NO_FATAL_FAILURE(Join(b));
    for (auto* o : others) ASSERT_NO_FATAL_FAILURE(Join(*o));
    std::vector<std::string> argv{P2P_TESTNODE, "relay"};
    for (const Side* s : others) argv.push_back("/ip4/" + s->RelayAddr() + "/udp/" + kRelayPort + "/quic-v1");
    argv.push_back("/ip4/" + b.RelayAddr() + "/udp/" + kRelayPort + "/quic-v1");
    relay_ = std::make_unique<NsChild>(relayNs_, argv);
    const std::string line = relay_->ReadLine();
    relayID_ = line.substr(line.rfind('/') + 1);
    ASSERT_TRUE(relayID_.starts_with("12D3KooW")) << line;
    EXPECT_FALSE(others.front()->ns.Ip({"route", "get", b.VethAddr()})) << "no route to B";

    argv = {P2P_TESTNODE, "agent", "--root", b.root.path(), "--port", kAgentPort, "--tun", b.TunAddr() + "/24",
            "--reserve", "/ip4/" + b.RelayAddr() + "/udp/" + kRelayPort + "/quic-v1/p2p/" + relayID_};
    for (const Side* o : others) {
      argv.insert(argv.end(), {"--peer", o->id + "=" + o->TunAddr() + "/24@/ip4/" + o->VethAddr() + "/udp/" +
                                             kAgentPort + "/quic-v1"});
    }
    b.agent = std::make_unique<NsChild>(b.ns, argv);
    ASSERT_TRUE(b.agent->ok());
    ASSERT_NE(b.agent->WaitFor("circuit ", 30s), "") << b.agent->Output();
    ASSERT_NE(b.agent->WaitFor("ready"), "") << b.agent->Output();
  }

  // A neighbour of B that reaches it through the relay; its link to B up.
  void StartNeighbour(Side& side, const Side& b, std::vector<std::string> extra = {}) {
    ASSERT_NO_FATAL_FAILURE(LaunchNeighbour(side, b, std::move(extra)));
    ASSERT_NO_FATAL_FAILURE(AwaitNeighbour(side, b));
  }
  // StartNeighbour in two halves, so that several neighbours start at once.
  void LaunchNeighbour(Side& side, const Side& b, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{P2P_TESTNODE, "agent", "--root", side.root.path(), "--port", kAgentPort, "--tun",
                                  side.TunAddr() + "/24", "--peer",
                                  b.id + "=" + b.TunAddr() + "/24@/ip4/" + side.RelayAddr() + "/udp/" + kRelayPort +
                                      "/quic-v1/p2p/" + relayID_ + "/p2p-circuit"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    side.agent = std::make_unique<NsChild>(side.ns, argv);
    ASSERT_TRUE(side.agent->ok());
  }
  static void AwaitNeighbour(Side& side, const Side& b) {
    ASSERT_NE(side.agent->WaitFor("ready"), "") << side.agent->Output();
    ASSERT_NE(side.agent->WaitFor("link " + vantle::util::ShortString(b.id) + " relay", 30s), "")
        << side.agent->Output();
  }

  // `ping` from one side to another's tunnel address: its output, or the failure.
  static std::string Ping(const Side& from, const Side& to, int count) {
    auto out = from.ns.Exec({"ping", "-n", "-W", "2", "-i", "0.2", "-c", std::to_string(count), to.TunAddr()}, 90s);
    return out ? *out : "failed: " + out.error().Message();
  }

  NetNamespace relayNs_{"rsr"};
  std::unique_ptr<NsChild> relay_;
  std::string relayID_;
};

// The bytes per second the receiver counted, from iperf3's JSON report; 0 when absent.
double ReceivedBytesPerSecond(const std::string& json) {
  const auto sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return 0;
  const std::string key = "\"bits_per_second\":";
  const auto at = json.find(key, sum);
  if (at == std::string::npos) return 0;
  return std::strtod(json.c_str() + at + key.size(), nullptr) / 8;
}

TEST_F(RelayedStreamPath, PingsAnswerAndTcpRunsAtTheRelayRate) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Side a(1), b(2);
  ASSERT_NO_FATAL_FAILURE(StartRelayAndB(b, {&a}));
  ASSERT_NO_FATAL_FAILURE(StartNeighbour(a, b));
  const std::string ping = Ping(a, b, 5);
  EXPECT_NE(ping.find("5 packets transmitted, 5 received"), std::string::npos) << ping;

  // The relayed link's bucket starts full with one second of its rate, so the first
  // seconds are left out: the figure is the steady rate, 125 000 bytes a second of
  // packets (TCP's headers take a few per cent of it). A slow start on a busy machine
  // can leave the bucket full past the omitted seconds; over 10 measured seconds its one
  // second of burst stays inside the 10 % margin.
  NsChild server(b.ns, {"iperf3", "-s", "-1", "--forceflush", "-B", b.TunAddr()});
  ASSERT_NE(server.WaitFor("Server listening", 30s), "") << server.Output();
  auto out = a.ns.Exec({"iperf3", "-c", b.TunAddr(), "-t", "10", "-O", "2", "-J"}, 120s);
  ASSERT_TRUE(out) << out.error().Message();
  const double rate = ReceivedBytesPerSecond(*out);
  RecordProperty("bytes_per_second", std::to_string(static_cast<long>(rate)));
  EXPECT_GT(rate, 125000 * 0.9) << *out;
  EXPECT_LT(rate, 125000 * 1.1) << *out;
}

TEST_F(RelayedStreamPath, TwoHundredQuietStreamsTakeNoThreadEach) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Side b(10);
  std::vector<std::unique_ptr<Side>> neighbours;
  std::vector<Side*> others;
  for (int n = 1; n <= 4; ++n) others.push_back(neighbours.emplace_back(std::make_unique<Side>(n)).get());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndB(b, others));
  const int idle = Threads(b.agent->pid());
  ASSERT_GT(idle, 0);

  for (auto* n : others) ASSERT_NO_FATAL_FAILURE(LaunchNeighbour(*n, b, {"--idle-streams", "50"}));
  for (auto* n : others) ASSERT_NO_FATAL_FAILURE(AwaitNeighbour(*n, b));
  for (auto* n : others) {
    const std::string opened = "idle streams " + vantle::util::ShortString(b.id) + " ";
    ASSERT_EQ(n->agent->WaitFor(opened, 60s), opened + "50") << n->agent->Output();
    // The neighbours open theirs at once: B's line for this one may have been read
    // while waiting for an earlier one's.
    const std::string in = "streams in " + vantle::util::ShortString(n->id) + " 50";
    ASSERT_TRUE(b.agent->Saw(in) || b.agent->WaitFor(in, 60s) != "") << b.agent->Output();
  }
  // A relayed connection holds a few pool threads for its life and its streams take
  // none: once the pool threads that served the openings have left (idle ones let go),
  // B has the idle agent's threads and a few per connection, not one per stream.
  constexpr int kPerConnection = 4;
  const int bound = idle + 4 * kPerConnection;
  EXPECT_TRUE(ThreadsSettleAtMost(b.agent->pid(), bound, 90s))
      << Threads(b.agent->pid()) << " threads, idle agent " << idle;

  // Packets still cross, on a stream of their own beside the quiet ones.
  const std::string ping = Ping(*others.front(), b, 3);
  EXPECT_NE(ping.find("3 packets transmitted, 3 received"), std::string::npos) << ping;
  EXPECT_NE(b.agent->WaitFor("streams in " + vantle::util::ShortString(others.front()->id) + " 51", 30s), "")
      << b.agent->Output();
  EXPECT_TRUE(ThreadsSettleAtMost(b.agent->pid(), bound, 90s))
      << Threads(b.agent->pid()) << " threads, idle agent " << idle;
  RecordProperty("threads", std::to_string(idle) + " idle, " + std::to_string(Threads(b.agent->pid())) + " held");
}

}  // namespace
