// The management operations against a recording event socket (the real server and
// client), a stand-in lifecycle and a real SQLite file.
#include "internal/dataPlane/dataPlane/management.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/dataPlane/plane_control_testing.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/eventSender/event_server.h"
#include "util/blocking_pool.h"

namespace vantle::dataplane::dataplane {
namespace {

using json = nlohmann::json;
using Event = std::pair<std::string, json>;

// The events the fixture records. Each is answered by a recorder instead of the plane's own
// handler, so a change seen in the plane during these tests was made directly by the operation.
const char* kDataPlaneEvents[] = {"DP-NewJoinedPeer", "DP-RemoveJoinedPeer", "DP-ExitNode", "DP-RouteToExitNode",
                                  "DP-UpdateTunAddr"};

// Also builds the node's own settings, with an empty ID.
md::Node Neighbor(std::string id, std::string ip, std::vector<std::string> lan = {}) {
  md::Node n;
  n.Id = std::move(id);
  n.IpAddr = std::move(ip);
  n.LAN = std::move(lan);
  return n;
}

md::Link LinkOf(std::vector<std::string> ids) {
  md::Link l;
  std::vector<md::LinkNeighbor> ns;
  for (auto& id : ids) ns.push_back({std::move(id)});
  l.Neighbor = std::move(ns);
  return l;
}

// Operations on m_ send their events through the real client and socket to server_, whose table_
// only records them and answers. Lifecycle calls go to control_, storage to the database of the
// base fixture.
class ManagementTest : public cfg::CfgTest {
 protected:
  // The base set-up comes first because the node record is created in its storage. The test starts
  // with a running plane: control_.running is true by default and NodeStatus is set to match.
  void SetUp() override {
    cfg::CfgTest::SetUp();
    ASSERT_TRUE(cfg::GetOrInitCfg(cfg::kDataPlaneIface));
    for (const char* e : kDataPlaneEvents) {
      // Runs on a thread of the server's pool, hence the lock. The event is recorded even when it
      // is refused, so a test that sets refusal_ has to drain the refused events as well.
      table_.Register(e, [this, e](const json& data) {
        std::lock_guard lk(mu_);
        events_.emplace_back(e, data);
        return refusal_.empty() ? json::object() : json{{"error", refusal_}};
      });
    }
    eventsender::EventServerOptions o;
    o.pool = &pool_;
    auto s = eventsender::EventServer::Start(table_, o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    control_.plane = std::make_shared<DataPlane>(1280, forwarding::BuildOptions{});
    control_.plane->NodeStatus = true;
  }

  DataPlane& plane() { return *control_.plane; }
  // Both flags change together: control_ then reports no running plane, and the plane itself
  // agrees. The plane object stays current, so operations that use the current plane still reach
  // it.
  void StopPlane() {
    control_.running = false;
    plane().NodeStatus = false;
  }
  // Takes the recorded events away, so each expectation sees just those sent since the previous
  // call. Names drains the list in the same way.
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    auto out = std::move(events_);
    events_.clear();
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& [name, data] : Events()) out.push_back(name);
    return out;
  }
  std::vector<std::string> StoredIds() {
    std::vector<std::string> out;
    const auto list = cfg::GetPeerCfgList();
    for (const auto& p : model::Items(*list)) out.push_back(p.Id);
    return out;
  }

