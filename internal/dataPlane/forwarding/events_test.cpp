// The "DP-" event handlers on a plane record: what each payload changes and answers.
#include "internal/dataPlane/forwarding/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/plane_test_util.h"

namespace vantle::dataplane::forwarding {
namespace {

using json = nlohmann::json;
using testing::NewPeerID;
using testing::PlaneTest;

// What the handlers may change.
struct State {
  bool exitNode = false;
  std::string route, dns;
  std::vector<std::string> masquerade;
  size_t rules = 0;
  // Compares every field, so a handler that changes something besides what its case names fails
  // the case too.
  bool operator==(const State&) const = default;
};

// Takes the snapshot under the plane's own locks. The route lock is released before CfgMux is
// taken; RuleTableMux is then taken while CfgMux is still held.
State StateOf(DataPlane& p) {
  State s;
  s.exitNode = p.ExitNode;
  {
    std::lock_guard lk(p.Routes.routeToExitMu);
    s.route = p.Routes.routeToExit;
    s.dns = p.Routes.dns;
  }
  std::shared_lock lk(p.CfgMux);
  s.masquerade = p.MasqueradeSubnet;
  std::shared_lock rk(p.RuleTableMux);
  s.rules = p.RuleTable.size();
  return s;
}

class EventsTest : public PlaneTest {};

// Each case gets a new plane holding the values of start, runs one payload and checks both the
// reply and the whole state. That shows not only which payloads fail but also what a failing one
// has already changed.
TEST_F(EventsTest, PayloadsAndWhatTheyChange) {
  using Handler = json (*)(DataPlane&, const json&);
  // The handlers are called directly, so the event names serve only as keys here. A case with a
  // name missing from this map makes at() throw.
  const std::map<std::string, Handler> handlers = {
      {"DP-NewJoinedPeer", EventNewJoinedPeer}, {"DP-ExitNode", EventExitNode},
      {"DP-RouteToExitNode", EventRouteToExitNode}, {"DP-UpdateTunAddr", EventUpdateTunAddr},
      {"DP-AddForwardingRule", EventAddForwardingRule}, {"DP-RemoveForwardingRule", EventRemoveForwardingRule},
  };
  const State start{false, "10.0.0.9", "1.1.1.1", {"192.168.1.0/24"}, 0};
  struct Case {
    const char* event;
    const char* data;  // nullptr: no data
    std::string error;  // a prefix; "" for success
    State want;
  };
  // The route cases pin the order of steps. A masqueradeSubnet that is no list fails before
  // anything changes, but a list with the number 5 in it fails after route and dns are stored,
  // leaving the old subnets. Without a dns key the old dns stays, while "" clears it; a missing or
  // null subnet list empties the subnets.
  const Case cases[] = {
      {"DP-NewJoinedPeer", nullptr, "error joining new peer: ", start},
      {"DP-NewJoinedPeer", R"({"id":7})", "error unmarshalling peer config: ", start},
      {"DP-ExitNode", R"({"enableExit":"true","ipAddr":"10.0.0.1/24"})", "enableExit must be a boolean", start},
      {"DP-ExitNode", R"({"enableExit":true})", "ipAddr must be a string", start},
      {"DP-ExitNode", R"("on")", "error unmarshalling enable exit node data: ", start},
      {"DP-ExitNode", R"({"enableExit":true,"ipAddr":"","x":1})", "", {true, "10.0.0.9", "1.1.1.1", {"192.168.1.0/24"}, 0}},
      {"DP-RouteToExitNode", R"({"action":"disable","routeToExit":""})", "", {false, "", "1.1.1.1", {}, 0}},
      {"DP-RouteToExitNode", R"({"routeToExit":"10.0.0.7","masqueradeSubnet":"10.1.0.0/16"})",
       "masqueradeSubnet must be a list", start},
      {"DP-RouteToExitNode", R"({"routeToExit":"10.0.0.7","dns":"8.8.8.8","masqueradeSubnet":["10.1.0.0/16",5]})",
       "error unmarshalling masquerade subnet data: ", {false, "10.0.0.7", "8.8.8.8", {"192.168.1.0/24"}, 0}},
      {"DP-RouteToExitNode", R"({"routeToExit":"10.0.0.7","dns":"1.1.1.1\nnameserver 6.6.6.6"})",
       "dns must be an IPv4 address", start},
      {"DP-RouteToExitNode", R"({"routeToExit":null})", "routeToExit must be a string", start},
      {"DP-RouteToExitNode", R"({"routeToExit":"10.0.0.7","dns":"","masqueradeSubnet":null})", "",
       {false, "10.0.0.7", "", {}, 0}},
      {"DP-UpdateTunAddr", R"({"ipAddr":"10.0.0.5/24"})", "TUN device is not available", start},
      {"DP-UpdateTunAddr", R"({"ipAddr":5})", "ipAddr must be a string", start},
      {"DP-AddForwardingRule", R"({"dst_ip_addr":"10.0.0.9","next_hop":"x","priority":"5"})", "",
       {false, "10.0.0.9", "1.1.1.1", {"192.168.1.0/24"}, 1}},
      {"DP-AddForwardingRule", R"({"priority":5})", "error unmarshalling forwarding rule: ", start},
      {"DP-RemoveForwardingRule", R"({"dst_ip_addr":"10.0.0.9"})", "", start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + (c.data ? c.data : "(none)"));
    NewPlane();
    {
      // The block ends before the handler runs, since the same mutex guards the route that
      // handlers change and StateOf reads.
      std::lock_guard lk(p().Routes.routeToExitMu);
      p().Routes.routeToExit = start.route;
      p().Routes.dns = start.dns;
    }
    p().MasqueradeSubnet = start.masquerade;
    // A case without data passes a JSON null, which is what json() builds.
    json reply = handlers.at(c.event)(p(), c.data ? json::parse(c.data) : json());
    if (c.error.empty()) {
      EXPECT_EQ(reply, json::object());
    } else {
      // Must stop the test here: indexing a reply without "error" would insert a null, and
      // get<std::string> would throw on it.
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the reply begins with the expected text.
      EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply.dump();
    }
    EXPECT_TRUE(StateOf(p()) == c.want);
  }
}

TEST_F(EventsTest, StatusQualityAndSelf) {
  struct Case {
    std::string status;
    double latency, jitter;
    const char* quality;
  };
  // Latency 100 with jitter 30 is still "Good"; 100.01 or 30.5 is enough for "Bad". The offline
  // case has the best numbers of all, so its status must win over them.
  const Case cases[] = {
      {"direct", 100, 30, "Good"}, {"relay", 100.01, 30, "Bad"}, {"idle", 10, 30.5, "Bad"}, {"offline", 1, 1, "Offline"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.latency));
    NewPlane();
    const std::string id = NewPeerID().String();
    md::LinkStatus link;
    link.Status = c.status;
    link.Latency = c.latency;
    link.Jitter = c.jitter;
    link.Tx = 9999;
    link.TxPerSec = 120;
    link.RxPerSec = 80;
    link.TunnelIP = "10.0.0.2";
    p().LinkStatus.Store(id, link);
    json st = EventGetStatus(p(), json());
    ASSERT_TRUE(st.contains(id)) << st.dump();
    EXPECT_EQ(st[id]["quality"], c.quality);
    EXPECT_EQ(st[id]["tx"], 120);  // the rate, not the total
    EXPECT_EQ(st[id]["rx"], 80);
    EXPECT_EQ(st[id]["history_daily_traffic"], (json{{"tx", 0}, {"rx", 0}}));
    // The plane's own entry is there even when no address was configured, with an empty text for
    // it.
    EXPECT_EQ(st["_self"]["tunnel_ip"], "");
  }
  NewPlane();
  p().Cfg.Id = "self-id";
  p().Cfg.IpAddr = "10.0.0.1/24";
  // The handler takes no input, so a payload of the wrong kind must not turn into an error.
  json st = EventGetStatus(p(), json("ignored"));
  // With no link stored on the new plane, "_self" is the single entry.
  EXPECT_EQ(st.size(), 1u) << st.dump();
  EXPECT_EQ(st["_self"]["id"], "self-id");
  // The configured address carries a prefix length, "/24", which the answer leaves out.
  EXPECT_EQ(st["_self"]["tunnel_ip"], "10.0.0.1");
  EXPECT_FALSE(st.contains("error"));
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
