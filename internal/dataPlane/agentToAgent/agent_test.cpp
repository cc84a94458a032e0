// The answering side and the operations over real stores (a profile database and a
// configuration file under a temporary root), without a node: the dispatch table, who
// may change what, the values a neighbour may hand over, the refusals of the
// operations, unreachable neighbours and the forgetting of departed ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/handler.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/service/services.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "model/json.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/peer/peer_id.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::agenttoagent {
namespace {

using namespace std::chrono_literals;

// Each call makes a new Ed25519 key, so two calls give different ids, and each is well-formed
// where an operation insists on a peer identifier, unlike the "not-a-peer" target used further
// down.
std::string NewPeerID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return p2p::peer::IDFromPrivateKey(*kp->priv)->String();
}

// The trigger is reached through a global function, so a signal may be left from an earlier step.
// Emptying it makes the next Triggered() speak only of what happens after this call.
void DrainTrigger() {
  while (AgentToAgentInfoTrigger().TryRecv()) {
  }
}
// Asking takes the signal out: after one signal the first call gives true and a second gives
// false.
bool Triggered() { return AgentToAgentInfoTrigger().TryRecv().has_value(); }

// A TCP listener on loopback, so the local services list has a service to edit.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind. It is known
  // only afterwards, which is why getsockname comes last.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A bound socket is not in the listening state until this call, and the tests need a listening
    // service.
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AgentTest : public ::testing::Test {
 protected:
  // Order matters: the database and directories come first, then the configuration, then the
  // profile that supplies self_, and only then the neighbours and hooks.
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(config::EnsureDirectories().ok());
    config::ConfigOutput c = config::DefaultConfig();
    c.HostName = "agent-b";
    c.Overlay.OnpremControllerHost = "ctl.example";
    config::UpdateVantleAgentCfg(c);
    ASSERT_TRUE(config::Rename("agent-b").ok());  // the file as the record
    auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
    ASSERT_TRUE(self.ok()) << self.error().Message();
    // The profile makes this id. Writing the node record under the same id gives this agent its
    // address, and operations called with self_ act on this agent rather than on a neighbour.
    self_ = self->Id;
    md::Node node;
    node.Id = self_;
    node.IpAddr = "100.64.0.2/10";
    ASSERT_TRUE(cfg::UpdateCfg(node).ok());
    ASSERT_TRUE(cfg::SetupPeer2Cfg(cfg::kModeAdd, admin_, "100.64.0.1/10", "agent-a", false, "linux", "", "", "", "",
                                   true)
                    .ok());
    ASSERT_TRUE(cfg::SetupPeer2Cfg(cfg::kModeAdd, other_, "100.64.0.3/10", "agent-c", false, "linux", "", "", "", "",
                                   true)
                    .ok());
    plane_.routes = &routes_;
    plane_.setRoute = [this](std::string_view action, const std::vector<std::string>& prefixes) {
      for (const auto& p : prefixes) routeCalls_.push_back(std::string(action) + " " + p);
      return util::Status();
    };
    // While this hook is set, the handler asks it and not the configuration's admin list, so
    // admin_ is the only administrator whatever the file says.
    plane_.adminPeers = [this] { return std::vector<std::string>{admin_}; };
    plane_.ownNetworks = [] { return std::vector<platform::IPNet>{{platform::IPAddr::V4(192, 168, 1, 0), 24}}; };
    // A fixed result keeps the slow real detection out of the tests; 4 is rated "Port Restricted
    // Cone" in the dispatch test.
    plane_.detectNAT = [] { return 4; };
    // Last, because the setup steps above may have sent signals themselves.
    DrainTrigger();
  }
  void TearDown() override { (void)database::Reset(); }

  // Takes the same encoded bytes through Serve as a stream would bring, but skips RecvHandler, so
  // its neighbour check and its limit on open streams play no part in these tests.
  Answer Ask(const std::string& from, std::string_view type, const std::string& payload) {
    return Serve(EncodeCtlMsg(type, payload, ""), from, plane_);
  }
  // The reply's error text and payload; the reply type checked.
  std::pair<std::string, std::string> Reply(const Answer& a, std::string_view type) {
    // EXPECT and not ASSERT, because ASSERT needs a void function. A reply that does not parse is
    // recorded as a failure and gives two empty strings.
    EXPECT_FALSE(a.reset) << type;
    auto msg = ParseCtlMsg(a.reply);
    EXPECT_TRUE(msg.ok()) << type;
    if (!msg) return {};
    EXPECT_EQ(msg->CtlType, ReplyType(type));
    return {msg->Error, std::string(msg->Data.begin(), msg->Data.end())};
  }
  // Everything a refused change could touch.
  std::string OwnState() {
    auto info = GetAgentToAgentInfo(plane_);
    EXPECT_TRUE(info.ok());
    // The whitelist section is left out of the compared text. The whitelist switch is added
    // separately as " wl", and the host name comes from the configuration in memory, so a refused
    // rename would show too.
    info->ServiceWhitelist.reset();
    auto wl = service::GetWhitelistEnabled();
    return model::ToJson(*info) + (wl && *wl ? " wl" : "") + " " + config::VANTLEAGENTCFG().HostName;
  }

  // Being a member, the root exists before SetUp opens the stores and outlives TearDown, which
  // resets the database first.
  platform::testing::TempRoot root_{"vantle-a2a"};
  std::string self_;
  const std::string admin_ = NewPeerID();
  const std::string other_ = NewPeerID();
  RouteState routes_;
  std::vector<std::string> routeCalls_;
  Plane plane_;
};

