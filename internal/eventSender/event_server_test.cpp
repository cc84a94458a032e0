// The event socket's server: named handlers through the real client, requests that
// close without a reply, and who may connect.
#include "internal/eventSender/event_server.h"
#include "internal/eventSender/testing/raw_client.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/eventSender/event_sender.h"
#include "platform/testing/temp_root.h"
#include "util/blocking_pool.h"
#include "util/fd.h"

namespace vantle::eventsender {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The members are destroyed in reverse order, so server_, declared last, closes while the
// dispatcher, the pool and the temporary root it works with still exist. Keep it last when adding
// members.
class EventServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(root_.path()) / "var/run/vantle-agent");
    // The nested braces matter: a list whose one element is a pair starting with a string becomes
    // an object, here one with the member "data".
    table_.Register("Echo", [](const json& data) { return json{{"data", data}}; });
    // The return type must be spelled out. A lambda that only throws would deduce void, which an
    // EventHandler cannot hold.
    table_.Register("Throws", [](const json&) -> json { throw std::runtime_error("boom"); });
    table_.Register("Fails", [](const json&) { return json{{"error", "nope"}}; });
    table_.Register("NotAnObject", [](const json&) { return json(7); });
  }
  // Puts the fixture's pool in place of the caller's and keeps the other options. The path stays
  // empty unless a test sets it, so the server listens where the client, which is given no path,
  // looks for it.
  void Start(EventServerOptions o = {}) {
    o.pool = &pool_;
    auto s = EventServer::Start(table_, std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // Connects as this process, writes `bytes`, and returns what the server sent until
  // it closed (nullopt: it did not close within 10 s).
  std::optional<std::string> Exchange(std::string_view bytes) { return eventsender::testing::RawExchange(server_->Path(), bytes); }

  platform::testing::TempRoot root_{"evq"};
  util::BlockingPool pool_;
  Dispatcher table_;
  std::unique_ptr<EventServer> server_;
};

TEST_F(EventServerTest, RepliesThroughTheClient) {
  Start();
  struct Case {
    std::string event, data;
    std::string error;  // the client's error, "" for success
    std::string reply;  // the reply's members as JSON
  };
  // A handler's own error and the server's errors reach the client alike: its error text gains the
  // prefix "error: ", and the reply still holds the member. The number 7 has no members, so it
  // arrives as an empty reply without an error.
  const Case cases[] = {
      {"Echo", R"({"a":[1,"x"],"b":null})", "", R"({"data":{"a":[1,"x"],"b":null}})"},
      {"Echo", "null", "", R"({"data":null})"},
      {"Fails", "{}", "error: nope", R"({"error":"nope"})"},
      {"Throws", "{}", "error: internal error handling event: boom", R"({"error":"internal error handling event: boom"})"},
      {"NotAnObject", "{}", "", "{}"},
      {"DP-Nothing", "{}", "error: unknown event", R"({"error":"unknown event"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.data);
    EventReply r = SendEventWithTimeout(EventRequest(c.event, c.data), 10s);
    EXPECT_EQ(r.error.ok() ? "" : r.error.Message(), c.error);
    json members = json::object();
    // The reply maps each member's name to its value as JSON text. Parsing the values back into
    // one object makes the comparison independent of spacing and key order.
    for (const auto& [k, v] : r.reply) members[k] = json::parse(v);
    EXPECT_EQ(members, json::parse(c.reply));
  }
}

TEST(DispatcherTest, RequestDecoding) {
  Dispatcher d;
  d.Register("E", [](const json& data) { return json{{"data", data}}; });
  // The lists alone nest 64 deep, which is the limit. The request object around them adds one
  // level, so the third case reaches 65 and is refused.
  const std::string deep = std::string(kMaxRequestDepth, '[') + std::string(kMaxRequestDepth, ']');
  struct Case {
    std::string request, reply;  // reply "": closed without one
  };
  const Case cases[] = {
      {R"({"event":"E"})", R"({"data":null})"},
      {R"({"event":"E","data":"t","extra":1})", R"({"data":"t"})"},
      {R"({"event":"E","data":)" + deep + "}", ""},
      {R"({"event":7})", R"({"error":"invalid event format"})"},
      {R"({"data":{}})", R"({"error":"invalid event format"})"},
      {R"({"event":"e"})", R"({"error":"unknown event"})"},
      {R"({"event":"E",)", ""},
      {R"(["E"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = d.HandleRequest(c.request);
    EXPECT_EQ(reply.has_value(), !c.reply.empty());
    // A reply where none was expected has already failed the check above; parsing the empty
    // expected text would throw.
    if (reply && !c.reply.empty()) {
      EXPECT_EQ(json::parse(*reply), json::parse(c.reply));
    }
  }
}

TEST_F(EventServerTest, ClosesWithoutAReply) {
  EventServerOptions o;
  // The first request below lacks its closing brace, so it is the timeout that ends it; 300 ms
  // spares the test the default 5 s.
  o.requestTimeout = 300ms;
  Start(o);
  // The text around the filler takes 26 bytes, so the request is 1048602 bytes long, just over the
  // limit of 1048576.
  const std::string big = R"({"event":"Echo","data":")" + std::string(kMaxRequestBytes, 'x') + "\"}";
  for (const std::string& bytes : {std::string(R"({"event":"Echo")"), std::string("[1]"), big}) {
    SCOPED_TRACE(bytes.substr(0, 40));
    auto got = Exchange(bytes);
    // An empty optional means the server did not close in time, an empty string that it closed
    // without sending a byte; only the second passes.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 0u) << got->substr(0, 80);
  }
  // The server still serves.
  EXPECT_EQ(Exchange(R"({"event":"Echo","data":1})"), R"({"data":1})");
}

// The request is one that root would get answered, so a close without a byte points to the peer's
// uid and not to the content.
int ConnectAsNobody(const std::string& path) {
  return eventsender::testing::ConnectAsNobody(path, R"({"event":"Echo","data":1})");
}

TEST_F(EventServerTest, OnlyRootIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Start();
  struct stat st{};
  ASSERT_EQ(::stat(server_->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // The mode alone keeps other users out.
  for (fs::path p = fs::path(server_->Path()).parent_path(); p != fs::path(root_.path()).parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  // The loop has made the directories from the socket's up to the temporary root passable for
  // others, so the failed connect (2) comes from the socket's own mode.
  EXPECT_EQ(ConnectAsNobody(server_->Path()), 2);
  // With the mode opened, the peer's uid still refuses it before a byte is read.
  ASSERT_EQ(::chmod(server_->Path().c_str(), 0666), 0);
  // Now the connect succeeds, and 0 means the server closed without answering.
  EXPECT_EQ(ConnectAsNobody(server_->Path()), 0);
  EXPECT_EQ(Exchange(R"({"event":"Echo","data":2})"), R"({"data":2})");
}

}  // namespace
}  // namespace vantle::eventsender
