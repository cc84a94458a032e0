// The data-plane routes on the daemon's engine and a loopback server, over a real
// SQLite file and before any data plane exists; the status and hole-punch WebSockets
// with the process's hubs.
#include "api/features/dataplane/dataplane.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "api/routes/testing/loopback_api.h"
#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/forwarding/test_peer_id.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/system/hub/testing/websocket_peers.h"
#include "platform/testing/loopback_listener.h"
#include "model/json.h"
#include "model/management.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::dataplane {
namespace {

using nlohmann::json;
using util::testutil::Eventually;
namespace cfg = vantle::dataplane::cfg;
namespace md = vantle::model::dataplane;

struct Reply {
  int status = 0;
  std::string body;
};

// Fixture with the two ids the tests address: own_ is this agent's stored id, so its settings are
// read and written locally, and peer_ is a freshly made id that nothing can reach, so setting
// writes to it stay pending.
class DataPlaneRoutes : public cfg::CfgTest {
 protected:
  void SetUp() override {
    cfg::CfgTest::SetUp();
    // Creates the node's record up front, so that own_ is known and later snapshots do not differ
    // by a first initialisation.
    auto node = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
    ASSERT_TRUE(node);
    own_ = node->Id;
    peer_ = vantle::dataplane::forwarding::testing::NewPeerID().String();
    api_.Start(key_);
  }