// One valid request of each type, as an administrator would send it.
std::string PayloadFor(std::string_view type, const std::string& servicePort, const std::string& self) {
  if (type == "GetServices") return R"({"refresh":true})";
  if (type == "EditService") {
    // The listed service with its whitelist mark flipped on.
    auto list = service::List(false);
    // Starts from the listed entry so that every field but the mark stays as listed; an edit that
    // differs elsewhere is refused, as BadValuesFailTheirRequest shows.
    for (auto svc : model::Items(list->Services)) {
      if (svc.Port != servicePort || svc.Protocol != "tcp") continue;
      svc.Whitelist = true;
      return model::ToJson(svc);
    }
    // With no such service listed, an empty one still decodes. That is enough for the refusal
    // test, since permission is checked before the edit is looked at.
    return "{}";
  }
  if (type == "SetDHTConfig") return R"({"enable":true})";
  if (type == "RenameConfig") return R"({"device_name":"renamed-b"})";
  if (type == "SetTunnelMode") return R"({"mode":"low_latency"})";
  if (type == "SetExitNodeConfig") return R"({"enable":true})";
  if (type == "SetServiceWhitelist") return R"({"enable":true})";
  if (type == "SetRouteToExitConfig") {
    // The route is sent as off because it and the home node exclude each other: the same run also
    // turns the home node on, and with both on whichever came second would be refused.
    return R"({"enable":false,"exit_node":{"device_name":"","ip":""},"dns":"","subnets":[]})";
  }
  if (type == "SetLANSubnetSharingConfig") return R"({"enable":true,"list":[{"subnet":"10.9.0.0/16","enable":true}]})";
  if (type == kAnnouncementType) {
    // The id must be that of the sending peer, so the caller passes the announcer's id as self,
    // not this agent's.
    return R"({"id":")" + self + R"(","device_info":{"device_name":"agent-a","os":"linux"},)"
           R"("exit_node_mode":{"enable":false},"lan_subnet_sharing":{"enable":false,"list":[]},)"
           R"("route_to_exit":{"enable":false,"exit_node":{"device_name":"","ip":""},"dns":"","subnets":[]},)"
           R"("tunnel_mode":{"mode":"high_throughput"},"dht_config":{"enable":false}})";
  }
  // The remaining types carry no payload.
  return "";
}

