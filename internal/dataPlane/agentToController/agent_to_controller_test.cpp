// The neighbour-left check against a loopback HTTP server standing in for the
// controller, its ticker on a clock the test moves.
#include "internal/dataPlane/agentToController/agent_to_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/logger/log_lines_testing.h"
#include "internal/network/web/http_client.h"
#include "model/controller_flags.h"
#include "platform/testing/http_server.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::agenttocontroller {
namespace {

using platform::testing::HTTPReply;
using platform::testing::HTTPTestServer;

// Never freed, like the timer service below, because the task that one of the tests starts keeps
// using them after that test has ended.
util::ManualClock& Clock() {
  static auto* c = new util::ManualClock;
  return *c;
}
util::TimerService& Timers() {
  static auto* t = new util::TimerService(Clock());
  return *t;
}

// Gives each test two stored neighbours, A and B, a connected agent and a loopback controller
// whose reply the test chooses. Deletions are recorded instead of carried out.
class NeighborCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Environment env;
    env.timers = &Timers();
    env.agentIP = [this]() -> std::optional<std::string> { return ip_; };
    env.neighbors = [] { return std::vector<std::string>{"A", "B"}; };
    env.running = [this] { return running_.load(); };
    env.deleteNeighbor = [this](const std::string& p) {
      std::lock_guard lk(mu_);
      deleted_.push_back(p);
    };
    SetEnvironment(env);
    model::controller::IsConnectedController.store(1);
    const uint16_t port = server_.port();
    // The dialer ignores the host and port it is asked for and connects to the test server, so the
    // code under test keeps its fixed controller address.
    util::HTTPClientFactory.Store([port](std::chrono::nanoseconds timeout) {
      util::HTTPDialer toServer = [port](const std::string&, std::uint16_t, util::HTTPDeadline deadline) {
        return util::HostDialer()("127.0.0.1", port, deadline);
      };
      return util::NewDialerHTTPClient(toServer, timeout);
    });
  }
  // The functions set in SetUp point into this fixture, so they must be taken out before it is
  // destroyed.
  void TearDown() override {
    util::HTTPClientFactory.Clear();
    model::controller::IsConnectedController.store(0);
    SetEnvironment({});
  }
  // Returns a copy made under the lock, since deletions may be recorded on the task's thread.
  std::vector<std::string> Deleted() {
    std::lock_guard lk(mu_);
    return deleted_;
  }
  void Reply(std::string r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }

  std::optional<std::string> ip_ = "100.64.0.7/10";
  std::atomic<bool> running_{true};
  std::atomic<int> requests_{0};
  // Guards the reply, the last request and the deletions, which the server's handler, the task and
  // the test share. The counter and the running flag are atomic instead.
  std::mutex mu_;
  std::string reply_;
  std::string lastRequest_;
  std::vector<std::string> deleted_;
  // Declared last so that the members its handler uses are built before it and destroyed after it.
  HTTPTestServer server_{[this](const std::string& req) {
    ++requests_;
    std::lock_guard lk(mu_);
    lastRequest_ = req;
    return reply_;
  }};
};

// Lists A alone, so B is the neighbour that has left.
const std::string kListA = R"({"deviceList":[{"peerId":"A","status":"1"}],"status":true})";

