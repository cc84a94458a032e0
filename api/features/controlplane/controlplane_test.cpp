// The control-plane routes on the daemon's engine, over a real SQLite file and before
// any control plane was enabled; the report trigger against a loopback controller.
#include "api/features/controlplane/controlplane.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/features/controlplane/routes_fixture_testing.h"
#include "internal/controller/report/report.h"
#include "internal/database/control_plane.h"
#include "internal/network/web/http_client.h"
#include "platform/testing/http_server.h"
#include "util/testing/test_deadline.h"

namespace vantle::api::features::controlplane {
namespace {

using nlohmann::json;
using testing::ErrorBody;
namespace db = database::controlplane;
namespace ctl = model::controller;

class ControlPlaneRoutes : public testing::RoutesFixture {
 protected:
  // Expects a 200 and returns the parsed body. Post returns the raw reply instead, so the tests
  // can also check refusals.
  json Get(const std::string& path) {
    auto r = Do("GET", "/controlplane" + path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.Json();
  }
  testing::Reply Post(const std::string& path, std::string_view body) { return Do("POST", "/controlplane" + path, body); }

  // Takes the error text from the decoder itself for the same broken body, so the test does not
  // depend on the decoder's wording.
  static std::string DecoderError() {
    ctl::DHTConfigInput in;
    return model::FromJson("{", in).error().Message();
  }
};

TEST_F(ControlPlaneRoutes, StatusBeforeAnyPlaneReadsProvisioningFromStorage) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_id;  // nullopt: no node record
    bool provisioned;
  };
  // The order matters: the first case needs a database without a node record, and the records
  // saved by the later ones are not removed in between.
  const Case cases[] = {
      {"no record", std::nullopt, false},
      {"record without id", "", false},
      {"record with id", "12D3KooWController", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored_id) {
      ASSERT_TRUE(db::SaveNodeCfg("cp-tun0", "100.64.0.7/10", *c.stored_id, std::vector<uint8_t>{1, 2, 3}, "onprem"));
    }
    // Only is_provision follows the stored record, and an empty stored id does not count. The id
    // stays empty even in the last case because no plane is running, and the neighbours read as an
    // empty list, not null.
    EXPECT_EQ(Get("/status"), (json{{"id", ""},
                                    {"is_provision", c.provisioned},
                                    {"node_status", {{"status", false}}},
                                    {"neighbor_status", json::array()},
                                    {"status", true}}));
  }
}

TEST(ControlPlaneStatus, LinkRatesAreBytesPerSecond) {
  ctl::StatusOutput s;
  s.NeighborStatus = std::vector<ctl::NeighborStatus>{
      {"a", "direct", 8000, 16, 1.5, 0.5, "quic", "1.2.3.4:1", "100.64.0.1"},
      {"b", "relay", 7, 0, 0, 0, "", "", ""},
  };
  // The two numbers after the link type are TX and RX: 8000 / 8 = 1000 and 16 / 8 = 2. Latency is
  // no rate and passes through unchanged.
  const auto out = StatusInBytes(s);
  ASSERT_EQ(model::Items(out.NeighborStatus).size(), 2u);
  EXPECT_EQ((*out.NeighborStatus)[0].TX, 1000);
  EXPECT_EQ((*out.NeighborStatus)[0].RX, 2);
  EXPECT_EQ((*out.NeighborStatus)[0].Latency, 1.5);
  EXPECT_EQ((*out.NeighborStatus)[1].TX, 0) << "under a byte a second";
  // An absent list must stay absent and not turn into an empty one.
  EXPECT_FALSE(StatusInBytes(ctl::StatusOutput{}).NeighborStatus.has_value());
}

TEST_F(ControlPlaneRoutes, DHTSwitchKeepsTheOtherThreeSwitches) {
  EXPECT_EQ(Get("/dht"), (json{{"enable", false}, {"status", true}})) << "nothing stored: the DHT is off";
  struct Case {
    const char* name;
    std::optional<std::array<bool, 4>> before;  // dht, relay transport, hole punch, mdns
    const char* body;
    std::array<bool, 4> after;
  };
  // The body says enable while the store holds disable, so the first flag flips: in the second
  // case enable true turns {true, true, false, true} into {false, true, false, true}. The other
  // three must come out as they went in.
  const Case cases[] = {  // in this order: the first finds nothing stored
      {"nothing stored", std::nullopt, R"({"enable":true})", {false, false, false, false}},
      {"others on", std::array<bool, 4>{true, true, false, true}, R"({"enable":true})", {false, true, false, true}},
      {"switched off", std::array<bool, 4>{false, false, true, false}, R"({"enable":false})", {true, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      const auto& b = *c.before;
      ASSERT_TRUE(db::SaveSecureOption(b[0], b[1], b[2], b[3]));
    }
    EXPECT_EQ(Post("/dht", c.body).body, R"({"status":true})");
    const auto got = db::GetSecureOption();
    EXPECT_EQ((std::array<bool, 4>{got.DisableDHT, got.DisableRelayTransport, got.DisableUDPHolePunch, got.DisableMDNS}),
              c.after);
    EXPECT_EQ(Get("/dht")["enable"], !c.after[0]);
  }
  const auto before = db::GetSecureOption();
  const auto refused = Post("/dht", "{");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, ErrorBody(DecoderError()));
  // The last case left the DHT off, and the broken body must not change that.
  EXPECT_EQ(db::GetSecureOption().DisableDHT, before.DisableDHT);
}

TEST_F(ControlPlaneRoutes, RelayKeysLeftOutKeepWhatIsStored) {
  EXPECT_EQ(Get("/relayaddrs"),
            json::parse(R"({"multi_addrs":[],"identification_multi_addrs":[],"rate_limit_mbps":1024,"status":true})"));
  const std::string ok = R"({"status":true})";
  struct Step {
    const char* body;
    const char* read;  // the GET afterwards
  };
  // The steps build on each other. The first sets all three values; the second leaves out two,
  // which stay at the first step's list and 50. The third sends an empty list and 0, which are
  // stored as real values, and its missing multi_addrs clears that list.
  const Step steps[] = {
      {R"({"multi_addrs":["/ip4/1.2.3.4/udp/1/quic-v1"],"identification_multi_addrs":["/ip4/5.6.7.8/tcp/1"],)"
       R"("rate_limit_mbps":50})",
       R"({"multi_addrs":["/ip4/1.2.3.4/udp/1/quic-v1"],"identification_multi_addrs":["/ip4/5.6.7.8/tcp/1"],)"
       R"("rate_limit_mbps":50,"status":true})"},
      {R"({"multi_addrs":["/ip4/9.9.9.9/udp/2/quic-v1"]})",
       R"({"multi_addrs":["/ip4/9.9.9.9/udp/2/quic-v1"],"identification_multi_addrs":["/ip4/5.6.7.8/tcp/1"],)"
       R"("rate_limit_mbps":50,"status":true})"},
      {R"({"identification_multi_addrs":[],"rate_limit_mbps":0})",
       R"({"multi_addrs":[],"identification_multi_addrs":[],"rate_limit_mbps":0,"status":true})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    EXPECT_EQ(Post("/relayaddrs", s.body).body, ok);
    EXPECT_EQ(Get("/relayaddrs"), json::parse(s.read));
  }
  const auto refused = Post("/relayaddrs", R"({"multi_addrs":"one"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(Get("/relayaddrs"), json::parse(steps[2].read)) << "a body that does not decode changes nothing";
}

// A controller on loopback whose replies wait while the test holds the gate.
class ReportTrigger : public ControlPlaneRoutes {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last. The factory is shared by the whole
    // process, so TearDown clears it to keep later tests from dialling this controller.
    ControlPlaneRoutes::SetUp();
    const uint16_t port = controller_.port();
    util::HTTPClientFactory.Store([port](std::chrono::nanoseconds) {
      // Ignores the host and port asked for, so a report to any address reaches the loopback
      // controller.
      util::HTTPDialer toServer = [port](const std::string&, std::uint16_t, util::HTTPDeadline deadline) {
        return util::HostDialer()("127.0.0.1", port, deadline);
      };
      return util::NewDialerHTTPClient(toServer, std::chrono::seconds(10));
    });
  }
  void TearDown() override {
    util::HTTPClientFactory.Clear();
    ControlPlaneRoutes::TearDown();
  }
  std::string Answer(const std::string&) {
    // Waits here while the test holds the gate, which keeps the report in flight. The count goes
    // up only once the gate is free.
    std::lock_guard held(gate_);
    ++reports_;
    return platform::testing::HTTPReply(200, R"({"reportMode":"normal"})");
  }

  // The gate and the counter are declared before the server whose threads use them, so they are
  // destroyed after it.
  std::mutex gate_;
  std::atomic<int> reports_{0};
  platform::testing::HTTPTestServer controller_{[this](const std::string& r) { return Answer(r); }};
};

TEST_F(ReportTrigger, TwoQuickTriggersStartOneReport) {
  {
    // Holding the gate keeps the first report from finishing between the two triggers, when a
    // second could rightly start. It must be released before the direct report below, whose reply
    // needs the gate too.
    std::unique_lock held(gate_);
    EXPECT_EQ(Post("/report/trigger", "").body, R"({"status":true})");
    EXPECT_EQ(Post("/report/trigger", "").body, R"({"status":true})");
    EXPECT_TRUE(util::testutil::Eventually([&] { return controller_.connections() == 1; }));
  }
  // A report of its own waits for the triggered one, so afterwards exactly two were sent.
  ASSERT_TRUE(report::SaveToController().ok());
  // One triggered report and the direct one. Had the second trigger started its own, there would
  // be three.
  EXPECT_EQ(reports_.load(), 2);
}

}  // namespace
}  // namespace vantle::api::features::controlplane