// Each entry of the table is sent with a left-out or unreadable payload, then a valid one from the
// administrator, then the same one from the other neighbour. The results are compared with the
// entry's own payload, trigger and changes marks, so a new entry is tested as soon as PayloadFor
// knows it.
TEST_F(AgentTest, DispatchTableOverEveryRequestType) {
  Listener svc;
  // The refresh must follow the Listener, or PayloadFor, which reads the list without refreshing,
  // would not find its port.
  ASSERT_TRUE(service::List(true).ok());
  for (const auto& k : RequestKinds()) {
    SCOPED_TRACE(std::string(k.type));
    const std::string payload = PayloadFor(k.type, svc.port(), admin_);
    if (k.type == kAnnouncementType) {
      Answer a = Ask(admin_, k.type, payload);
      EXPECT_FALSE(a.reset);
      // An announcement gets no answer: no reset and an empty reply mean it was stored.
      EXPECT_TRUE(a.reply.empty());
      EXPECT_EQ(cfg::GetDeviceInfo(admin_).DeviceName, "agent-a");
      continue;
    }
    // Payload: required ones cannot be left out, optional ones can, none are not read.
    Answer bare = Ask(admin_, k.type, k.payload == Payload::None ? "not json" : "");
    EXPECT_EQ(bare.reset, k.payload == Payload::Required);
    // The request without a payload may already have been carried out and have signalled. Without
    // this, the check below could count that signal for the valid request.
    DrainTrigger();
    auto [error, data] = Reply(Ask(admin_, k.type, payload), k.type);
    EXPECT_EQ(error, "");
    EXPECT_NE(data.find("\"status\":true"), std::string::npos) << data;
    EXPECT_EQ(Triggered(), k.trigger);
    // Everyone else may read, and may change nothing.
    auto [otherError, otherData] = Reply(Ask(other_, k.type, payload), k.type);
    if (k.changes) {
      EXPECT_EQ(otherError, "permission denied: peer " + other_ + " may not " + std::string(k.type));
      // A refusal still carries a record, with its status false, beside the error text.
      EXPECT_EQ(otherData, R"({"status":false})");
    } else {
      EXPECT_EQ(otherError, "");
    }
  }
  auto [error, data] = Reply(Ask(other_, "GetTransportCapability", ""), "GetTransportCapability");
  EXPECT_EQ(data, R"({"raw_vnet_stream":false,"ip_batch_stream":true,"ip_datagram":true,"status":true})");
  auto [natError, nat] = Reply(Ask(other_, "GetNATType", ""), "GetNATType");
  // This neighbour is no administrator and still gets the answer, made from the 4 of the detectNAT
  // hook.
  EXPECT_NE(nat.find("\"nat_type\":\"Port Restricted Cone\""), std::string::npos) << nat;
  // A reply type, or an unknown one, is no request.
  EXPECT_TRUE(Ask(admin_, "GetNATTypeResponse", "").reset);
  EXPECT_TRUE(Ask(admin_, "Reboot", "").reset);
}

// The payloads are valid ones, so that only the sender's lack of permission can be the reason for
// the refusal.
TEST_F(AgentTest, RefusedChangesChangeNothing) {
  const std::string before = OwnState();
  // Must exist before the requests, as the lines they log are counted at the end.
  logger::LogLines lines;
  for (const auto& k : RequestKinds()) {
    if (!k.changes) continue;
    auto [error, data] = Reply(Ask(other_, k.type, PayloadFor(k.type, "22", other_)), k.type);
    EXPECT_NE(error.find("permission denied"), std::string::npos) << k.type;
  }
  EXPECT_EQ(OwnState(), before);
  // One audit line per change asked for.
  EXPECT_EQ(lines.Matching("agent-to-agent change refused").size(), 8u) << lines.Text();
}

