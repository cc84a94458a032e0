// The configuration routes on the daemon's engine and a loopback server, over real
// YAML files in a temporary root, with the effects of a full save recorded.
#include "api/features/config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "api/routes/routes.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/webServer/jwt.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "internal/webServer/testing/token.h"
#include "platform/port_probe.h"
#include "platform/testing/loopback_listener.h"
#include "model/json.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::config {
namespace {

using nlohmann::json;
using webserver::testing::MgmtConn;
namespace cfg = vantle::config;

// A default Reply, status 0, stands for no answer at all: Do returns it when the connection or the
// request fails, so a closed port can be told from an error status.
struct Reply {
  int status = 0;
  std::string body;
};

// What a full save set going, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::set<int> busy;  // ports the probe finds taken
  int probes = 0;
  bool controlRuns = false, dataRuns = false;

  void Add(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
  }
  // Hands over the calls and leaves the list empty, so the next Take sees only what happened
  // since.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

class ConfigRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The baseline goes into the file before the engine and server exist. The strings are the key
    // and host name, then the HTTP, HTTPS, control-plane and data-plane ports; the port tests
    // compare against these four numbers.
    Store({"key-1", "agent", false, false, "18080", "18443", "19001", "19002"});
    SaveEffects fx;
    fx.saveToController = [this] { rec_.Add("report"); };
    fx.startProxy = [this](std::string_view p) { rec_.Add("start " + std::string(p)); };
    fx.stopProxy = [this](std::string_view p) { rec_.Add("stop " + std::string(p)); };
    fx.restartControlPlane = [this] {
      rec_.Add("control plane");
      return rec_.controlRuns;
    };
    fx.restartDataPlane = [this] {
      rec_.Add("data plane");
      return rec_.dataRuns;
    };
    // Stands in for the real bind, so the outcome does not depend on which ports are free on the
    // machine. Numbers outside 1 to 65535 count as busy, which is why "70000" and "-1" are
    // answered as not available rather than invalid.
    fx.probe = [this](int port, std::string_view proto) {
      std::lock_guard lk(rec_.mu);
      ++rec_.probes;
      if (port < 1 || port > 65535 || rec_.busy.contains(port)) {
        return util::Status(util::Errorf("listen {} :{}: bind: address already in use", proto, port));
      }
      return util::Status{};
    };
    SetEffects(fx);
    // The engine and the token must share one key, or the requests would not be authorized.
    engine_ = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key_);
    // Port "0" lets the system choose a free one. The server therefore does not listen on the
    // stored 18080, and saves that change the stored ports leave it reachable.
    StartServer({.port = "0"});
    token_ = webserver::testing::HourToken(key_);
  }
  // The effects outlive a single test, and those set in SetUp capture this fixture. Putting the
  // defaults back keeps a later save from calling into a destroyed object.
  void TearDown() override { SetEffects(DefaultEffects()); }

  // Drops the running server before making the next one, then reads the bound port back, since the
  // requested one may be "0". A failed ASSERT here leaves only this helper, not the calling test.
  void StartServer(webserver::ServerOptions o) {
    server_.reset();
    auto s = webserver::Server::New(engine_, std::move(o));
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    port_ = std::stoi(server_->Port());
  }

  // Writes the record directly, past the routes and their checks, so a test can start from any
  // state. It returns void because ASSERT needs that.
  static void Store(const model::config::ConfigInput& c) {
    ASSERT_TRUE(cfg::SaveConfig(c.ProvisionKey, c.HostName, c.DisableCheckUpdate, c.EnableIntranetMode, c.MgmtPortHttp,
                                c.MgmtPortHttps, c.ControlPlaneTunPort, c.DataPlaneTunPort)
                    .ok());
  }

  // Opens a new connection for each request. A port of 0 means the fixture's current server;
  // another value lets a test ask a specific port.
  Reply Do(std::string_view method, const std::string& path, std::string_view body = "", int port = 0) {
    MgmtConn c;
    if (!c.Connect({.port = port ? port : port_})) return {};
    auto r = c.Do(method, "/api/v1/config" + path, "Authorization: " + token_ + "\r\n", body);
    return r ? Reply{r->status, r->body} : Reply{};
  }
  // A full save of the stored record with the changes in `patch`.
  Reply Save(const json& patch, std::string_view path = "/") {
    // Every field is sent, with the baseline's values, so a case names only what it changes. The
    // empty key keeps the stored one on a full save; a basic save should name its key in the
    // patch.
    json body = {{"provision_key", ""},          {"host_name", "agent"},         {"disable_check_update", false},
                 {"enable_intranet_mode", false}, {"mgmt_port_http", "18080"},   {"mgmt_port_https", "18443"},
                 {"controlplane_tun_port", "19001"}, {"dataplane_tun_port", "19002"}};
    body.update(patch);
    return Do("POST", std::string(path), body.dump());
  }
  // Builds the expected body with the model's own encoder, so the tests compare whole replies
  // without spelling out the other fields.
  static std::string Error(std::string_view text) {
    model::ErrorMsg e;
    e.Error = std::string(text);
    return model::ToJson(e);
  }
  static std::string File() { return util::ReadFile(cfg::ConfigFilePath()).value_or(""); }

  // Declared first and so destroyed last: the configuration files stay in place until the server
  // and engine are gone.
  platform::testing::TempRoot root_{"vantle-cfgapi"};
  Recorder rec_;
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 9);
  std::shared_ptr<webserver::Engine> engine_;
  util::Chan<std::string> handOver_{0};  // outlives the server that receives on it
  std::unique_ptr<webserver::Server> server_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ConfigRoutes, FullSaveChecksAnswerTheLastFailureAndStoreNothing) {
  // 19555 is used for the data-plane port and 18081 for the HTTP port. Other numbers within range
  // are found free.
  rec_.busy = {19555, 18081};
  struct Case {
    json patch;
    std::string reply;  // "" for a save that passes
    // Counting the probes shows which ports were checked at all, which the reply cannot tell. With
    // HTTP and control plane both moved to 5000, two ports differ from the baseline and two probes
    // run, although the reply is about the conflict.
    int probes;
  };
  const Case cases[] = {
      {{{"host_name", ""}}, "all fields are required", 0},
      {{{"mgmt_port_http", "5000"}, {"controlplane_tun_port", "5000"}},
       "ports cannot be the same for different usages. Please use unique ports for each service", 2},
      // "+19001" is the control-plane port written another way.
      {{{"mgmt_port_http", "+19001"}}, "ports cannot be the same for different usages. Please use unique ports for each service", 1},
      {{{"mgmt_port_http", "none"}, {"mgmt_port_https", "none"}}, "at least one management port must be set (HTTP or HTTPS)", 0},
      {{{"mgmt_port_http", "abc"}}, "invalid HTTP management port: abc", 0},
      {{{"dataplane_tun_port", "abc"}}, "invalid data plane tunnel port: abc", 0},
      {{{"controlplane_tun_port", "70000"}}, "control plane tunnel port is not available: 70000", 1},
      {{{"mgmt_port_https", "-1"}}, "HTTPS management port is not available: -1", 1},
      {{{"mgmt_port_http", "18081"}}, "HTTP management port is not available: 18081", 1},
      // A busy data-plane port is reported whatever the HTTP port holds.
      {{{"mgmt_port_http", "none"}, {"dataplane_tun_port", "19555"}}, "data plane tunnel port is not available: 19555", 1},
      // Unchanged ports, one of them written with a leading zero, are not probed.
      {{{"mgmt_port_https", "018443"}}, "", 0},
      // Two ports "0" are no conflict, and "0" is never probed.
      {{{"mgmt_port_http", "0"}, {"controlplane_tun_port", "0"}}, "", 0},
  };
  for (const auto& c : cases) {
    // Each case starts from the baseline again, because a passing save rewrites the file and would
    // change which ports count as unchanged for the next case.
    Store({"key-1", "agent", false, false, "18080", "18443", "19001", "19002"});
    const std::string before = File();
    rec_.probes = 0;
    (void)rec_.Take();
    const Reply r = Save(c.patch);
    // A refused save is still a 200; only the body tells it from a success. The 503 is kept for
    // bodies that do not decode.
    EXPECT_EQ(r.status, 200) << c.patch;
    EXPECT_EQ(rec_.probes, c.probes) << c.patch;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, Error(c.reply)) << c.patch;
      // A refusal must leave the file identical byte for byte, and the next check adds that no
      // report, proxy move or plane restart was set going.
      EXPECT_EQ(File(), before) << c.patch;
      EXPECT_TRUE(rec_.Take().empty()) << c.patch;
    } else {
      EXPECT_EQ(r.body, R"({"status":true})") << c.patch;
    }
  }
  // The passing saves stored canonical texts, and "0" as it was given.
  const auto stored = cfg::LoadConfig().config;
  EXPECT_EQ(stored.MgmtPortHttps, "18443");
  // "0" stays in the file as a request for a free port. Storing the number drawn for this run
  // would pin it for later ones, and the read below answers "0" as well.
  EXPECT_EQ(stored.MgmtPortHttp, "0");
  EXPECT_EQ(stored.ControlPlaneTunPort, "0");
  EXPECT_EQ(Do("GET", "/").body.find(R"("mgmt_port_http":"0")") != std::string::npos, true);
}

