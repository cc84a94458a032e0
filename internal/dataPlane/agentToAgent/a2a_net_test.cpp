// Two agents on the loopback of a namespace the test makes: A in this process (its own
// node, profile and configuration under a temporary root), B a `p2p-testnode overlay
// --a2a` child under a root of its own, A among its neighbours and administrators.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "model/json.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/peer/addr_info.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::agenttoagent {
namespace {

namespace ptest = platform::testing;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// Waits past B's 10 s announcement period.
template <class Pred>
bool WithinAPeriod(Pred&& pred) {
  // The limit of 40 s spans four announcement periods of 10 s. The predicate runs before the clock
  // is looked at, so it is tried at least once.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// B's first pass comes before A has connected; with these flags B's next one follows
// within a second, not after the period.
const std::vector<std::string> kAnnounceOften = {"--a2a-announce-ms", "1000"};

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. This
// must happen inside the namespace, since each one has its own ports. The socket closes on return,
// so the port is not reserved for B. A failed bind gives 0, which SetUp rejects.
int FreeUDPPort(const ptest::NetNamespace& ns) {
  return ns.Run([] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return int(ntohs(a.sin_port));
  });
}

// A path of the support directory as another root sees it.
std::string UnderRoot(const std::string& root, std::string (*path)()) {
  const char* old = getenv("VANTLE_AGENT_ROOT");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned. The environment belongs to the whole process, so other threads see the foreign root
  // until it is put back.
  const std::string keep = old ? old : "";
  setenv("VANTLE_AGENT_ROOT", root.c_str(), 1);
  std::string p = path();
  setenv("VANTLE_AGENT_ROOT", keep.c_str(), 1);
  return p;
}

// Holds agent A (database, node, link table and plane) and the means to start B as a child
// process. SetUp leaves A ready and B configured but not running, so that a test can change B's
// configuration before it calls StartB.
class A2ANetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, but TearDown still runs, which is why it tests node_ for
    // null.
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ns_.ok()) << ns_.error().Message();
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(config::EnsureDirectories().ok());
    config::ConfigOutput c = config::DefaultConfig();
    c.HostName = "agent-a";
    config::UpdateVantleAgentCfg(c);
    // The profile comes first because it supplies both the identifier of the node record below and
    // the private key of the node. Operations treat the identifier in that record as this agent
    // itself.
    auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
    ASSERT_TRUE(self.ok());
    selfID_ = self->Id;
    md::Node node;
    node.Id = selfID_;
    node.IpAddr = "100.64.0.1/10";
    ASSERT_TRUE(cfg::UpdateCfg(node).ok());

    tunnel_ = std::make_shared<overlay::TunnelAddress>();
    tunnel_->Set("100.64.0.1/10");
    // Sockets stay in the namespace they were created in, so the node has to be made inside it.
    // The lambda returns a value and so cannot use ASSERT; a failure leaves it as null and is
    // asserted outside.
    node_ = ns_.Run([&]() -> p2p::config::NodePtr {
      auto params = overlay::NodeParamsFor(nodeWG_, self->PrivateKey, 0, nullptr, tunnel_);
      params.listenIP = [] { return std::string("127.0.0.1"); };
      auto n = vantle::overlay::CreateNode(overlay::kDataPlane, nullptr, params);
      return n.ok() ? *n : nullptr;
    });
    ASSERT_TRUE(node_);
    plane_.host = node_.get();
    plane_.links = &links_;
    plane_.routes = &routes_;
    // The callback holds its own shared pointer, so a test that changes tunnel_'s address is seen
    // by the plane at the next call.
    plane_.tunnelAddress = [t = tunnel_] { return t->Get(); };
    // An empty list, not an unset function: unset would fall back to the administrators in the
    // configuration.
    plane_.adminPeers = [] { return std::vector<std::string>{}; };
    plane_.ownNetworks = [] { return std::vector<platform::IPNet>{}; };
    plane_.detectNAT = [] { return 0; };
    // The handler refers to plane_, so the node must be closed before plane_ is destroyed.
    node_->SetStreamHandler(std::string(kProtocol),
                            [this](std::shared_ptr<p2p::network::Stream> s) { RecvHandler(s, plane_); });

    port_ = FreeUDPPort(ns_);
    ASSERT_GT(port_, 0);
    WriteBConfig(true);
  }
  void TearDown() override {
    // plane_ is declared after node_ and would therefore be destroyed before it. Closing the node
    // here ends its use of the plane while that still exists.
    b_.reset();
    if (node_) (void)node_->Close();
    (void)database::Reset();
  }

  // B's configuration: its host name and, when `admin`, A as its administrator.
  void WriteBConfig(bool admin) {
    const std::string file = UnderRoot(bRoot_.path(), config::ConfigFilePath);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // Opening the file truncates it, so each call replaces the whole configuration. The temporary
    // stream closes at the end of the statement, which puts the text on disk before B can be
    // started.
    std::ofstream(file) << "agent:\n  host_name: agent-b\n"
                        << (admin ? "agent_to_agent:\n  admin_peers: [" + selfID_ + "]\n" : "");
  }

  // Starts B and connects A to it; B's identity is its profile's, the same each run.
  void StartB(std::vector<std::string> extra = {}) {
    // B is run through env so that only the child gets the other root. A and the third peer are
    // its neighbours; NAT type 3 is fixed by a flag so that the tests can expect one rating.
    std::vector<std::string> argv{"/usr/bin/env", "VANTLE_AGENT_ROOT=" + bRoot_.path(), P2P_TESTNODE, "overlay",
                                  "--plane", "dp", "--a2a", "--port", std::to_string(port_), "--tunnel-addr",
                                  "100.64.0.2/10", "--neighbor", selfID_ + "=100.64.0.1", "--neighbor",
                                  thirdID_ + "=100.64.0.3", "--nat-type", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    b_ = std::make_unique<ptest::NsChild>(ns_, std::move(argv));
    ASSERT_TRUE(b_->ok());
    const std::string peer = b_->WaitFor("peer ");
    ASSERT_FALSE(peer.empty()) << b_->Output();
    bID_ = peer.substr(5);
    ASSERT_FALSE(b_->WaitFor("route-manager started").empty()) << b_->Output();
    // A stores B's record only on the first start. A restart then leaves A's copies as the test
    // changed them, such as the name "b-renamed", instead of saving "agent-b" again.
    if (!bStored_) {
      ASSERT_TRUE(cfg::SetupPeer2Cfg(cfg::kModeAdd, bID_, "100.64.0.2/10", "agent-b", false, "linux", "", "", "", "",
                                     true)
                      .ok());
      bStored_ = true;
    }
    // Any status but "offline" makes B a target of A's announcement passes.
    md::LinkStatus l;
    l.Status = "direct";
    links_.Store(bID_, l);
    auto info = p2p::peer::AddrInfoFromString("/ip4/127.0.0.1/udp/" + std::to_string(port_) + "/quic-v1/p2p/" + bID_);
    ASSERT_TRUE(info.ok());
    // A connection alone does not show that B serves requests, so a try counts only once a real
    // request is answered. Each connection attempt has 2 s, and failed tries are repeated.
    ASSERT_TRUE(Eventually(
        [&] {
          auto [ctx, cancel] = util::WithTimeout(util::Background(), 2s);
          auto st = node_->Connect(ctx, *info);
          cancel();
          return st.ok() && SendCtlMsgWithResponse(node_.get(), "GetTransportCapability", "", bID_).ok();
        },
        50ms));
  }

  // Fails when the stream is reset as well as when the reply is not a control message, so it suits
  // only requests that get a message back.
  util::Result<md::CtlMsg> Exchange(std::string_view type, const std::string& payload) {
    VTRY_ASSIGN(auto reply, SendCtlMsgWithResponse(node_.get(), type, payload, bID_));
    return ParseCtlMsg(reply);
  }

  ptest::NetNamespace ns_{"a2a"};
  ptest::TempRoot aRoot_{"vantle-a2a-a"};
  // Outlives each child process, so a restarted B finds the same profile and configuration.
  ptest::TempDir bRoot_{"vantle-a2a-b"};
  std::string selfID_, bID_;
  // A neighbour in B's list that no test starts. It serves as the false sender of an announcement
  // and as the departed neighbour.
  const std::string thirdID_ = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  bool bStored_ = false;
  int port_ = 0;
  util::WaitGroup nodeWG_;
  std::shared_ptr<overlay::TunnelAddress> tunnel_;
  p2p::config::NodePtr node_;
  std::unique_ptr<ptest::NsChild> b_;
  LinkTable links_;
  RouteState routes_;
  Plane plane_;
};