TEST_F(AgentTest, BadValuesFailTheirRequest) {
  Listener svc;
  ASSERT_TRUE(service::List(true).ok());
  const std::string before = OwnState();
  const std::pair<const char*, std::string> cases[] = {
      {"RenameConfig", R"({"device_name":""})"},
      {"RenameConfig", R"({"device_name":"a\nb"})"},
      {"RenameConfig", R"({"device_name":")" + std::string(64, 'x') + R"("})"},
      {"SetTunnelMode", R"({"mode":"turbo"})"},
      {"SetRouteToExitConfig", R"({"enable":true,"exit_node":{"device_name":"x","ip":"100.64.0.9"},"dns":"","subnets":[]})"},
      {"SetRouteToExitConfig", R"({"enable":true,"exit_node":{"device_name":"a","ip":"100.64.0.1"},"dns":"8.8.8.8;x","subnets":[]})"},
      {"SetRouteToExitConfig", R"({"enable":true,"exit_node":{"device_name":"a","ip":"100.64.0.1"},"dns":"","subnets":["junk"]})"},
      {"SetLANSubnetSharingConfig", R"({"enable":true,"list":[{"subnet":"0.0.0.0/1","enable":true}]})"},
      {"SetLANSubnetSharingConfig", R"({"enable":true,"list":[{"subnet":"100.64.0.1/32","enable":true}]})"},
      {"EditService", R"({"port":")" + svc.port() + R"(","protocol":"tcp","listen_ip":"127.0.0.1","whitelist":true,"proxy_enabled":true})"},
      {"EditService", R"({"port":")" + svc.port() + R"(","protocol":"tcp","listen_ip":"0.0.0.0","whitelist":true})"},
  };
  for (const auto& [type, payload] : cases) {
    auto [error, data] = Reply(Ask(admin_, type, payload), type);
    EXPECT_NE(error, "") << type << " " << payload;
  }
  // Compared once after all the cases, so a value stored before its request failed would show
  // here.
  EXPECT_EQ(OwnState(), before);
  // A route to a neighbour's address passes.
  auto [error, data] = Reply(Ask(admin_, "SetRouteToExitConfig",
                                 R"({"enable":true,"exit_node":{"device_name":"a","ip":"100.64.0.1"},"dns":"1.1.1.1","subnets":["0.0.0.0/0"]})"),
                             "SetRouteToExitConfig");
  EXPECT_EQ(error, "");
  // The shared route state remembers the address of the exit node in use.
  EXPECT_EQ(routes_.routeToExit, "100.64.0.1");
}

TEST_F(AgentTest, AnAdministratorsRenameKeepsTheOtherSections) {
  ASSERT_TRUE(util::WriteFileAtomic(config::ConfigFilePath(),
                                    "agent:\n  host_name: agent-b\noverlay:\n  onprem_controller_host: ctl.example\n"
                                    "agent_to_agent:\n  admin_peers: [" + admin_ + "]\n",
                                    0600)
                  .ok());
  // Brings the memory in line with the file just written, so the rename starts from a
  // configuration that has the extra sections.
  config::UpdateVantleAgentCfg(config::LoadConfig().config);
  // The permission comes from the adminPeers hook; the admin_peers entry in the file is there only
  // to see whether it survives.
  auto [error, data] = Reply(Ask(admin_, "RenameConfig", R"({"device_name":"renamed-b"})"), "RenameConfig");
  EXPECT_EQ(error, "");
  // Reads the file again and not the memory, since a rename that rewrote the file from a few
  // fields would lose sections only there.
  auto file = YAML::LoadFile(config::ConfigFilePath());
  EXPECT_EQ(file["agent"]["host_name"].as<std::string>(), "renamed-b");
  EXPECT_EQ(file["overlay"]["onprem_controller_host"].as<std::string>(), "ctl.example");
  EXPECT_EQ(file["agent_to_agent"]["admin_peers"][0].as<std::string>(), admin_);
}