TEST_F(ConfigRoutes, BodiesThatDoNotDecodeAre503AndChangeNothing) {
  // Created before the requests so that it catches the lines they log.
  logger::LogLines lines;
  const std::string before = File();
  for (const char* path : {"/", "/basic"}) {
    // The body is valid JSON, but a number stands where the host name's text belongs, so it is the
    // decoding into the record that fails, on both save routes.
    const Reply r = Do("POST", path, R"({"host_name": 5})");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_NE(r.body.find(R"("status":false)"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(lines.Find("Configuration save failed: invalid JSON request body"));
  EXPECT_EQ(File(), before);
}

// The port in force moves: the old port's proxy stops, the new one's starts, the
// server takes the port through its hand-over, and no plane restarts.
TEST_F(ConfigRoutes, MovingTheHTTPPortRebindsTheServerAndMovesItsProxy) {
  // Only the number is kept: the listener is a temporary and is gone when the statement ends,
  // which leaves the port free for the server to bind.
  const int from = platform::testing::ListenOnLoopback().port;
  int to = 0;
  // The first port is free again, so the system may hand it out a second time. Equal numbers would
  // mean no change of port and nothing to hand over.
  do to = platform::testing::ListenOnLoopback().port;
  while (to == from);
  util::Chan<std::string>& handOver = handOver_;
  // Starts from the defaults so that the daemon's own probe checks the new port; the report,
  // proxies and plane restarts are replaced by recorders.
  SaveEffects fx = DefaultEffects();
  fx.saveToController = [this] { rec_.Add("report"); };
  fx.startProxy = [this](std::string_view p) { rec_.Add("start " + std::string(p)); };
  fx.stopProxy = [this](std::string_view p) { rec_.Add("stop " + std::string(p)); };
  fx.restartControlPlane = [this] { rec_.Add("control plane"); return true; };
  fx.restartDataPlane = [this] { rec_.Add("data plane"); return true; };
  // The save sends the new port on the same channel that the server below receives on. Without
  // that receiver the handler would wait for up to kPortHandOverWait.
  fx.httpPortChange = &handOver;
  SetEffects(fx);
  // The stored HTTP port must be the one the server is about to bind, so that the save sees a move
  // from a port really in use.
  Store({"key-1", "agent", false, false, std::to_string(from), "18443", "19001", "19002"});
  StartServer({.port = std::to_string(from), .port_change = &handOver});

  // This request travels over the very server that is being moved, so its reply must still arrive
  // on the old port's connection.
  const Reply r = Save({{"mgmt_port_http", std::to_string(to)}});
  EXPECT_EQ(r.body, R"({"status":true})");
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"report", "stop " + std::to_string(from), "start " + std::to_string(to)}));
  EXPECT_TRUE(util::testutil::Eventually([&] { return server_->Port() == std::to_string(to); }));
  // The new port has to show in three places: the server, the configuration in memory and the
  // runtime file.
  EXPECT_EQ(cfg::VANTLEAGENTCFG().MgmtPortHttp, std::to_string(to));
  EXPECT_NE(util::ReadFile(cfg::RuntimeFilePath()).value_or("").find("http_port: \"" + std::to_string(to) + "\""),
            std::string::npos);
  // port_ still holds the old number, so both requests name their port. Status 0 from the old one
  // means that nothing accepted the connection or answered.
  EXPECT_EQ(Do("GET", "/", "", to).status, 200);
  EXPECT_EQ(Do("GET", "/", "", from).status, 0) << "the old port still answers";
}