// Returns a payload B can parse for each type that needs one, and an empty string for the rest.
// `announcer` matters only for the announcement, which must name the peer that sends it.
std::string PayloadOf(std::string_view type, const std::string& announcer) {
  if (type == "GetServices") return R"({"refresh":false})";
  if (type == "EditService") return R"({"port":"1","protocol":"tcp"})";
  if (type == "SetDHTConfig") return R"({"enable":true})";
  if (type == "RenameConfig") return R"({"device_name":"agent-b"})";
  if (type == "SetTunnelMode") return R"({"mode":"high_throughput"})";
  if (type == "SetExitNodeConfig") return R"({"enable":false})";
  if (type == "SetServiceWhitelist") return R"({"enable":false})";
  if (type == "SetRouteToExitConfig") return R"({"enable":false,"exit_node":{"device_name":"","ip":""},"dns":"","subnets":[]})";
  if (type == "SetLANSubnetSharingConfig") return R"({"enable":false,"list":[]})";
  if (type == kAnnouncementType) {
    return R"({"id":")" + announcer + R"(","device_info":{"device_name":"agent-a","os":"linux"},)"
           R"("exit_node_mode":{"enable":false},"lan_subnet_sharing":{"enable":false,"list":[]},)"
           R"("route_to_exit":{"enable":false,"exit_node":{"device_name":"","ip":""},"dns":"","subnets":[]},)"
           R"("tunnel_mode":{"mode":"high_throughput"},"dht_config":{"enable":false}})";
  }
  return "";
}