  // The server gets the pool by pointer; declared before it, the pool is destroyed after it.
  util::BlockingPool pool_;
  eventsender::Dispatcher table_;
  std::unique_ptr<eventsender::EventServer> server_;
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  std::string refusal_;        // set while no event is in flight
  testing::FakeControl control_;
  // Declared after control_, whose address it keeps. The shorter event limit bounds a test whose
  // event gets no answer.
  Management m_{ManagementEnv{&control_, kIpsetPath, std::chrono::seconds(10)}};
};

// Each case fails one check, and some would fail a later one too, which fixes the order: the exit
// conflict comes before the stopped plane, and the stopped plane before the missing timeout.
TEST_F(ManagementTest, SetNodeChecksInOrder) {
  struct Case {
    const char* name;
    md::Node node;
    // True: no running plane, while the current one still has an address. False: running, with an
    // empty address.
    bool stoppedWithAddress;
    std::string ipset;
    std::string error;
  };
  md::Node conflict;
  conflict.ExitNode = true;
  conflict.RouteToExit = "10.0.0.9";
  conflict.Auth = true;  // also without a timeout: the conflict is reported first
  md::Node badDns;
  // The text before the line break is a valid address by itself, so the check has to cover the
  // whole string.
  badDns.DNS = "1.1.1.1\nnameserver 6.6.6.6";
  md::Node noTimeout;
  noTimeout.Auth = true;
  md::Node withAuth = noTimeout;
  // A timeout of 30 passes the timeout check, which leaves the missing ipset as the only reason to
  // fail.
  withAuth.AuthTimeout = 30;
  const Case cases[] = {
      {"conflict", conflict, true, kIpsetPath, "'exit_node' cannot be true while 'route_to_exit' is not empty"},
      {"dns", badDns, false, kIpsetPath, "dns must be an IPv4 address"},
      {"stopped", noTimeout, true, kIpsetPath,
       "the dataplane is disabled, please enable it before proceeding with the configuration"},
      {"auth timeout", noTimeout, false, kIpsetPath, "auth_timeout must be greater than 0"},
      {"no ipset", withAuth, false, "/nonexistent/ipset", "ipset kernel module is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.running = !c.stoppedWithAddress;
    plane().Cfg.IpAddr = c.stoppedWithAddress ? "10.0.0.1/24" : "";
    // The ipset path is fixed at construction, so each case needs its own instance.
    Management m(ManagementEnv{&control_, c.ipset, std::chrono::seconds(10)});
    md::SetNodeInput in;
    in.Node = c.node;
    // A marker: if anything were stored before the failing check, the stored site name would no
    // longer be empty.
    in.Node.SiteName = "changed";
    auto st = m.SetNode(in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(cfg::GetCfg()->SiteName, "");
    EXPECT_TRUE(Events().empty());
  }
  // The installed ipset, by its absolute path, passes the check.
  if (::access(kIpsetPath, X_OK) == 0) {
    control_.running = true;
    md::SetNodeInput in;
    in.Node = withAuth;
    EXPECT_TRUE(m_.SetNode(in).ok());
    EXPECT_TRUE(cfg::GetCfg()->Auth);
  }
}

TEST_F(ManagementTest, SetNodeEventsAndStorage) {
  // The plane starts from the stored settings, so what differs later comes from the input.
  plane().Cfg = *cfg::GetCfg();
  plane().Cfg.IpAddr = "10.0.0.1/24";
  const json exitOff{{"enableExit", false}, {"ipAddr", "10.0.0.1/24"}};
  // The disable payload carries an empty array, not null, and an empty dns even when the node has
  // a DNS server set.
  const json routeOff{{"action", "disable"}, {"masqueradeSubnet", json::array()}, {"routeToExit", ""}, {"dns", ""}};

  md::SetNodeInput in;
  in.Node = Neighbor("", "10.0.0.1/24");
  in.Node.DNS = "8.8.8.8";
  in.SecureOption.DisableDHT = true;
  in.SecureOption.DisableUDPHolePunch = true;
  ASSERT_TRUE(m_.SetNode(in).ok());
  // Both switch-off events are sent although neither role was on.
  EXPECT_EQ(Events(), (std::vector<Event>{{"DP-ExitNode", exitOff}, {"DP-RouteToExitNode", routeOff}}));
  EXPECT_EQ(cfg::GetCfg()->DNS, "8.8.8.8");
  EXPECT_EQ(plane().Cfg.DNS, "8.8.8.8");
  EXPECT_TRUE(cfg::GetSecureOptionCfg()->DisableUDPHolePunch);  // stored as given

  // Choosing an exit neighbour sends the enable last, after the exit-node role is off and the
  // former route is disabled. The node's LAN becomes the masquerade subnets.
  in.Node.RouteToExit = "10.0.0.9";
  in.Node.LAN = std::vector<std::string>{"192.168.5.0/24"};
  ASSERT_TRUE(m_.SetNode(in).ok());
  const json enable{{"action", "enable"},
                    {"masqueradeSubnet", {"192.168.5.0/24"}},
                    {"routeToExit", "10.0.0.9"},
                    {"dns", "8.8.8.8"}};
  EXPECT_EQ(Events(), (std::vector<Event>{{"DP-ExitNode", exitOff},
                                          {"DP-ExitNode", exitOff},
                                          {"DP-RouteToExitNode", routeOff},
                                          {"DP-RouteToExitNode", enable}}));
  // Neither call restarted the plane; a restart would show here as "disable" and "enable".
  EXPECT_TRUE(control_.Calls().empty());

  // A refused event ends the operation before anything is stored.
  refusal_ = "data plane is not running";
  in.Node.SiteName = "refused";
  auto st = m_.SetNode(in);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "error: data plane is not running");
  EXPECT_EQ(cfg::GetCfg()->SiteName, "");
}

TEST_F(ManagementTest, SecureOptionChanges) {
  plane().Cfg = *cfg::GetCfg();
  // With the plane's options equal to the stored ones, the option flipped below is the only
  // difference SetNode can find.
  plane().SecureOption = *cfg::GetSecureOptionCfg();
  md::SetNodeInput in;
  in.SecureOption = *cfg::GetSecureOptionCfg();
  // Flipped rather than set, so it is a change whatever the stored default is.
  in.SecureOption.DisableDHT = !in.SecureOption.DisableDHT;
  ASSERT_TRUE(m_.SetNode(in).ok());
  EXPECT_TRUE(control_.Calls().empty());  // the DHT is switched, the plane not restarted
  EXPECT_EQ(plane().SecureOption.DisableDHT, in.SecureOption.DisableDHT);

  in.SecureOption.DisableRelayTransport = true;
  ASSERT_TRUE(m_.SetNode(in).ok());
  // Changing the relay transport option takes a full restart. The list was empty before this call,
  // so both entries belong to it.
  EXPECT_EQ(control_.Calls(), (std::vector<std::string>{"disable", "enable"}));
  EXPECT_TRUE(cfg::GetSecureOptionCfg()->DisableRelayTransport);
}

// One sequence in which each step starts from the state the previous one left, so the steps cannot
// be reordered.
TEST_F(ManagementTest, NeighbourListsAndLinks) {
  const std::string a = "12D3KooWAAAA", b = "12D3KooWBBBB";
  // No running plane: storage only.
  StopPlane();
  ASSERT_TRUE(m_.AddNeighbor({Neighbor(a, "10.0.0.2/24"), Neighbor(b, "10.0.0.3/24")}).ok());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{a, b}));
  // The current plane's neighbour list follows storage even while the plane is stopped.
  EXPECT_EQ(plane().Peers.size(), 2u);