TEST_F(ConfigRoutes, AChangedTunnelPortRestartsOnlyARunningPlane) {
  struct Case {
    json patch;
    bool controlRuns, dataRuns;
    std::vector<std::string> calls;
  };
  // The restart is called even for a plane that is off, and its false result leads to the log
  // line. The first case changes only the control-plane port, so the running data plane is not
  // touched; the empty patch changes nothing and still sends the report.
  const Case cases[] = {
      {{{"controlplane_tun_port", "19101"}}, false, true, {"report", "control plane"}},
      {{{"dataplane_tun_port", "19102"}}, true, false, {"report", "data plane"}},
      // "0" draws a fresh port on every save.
      {{{"controlplane_tun_port", "0"}, {"dataplane_tun_port", "0"}}, true, true, {"report", "control plane", "data plane"}},
      {json::object(), true, true, {"report"}},
  };
  for (const auto& c : cases) {
    Store({"key-1", "agent", false, false, "18080", "18443", "19001", "19002"});
    rec_.controlRuns = c.controlRuns;
    rec_.dataRuns = c.dataRuns;
    (void)rec_.Take();
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    logger::LogLines lines;
    EXPECT_EQ(Save(c.patch).body, R"({"status":true})") << c.patch;
    EXPECT_EQ(rec_.Take(), c.calls) << c.patch;
    // A plane that was off is left off and says so.
    if (!c.controlRuns && c.calls.size() > 1) EXPECT_TRUE(lines.Find("Control plane is not running")) << lines.Text();
  }

  // The daemon's own restarts with neither plane ever enabled: both stay off.
  SaveEffects fx = DefaultEffects();
  // Leaves the plane restarts as the daemon's own while keeping the report from going out and
  // ports from being sent on channels this test's server does not receive on.
  fx.saveToController = nullptr;
  fx.httpPortChange = fx.httpsPortChange = nullptr;
  SetEffects(fx);
  Store({"key-1", "agent", false, false, "18080", "18443", "19001", "19002"});
  EXPECT_EQ(Save({{"controlplane_tun_port", "0"}, {"dataplane_tun_port", "0"}}).body, R"({"status":true})");
  // A restart must not bring a plane into being: none existed before the save, so none may exist
  // after it.
  EXPECT_EQ(controlplane::CurrentControlPlane(), nullptr);
  EXPECT_EQ(dataplane::dataplane::Current(), nullptr);
}

