// The daemon's event table on a real unix socket in a temporary run directory, through
// the real client, with stand-ins for the planes and the services behind the events.
#include "internal/eventReceiver/event_receiver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/dataPlane/plane_control_testing.h"
#include "internal/eventSender/event_sender.h"
#include "internal/eventSender/testing/raw_client.h"
#include "platform/testing/temp_root.h"
#include "util/blocking_pool.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"

namespace vantle::eventreceiver {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dp = vantle::dataplane::dataplane;
using util::testutil::Eventually;

// What the stand-in services answer; set by the test while no event runs.
struct Stand {
  // Left empty, it stands for a daemon without a control plane, which is what the first
  // "CP-GetStatus" case expects.
  std::optional<json> controlPlane;
  std::vector<std::string> switched;
  bool connected = true;
  network::NATType nat = network::NATType::PortRestrictedCone;
  deviceauth::Snapshot auth;
  util::Result<model::controller::MagicLinkResendResult> resend = model::controller::MagicLinkResendResult{};
  // Atomic because the handler counts on a serving thread while the test reads on its own.
  std::atomic<int> downs{0};
  bool downFails = false;
  std::function<void()> duringSwitch;  // runs inside the switch
};

class EventReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket can't be created without its parent directory, so it has to be there before the
    // task's first attempt.
    fs::create_directories(fs::path(eventsender::EventSocketPath()).parent_path());
    control_.plane = std::make_shared<dp::DataPlane>(1280, dataplane::forwarding::BuildOptions{});
    // Starts stopped, so the data plane events are refused until a test sends "DP-Up".
    control_.running = false;
    Services s;
    s.controlPlaneStatus = [this] { return stand_.controlPlane; };
    s.useProfile = [this](const std::string& name) -> util::Status {
      // Throws ahead of the hook, while "nope" fails after it: a test can run something inside a
      // switch that then fails.
      if (name == "throw") throw std::runtime_error("boom");
      if (stand_.duringSwitch) stand_.duringSwitch();
      if (name == "nope") return util::Error::New("profile not found: nope");
      stand_.switched.push_back(name);
      return {};
    };
    s.serviceStatus = [this] { return json{{"status", stand_.connected}}; };
    s.detectNATType = [this] { return stand_.nat; };
    s.deviceAuth = [this] { return stand_.auth; };
    s.resend = [this] { return stand_.resend; };
    s.shutdown = [this]() -> util::Status {
      // Counted before the failure is chosen, so a refused shutdown shows up in the count as well.
      ++stand_.downs;
      if (stand_.downFails) return util::Error::New("no such process");
      return {};
    };
    // The table is filled before the task starts, so no request can arrive at a half-filled one.
    RegisterDaemonEvents(table_, control_, std::move(s));
    StartTask();
  }
  void TearDown() override { StopTask(); }

  void StartTask(HandlerOptions o = {}) {
    o.server.pool = &pool_;
    // Replaces the default pause of 1000 ms with 20 ms, so tests that wait for another attempt
    // stay quick. A caller's own value is kept.
    if (o.retry == HandlerOptions{}.retry) o.retry = 20ms;
    task_ = std::make_unique<EventHandlerTask>(table_, o);
    // Assigning to a thread that is still joinable ends the process, so a test that starts the
    // task again must call StopTask first.
    runner_ = std::thread([this] { task_->Run(); });
  }
  void StopTask() {
    // Makes a second call harmless: a test may stop the task itself, and TearDown then finds
    // nothing to do.
    if (!task_) return;
    task_->Stop();
    // Run has to return before the task is destroyed, hence stop, join and reset in this order.
    runner_.join();
    task_.reset();
  }
  bool Listening() {
    // The task starts listening on its own thread, so the state is polled instead of read once.
    return Eventually([&] { return task_->Listening(); });
  }

  // The reply through the client, as one object.
  json Send(const std::string& event, const std::string& data) {
    eventsender::EventReply r = eventsender::SendEventWithTimeout(eventsender::EventRequest(event, data), 10s);
    json out = json::object();
    // The client returns each member's value as JSON text. Parsing it back lets the cases compare
    // whole objects; a value that isn't JSON throws and fails the test.
    for (const auto& [k, v] : r.reply) out[k] = json::parse(v);
    return out;
  }

  // The raw bytes the server wrote for `bytes` until it closed (nullopt: no close
  // within the deadline).
  std::optional<std::string> Exchange(std::string_view bytes) {
    return eventsender::testing::RawExchange(eventsender::EventSocketPath(), bytes);
  }

  platform::testing::TempRoot root_{"vantle-events"};
  util::BlockingPool pool_;
  dp::testing::FakeControl control_;
  Stand stand_;
  eventsender::Dispatcher table_;
  std::unique_ptr<EventHandlerTask> task_;
  std::thread runner_;
};