  // The flags are set by hand instead of enabling through the lifecycle, so nothing joins from
  // storage and the event list stays empty.
  control_.running = true;
  plane().NodeStatus = true;
  ASSERT_TRUE(m_.AddNeighbor({Neighbor(a, "10.0.0.2/24"), Neighbor(b, "10.0.0.3/24")}).ok());
  EXPECT_TRUE(Events().empty());  // nothing changed

  // Starting a started link does nothing; stopping it announces its removal.
  ASSERT_TRUE(m_.Start(LinkOf({a})).ok());
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(m_.Stop(LinkOf({a})).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"DP-RemoveJoinedPeer"});
  // The stop is stored too, and the edits below depend on it.
  EXPECT_FALSE(cfg::GetPeerCfg(a)->Status);

  // A stopped neighbour's LAN changes quietly; its address is announced again.
  ASSERT_TRUE(m_.EditNeighbor(a, Neighbor(a, "10.0.0.2/24", {"192.168.7.0/24"})).ok());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(cfg::GetPeerCfg(a)->LAN, "192.168.7.0/24");
  ASSERT_TRUE(m_.EditNeighbor(a, Neighbor(a, "10.0.0.12/24", {"192.168.7.0/24"})).ok());
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "DP-RemoveJoinedPeer");
  EXPECT_EQ(ev[0].second["ip_addr"], "10.0.0.2/24");
  EXPECT_EQ(ev[1].first, "DP-NewJoinedPeer");
  EXPECT_EQ(ev[1].second["ip_addr"], "10.0.0.12/24");

  // The empty list removes every neighbour.
  ASSERT_TRUE(m_.AddNeighbor({}).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"DP-RemoveJoinedPeer", "DP-RemoveJoinedPeer"}));
  EXPECT_TRUE(StoredIds().empty());
  EXPECT_TRUE(plane().Peers.empty());
}