TEST_F(ConfigRoutes, BasicSaveIgnoresThePortsAndKeepsTheSettersBeforeAFailure) {
  // Joins the four stored ports into one text, so a single comparison shows whether a basic save
  // touched one of them.
  const auto ports = [] {
    const auto c = cfg::LoadConfig().config;
    return c.MgmtPortHttp + c.MgmtPortHttps + c.ControlPlaneTunPort + c.DataPlaneTunPort;
  };
  const std::string before = ports();
  // These port texts would fail the full save's checks; the basic save has to succeed with them
  // and leave the stored ports alone.
  EXPECT_EQ(Save({{"host_name", "renamed"}, {"provision_key", "key-2"}, {"disable_check_update", true}, {"mgmt_port_http", "abc"},
                  {"mgmt_port_https", ""}, {"controlplane_tun_port", "none"}, {"dataplane_tun_port", "70000"}},
                 "/basic")
                .body,
            R"({"status":true})");
  auto c = cfg::LoadConfig().config;
  EXPECT_EQ(ports(), before);
  EXPECT_EQ(c.HostName, "renamed");
  EXPECT_TRUE(c.DisableCheckUpdate);
  EXPECT_TRUE(rec_.Take().empty()) << "the basic save sets nothing going";

  // A setter that fails: the host name before it stays applied, the switches after
  // it are not.
  SaveEffects fx = DefaultEffects();
  // Fails in the middle of the basic save, which applies the host name, then the key, then the two
  // switches. What was applied before the failure is not rolled back.
  fx.setProvisionKey = [](const std::string&) { return util::Status(util::Error::New("failed to write file: disk full")); };
  SetEffects(fx);
  // Each field differs from what is stored, the switches being flipped from true and false, so a
  // setter that ran shows in the file.
  const Reply r = Save({{"host_name", "second"}, {"provision_key", "other"}, {"disable_check_update", false},
                        {"enable_intranet_mode", true}},
                       "/basic");
  EXPECT_EQ(r.body, Error("failed to write file: disk full"));
  EXPECT_NE(r.body.find(R"("status":false)"), std::string::npos) << r.body;
  c = cfg::LoadConfig().config;
  EXPECT_EQ(c.HostName, "second");
  // "key-2" comes from the first save above.
  EXPECT_EQ(c.ProvisionKey, "key-2");
  EXPECT_TRUE(c.DisableCheckUpdate);
  EXPECT_FALSE(c.EnableIntranetMode);
}