// Routing through another home node and being one exclude each other. Each is enabled first in
// turn, and the second must be refused with its own message.
TEST_F(AgentTest, HomeNodeRefusalsBothWays) {
  md::RouteToExitInput route{true, {"agent-a", "100.64.0.1"}, "", {}};
  ASSERT_TRUE(SetRouteToExitConfig(self_, plane_, route).ok());
  auto exit = SetExitNodeConfig(self_, plane_, true);
  ASSERT_FALSE(exit.ok());
  EXPECT_EQ(exit.error().Message(), "Home Node cannot be enabled when Route to Home Node is enabled");
  // The refused call must not have stored the mode before failing.
  EXPECT_FALSE(*cfg::GetExitNode(self_));
  EXPECT_TRUE(SetExitNodeConfig(self_, plane_, false).ok());  // disabling always passes

  // The route has to go off first, or enabling the home node would be refused again.
  route.Enable = false;
  ASSERT_TRUE(SetRouteToExitConfig(self_, plane_, route).ok());
  ASSERT_TRUE(SetExitNodeConfig(self_, plane_, true).ok());
  route.Enable = true;
  auto again = SetRouteToExitConfig(self_, plane_, route);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Route to Home Node cannot be enabled when Home Node is enabled");
  EXPECT_FALSE(GetRouteToExitConfig(self_, plane_)->Enable);
}

TEST_F(AgentTest, UnreachableNeighbour) {
  // No node: every exchange fails as with a neighbour that cannot be reached.
  ASSERT_TRUE(cfg::SaveTunnelMode("low_latency", admin_).ok());
  // The exchange fails, so the copy stored above is the answer; the next line asks for a neighbour
  // without a copy and gets the default mode.
  EXPECT_EQ(GetTunnelMode(admin_, plane_)->Mode, "low_latency");
  EXPECT_EQ(GetTunnelMode(other_, plane_)->Mode, "high_throughput");
  auto exit = GetExitNodeConfig(other_, plane_);
  ASSERT_TRUE(exit.ok());
  EXPECT_FALSE(exit->Enable);
  // Status stays true: a neighbour without a stored row is reported as off, not as an error.
  EXPECT_TRUE(exit->Status);
  auto nat = GetNATType(admin_, plane_);
  // The NAT type falls back to "Unknown" instead of an error.
  EXPECT_EQ(nat.NATType, "Unknown");
  EXPECT_TRUE(nat.Status);

  auto set = SetExitNodeConfig(admin_, plane_, true);
  ASSERT_TRUE(set.ok());
  // The change is kept in the local copy and queued for replay, and Pending tells the caller that
  // the neighbour has not taken it yet.
  EXPECT_TRUE(set->Pending);
  EXPECT_EQ(model::ToJson(*set), R"({"status":true,"pending":true})");
  EXPECT_TRUE(*cfg::GetExitNode(admin_));
  EXPECT_TRUE(cfg::GetAgentToAgentPendingTask(admin_).ok());
  // The pending key is written only when true, so an ordinary success has just the status.
  EXPECT_EQ(model::ToJson(md::Output{true, false}), R"({"status":true})");

  // A target that is not a peer identifier stores and queues nothing.
  auto bad = SetTunnelMode("low_latency", "not-a-peer", plane_);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(GetTunnelMode("not-a-peer", plane_).ok());
  // The one task is admin_'s from above; the refused target added none.
  EXPECT_EQ(cfg::GetAgentToAgentPendingTaskList()->size(), 1u);
  // Unlike the settings above, these two give an error when the neighbour cannot be reached.
  EXPECT_FALSE(GetTransportCapability(admin_, plane_).ok());
  EXPECT_FALSE(EditService(admin_, plane_, md::Service{}).ok());
}

