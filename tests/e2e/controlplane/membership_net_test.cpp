// The controller's word on membership end to end: agents A and B in two namespaces,
// each the other's neighbour, and the test controller (C) on A's other side, connected
// to A's control plane. A list of A's devices that no longer holds B makes A delete B
// and the ping between them stop; the leave order then makes A forget its controller
// and answer the controller's discovery again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/p2p-testnode/agent_test_util.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/text.h"

namespace {

using vantle::p2ptestnode::testing::AgentID;
using vantle::p2ptestnode::testing::Link;
using vantle::platform::testing::NetNamespace;
using vantle::platform::testing::NsChild;
using vantle::platform::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kListPath = "/api/v2/inventory/listbyip";

void Ip(const NetNamespace& ns, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& args : commands) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

std::string After(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

// The controller's reply to the list query: these peers, status "1" each.
std::string DeviceList(const std::vector<std::string>& peers) {
  std::string list;
  for (const auto& p : peers) list += std::string(list.empty() ? "" : ",") + R"({"peerId":")" + p + R"(","status":"1"})";
  return R"({"status":true,"deviceList":[)" + list + "]}";
}

// Replaces a reply file whole, so that the controller never reads half of it.
void WriteReply(const std::string& file, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  ASSERT_TRUE(vantle::util::WriteFileAtomic(file, content, 0644).ok()) << file;
}

// The next line of `child` that starts with `prefix` and that `done` accepts, within
// `within`; "" when none came.
template <class Pred>
std::string LineUntil(NsChild& child, const std::string& prefix, Pred done, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    const std::string line = child.WaitFor(prefix, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (line.empty()) break;
    if (done(line)) return line;
  }
  return "";
}

// The tables of the agent's database that hold rows, among `names`.
std::set<std::string> Filled(const NetNamespace& ns, const std::string& db, const std::vector<std::string>& names) {
  std::set<std::string> filled;
  auto present = ns.Exec({"sqlite3", "-cmd", ".timeout 5000", db, "select name from sqlite_master where type='table'"});
  if (!present) return {"<unreadable>"};
  const std::string listed = "\n" + *present;
  for (const auto& n : names) {
    if (listed.find("\n" + n + "\n") == std::string::npos) continue;
    auto count = ns.Exec({"sqlite3", "-cmd", ".timeout 5000", db, "select count(*) from " + n});
    if (!count || *count != "0\n") filled.insert(n);
  }
  return filled;
}

TEST(MembershipNet, AListWithoutANeighbourDeletesItAndTheLeaveOrderForgetsTheController) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace a("mba"), b("mbb"), c("mbc");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_NO_FATAL_FAILURE(Link(a, "vna", "10.84.0.1/24", b, "vnb", "10.84.0.2/24"));
  ASSERT_NO_FATAL_FAILURE(Link(a, "vnc", "10.84.1.1/24", c, "vnd", "10.84.1.2/24"));
  Ip(a, {{"route", "add", "default", "via", "10.84.1.2"}});
  Ip(c, {{"route", "add", "224.0.0.0/4", "dev", "vnd"}});

  TempDir dir("vantle-membership"), rootA("vantle-agent"), rootB("vantle-agent");
  const std::string idA = AgentID(a, rootA), idB = AgentID(b, rootB);
  ASSERT_TRUE(idA.starts_with("12D3KooW") && idB.starts_with("12D3KooW")) << idA << " " << idB;

  // The controller: reports accepted, the list naming B.
  const std::string replies = dir.path() + "/replies";
  WriteReply(replies + "/api/v2/inventory/report", R"({"reportMode":"asynchronous"})");
  WriteReply(replies + kListPath, DeviceList({idB}));
  NsChild ctl(c,
              {TEST_CONTROLLER, "--key", dir.path() + "/ctl.key", "--listen", "/ip4/10.84.1.2/udp/4001/quic-v1",
               "--replies", replies},
              true);
  const std::string ctlID = After(ctl.WaitFor("peer "), "peer ");
  ASSERT_FALSE(ctlID.empty()) << ctl.Output();
  ASSERT_NE(ctl.WaitFor("ready"), "") << ctl.Output();

  auto stored = a.Exec({P2P_TESTNODE, "cp-store", "--root", rootA.path(), "--controller", ctlID});
  ASSERT_TRUE(stored && stored->starts_with("agent ")) << (stored ? *stored : stored.error().Message());
  std::string cpID = After(*stored, "agent ");
  while (!cpID.empty() && cpID.back() == '\n') cpID.pop_back();

  NsChild agentB(b, {P2P_TESTNODE, "agent", "--root", rootB.path(), "--port", "4612", "--tun", "10.200.0.2/24",
                     "--peer", idA + "=10.200.0.1/24@/ip4/10.84.0.1/udp/4611/quic-v1"});
  NsChild agentA(a,
                 {P2P_TESTNODE, "agent", "--root", rootA.path(), "--port", "4611", "--tun", "10.200.0.1/24", "--peer",
                  idB + "=10.200.0.2/24@/ip4/10.84.0.2/udp/4612/quic-v1", "--provision-key", ctlID,
                  "--controller-addr", "/ip4/10.84.1.2/udp/4001/quic-v1/p2p/" + ctlID},
                 true);
  ASSERT_NE(agentB.WaitFor("ready"), "") << agentB.Output();
  ASSERT_NE(agentA.WaitFor("ready"), "") << agentA.Output();
  ASSERT_NE(agentA.WaitFor("link " + vantle::util::ShortString(idB) + " direct", 60s), "") << agentA.Output();

  // Once a report is accepted the list is asked for, with A's tunnel address; two
  // ticks that list B leave B in place (the ping below crosses).
  const std::string query = std::string(kListPath) + "?model=VantleAgent&vpnIP=100.64.0.7 0";
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_NE(LineUntil(ctl, "request ", [&](const std::string& l) { return l.ends_with(" GET " + query); }, 90s), "")
        << ctl.Output();
  }