  Reply Do(std::string_view method, const std::string& path, std::string_view body = "") {
    auto r = api_.Do(method, "/dataplane" + path, body);
    return Reply{r.status, r.body};
  }
  // For reads that must succeed. A wrong status is recorded without stopping the test, and an
  // unparsable body becomes an empty object, so the caller's comparison fails instead of the
  // parser throwing.
  json Get(const std::string& path) {
    Reply r = Do("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  // Every row of every table of the profile database, read on a connection of its own.
  std::string Snapshot() {
    // A separate read-only connection sees what has been committed to the file, not what the
    // daemon's code merely holds in memory.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    // Without captures the lambda converts to SQLite's C callback; out is the vector to fill. A
    // SQL NULL comes as a null pointer and is written as "NULL", and each value is followed by
    // '|'.
    auto collect = [](void* out, int n, char** values, char**) {
      auto* s = static_cast<std::vector<std::string>*>(out);
      std::string row;
      for (int i = 0; i < n; ++i) row += std::string(values[i] ? values[i] : "NULL") + "|";
      s->push_back(row);
      return 0;
    };
    sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", collect, &tables, nullptr);
    std::string out;
    for (auto t : tables) {
      // The callback ended the name with '|', which must go before the name is quoted in the next
      // query.
      t.pop_back();
      std::vector<std::string> rows;  // a table made empty on first use is no change
      sqlite3_exec(db, ("SELECT * FROM \"" + t + "\" ORDER BY rowid").c_str(), collect, &rows, nullptr);
      for (const auto& r : rows) out += t + ": " + r + "\n";
    }
    sqlite3_close(db);
    return out;
  }

  // ErrorMsg as the replies write it.
  static std::string Error(std::string_view text) {
    model::ErrorMsg e;
    e.Error = std::string(text);
    return model::ToJson(e);
  }

  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 7);
  api::testing::LoopbackApi api_;
  std::string own_;
  std::string peer_;
};

TEST_F(DataPlaneRoutes, BodiesThatDoNotDecodeChangeNothing) {
  // Stores a neighbour first, so the edit route below has a record it could wrongly change. The id
  // is spliced in between two raw string literals.
  ASSERT_EQ(Do("POST", "/neighbor/add", R"({"neighbor":[{"id":")" + peer_ + R"(","ip_addr":"10.0.0.2/24"}]})").body,
            R"({"status":true})");
  std::string decoder;
  {
    md::Node n;
    // The expected text comes from the decoder itself, given the same broken "{", so the test does
    // not pin the wording.
    decoder = model::FromJson("{", n).error().Message();
  }
  const std::string before = Snapshot();
  const std::string body_routes[] = {
      "/node", "/neighbor/add", "/neighbor/edit/" + peer_, "/start", "/stop", "/restart", "/relayaddrs",
      "/services/edit", "/services/edit/" + peer_, "/services/whitelist/" + own_, "/mtu", "/routesubnettoexit",
      "/exitnode/config/" + own_, "/lan/subnetsharing/config/" + own_, "/routetoexit/config/" + own_,
      "/tunnelmode/" + own_, "/dht/" + own_, "/config/rename/" + own_,
  };
  for (const auto& path : body_routes) {
    SCOPED_TRACE(path);
    Reply r = Do("POST", path, "{");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Error(decoder));
  }
  // The router matches no empty segment; the handlers still refuse an empty id first.
  for (const auto& handler : {EditNeighbor(), DeleteNeighbor()}) {
    // Calls the handlers directly with no parameters. The broken body shows the order: had
    // EditNeighbor decoded first, the reply would carry the decoder's message.
    webserver::Request req;
    req.body = "{";
    webserver::Context c(std::move(req), {});
    handler(c);
    EXPECT_EQ(c.resp.status, 503);
    EXPECT_EQ(c.resp.body, Error("Missing id parameter"));
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DataPlaneRoutes, OperationFailuresAnswerErrorMsg) {
  const std::string neighbour = R"({"neighbor":[{"id":")" + peer_ + R"(","ip_addr":"10.0.0.2/24"}]})";
  // One request and what it must answer; an empty reply means the body text is not compared.
  struct Step {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::string ok = R"({"status":true})";
  const Step steps[] = {
      {"POST", "/node", R"({"node":{"exit_node":true,"route_to_exit":"10.0.0.9"}})", 200,
       Error("'exit_node' cannot be true while 'route_to_exit' is not empty")},
      {"POST", "/neighbor/add", neighbour, 200, ok},
      {"POST", "/routetoexit/config/" + own_,
       R"({"enable":true,"exit_node":{"device_name":"b","ip":"10.0.0.2/24"},"dns":"1.1.1.1"})", 200, ok},
      {"POST", "/exitnode/config/" + own_, R"({"enable":true})", 200,
       Error("Home Node cannot be enabled when Route to Home Node is enabled")},
      {"POST", "/routetoexit/config/" + own_, R"({"enable":false})", 200, ok},
      {"POST", "/exitnode/config/" + own_, R"({"enable":true})", 200, ok},
      {"POST", "/routetoexit/config/" + own_, R"({"enable":true,"exit_node":{"ip":"10.0.0.2"}})", 200,
       Error("Route to Home Node cannot be enabled when Home Node is enabled")},
      {"POST", "/routetoexit/config/" + own_, R"({"exit_node":{"ip":"10.0.0.x/24"}})", 200,
       Error("invalid exit node ip: 10.0.0.x")},
      {"POST", "/routetoexit/config/" + own_, R"({"dns":"1.1.1.1\nnameserver 6.6.6.6"})", 200,
       Error("route to exit: dns is not an IPv4 address")},
      {"POST", "/routesubnettoexit", R"({"subnet":["10.0.0.0/8","10.1.0.0/33"]})", 200,
       Error("route to exit: invalid CIDR address: 10.1.0.0/33")},
      {"POST", "/neighbor/add", R"({"neighbor":[{"id":"p","lan":["127.0.0.0/8"]}]})", 200,
       Error("LAN subnet 127.0.0.0/8 overlaps 127.0.0.0/8")},
      {"POST", "/node", R"({"node":{"dns":"1.1.1.1 ; x"}})", 200, Error("dns must be an IPv4 address")},
      {"POST", "/lan/subnetsharing/config/" + own_, R"({"enable":true,"list":[{"subnet":"100.64.1.0/24"}]})", 200,
       Error("LAN subnet 100.64.1.0/24 overlaps 100.64.0.0/10")},
      {"POST", "/tunnelmode/" + own_, R"({"mode":"fast"})", 200, Error(R"(invalid tunnel mode "fast")")},
      {"POST", "/mtu", R"({"mtu":100})", 200, Error("invalid MTU 100: must be between 576 and 9000")},
      {"POST", "/mtu", R"({"mtu":4294968576})", 200, Error("invalid MTU 2147483647: must be between 576 and 9000")},
      {"POST", "/status/up", "", 200, Error("invalid status: up")},
      {"POST", "/config/rename/" + own_, R"({"device_name":""})", 503, ""},
      {"POST", "/services/edit", R"({"port":"x","protocol":"tcp"})", 200, Error("invalid service port")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    const std::string before = Snapshot();
    Reply r = Do(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status);
    if (!s.reply.empty()) {
      EXPECT_EQ(r.body, s.reply);
    }
    // Any body but the plain success counts as a refusal, so the rename step is held to this too,
    // although its text is not compared.
    if (r.body != ok) {
      EXPECT_EQ(Snapshot(), before) << "a refusal changes nothing";
    }
  }
  // Still the default: neither the 100 nor the value beyond 32 bits was stored or wrapped into a
  // valid one.
  EXPECT_EQ(cfg::GetMTU(), 1280);

  // A stored tunnel address while no plane runs: node settings must wait for an enable.
  md::Node addressed;
  addressed.IpAddr = "10.0.0.1/24";
  ASSERT_TRUE(cfg::UpdateCfg(addressed));
  EXPECT_EQ(Do("POST", "/node", R"({"node":{"site_name":"x"}})").body,
            Error("the dataplane is disabled, please enable it before proceeding with the configuration"));
}

TEST_F(DataPlaneRoutes, BeforeAnyPlaneStorageAnswers) {
  EXPECT_EQ(Get("/mtu"), json::parse(R"({"mtu":1280,"status":true})"));
  EXPECT_EQ(Get("/relayaddrs"),
            json::parse(R"({"multi_addrs":[],"identification_multi_addrs":[],"rate_limit_mbps":1024,"status":true})"));
  EXPECT_EQ(Get("/exitnode/list"), json::parse(R"({"list":[],"status":true})"));
  const json unknown = {{"nat_type", "Unknown"},
                        {"p2p_compatibility", "Unknown"},
                        {"description",
                         "The NAT type could not be determined, so P2P compatibility cannot be estimated reliably "
                         "from this result."},
                        {"status", true}};
  EXPECT_EQ(Get("/nat/type/" + own_), unknown);
  EXPECT_EQ(Get("/nat/type/" + peer_), unknown);
  // Not a peer id at all, and still answered as unknown instead of as an error.
  EXPECT_EQ(Get("/nat/type/anything"), unknown);
  EXPECT_EQ(Get("/services/list/" + peer_), json::parse(Error("dataplane is not running")));

  // Relays: keys left out keep what is stored.
  const std::string ok = R"({"status":true})";
  EXPECT_EQ(Do("POST", "/relayaddrs", R"({"multi_addrs":["/ip4/1.2.3.4/udp/1/quic-v1"],)"
                                      R"("identification_multi_addrs":["/ip4/5.6.7.8/tcp/1"],"rate_limit_mbps":50})")
                .body,
            ok);
  // Leaves out two keys; the read below must still show the rate 50 and the one identification
  // address.
  EXPECT_EQ(Do("POST", "/relayaddrs", R"({"multi_addrs":[]})").body, ok);
  EXPECT_EQ(Get("/relayaddrs"), json::parse(R"({"multi_addrs":[],"identification_multi_addrs":["/ip4/5.6.7.8/tcp/1"],)"
                                            R"("rate_limit_mbps":50,"status":true})"));
  // Present but empty differs from absent: the empty list clears the addresses, and 0 is stored as
  // a rate and not taken for a missing one.
  EXPECT_EQ(Do("POST", "/relayaddrs", R"({"identification_multi_addrs":[],"rate_limit_mbps":0})").body, ok);
  EXPECT_EQ(Get("/relayaddrs")["rate_limit_mbps"], 0);
  EXPECT_EQ(Get("/relayaddrs")["identification_multi_addrs"], json::array());

  // The own settings live in storage; a peer's writes wait for it, its reads answer the copy.
  struct Setting {
    // The path ends in a slash for the id, and read is the reply expected for the own agent and
    // the peer alike.
    std::string path, body;
    json read;
  };
  const Setting settings[] = {
      {"/tunnelmode/", R"({"mode":"high_throughput"})", {{"mode", "high_throughput"}, {"status", true}}},
      {"/dht/", R"({"enable":false})", {{"enable", false}, {"status", true}}},
      {"/exitnode/config/", R"({"enable":true})", {{"enable", true}, {"status", true}}},
      {"/lan/subnetsharing/config/", R"({"enable":true,"list":[{"subnet":"192.168.7.0/24","enable":true}]})",
       json::parse(R"({"enable":true,"list":[{"subnet":"192.168.7.0/24","enable":true}],"status":true})")},
  };
  // The same body goes to both ids. The own write is done at once; the peer's is stored and
  // reported as pending, and the read then answers from that stored copy. Replies to writes are
  // compared as text, so the order of their keys counts: pending before status.
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(Do("POST", s.path + own_, s.body).body, ok);
    EXPECT_EQ(Get(s.path + own_), s.read);
    EXPECT_EQ(Do("POST", s.path + peer_, s.body).body, R"({"pending":true,"status":true})");
    EXPECT_EQ(Get(s.path + peer_), s.read);
  }
  EXPECT_EQ(cfg::GetTunnelMode(), "high_throughput");
  EXPECT_EQ(cfg::GetTunnelModeByID(peer_), "high_throughput");
  // Even while pending, the new name is stored; it is the "far" in the exit-node list at the end
  // of the test.
  EXPECT_EQ(Do("POST", "/config/rename/" + peer_, R"({"device_name":"far"})").body, R"({"pending":true,"status":true})");
  EXPECT_EQ(Do("POST", "/config/rename/" + own_, R"({"device_name":"near"})").body, ok);

  // The exit node's address is stored without its prefix length.
  ASSERT_EQ(Do("POST", "/exitnode/config/" + own_, R"({"enable":false})").body, ok);
  ASSERT_EQ(Do("POST", "/neighbor/add", R"({"neighbor":[{"id":")" + peer_ + R"(","ip_addr":"10.0.0.2/24"}]})").body, ok);
  EXPECT_EQ(Do("POST", "/routetoexit/config/" + own_, R"({"enable":true,"exit_node":{"ip":"10.0.0.2/24"}})").body, ok);
  EXPECT_EQ(Get("/routetoexit/config/" + own_)["exit_node"]["ip"], "10.0.0.2");
  EXPECT_EQ(Get("/exitnode/list")["list"], json::parse(R"([{"device_name":"far","ip":"10.0.0.2"}])"))
      << "the neighbour whose stored exit-node mode is on";
}

// A new listener on loopback shows in the list only when the list was probed again.
TEST_F(DataPlaneRoutes, RefreshProbesOnlyForTrueOrOne) {
  // Fills the cache before the first listener opens, so that an answer without a probe cannot
  // contain the new port.
  ASSERT_EQ(Get("/services/list").value("status", false), true) << "the cached list, made now";
  struct Case {
    const char* query;
    bool probes;
  };
  const Case cases[] = {{"?refresh=1", true}, {"?refresh=true", true}, {"?refresh=TRUE", false},
                        {"?refresh=yes", false}, {"", false}};
  // Each case opens a listener of its own, because one found by an earlier probe could already be
  // in the cached list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto listener = platform::testing::ListenOnLoopback();
    ASSERT_NE(listener.port, 0);
    const std::string port = std::to_string(listener.port);
    for (const std::string& path : {std::string("/services/list"), "/services/list/" + own_}) {
      bool listed = false;
      const json list = Get(path + c.query);
      // list is const, and indexing a const json object by a missing key is undefined, so the key
      // is checked first.
      ASSERT_TRUE(list.contains("services")) << list.dump();
      for (const auto& s : list["services"]) listed = listed || s["port"] == port;
      EXPECT_EQ(listed, c.probes) << path;
    }
  }
}

// Runs the process's status hub on a thread for the length of a test, which the WebSocket clients
// need and the plain route tests do without.
class DataPlaneSockets : public DataPlaneRoutes {
 protected:
  void SetUp() override {
    DataPlaneRoutes::SetUp();
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
    // The thread reads ctx_, so it may start no earlier than the line that sets it.
    hub_ = std::thread([this] { vantle::dataplane::dataplane::DataPlaneStatusHub().Run(ctx_); });
  }
  // Cancelling comes first, or join would wait for a loop that nothing has told to end. Joining
  // before the base teardown keeps the hub from running on while the fixture is taken down, and a
  // std::thread still joinable at destruction would end the process.
  void TearDown() override {
    cancel_();
    hub_.join();
    DataPlaneRoutes::TearDown();
  }
  std::string Path(const char* route) { return std::string("/api/v1/dataplane") + route + "?token=" + api_.token; }

  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  std::thread hub_;
};

// Gives the keys in the order they were written, which plain json would lose by sorting them; the
// test below compares that order too.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(DataPlaneSockets, StatusClientsGetTheRecordOnConnect) {
  logger::LogLines logs;
  {
    const auto connected = std::chrono::steady_clock::now();
    system::testing::TestWebSocketClient first(static_cast<uint16_t>(api_.port), 0, Path("/status/ws"));
    ASSERT_TRUE(first.ok());
    first.StartReading();
    auto got = first.got().Recv(util::testutil::Soon());
    ASSERT_TRUE(got.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(1)) << "without sending anything";
    auto record = nlohmann::ordered_json::parse(*got);
    EXPECT_EQ(Keys(record), (std::vector<std::string>{"id", "node_status", "neighbor_status", "enable_recovery_pending",
                                                      "status"}));
    EXPECT_TRUE(logs.Find("GUI WebSocket client connected: /api/v1/dataplane/status/ws"));

    // A second client makes the hub send the record to both, so the first gets another copy
    // without having asked.
    system::testing::TestWebSocketClient second(static_cast<uint16_t>(api_.port), 0, Path("/status/ws"));
    ASSERT_TRUE(second.ok());
    second.StartReading();
    EXPECT_TRUE(second.got().Recv(util::testutil::Soon()).ok());
    EXPECT_TRUE(first.got().Recv(util::testutil::Soon()).ok()) << "the first gets it again";
  }
  // Both leave the hub, and their last steps end before the server goes.
  EXPECT_TRUE(Eventually([&] {
    const std::string text = logs.Text();
    const std::string line = "GUI WebSocket client disconnected: /api/v1/dataplane/status/ws";
    // Two clients leave two equal lines. The second search starts one character after the first
    // match, so a single line cannot count twice.
    const auto first = text.find(line);
    return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
  }));
  // Polled because the server handles the closed connections on its own side, after the clients
  // are gone.
  EXPECT_TRUE(Eventually([] { return vantle::dataplane::dataplane::DataPlaneStatusHub().Hub.ClientCount() == 0; }));
}

TEST_F(DataPlaneSockets, HolePunchClosesWithoutAPlaneAndPlainGetsRegisterNothing) {
  system::testing::TestWebSocketClient client(static_cast<uint16_t>(api_.port), 0, Path("/holepunchevent/ws"));
  ASSERT_TRUE(client.ok()) << "upgraded";
  EXPECT_FALSE(client.ReadMessage().has_value()) << "closed with no message";

  auto& hub = vantle::dataplane::dataplane::DataPlaneStatusHub();
  // Registering a client makes the hub compute the record, so an unchanged count shows that the
  // plain requests below never got that far.
  const auto computed = hub.Computed();
  for (const char* route : {"/status/ws", "/holepunchevent/ws"}) {
    Reply r = Do("GET", route);
    EXPECT_GE(r.status, 400) << route;
  }
  EXPECT_EQ(hub.Hub.ClientCount(), 0u);
  EXPECT_EQ(hub.Computed(), computed) << "no signal for a request that was not upgraded";
}

}  // namespace
}  // namespace vantle::api::features::dataplane