// Sends the cases in order over shared state, so a case depends on those before it: "DP-ExitNode"
// is refused at first and gets an empty object once "DP-Up" has run. Moving or removing a case can
// change the replies expected further down.
TEST_F(EventReceiverTest, EveryEvent) {
  ASSERT_TRUE(Listening());
  const json notRunning = {{"error", "data plane is not running"}};
  model::controller::MagicLinkResendResult sent{true, "sent", "a@b.example", 0, ""};
  // The fields are set by position; the matching case shows where they end up: status false,
  // result "cooldown", an empty email, retry_after_seconds 42 and "wait a little" as the error.
  model::controller::MagicLinkResendResult cooldown{false, "cooldown", "", 42, "wait a little"};
  deviceauth::Snapshot verified;
  verified.Negotiated = true;
  verified.State = "verified";
  verified.SessionID = "s-1";
  verified.Email = "a@b.example";
  verified.MagicLinkSent = true;
  // 1714557600 seconds are 19844 days and 36000 seconds, or ten hours, after the epoch:
  // 2024-05-01T10:00:00Z, the verified_at text expected below.
  verified.VerifiedAt = util::WallTime(std::chrono::seconds(1714557600));

  struct Case {
    const char* event;
    std::string data;
    json reply;
    // Runs just before the request is sent, while no event is being handled. What it sets stays in
    // force for later cases.
    std::function<void()> before = {};
    bool keysOnly = false;  // compare the reply's keys only
  };
  // Some rows pin down fallbacks: a profile name of 7 gets the same answer as a missing one, data
  // that is a bare string is a format error, and the NAT type 9, which has no name, is reported as
  // "Unknown".
  const Case cases[] = {
      // While no plane runs, the seven that need a running one refuse.
      {"DP-NewJoinedPeer", "{}", notRunning},
      {"DP-RemoveJoinedPeer", "{}", notRunning},
      {"DP-AddForwardingRule", "{}", notRunning},
      {"DP-RemoveForwardingRule", "{}", notRunning},
      {"DP-RouteToExitNode", "{}", notRunning},
      {"DP-UpdateTunAddr", "{}", notRunning},
      {"DP-ExitNode", R"({"enableExit":true})", notRunning},
      {"DP-Up", "null", {{"error", ""}}},
      {"DP-ExitNode", R"({"enableExit":true,"ipAddr":""})", json::object()},  // the plane's own map
      {"DP-GetStatus", "null", {{"_self", nullptr}}, {}, true},
      {"DP-Down", "null", {{"error", ""}}},
      {"CP-GetStatus", "null", {{"error", "control plane is not enabled"}}},
      {"CP-GetStatus", "null", {{"12D3KooWController", {{"status", "direct"}}}},
       [&] { stand_.controlPlane = json{{"12D3KooWController", {{"status", "direct"}}}}; }},
      {"Profile-Use", R"({"name":"work"})",
       {{"error", ""}, {"status", true}, {"message", "Switched to profile 'work' successfully"}}},
      {"Profile-Use", R"({"name":"nope"})", {{"error", "profile not found: nope"}}},
      {"Profile-Use", R"({"name":7})", {{"error", "profile name is required"}}},
      {"Profile-Use", R"({})", {{"error", "profile name is required"}}},
      {"Profile-Use", R"("work")", {{"error", "invalid data format"}}},
      {"Service-GetStatus", "null", {{"status", true}}},
      {"Network-GetNATType", "null", {{"error", ""}, {"nat_type", "Port Restricted Cone"}}},
      {"Network-GetNATType", "null", {{"error", ""}, {"nat_type", "Unknown"}},
       [&] { stand_.nat = static_cast<network::NATType>(9); }},
      {"DeviceAuth-GetStatus", "null",
       {{"error", ""}, {"negotiated", false}, {"state", "legacy_allowed"}, {"required", false},
        {"data_plane_allowed", true}, {"session_id", ""}, {"email", ""}, {"magic_link_sent", false},
        {"resend_available_in_seconds", 0}}},
      {"DeviceAuth-GetStatus", "null",
       {{"error", ""}, {"negotiated", true}, {"state", "verified"}, {"required", false},
        {"data_plane_allowed", true}, {"session_id", "s-1"}, {"email", "a@b.example"}, {"magic_link_sent", true},
        {"resend_available_in_seconds", 0}, {"verified_at", "2024-05-01T10:00:00Z"}},
       [&] { stand_.auth = verified; }},
      {"DeviceAuth-Resend", "null",
       {{"error", ""}, {"status", true}, {"result", "sent"}, {"email", "a@b.example"}, {"retry_after_seconds", 0}},
       [&] { stand_.resend = sent; }},
      {"DeviceAuth-Resend", "null",
       {{"error", "wait a little"}, {"status", false}, {"result", "cooldown"}, {"email", ""},
        {"retry_after_seconds", 42}},
       [&] { stand_.resend = cooldown; }},
      {"DeviceAuth-Resend", "null", {{"error", "no active control session"}},
       [&] { stand_.resend = util::Error::New("no active control session"); }},
      {"VantleAgent-Down", "null", {{"error", ""}}},
      {"VantleAgent-Down", "null", {{"error", "failed to find process"}}, [&] { stand_.downFails = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.data);
    if (c.before) c.before();
    json got = Send(c.event, c.data);
    if (!c.keysOnly) {
      EXPECT_EQ(got, c.reply);
      continue;
    }
    // Both sides are JSON objects, which iterate in sorted key order, so the two lists can be
    // compared without sorting.
    std::vector<std::string> want, have;
    for (const auto& [k, v] : c.reply.items()) want.push_back(k);
    for (const auto& [k, v] : got.items()) have.push_back(k);
    EXPECT_EQ(have, want);
  }
  // Just "DP-Up" and "DP-Down" show up here; the requests refused at the start left no call
  // behind.
  EXPECT_EQ(control_.Calls(), (std::vector<std::string>{"enable", "disable"}));
  // Set by the accepted "DP-ExitNode" request and still set after "DP-Down".
  EXPECT_TRUE(control_.plane->ExitNode);
  // One entry shows that the requests with a bad name or bad data never reached a successful
  // switch.
  EXPECT_EQ(stand_.switched, std::vector<std::string>{"work"});
  // One shutdown that succeeded and one that failed.
  EXPECT_EQ(stand_.downs.load(), 2);
}

// Writes raw bytes instead of using the client, which allows requests the client wouldn't build
// and shows the reply exactly as sent. Event names are matched with their case: "dp-up" is
// unknown.
TEST_F(EventReceiverTest, RequestsThatAreNotEvents) {
  ASSERT_TRUE(Listening());
  struct Case {
    std::string request;
    std::string reply;  // the exact bytes; "" when closed without a reply
  } cases[] = {
      {R"({"event":7,"data":{}})", R"({"error":"invalid event format"})"},
      {R"({"data":{}})", R"({"error":"invalid event format"})"},
      {R"({"event":"dp-up"})", R"({"error":"unknown event"})"},
      {"this is not JSON}", ""},
      {R"(["DP-Up"])", ""},
      // Keys in order, whatever order the handler built them in.
      {R"({"event":"Profile-Use","data":{"name":"work"}})",
       R"({"error":"","message":"Switched to profile 'work' successfully","status":true})"},
      // A handler that throws answers, and the next request is served.
      {R"({"event":"Profile-Use","data":{"name":"throw"}})", R"({"error":"internal error handling event: boom"})"},
      {R"({"event":"Service-GetStatus"})", R"({"status":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Exchange gives no value when the server doesn't close in time, and that never equals "", so
    // a hanging connection isn't mistaken for one closed without a reply.
    EXPECT_EQ(Exchange(c.request), c.reply);
  }
  // Neither "dp-up" nor the array holding "DP-Up" may enable the plane.
  EXPECT_TRUE(control_.Calls().empty());
}

// A switch that waits for an event of its own (as the data plane's disable does) is
// answered: the table holds nothing while an event runs, and another job serves it.
TEST_F(EventReceiverTest, AnEventInsideAnEventIsServed) {
  ASSERT_TRUE(Listening());
  json inner;
  // Runs on the thread that serves the outer request. The outer Send returns after the switch has
  // finished, so inner is written before the test reads it.
  stand_.duringSwitch = [&] { inner = Send("DP-Down", "null"); };
  // If events ran one at a time, the inner request would wait for the outer one, which is itself
  // waiting for the inner reply.
  EXPECT_EQ(Send("Profile-Use", R"({"name":"work"})")["status"], true);
  // The plane was never brought up in this test: taking down a stopped plane is answered without
  // an error.
  EXPECT_EQ(inner, (json{{"error", ""}}));
}

TEST_F(EventReceiverTest, ListensOnceItCanAndNeverAfterStop) {
  ASSERT_TRUE(Listening());
  StopTask();
  const std::string path = eventsender::EventSocketPath();
  EXPECT_FALSE(fs::exists(path));

  // A missing run directory: tried again until it is there; a stale file is replaced.
  fs::remove_all(fs::path(path).parent_path());
  // The run directory is gone at this point, so attempts fail until the rename below puts it back.
  StartTask();
  // The new directory is prepared beside the old path, on the same file system, so it can be moved
  // into place with a single rename.
  const fs::path run = fs::path(path).parent_path(), next = run.string() + ".next";
  fs::create_directories(next);
  std::ofstream(next / fs::path(path).filename()) << "stale";
  // Creating the directory and then the file would leave a gap in which the task could listen
  // before the stale file was there.
  fs::rename(next, run);  // the directory comes with the stale file in it
  ASSERT_TRUE(Listening());
  // A reply proves that a live socket took the stale file's place; the path existing wouldn't show
  // that.
  EXPECT_EQ(Send("Service-GetStatus", "null"), (json{{"status", true}}));

  // Stopped before it ever listened: nothing is made.
  StopTask();
  EXPECT_FALSE(fs::exists(path));
  auto stopped = std::make_unique<EventHandlerTask>(table_, HandlerOptions{});
  // With the flag already set, Run never enters its loop. It is called on the test's own thread,
  // so a loop that did start would hang the test here.
  stopped->Stop();
  stopped->Run();  // returns at once
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vantle::eventreceiver