TEST_F(ManagementTest, DeleteNeighbour) {
  const std::string a = "12D3KooWAAAA";
  ASSERT_TRUE(m_.AddNeighbor({Neighbor(a, "10.0.0.2/24")}).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"DP-NewJoinedPeer"});
  refusal_ = "busy";
  EXPECT_EQ(m_.DeleteNeighbor(a).error().Message(), "error: busy");
  // The removal is announced before storage is touched, so a refusal leaves the neighbour stored
  // and the delete can be repeated.
  EXPECT_EQ(StoredIds(), std::vector<std::string>{a});  // nothing removed
  // The refused removal was recorded as well; it is drained below so that the next check sees the
  // second delete's event alone.
  refusal_.clear();
  (void)Events();
  // The neighbour's announced whitelist closes every service towards it, until it is
  // forgotten with the neighbour.
  md::ServicesOutput closed;
  // Enabled with no service listed, so nothing is allowed.
  closed.WhitelistEnabled = true;
  service::SetPeerWhitelistServices(a, closed);
  namespace pkt = forwarding::testpkt;
  const auto udp = pkt::Udp(pkt::kSelf, pkt::kPeerA, 40000, 9);
  EXPECT_FALSE(service::IsPacketAllowedByWhitelistForPeer(a, udp));
  ASSERT_TRUE(m_.DeleteNeighbor(a).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"DP-RemoveJoinedPeer"});
  EXPECT_TRUE(StoredIds().empty());
  // The same packet passes now: a peer without whitelist state is not restricted.
  EXPECT_TRUE(service::IsPacketAllowedByWhitelistForPeer(a, udp));
}

TEST_F(ManagementTest, StatusLiveAndStored) {
  const std::string a = "12D3KooWAAAA", b = "12D3KooWBBBB";
  // Added in reverse, so finding a first below shows that the result is sorted and not in
  // insertion order.
  ASSERT_TRUE(m_.AddNeighbor({Neighbor(b, "10.0.0.3/24"), Neighbor(a, "10.0.0.2/24")}).ok());
  plane().Cfg.Id = "self";
  plane().Cfg.IpAddr = "10.0.0.1/24";
  // With equal jitter, the two latencies lie on either side of the quality limit: 100.0 still
  // gives "Good", 100.5 gives "Bad".
  for (const auto& [id, lat] : {std::pair{b, 100.5}, std::pair{a, 100.0}}) {
    md::LinkStatus l;
    l.Status = "direct";
    l.Latency = lat;
    l.Jitter = 30;
    l.TxPerSec = 7;
    l.DailyTraffic = {100, 10};
    plane().LinkStatus.Store(id, l);
  }
  md::StatusOutput live = m_.GetStatus();
  EXPECT_EQ(live.Id, "self");
  EXPECT_TRUE(live.Status);
  EXPECT_TRUE(live.NodeStatus.Status);
  // The tunnel address is reported without its prefix length.
  EXPECT_EQ(live.NodeStatus.TunnelIP, "10.0.0.1");
  // The node's daily traffic is the sum over its links: 100 + 100 sent, 10 + 10 received.
  EXPECT_EQ(live.NodeStatus.DailyTraffic.Tx, 200);
  EXPECT_EQ(live.NodeStatus.DailyTraffic.Rx, 20);
  ASSERT_EQ(model::Items(live.NeighborStatus).size(), 2u);
  EXPECT_EQ((*live.NeighborStatus)[0].Id, a);
  EXPECT_EQ((*live.NeighborStatus)[0].Quality, "Good");
  EXPECT_EQ((*live.NeighborStatus)[1].Quality, "Bad");
  EXPECT_EQ((*live.NeighborStatus)[1].TX, 7);

  StopPlane();
  md::StatusOutput stored = m_.GetStatus();
  // The outer status stays true without a running plane; the one inside NodeStatus tells whether
  // it runs.
  EXPECT_TRUE(stored.Status);
  EXPECT_FALSE(stored.NodeStatus.Status);
  ASSERT_EQ(model::Items(stored.NeighborStatus).size(), 2u);
  for (const auto& n : *stored.NeighborStatus) {
    // The plane's link table still holds the "direct" entries stored above, so these values show
    // that a stopped plane's links are not consulted.
    EXPECT_EQ(n.Status, "offline");
    EXPECT_EQ(n.Protocol, "unknown");
    EXPECT_EQ(n.EndPoint, "unknown");
    EXPECT_EQ(n.Quality, "Offline");
  }
  EXPECT_EQ((*stored.NeighborStatus)[0].Id, a);
  EXPECT_EQ((*stored.NeighborStatus)[0].TunnelIP, "10.0.0.2");
}