TEST_F(ConfigRoutes, TheProvisionKeyIsMaskedAndTheMaskKeepsIt) {
  // A control byte, quotes and a two-byte character must survive the file format's escaping
  // unchanged, since the kept key is compared exactly.
  const std::string key = "pk-\x01\"quoted\" \xc3\xa9";
  Store({key, "agent", false, false, "18080", "18443", "19001", "19002"});
  // The mask has a fixed length: this 15-byte key reads as eight asterisks, which gives away
  // nothing of its size.
  EXPECT_EQ(json::parse(Do("GET", "/").body)["provision_key"], "********");
  struct Case {
    std::string path;
    std::string sent;
    std::string kept;
  };
  // The mask keeps the key on both routes, while the empty text is tried on the full save alone.
  // The last two cases show that other texts do replace the key.
  const Case cases[] = {
      {"/basic", "********", key},
      {"/", "********", key},
      {"/", "", key},
      {"/basic", "new-key", "new-key"},
      {"/", "newer-key", "newer-key"},
  };
  for (const auto& c : cases) {
    Store({key, "agent", false, false, "18080", "18443", "19001", "19002"});
    EXPECT_EQ(Save({{"provision_key", c.sent}}, c.path).body, R"({"status":true})") << c.path << " " << c.sent;
    EXPECT_EQ(cfg::LoadConfig().config.ProvisionKey, c.kept) << c.path << " " << c.sent;
  }
  Store({"", "agent", false, false, "18080", "18443", "19001", "19002"});
  const json got = json::parse(Do("GET", "/").body);
  // An unset key reads as empty rather than masked, so a client can tell whether one is stored.
  EXPECT_EQ(got["provision_key"], "");
  EXPECT_EQ(got["status"], true);
  EXPECT_EQ(got["host_name"], "agent");
  EXPECT_EQ(got["mgmt_port_https"], "18443");
}

}  // namespace
}  // namespace vantle::api::features::config