TEST_F(AgentTest, ExitNodeListHasThisAgentLastOnlyWhenItsStoredModeIsOn) {
  ASSERT_TRUE(cfg::SaveExitNode(true, other_).ok());
  ASSERT_TRUE(cfg::SaveDeviceInfo("agent-c", "linux", other_).ok());
  md::Node node;
  node.Id = self_;
  node.IpAddr = "100.64.0.2/10";
  node.ExitNode = true;  // the node record's flag alone does not list it
  ASSERT_TRUE(cfg::UpdateCfg(node).ok());
  auto list = GetExitNodeList();
  ASSERT_TRUE(list.ok());
  // Only other_ is listed, though this agent's node record has the flag set.
  ASSERT_EQ(model::Items(list->List).size(), 1u);
  EXPECT_EQ(model::Items(list->List)[0].IP, "100.64.0.3");
  // The flag does answer this query, so the list and the single query draw on different records
  // for this agent.
  EXPECT_TRUE(GetExitNodeConfig(self_, plane_)->Enable);

  ASSERT_TRUE(cfg::SaveExitNode(true, self_).ok());
  list = GetExitNodeList();
  ASSERT_EQ(model::Items(list->List).size(), 2u);
  EXPECT_EQ(model::Items(list->List)[1].DeviceName, "agent-b");
  // The list gives the bare address, without the /10 of the node record.
  EXPECT_EQ(model::Items(list->List)[1].IP, "100.64.0.2");
}

TEST_F(AgentTest, Announcements) {
  std::string info = PayloadFor(kAnnouncementType, "", admin_);
  // Another peer's id: dropped.
  EXPECT_TRUE(Ask(other_, kAnnouncementType, info).reset);
  EXPECT_EQ(cfg::GetDeviceInfo(admin_).DeviceName, "agent-a");  // from its neighbour record only
  // Shows that the dropped announcement stored no device row; the name on the line above comes
  // from elsewhere.
  EXPECT_TRUE(cfg::GetDeviceInfoList()->empty());

  // Bad subnets dropped before storing; the good ones kept.
  const std::string sharing = R"("lan_subnet_sharing":{"enable":true,"list":[{"subnet":"10.9.0.0/16","enable":true},)"
                              R"({"subnet":"0.0.0.0/1","enable":true},{"subnet":"192.168.1.0/25","enable":true}]})";
  // The position is found in info and used on an equal copy. The length is that of the empty
  // section, so that literal has to match the text in PayloadFor exactly, or the cut would be
  // wrong.
  const std::string withSubnets =
      std::string(info).replace(info.find(R"("lan_subnet_sharing")"), std::string(R"("lan_subnet_sharing":{"enable":false,"list":[]})").size(), sharing);
  EXPECT_FALSE(Ask(admin_, kAnnouncementType, withSubnets).reset);
  auto stored = cfg::GetLANSubnetSharing(admin_);
  ASSERT_EQ(stored->List.size(), 1u);
  EXPECT_EQ(stored->List[0].Subnet, "10.9.0.0/16");

  // While a change waits for replay, announcements leave the copies alone.
  ASSERT_TRUE(cfg::SaveTunnelMode("low_latency", admin_).ok());
  ASSERT_TRUE(cfg::SaveAgentToAgentPendingTask(admin_).ok());
  EXPECT_FALSE(Ask(admin_, kAnnouncementType, info).reset);
  // The announcement says high_throughput and has an empty subnet list. It is accepted without a
  // reset, yet neither value replaces the copy until the task is removed.
  EXPECT_EQ(cfg::GetTunnelModeByID(admin_), "low_latency");
  EXPECT_EQ(cfg::GetLANSubnetSharing(admin_)->List.size(), 1u);
  ASSERT_TRUE(cfg::RemoveAgentToAgentPendingTask(admin_).ok());
  EXPECT_FALSE(Ask(admin_, kAnnouncementType, info).reset);
  EXPECT_EQ(cfg::GetTunnelModeByID(admin_), "high_throughput");
}