TEST_F(A2ANetTest, EveryRequestTypeOverTheWire) {
  StartB();
  // Walking RequestKinds brings new request types in by themselves. One with a required payload
  // also needs its text in PayloadOf; otherwise the empty string is sent and the exchange fails.
  for (const auto& k : RequestKinds()) {
    SCOPED_TRACE(std::string(k.type));
    const std::string payload = PayloadOf(k.type, selfID_);
    if (k.payload == Payload::Required) {
      EXPECT_FALSE(Exchange(k.type, "").ok());  // a required payload left out: reset
    }
    if (k.type == kAnnouncementType) {
      // The reply is read raw, since Exchange would try to parse the empty text as a control
      // message.
      auto reply = SendCtlMsgWithResponse(node_.get(), k.type, payload, bID_);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(*reply, "");  // stored, not answered
      continue;
    }
    auto msg = Exchange(k.type, payload);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    EXPECT_EQ(msg->CtlType, ReplyType(k.type));
    // A is B's administrator; the edit names no service of B.
    if (k.type == "EditService") {
      // B's reply carries this error in a well-formed message, so the exchange itself succeeds.
      // Being refused for lack of rights would give a different error text.
      EXPECT_EQ(msg->Error, "no such service");
    } else {
      EXPECT_EQ(msg->Error, "");
    }
  }
  auto cap = Exchange("GetTransportCapability", "");
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(std::string(cap->Data.begin(), cap->Data.end()),
            R"({"raw_vnet_stream":false,"ip_batch_stream":true,"ip_datagram":true,"status":true})");
  EXPECT_EQ(GetNATType(bID_, plane_).NATType, "Restricted Cone");
  auto caps = GetTransportCapability(bID_, plane_);
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->IPDatagram);

  // Past the message cap a request is not read on.
  EXPECT_FALSE(Exchange("RenameConfig", R"({"device_name":")" + std::string(70 * 1024, 'a') + R"("})").ok());
  // A reply type as a request, and an announcement naming another peer: reset.
  EXPECT_FALSE(Exchange("GetNATTypeResponse", "").ok());
  EXPECT_FALSE(SendCtlMsgWithResponse(node_.get(), kAnnouncementType, PayloadOf(kAnnouncementType, thirdID_), bID_).ok());

  // A peer that is not among B's neighbours gets nothing: the stream is reset.
  const std::string addr = "/ip4/127.0.0.1/udp/" + std::to_string(port_) + "/quic-v1/p2p/" + bID_;
  const std::string strangerKey = aRoot_.path() + "/stranger.key";
  // The separate key file gives the child an identity B has not stored. The request is a plain
  // read that needs no administrator, so the failure comes from not being a neighbour.
  auto stranger = ns_.Exec({P2P_TESTNODE, "a2a", "--key", strangerKey, "--to", addr, "GetTunnelMode"});
  EXPECT_FALSE(stranger.ok());
}