TEST_F(NeighborCheckTest, RepliesAsATable) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> deleted;
    std::string line;  // in the tick's log
  };
  // Only the first row deletes anything. The second shows that an unknown device C is not added
  // and that key case is ignored, and the last body is one byte over the limit. The other replies
  // give no usable list and must leave both neighbours in place.
  const Case cases[] = {
      {"B left", HTTPReply(200, kListA), {"B"}, "Neighbor B has left the controller"},
      {"C is not added", HTTPReply(200, R"({"DEVICELIST":[{"peerId":"A"},{"peerId":"C"},{"peerId":"B"}],"status":true})"),
       {}, ""},
      {"empty list", HTTPReply(200, R"({"deviceList":[],"status":true})"), {}, "no device found in controller"},
      {"refused with a reason", HTTPReply(500, R"({"status":false,"err_message":"agent unknown"})"), {},
       "Error retrieving device list: agent unknown"},
      {"refused without one", HTTPReply(200, R"({"status":false})"), {}, "inventory list request failed"},
      {"plain 404", HTTPReply(404, "404 page not found"), {}, "controller API endpoint not found"},
      {"not JSON", HTTPReply(200, "<html>"), {}, "failed to parse inventory list response"},
      {"wrong type", HTTPReply(200, R"({"deviceList":{},"status":true})"), {}, "failed to parse inventory list response"},
      {"past the bound", HTTPReply(200, std::string(kMaxListBody + 1, ' ')), {}, "failed to read response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Deletions add up over the fixture's life, so each row starts from an empty record.
      std::lock_guard lk(mu_);
      deleted_.clear();
    }
    Reply(c.reply);
    logger::LogLines lines;
    // Called directly, without the ticker, so the deletions and log lines are complete when it
    // returns.
    CheckNeighborsOnce();
    EXPECT_EQ(Deleted(), c.deleted);
    EXPECT_TRUE(lines.Find(c.line)) << lines.Text();
  }
  std::lock_guard lk(mu_);
  // The space after the address ends the request target, which proves that "/10" was cut off.
  EXPECT_NE(lastRequest_.find("GET /api/v2/inventory/listbyip?model=VantleAgent&vpnIP=100.64.0.7 "),
            std::string::npos)
      << lastRequest_;
  EXPECT_NE(lastRequest_.find("Accept: application/json"), std::string::npos);
}

// Takes away one precondition at a time and expects its own message for each. The count at the end
// shows that none of the three attempts reached the server.
TEST_F(NeighborCheckTest, NoRequestWithoutALink) {
  model::controller::IsConnectedController.store(0);
  auto r = getDeviceListByCPIP();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "agent is not connected to any controller");
  model::controller::IsConnectedController.store(1);
  ip_.reset();
  EXPECT_EQ(getDeviceListByCPIP().error().Message(), "agent control plane is not initialized");
  ip_ = "";
  EXPECT_EQ(getDeviceListByCPIP().error().Message(), "agent control plane IP is not set");
  EXPECT_EQ(requests_.load(), 0);
}

TEST(NeighborQueryTest, KeysSortedAndEncoded) {
  EXPECT_EQ(ListQuery("100.64.0.7/10"), "model=VantleAgent&vpnIP=100.64.0.7");
  // Without a "/" the whole text is used: each ':' becomes %3A, the space '+', and '&' becomes
  // %26, so it cannot start a new key.
  EXPECT_EQ(ListQuery("fd00::1 x&y"), "model=VantleAgent&vpnIP=fd00%3A%3A1+x%26y");
}

// The task starts only once per process, so this is the one test that may start it; another test's
// callback would be ignored.
TEST_F(NeighborCheckTest, TicksEveryTenSecondsAndWaitsForARunningPlane) {
  Reply(HTTPReply(200, kListA));
  running_ = false;
  static std::atomic<int> ticks{0};  // the task outlives the test
  CheckIfNeighborLeaveController([] { ++ticks; });
  // The clock may move only after the task has armed its ticker, or the nine seconds below would
  // not count towards the first interval.
  ASSERT_TRUE(util::testutil::Eventually([] { return Timers().ArmedCount() == 1; }));  // the ticker
  Clock().Advance(std::chrono::seconds(9));
  EXPECT_EQ(requests_.load(), 0);
  Clock().Advance(std::chrono::seconds(1));
  // The callback runs after the check, so once the counter reads 1 the deletions of that tick are
  // final.
  ASSERT_TRUE(util::testutil::Eventually([&] { return ticks.load() == 1; }));
  EXPECT_TRUE(Deleted().empty());  // stopped plane: only the line
  running_ = true;
  Clock().Advance(kNeighborCheckInterval);
  ASSERT_TRUE(util::testutil::Eventually([&] { return ticks.load() == 2; }));
  // B was left alone by the first tick but is still stored and still missing, so the second tick
  // removes it now that the plane runs.
  EXPECT_EQ(Deleted(), std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace vantle::dataplane::agenttocontroller