TEST_F(AgentTest, DepartedNeighboursAreForgottenWithTheirRoutes) {
  const std::string gone = NewPeerID();
  ASSERT_TRUE(cfg::SaveDeviceInfo("gone", "linux", gone).ok());
  // The second subnet is switched off, so no route to it is to be withdrawn.
  ASSERT_TRUE(cfg::SaveLANSubnetSharing(false, {{"10.20.0.0/16", true}, {"10.21.0.0/16", false}}, gone).ok());
  ASSERT_TRUE(cfg::SaveRouteToExit(gone, true, "x", "100.64.0.1", "", {"10.30.0.0/16"}).ok());
  ASSERT_TRUE(cfg::SaveAgentToAgentPendingTask(gone).ok());
  ASSERT_TRUE(cfg::SaveExitNode(true, self_).ok());
  ASSERT_TRUE(cfg::SaveDeviceInfo("agent-a", "linux", admin_).ok());
  LinkTable links;
  // Only admin_ has a link, which makes "gone" the departed one. The own id has none either and is
  // kept by a separate check.
  links.Store(admin_, md::LinkStatus{});
  plane_.links = &links;
  ASSERT_TRUE(CleanupAgentToAgentData(plane_).ok());
  EXPECT_EQ(routeCalls_, (std::vector<std::string>{"remove 10.30.0.0/16", "remove 10.20.0.0/16"}));
  // The row left is admin_'s.
  EXPECT_EQ(cfg::GetDeviceInfoList()->size(), 1u);
  EXPECT_FALSE(cfg::GetAgentToAgentPendingTask(gone).ok());
  EXPECT_TRUE(*cfg::GetExitNode(self_));  // the agent's own rows stay
}

// The announcement loop waits for the tunnel address; then any number of trigger
// signals sent while a pass runs leave exactly one more pass.
TEST_F(AgentTest, TriggersDuringAPassGiveOneMorePass) {
  // Time moves only through Advance, so the test decides when the loop's timers fire.
  util::ManualClock clock;
  util::TimerService timers(clock);
  plane_.timers = &timers;
  // Guards address, which the loop's thread reads while the test writes it.
  std::mutex mu;
  std::string address;
  plane_.tunnelAddress = [&] {
    std::lock_guard lk(mu);
    return address;
  };
  std::atomic<int> passes{0};
  // Starting at 99 keeps a value that was never written from passing for the expected 1 or 0.
  std::atomic<size_t> slotAfterSignals{99}, slotAfterSecond{99};
  plane_.afterPass = [&] {
    const int n = ++passes;
    if (n == 1) {
      // Sent from inside the first pass, so all five arrive before the loop can take one.
      for (int i = 0; i < 5; ++i) FireAgentToAgentInfoTrigger();
      slotAfterSignals = AgentToAgentInfoTrigger().Len();
    } else if (n == 2) {
      slotAfterSecond = AgentToAgentInfoTrigger().Len();
    }
  };
  logger::LogLines lines;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::WaitGroup wg;
  std::thread run([&, c = ctx] { RunAgentToAgent(c, plane_, wg); });
  // Advancing before the loop has armed its timer would move the clock with nothing to fire, and
  // the loop would then wait for good.
  ASSERT_TRUE(util::testutil::Eventually([&] { return timers.ArmedCount() > 0; }));
  clock.Advance(1s);
  ASSERT_TRUE(util::testutil::Eventually(
      [&] { return !lines.Matching("IP address not set yet, waiting to start agent to agent module").empty(); }));
  // The logged line proves the loop has looked and found no address, so zero passes here means it
  // waited.
  EXPECT_EQ(passes.load(), 0);
  {
    std::lock_guard lk(mu);
    address = "100.64.0.2/10";
  }
  clock.Advance(1s);
  ASSERT_TRUE(util::testutil::Eventually([&] { return passes.load() >= 2; }));
  EXPECT_EQ(slotAfterSignals.load(), 1u);  // one kept, four dropped
  EXPECT_EQ(slotAfterSecond.load(), 0u);   // the one more pass took it: no third
  cancel();
  // The thread uses this function's locals by reference, so it must end before they go. Joining
  // also makes the last count final, which rules out a late third pass.
  run.join();
  wg.Wait();
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace vantle::dataplane::agenttoagent