TEST_F(A2ANetTest, ChangesForAnAbsentNeighbourAreReplayedWhenItIsBack) {
  // B runs once before it is stopped so that A learns its identifier and stores its record; the
  // changes below need both.
  StartB();
  ASSERT_EQ(b_->Terminate(), 0);
  md::RouteToExitInput route{false, {"agent-c", "100.64.0.3"}, "1.1.1.1", std::vector<std::string>{"10.40.0.0/16"}};
  // Each setter stores A's copy, fails to reach B and reports success with Pending set. The calls
  // are held in functions so that one loop can check them all.
  for (auto set : std::vector<std::function<util::Result<md::Output>()>>{
           [&] { return SetRouteToExitConfig(bID_, plane_, route); },
           [&] { return SetExitNodeConfig(bID_, plane_, true); },
           [&] { return SetLANSubnetSharingConfig(bID_, plane_, true, {{"10.9.0.0/16", true}}); },
           [&] { return RenameConfig("b-renamed", bID_, plane_); },
           [&] { return SetTunnelMode("low_latency", bID_, plane_); },
           [&] { return SetDHTConfig(true, bID_, plane_); },
       }) {
    auto out = set();
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_TRUE(out->Pending);
  }
  // Six changes leave one task, because tasks are kept per peer and not per setting. The replay
  // then works from the stored copies.
  ASSERT_EQ(cfg::GetAgentToAgentPendingTaskList()->size(), 1u);

  // Capturing starts before B does, so the line written when B's first announcement arrives cannot
  // be missed.
  logger::LogLines lines;
  StartB(kAnnounceOften);
  // B announces its own (old) settings meanwhile: A keeps the copies waiting for replay.
  ASSERT_TRUE(WithinAPeriod([&] { return !lines.Matching("Processing pending task for agent to agent info").empty(); }));
  EXPECT_EQ(cfg::GetTunnelModeByID(bID_), "low_latency");
  EXPECT_EQ(cfg::GetDeviceInfo(bID_).DeviceName, "b-renamed");

  // With a manual clock the 10 s replay period passes only on Advance, so the test does not sleep
  // through it.
  util::ManualClock clock;
  util::TimerService timers(clock);
  plane_.timers = &timers;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread handler([&, c = ctx] { PendingTaskHandler(c, plane_); });
  // The timer must be armed before the clock moves. Advancing earlier would spend the 10 s before
  // the handler began to count them, and the replay would not come due.
  ASSERT_TRUE(Eventually([&] { return timers.ArmedCount() > 0; }));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return cfg::GetAgentToAgentPendingTaskList()->empty(); }));
  // The handler loops until its context ends, so cancelling has to come before the join.
  cancel();
  handler.join();

  // All six settings reached B.
  EXPECT_EQ(GetTunnelMode(bID_, plane_)->Mode, "low_latency");
  EXPECT_TRUE(GetExitNodeConfig(bID_, plane_)->Enable);
  EXPECT_TRUE(GetDHTConfig(bID_, plane_)->Enable);
  auto lan = GetLANSubnetSharingConfig(bID_, plane_);
  ASSERT_EQ(model::Items(lan->List).size(), 1u);
  EXPECT_EQ(model::Items(lan->List)[0].Subnet, "10.9.0.0/16");
  EXPECT_EQ(GetRouteToExitConfig(bID_, plane_)->DNS, "1.1.1.1");
  // The new name is read from B's configuration file, which shows that B saved it and did not
  // merely answer the request.
  EXPECT_EQ(YAML::LoadFile(UnderRoot(bRoot_.path(), config::ConfigFilePath))["agent"]["host_name"].as<std::string>(),
            "b-renamed");

  // A change saved while a replay runs keeps the task for the next one.
  ASSERT_TRUE(cfg::SaveAgentToAgentPendingTask(bID_).ok());
  std::atomic<bool> replaying{true};
  std::thread saver([&] {
    while (replaying) ASSERT_TRUE(cfg::SaveAgentToAgentPendingTask(bID_).ok());
  });
  // The saver keeps saving the same task during the replay, so the replay finds it changed at the
  // end and leaves it in place. The join comes before the count so that no save is still under
  // way. The second replay runs undisturbed and removes the task.
  ReplayPendingTasks(plane_);
  replaying = false;
  saver.join();
  EXPECT_EQ(cfg::GetAgentToAgentPendingTaskList()->size(), 1u);
  ReplayPendingTasks(plane_);
  EXPECT_TRUE(cfg::GetAgentToAgentPendingTaskList()->empty());
}