  // Not negotiated: the resend fails before any request.
  ASSERT_TRUE(agentA.WriteLine("resend"));
  const std::string resend = agentA.WaitFor("{\"record\"", 30s);
  EXPECT_NE(resend.find(R"("error":"the controller has not negotiated device magic link verification with this agent")"),
            std::string::npos)
      << resend;
  ASSERT_TRUE(ctl.WriteLine("requests /api/v2/device-auth/resend"));
  EXPECT_EQ(ctl.WaitFor("requests "), "requests /api/v2/device-auth/resend 0");

  // A ping from A to B that says so when an answer is missing (-O).
  NsChild ping(a, {"ping", "-n", "-O", "-i", "0.2", "-W", "1", "10.200.0.2"});
  ASSERT_NE(ping.WaitFor("64 bytes from 10.200.0.2", 30s), "") << ping.Output();

  // The controller lists another device of A's but no longer B: B goes at a next tick,
  // and the ping gets no answers.
  WriteReply(replies + kListPath, DeviceList({idA}));
  EXPECT_EQ(LineUntil(agentA, "neighbors", [](const std::string& l) { return l == "neighbors"; }, 40s), "neighbors")
      << agentA.Output();
  ASSERT_NE(ping.WaitFor("no answer yet", 30s), "") << ping.Output();
  for (int i = 0; i < 5; ++i) {
    const std::string line = ping.ReadLine(30s);
    EXPECT_FALSE(line.empty() || line.find("bytes from") != std::string::npos) << line;
  }

  // Connected, A does not answer discovery.
  ASSERT_TRUE(ctl.WriteLine("discover 239.0.0.1"));
  ASSERT_NE(ctl.WaitFor("discover done", 30s), "") << ctl.Output();
  EXPECT_FALSE(ctl.Saw("answer ")) << ctl.Output();

  // The leave order: the records from the controller and A's data-plane identity
  // forgotten (the plane enabled again makes a new one), and "offline".
  const std::string db = rootA.path() + "/var/lib/vantle-agent/vantle-agent.db";
  const std::vector<std::string> tables{"control_plane_cfg", "control_plane_peer_cfg", "dataplane_exit_node",
                                        "dataplane_route_to_exit"};
  const auto remembered = [&] {
    auto ids = a.Exec({"sqlite3", "-cmd", ".timeout 5000", db, "select id from dataplane_cfg"});
    return ids && ids->find(idA) != std::string::npos;
  };
  ASSERT_EQ(Filled(a, db, tables).size(), tables.size());
  ASSERT_TRUE(remembered());
  ASSERT_TRUE(ctl.WriteLine("leave " + cpID));
  ASSERT_EQ(ctl.WaitFor("leave "), "leave sent") << ctl.Output();
  std::set<std::string> filled = Filled(a, db, tables);
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       (!filled.empty() || remembered()) && std::chrono::steady_clock::now() < end; filled = Filled(a, db, tables)) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(filled, std::set<std::string>{});
  EXPECT_FALSE(remembered());
  EXPECT_NE(agentA.WaitFor("service status offline", 60s), "") << agentA.Output();

  // Not connected any more, A answers the controller's discovery again.
  bool answered = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(ctl.WriteLine("discover 239.0.0.1"));
    ASSERT_NE(ctl.WaitFor("discover done", 30s), "") << ctl.Output();
    answered = ctl.Saw("answer 10.84.1.1 ");
  }
  EXPECT_TRUE(answered) << ctl.Output();
  EXPECT_EQ(agentA.Terminate(), 0) << agentA.Output();
}

}  // namespace
