// An agent behind an exit node, in four namespaces: A (the client agent) reaches B (the
// exit agent) over a veth pair; B reaches the outside host S through the router R.
//
//   A 10.99.0.1 ── 10.99.0.2 B 198.51.100.1 ── 198.51.100.2 R 203.0.113.1 ── 203.0.113.10 S
//
// Tunnel addresses 10.0.0.1 (A) and 10.0.0.2 (B). A routes to B as its exit node, with
// its controller taken as connected, so its route upkeep installs the split default
// route through dp-tun0; S serves DNS for example.test. DNS, ping and both kinds of
// traceroute from A reach S through the exit, and the router's time-exceeded messages
// come back to A as hops. When A's plane stops, the routes it made are gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/dnsmasq.h"
#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kFar = "203.0.113.10";
constexpr const char* kRouter = "198.51.100.2";

// The hop lines of traceroute's output (its heading names the target too).
std::string Hops(const std::string& trace) {
  const auto nl = trace.find('\n');
  return nl == std::string::npos ? "" : trace.substr(nl);
}

bool Have(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool IPv6Enabled() {
  FILE* f = std::fopen("/proc/sys/net/ipv6/conf/all/disable_ipv6", "r");
  if (!f) return false;
  const int c = std::fgetc(f);
  std::fclose(f);
  return c == '0';
}

// The destinations of `ip -j [-6] route` in `ns` with their device or type, as
// "DST dev DEV", "DST via GW" or "DST TYPE".
std::vector<std::string> Routes(const NetNamespace& ns, bool v6) {
  std::vector<std::string> args;
  if (v6) args.push_back("-6");
  args.insert(args.end(), {"-j", "route", "show"});
  std::vector<std::string> out;
  auto text = ns.Ip(args);
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    const std::string dst = r.value("dst", "");
    if (r.contains("gateway")) {
      out.push_back(dst + " via " + r.value("gateway", ""));
    } else if (r.value("type", "") == "unreachable") {
      out.push_back(dst + " unreachable");
    } else {
      out.push_back(dst + " dev " + r.value("dev", ""));
    }
  }
  return out;
}

bool Has(const std::vector<std::string>& routes, const std::string& r) {
  return std::find(routes.begin(), routes.end(), r) != routes.end();
}

// The exit's endpoint is held to the WAN's gateway by a host route. Which of B's two
// addresses the link uses depends on how A found B: the one it was given, or the
// outside one B announces on the LAN.
bool PinsTheExit(const std::vector<std::string>& routes) {
  return Has(routes, "10.99.0.2 via 10.99.0.2") || Has(routes, "198.51.100.1 via 10.99.0.2");
}

std::string Join(const std::vector<std::string>& routes) {
  std::string s;
  for (const auto& r : routes) s += r + "\n";
  return s;
}

class ExitRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (!vantle::platform::testing::Dnsmasq::Available() || !Have("dig") || !Have("traceroute")) {
      GTEST_SKIP() << "needs dnsmasq, dig and traceroute (scripts/install-deps.sh)";
    }
    ASSERT_TRUE(a_.ok() && b_.ok() && r_.ok() && s_.ok());
    const std::string ab = vantle::platform::testing::UniqueName("xab");
    const std::string br = vantle::platform::testing::UniqueName("xbr");
    const std::string rs = vantle::platform::testing::UniqueName("xrs");
    struct Step {
      const NetNamespace* ns;
      std::vector<std::string> args;
    };
    const std::vector<Step> steps{
        {&a_, {"link", "add", ab, "type", "veth", "peer", "name", ab + "p", "netns", b_.name()}},
        {&b_, {"link", "add", br, "type", "veth", "peer", "name", br + "p", "netns", r_.name()}},
        {&r_, {"link", "add", rs, "type", "veth", "peer", "name", rs + "p", "netns", s_.name()}},
        {&a_, {"addr", "add", "10.99.0.1/24", "dev", ab}},
        {&b_, {"addr", "add", "10.99.0.2/24", "dev", ab + "p"}},
        {&b_, {"addr", "add", "198.51.100.1/24", "dev", br}},
        {&r_, {"addr", "add", "198.51.100.2/24", "dev", br + "p"}},
        {&r_, {"addr", "add", "203.0.113.1/24", "dev", rs}},
        {&s_, {"addr", "add", "203.0.113.10/24", "dev", rs + "p"}},
        {&a_, {"link", "set", ab, "up"}},
        {&b_, {"link", "set", ab + "p", "up"}},
        {&b_, {"link", "set", br, "up"}},
        {&r_, {"link", "set", br + "p", "up"}},
        {&r_, {"link", "set", rs, "up"}},
        {&s_, {"link", "set", rs + "p", "up"}},
        {&a_, {"route", "add", "default", "via", "10.99.0.2"}},
        {&b_, {"route", "add", "default", "via", "198.51.100.2"}},
        {&s_, {"route", "add", "default", "via", "203.0.113.1"}},
    };
    for (const auto& step : steps) {
      auto out = step.ns->Ip(step.args);
      ASSERT_TRUE(out) << step.args.front() << " " << step.args.at(1) << ": " << out.error().Message();
    }
    auto fwd = r_.Exec({"sysctl", "-w", "net.ipv4.ip_forward=1"});
    ASSERT_TRUE(fwd) << fwd.error().Message();

    dns_ = std::make_unique<NsChild>(
        s_, std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--no-poll", "--bind-interfaces",
                                     std::string("--listen-address=") + kFar, "--port=53", "--pid-file=",
                                     "--log-facility=-", "--log-queries", "--local=/test/",
                                     "--host-record=example.test,203.0.113.77"});
    ASSERT_TRUE(dns_->ok());

    const std::string idA = AgentID(a_, rootA_), idB = AgentID(b_, rootB_);
    ASSERT_TRUE(idA.starts_with("12D3KooW") && idB.starts_with("12D3KooW"));
    agentB_ = std::make_unique<NsChild>(
        b_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootB_.path(), "--port", "4322", "--tun",
                                     "10.0.0.2/24", "--exit", "--peer",
                                     idA + "=10.0.0.1/24@/ip4/10.99.0.1/udp/4321/quic-v1"});
    agentA_ = std::make_unique<NsChild>(
        a_, std::vector<std::string>{P2P_TESTNODE, "agent", "--root", rootA_.path(), "--port", "4321", "--tun",
                                     "10.0.0.1/24", "--route-to-exit", "10.0.0.2", "--controller-connected", "--peer",
                                     idB + "=10.0.0.2/24@/ip4/10.99.0.2/udp/4322/quic-v1"});
    ASSERT_TRUE(agentA_->ok() && agentB_->ok());
    ASSERT_NE(agentA_->WaitFor("ready"), "") << agentA_->Output();
    ASSERT_NE(agentB_->WaitFor("ready"), "") << agentB_->Output();
    ASSERT_NE(agentA_->WaitFor("link " + vantle::util::ShortString(idB) + " direct", 30s), "")
        << agentA_->Output();
    // The route upkeep's first pass over the direct link puts the outside network into
    // the tunnel and pins the exit's endpoint; a pass comes every 5 s, and one that
    // runs before the link's endpoint is known leaves the pin to the next.
    bool split = false;
    for (int i = 0; i < 3 && !split; ++i) {
      split = vantle::util::testutil::Eventually(
          [&] {
            const auto v4 = Routes(a_, false);
            return Has(v4, "128.0.0.0/1 dev dp-tun0") && PinsTheExit(v4);
          },
          100ms);
    }
    ASSERT_TRUE(split) << Join(Routes(a_, false)) << agentA_->Output();
  }

  void TearDown() override {
    for (auto* agent : {agentA_.get(), agentB_.get()}) {
      if (agent) {
        EXPECT_EQ(agent->Terminate(), 0) << agent->Output();
      }
    }
  }

  // `program args...` in A: its output, or the failure's text.
  std::string InA(std::vector<std::string> argv) {
    auto out = a_.Exec(argv, 90s);
    return out ? *out : "failed: " + out.error().Message();
  }

  NetNamespace a_{"xa"}, b_{"xb"}, r_{"xr"}, s_{"xs"};
  TempDir rootA_{"vantle-agent"}, rootB_{"vantle-agent"};
  std::unique_ptr<NsChild> dns_, agentA_, agentB_;
};

// Each of A's programs crosses the tunnel to the exit and the exit's network to S.
TEST_F(ExitRig, DnsPingAndTracerouteReachTheOutsideThroughTheExit) {
  const std::string dig = InA({"dig", "+short", "+time=2", "+tries=3", std::string("@") + kFar, "example.test"});
  EXPECT_NE(dig.find("203.0.113.77"), std::string::npos) << dig;

  const std::string ping = InA({"ping", "-n", "-c", "3", "-W", "2", kFar});
  EXPECT_NE(ping.find("3 packets transmitted, 3 received"), std::string::npos) << ping;

  // The exit node is no hop of its own: the router's time-exceeded comes back through
  // it, for echo requests and UDP probes alike; the echo requests then reach S.
  for (const char* kind : {"-I", "-U"}) {
    const std::string trace = InA({"traceroute", "-n", kind, "-w", "2", "-m", "5", kFar});
    const std::string hops = Hops(trace);
    EXPECT_NE(hops.find(std::string(" ") + kRouter + " "), std::string::npos) << kind << "\n" << trace;
    if (std::string_view(kind) == "-I") {
      EXPECT_NE(hops.find(std::string(" ") + kFar + " "), std::string::npos) << trace;
    }
  }
}