TEST_F(A2ANetTest, ARefusedReplayStillEndsAndBsAnnouncementRestoresTheCopies) {
  // The file is rewritten before B's first start, so B runs without administrators for the whole
  // test.
  WriteBConfig(false);  // A is no administrator of B
  StartB();
  ASSERT_EQ(b_->Terminate(), 0);
  // These values differ from B's own settings. That makes the later return of A's copies visible.
  md::RouteToExitInput route{false, {"agent-c", "100.64.0.3"}, "1.1.1.1", std::vector<std::string>{"10.40.0.0/16"}};
  ASSERT_TRUE(SetRouteToExitConfig(bID_, plane_, route)->Pending);
  ASSERT_TRUE(SetExitNodeConfig(bID_, plane_, true)->Pending);
  ASSERT_TRUE(SetLANSubnetSharingConfig(bID_, plane_, true, {{"10.9.0.0/16", true}})->Pending);
  ASSERT_TRUE(RenameConfig("b-renamed", bID_, plane_)->Pending);
  ASSERT_TRUE(SetTunnelMode("low_latency", bID_, plane_)->Pending);
  ASSERT_TRUE(SetDHTConfig(true, bID_, plane_)->Pending);
  StartB(kAnnounceOften);
  logger::LogLines lines;
  // A refusal is still an answer: all six steps are answered, so the task goes although B changed
  // nothing. The six log lines match the six settings changed above.
  ReplayPendingTasks(plane_);
  EXPECT_TRUE(cfg::GetAgentToAgentPendingTaskList()->empty());
  EXPECT_EQ(lines.Matching("refused the replayed").size(), 6u) << lines.Text();
  // B's next announcement brings all six copies back in line with B's own settings.
  // (The DHT switch is stored last; B's is off.)
  ASSERT_TRUE(WithinAPeriod([&] { return !cfg::GetDHTConfigByID(bID_); }));
  EXPECT_EQ(cfg::GetDeviceInfo(bID_).DeviceName, "agent-b");
  EXPECT_EQ(cfg::GetTunnelModeByID(bID_), GetTunnelMode(bID_, plane_)->Mode);
  EXPECT_EQ(*cfg::GetExitNode(bID_), GetExitNodeConfig(bID_, plane_)->Enable);
  EXPECT_EQ(cfg::GetDHTConfigByID(bID_), GetDHTConfig(bID_, plane_)->Enable);
  EXPECT_EQ(cfg::GetLANSubnetSharing(bID_)->List.size(), model::Items(GetLANSubnetSharingConfig(bID_, plane_)->List).size());
  EXPECT_EQ(cfg::GetRouteToExit(bID_)->DNS, GetRouteToExitConfig(bID_, plane_)->DNS);
  // The comparisons above would also pass if B had accepted the changes, since both sides would
  // then agree. The literal values rule that out.
  EXPECT_EQ(cfg::GetTunnelModeByID(bID_), "high_throughput");
  EXPECT_FALSE(*cfg::GetExitNode(bID_));
}