TEST_F(ManagementTest, NodeListsAndExitSubnets) {
  md::Node own;
  // Written straight to storage, past SetNode's checks and events.
  ASSERT_TRUE(cfg::UpdateCfg(own));
  auto node = m_.GetNode();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Node.LAN, std::vector<std::string>{});  // an empty LAN is an empty list
  EXPECT_TRUE(node->SecureOption.DisableDHT);

  // The stored exit node is compared with the neighbours' addresses exactly.
  own.RouteToExit = "10.0.0.1";
  ASSERT_TRUE(cfg::UpdateCfg(own));
  ASSERT_TRUE(m_.AddNeighbor({Neighbor("12D3KooWAAAA", "10.0.0.10/24")}).ok());
  (void)Events();
  ASSERT_TRUE(m_.SetRouteSubnetToExit({"8.8.0.0/16"}).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"DP-RouteToExitNode"});
  // No neighbour has the stored exit address, so the route is switched off and cleared, while the
  // new subnets are still kept.
  EXPECT_EQ(cfg::GetCfg()->RouteToExit, "");
  EXPECT_EQ(plane().Routes.subnets, std::vector<std::string>{"8.8.0.0/16"});

  own.RouteToExit = "10.0.0.10";
  ASSERT_TRUE(cfg::UpdateCfg(own));
  ASSERT_TRUE(m_.SetRouteSubnetToExit({}).ok());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(cfg::GetCfg()->RouteToExit, "10.0.0.10");
}

// Calls the dispatcher directly, without a socket, and follows one plane from stopped to running,
// to stopped, to absent.
TEST(DataPlaneEvents, DispatchByPlaneState) {
  testing::FakeControl control;
  control.plane = std::make_shared<DataPlane>(1280, forwarding::BuildOptions{});
  eventsender::Dispatcher d;
  RegisterDataPlaneEvents(d, control);
  control.running = false;
  EXPECT_EQ(d.Handle("DP-ExitNode", json{{"enableExit", true}, {"ipAddr", ""}}),
            (json{{"error", "data plane is not running"}}));
  EXPECT_EQ(d.Handle("DP-GetStatus", json())["_self"]["tunnel_ip"], "");  // the current plane answers
  EXPECT_EQ(d.Handle("DP-Up", json()), (json{{"error", ""}}));
  EXPECT_TRUE(control.running);
  // The event refused above now reaches the running plane; an empty object means success.
  EXPECT_EQ(d.Handle("DP-ExitNode", json{{"enableExit", true}, {"ipAddr", ""}}), json::object());
  EXPECT_TRUE(control.plane->ExitNode);
  EXPECT_EQ(d.Handle("DP-Down", json()), (json{{"error", ""}}));
  EXPECT_EQ(control.Calls(), (std::vector<std::string>{"enable", "disable"}));
  // Without a current plane even the status event, which a stopped plane could answer, fails.
  control.plane = nullptr;
  EXPECT_EQ(d.Handle("DP-GetStatus", json()), (json{{"error", "data plane is not running"}}));
}

}  // namespace
}  // namespace vantle::dataplane::dataplane