// The split default route through the tunnel, the exit's endpoint pinned to the WAN's
// gateway, IPv6 held back; all of it gone with A's plane.
TEST_F(ExitRig, SplitDefaultRouteComesAndGoesWithThePlane) {
  const auto v4 = Routes(a_, false);
  EXPECT_TRUE(Has(v4, "0.0.0.0/1 dev dp-tun0")) << Join(v4);
  EXPECT_TRUE(Has(v4, "128.0.0.0/1 dev dp-tun0")) << Join(v4);
  EXPECT_TRUE(PinsTheExit(v4)) << Join(v4);
  EXPECT_TRUE(Has(v4, "default via 10.99.0.2")) << Join(v4);
  const bool v6 = IPv6Enabled();
  if (v6) {
    const auto routes6 = Routes(a_, true);
    EXPECT_TRUE(Has(routes6, "::/1 unreachable")) << Join(routes6);
    EXPECT_TRUE(Has(routes6, "8000::/1 unreachable")) << Join(routes6);
  }

  EXPECT_EQ(agentA_->Terminate(), 0) << agentA_->Output();
  agentA_.reset();
  const auto after = Routes(a_, false);
  EXPECT_FALSE(PinsTheExit(after)) << Join(after);
  for (const char* gone : {"0.0.0.0/1 dev dp-tun0", "128.0.0.0/1 dev dp-tun0"}) {
    EXPECT_FALSE(Has(after, gone)) << gone << "\n" << Join(after);
  }
  EXPECT_TRUE(Has(after, "default via 10.99.0.2")) << Join(after);
  if (v6) {
    const auto after6 = Routes(a_, true);
    EXPECT_FALSE(Has(after6, "::/1 unreachable")) << Join(after6);
    EXPECT_FALSE(Has(after6, "8000::/1 unreachable")) << Join(after6);
  }
}

// A file of `bytes` random bytes.
void WriteRandom(const std::string& path, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The kernel's TCP in A as the client, through the split default route to the exit B,
// which terminates it and dials the HTTP server in S: a 100 MB answer arrives whole,
// also with 1 % of the packets on dp-tun0 lost each way; a request half-closed after
// it still gets its whole answer; 200 downloads at once all complete.
TEST_F(ExitRig, TcpThroughTheSplitDefaultRouteKeepsTheStreamWhole) {
  if (!Have("curl") || !Have("python3") || !Have("nft") || !Have("sha256sum")) {
    GTEST_SKIP() << "needs curl, python3, nft and sha256sum (scripts/install-deps.sh)";
  }
  TempDir files{"vantle-http"};
  const std::string dir = files.path();
  WriteRandom(dir + "/big.bin", 100u << 20);
  WriteRandom(dir + "/small.bin", 256u << 10);
  NsChild http(s_, {"/usr/bin/python3", "-u", "-m", "http.server", "8000", "--bind", kFar, "--directory", dir});
  ASSERT_TRUE(http.ok());
  ASSERT_NE(http.WaitFor("Serving HTTP"), "") << http.Output();
  auto sha = [&](const std::string& path) {
    auto out = a_.Exec({"sha256sum", path}, 60s);
    return out ? out->substr(0, 64) : "failed: " + out.error().Message();
  };
  const std::string url = std::string("http://") + kFar + ":8000/";
  const std::string want = sha(dir + "/big.bin");

  auto fetch = [&](const std::string& name) {
    auto out = a_.Exec({"curl", "-sS", "--max-time", "280", "-o", dir + "/" + name, url + "big.bin"}, 290s);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return sha(dir + "/" + name);
  };
  EXPECT_EQ(fetch("plain.bin"), want);

  const std::string loss =
      "table inet vantle_loss {\n"
      "  chain in { type filter hook input priority 0; iifname \"dp-tun0\" numgen random mod 100 < 1 drop; }\n"
      "  chain out { type filter hook output priority 0; oifname \"dp-tun0\" numgen random mod 100 < 1 drop; }\n"
      "}\n";
  {
    std::ofstream(dir + "/loss.nft") << loss;
  }
  auto nft = a_.Exec({"nft", "-f", dir + "/loss.nft"});
  ASSERT_TRUE(nft) << nft.error().Message();
  EXPECT_EQ(fetch("lossy.bin"), want);
  (void)a_.Exec({"nft", "delete", "table", "inet", "vantle_loss"});

  const std::string halfClose =
      "import hashlib, socket\n"
      "s = socket.create_connection(('" + std::string(kFar) + "', 8000), timeout=60)\n"
      "s.sendall(b'GET /small.bin HTTP/1.0\\r\\nHost: s\\r\\n\\r\\n')\n"
      "s.shutdown(socket.SHUT_WR)\n"
      "data = b''\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    data += d\n"
      "print(hashlib.sha256(data.split(b'\\r\\n\\r\\n', 1)[1]).hexdigest())\n";
  auto answer = a_.Exec({"/usr/bin/python3", "-c", halfClose}, 90s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->substr(0, 64), sha(dir + "/small.bin"));

  std::vector<std::string> many{"curl", "-sS", "--max-time", "120", "--parallel", "--parallel-max", "200",
                                "-w", "%{http_code}\n"};
  for (int i = 0; i < 200; ++i) many.insert(many.end(), {"-o", "/dev/null", url + "small.bin"});
  auto codes = a_.Exec(many, 150s);
  ASSERT_TRUE(codes) << codes.error().Message();
  std::size_t ok = 0;
  for (std::size_t at = codes->find("200\n"); at != std::string::npos; at = codes->find("200\n", at + 4)) ++ok;
  EXPECT_EQ(ok, 200u) << *codes;
}

}  // namespace