TEST_F(A2ANetTest, AnnouncementsAtOnceEveryPeriodAndOnATrigger) {
  StartB();
  const std::string needle = "Received agent to agent info from peer " + selfID_;
  size_t seen = 0;
  // The next announcement B stored from A; lines read are kept in B's output.
  auto nextArrival = [&] {
    // Each ReadLine waits at most 1 s, so the 20 s deadline is looked at even when B is silent.
    // Lines are consumed as they are read, so the next call can match only a later announcement.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = b_->ReadLine(1s);
      if (line.find(needle) != std::string::npos) return ++seen, true;
    }
    return false;
  };
  auto arrivals = [&] {
    size_t n = 0;
    // Counts in B's whole kept output, not just unread lines. Moving on by one character after
    // each match keeps the search from finding the same one again.
    for (size_t at = 0; (at = b_->Output().find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  };

  util::ManualClock clock;
  util::TimerService timers(clock);
  plane_.timers = &timers;
  // Clearing the address that SetUp stored makes RunAgentToAgent wait before it announces
  // anything.
  tunnel_->Set("");
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  std::thread run([&, c = ctx] { RunAgentToAgent(c, plane_, wg); });
  ASSERT_TRUE(Eventually([&] { return timers.ArmedCount() > 0; }));
  clock.Advance(3s);  // no tunnel address yet: nothing announced

  tunnel_->Set("100.64.0.1/10");
  // One more second on the manual clock lets the waiting loop look again and find the address.
  clock.Advance(1s);
  ASSERT_TRUE(nextArrival()) << "at once";
  clock.Advance(10s);
  ASSERT_TRUE(nextArrival()) << "after a period";
  FireAgentToAgentInfoTrigger();
  ASSERT_TRUE(nextArrival()) << "after a trigger";

  // Each later pass carries a different subnet count, so an announcement that should
  // not have been sent is told apart from the ones that should.
  auto share = [&](int n) {
    std::vector<md::LANSubnet> list;
    for (int i = 0; i < n; ++i) list.push_back({"10.5" + std::to_string(i) + ".0.0/16", true});
    ASSERT_TRUE(cfg::SaveLANSubnetSharing(true, list, selfID_).ok());
  };
  auto arrivalWith = [&](int n) {
    // B's log line gives the number of subnets after the sender, and that number identifies the
    // pass.
    const std::string want = needle + ": " + std::to_string(n) + " LAN subnets";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (b_->ReadLine(1s).find(want) != std::string::npos) return true;
    }
    return false;
  };
  // The loop is stopped before counting so that no further pass can add to the total. It is joined
  // before wg.Wait because the loop itself puts the replay handler on wg.
  cancel();
  run.join();
  wg.Wait();
  EXPECT_EQ(arrivals(), 3u) << "one pass at once, one per period, one per trigger";

  // Only peers that are not "offline" are announced to.
  md::LinkStatus link;
  link.Status = "offline";
  links_.Store(bID_, link);
  // The offline pass goes out with one subnet and the relay pass with two, so a wrongly sent first
  // announcement would leave a line of its own.
  share(1);
  auto [passCtx, passCancel] = util::WithCancel(util::Background());
  AnnouncementPass(passCtx, plane_);
  link.Status = "relay";
  links_.Store(bID_, link);
  share(2);
  AnnouncementPass(passCtx, plane_);
  // Waiting for the second pass gives the check below an end point: by then B has had time to log
  // a wrongly sent first one.
  ASSERT_TRUE(arrivalWith(2));
  EXPECT_FALSE(b_->Saw(needle + ": 1 LAN subnets")) << "an offline peer got an announcement";
  passCancel();
}

// At start, what a departed neighbour left goes with its routes on the tunnel device;
// a present neighbour's and the agent's own rows stay.
TEST_F(A2ANetTest, DepartedNeighbourRowsAndTunnelRoutesGoAtStart) {
  // The device is made in the namespace, so its address and routes stay off the machine's own
  // network.
  auto made = ns_.Run([] { return tun::TUN::New(tun::kDefaultName, {tun::Address("100.64.0.1/10")}); });
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto dev = std::move(*made);
  ns_.Run([&] { ASSERT_TRUE(dev->Up().ok()); });
  // This peer has stored rows but no entry in the link table, which is what marks a neighbour as
  // departed.
  const std::string gone = thirdID_;
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(false, {{"10.20.0.0/16", true}, {"10.21.0.0/16", false}}, gone).ok());
  ASSERT_TRUE(cfg::SaveRouteToExit(gone, true, "x", "100.64.0.5", "", {"10.30.0.0/16"}).ok());
  ASSERT_TRUE(cfg::SaveDeviceInfo("kept", "linux", "12D3KooWPresentPeerPlaceholderForTheLinkTable").ok());
  ASSERT_TRUE(cfg::SaveExitNode(true, selfID_).ok());
  ns_.Run([&] { ASSERT_TRUE(dev->SetRoute("add", {"10.20.0.0/16", "10.30.0.0/16", "10.50.0.0/16"}).ok()); });
  // The loop calls this from its own thread, which is outside the namespace, so each call has to
  // enter it to reach the device.
  plane_.setRoute = [&](std::string_view action, const std::vector<std::string>& prefixes) {
    return ns_.Run([&] { return dev->SetRoute(action, prefixes); });
  };
  md::LinkStatus present;
  present.Status = "direct";
  // The entry in the link table is what saves this peer's device row from the cleanup.
  links_.Store("12D3KooWPresentPeerPlaceholderForTheLinkTable", present);

  util::ManualClock clock;
  util::TimerService timers(clock);
  plane_.timers = &timers;
  plane_.host = nullptr;  // nothing to announce to here
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  std::thread run([&, c = ctx] { RunAgentToAgent(c, plane_, wg); });
  // The clock is not advanced: SetUp already set the tunnel address, so the cleanup runs without
  // waiting for a timer.
  ASSERT_TRUE(Eventually([&] { return cfg::GetRouteToExitList()->size() == 0 && cfg::GetLANSubnetSharingList()->empty(); }));
  cancel();
  // Empty tables do not prove that the routes are gone too. Joining the loop first makes sure the
  // cleanup has finished before the routes are listed.
  run.join();
  wg.Wait();

  auto routes = ns_.Ip({"route", "show", "dev", "dp-tun0"});
  ASSERT_TRUE(routes.ok());
  EXPECT_EQ(routes->find("10.20.0.0/16"), std::string::npos) << *routes;
  EXPECT_EQ(routes->find("10.30.0.0/16"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("10.50.0.0/16"), std::string::npos) << *routes;  // not the neighbour's
  EXPECT_EQ(cfg::GetDeviceInfoList()->size(), 1u);
  EXPECT_TRUE(*cfg::GetExitNode(selfID_));
  // The device is released inside the namespace, before the fixture destroys it.
  ns_.Run([&] { dev.reset(); });
}

// A neighbour holds at most four of the answering agent's handler threads: with slow
// NAT detections, its fifth and sixth requests at once are reset, the others answered.
TEST_F(A2ANetTest, ANeighbourHoldsAtMostItsShareOfHandlers) {
  // A wait of 3 s in each detection keeps the first handlers busy while the other requests arrive.
  // With quick answers a handler could be free again in time, and all six might be served.
  StartB({"--nat-wait-ms", "3000"});
  std::atomic<int> answered{0}, reset{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 6; ++i) {
    askers.emplace_back([&] {
      auto r = SendCtlMsgWithResponse(node_.get(), "GetNATType", "", bID_);
      (r.ok() ? answered : reset)++;
    });
  }
  // All threads are joined before the counters are read, so each of the six requests has been
  // counted once: four answered and two reset.
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(reset.load(), 2);
  // Once they are answered, the neighbour is served again.
  EXPECT_EQ(GetNATType(bID_, plane_).NATType, "Restricted Cone");
}

}  // namespace
}  // namespace vantle::dataplane::agenttoagent
