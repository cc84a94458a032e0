// The profile routes on the daemon's engine over a real profiles file, as one sequence
// of requests (each reads what the earlier ones wrote).
#include "api/features/profile/profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/routes/routes.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/profile/profile.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/mgmt_client.h"
#include "internal/webServer/testing/token.h"
#include "platform/testing/temp_root.h"

namespace vantle::api::features::profile {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own root directory, engine and server on a port the system picks. The
// database file name and the switch are process-wide, so TearDown puts both back for the tests
// that follow.
class ProfileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    fs::create_directories(config::VANTLEAGENTHFSPATH());
    // Notes each name that gets as far as the switch, then changes the profile through the
    // two-argument UsedProfile instead of the one-argument call that the route makes by default.
    SetSwitch([this](const std::string& name) {
      switched_.push_back(name);
      return vantle::profile::UsedProfile(name, {});
    });
    engine_ = routes::BuildEngine(std::make_shared<logger::CaptureWriter>(), key_);
    auto s = webserver::Server::New(engine_, {.port = "0"});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    token_ = webserver::testing::HourToken(key_, 1000);
  }
  void TearDown() override {
    // The server goes first because requests reach the switch through it. The switch captures
    // `this` and outlives the fixture unless it is cleared here.
    server_.reset();
    SetSwitch({});
    (void)database::Reset();
    (void)database::SetFileName("vantle-agent.db");
  }

  // Opens a new connection for each request. A failed exchange comes back as status 0 with an
  // empty body, so there is no access to a missing reply.
  std::pair<int, std::string> Call(std::string_view method, std::string_view path, std::string_view body) {
    webserver::testing::MgmtConn c;
    EXPECT_TRUE(c.Connect({.port = std::stoi(server_->Port())}));
    auto r = c.Do(method, "/api/v1" + std::string(path), "Authorization: " + token_ + "\r\n", body);
    EXPECT_TRUE(r.has_value());
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  // A file that does not exist yet reads as an empty string, so it can be compared like any other
  // state.
  std::string FileText() {
    std::ifstream in(vantle::profile::ProfilesFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first, so the root exists before SetUp asks for paths and is destroyed after the
  // server and the other members.
  platform::testing::TempRoot root_{"vantle-profile-api"};
  // The engine checks tokens with the key that SetUp signs them with; a different key on either
  // side would have the requests refused.
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 5);
  std::shared_ptr<webserver::Engine> engine_;
  std::unique_ptr<webserver::Server> server_;
  std::string token_;
  std::vector<std::string> switched_;
};

json Failure(const char* text) { return json{{"status", false}, {"err_message", text}}; }

// The entries are a JSON array, so their order counts in the comparison: default first, then the
// others as they were created.
json List(std::initializer_list<std::tuple<const char*, const char*, bool>> entries) {
  json out = json::array();
  for (const auto& [name, db, inUse] : entries) out.push_back({{"name", name}, {"database_name", db}, {"in_used", inUse}});
  return json{{"profiles", out}, {"status", true}};
}

// The order of the steps carries the test. Deleting "default" is refused first as the profile in
// use and, once "work" is in use, as the default profile, which shows two separate checks. "lab"
// is the third profile created, after "work" and "home", yet gets vantle-agent-2.db, because
// deleting "home" has freed a number.
TEST_F(ProfileRoutes, ASequenceOfRequests) {
  const json done = {{"status", true}};
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    int status;
    json reply;  // null: only `status` false is checked (a decoder's text)
  } steps[] = {
      {"GET", "/profile/", "", 200, List({{"default", "vantle-agent.db", true}})},
      {"POST", "/profile/", R"({"name":"work"})", 200, done},
      {"POST", "/profile/", R"({"name":"home"})", 200, done},
      {"POST", "/profile/", R"({"name":"work"})", 200, Failure("profile work already exists")},
      {"POST", "/profile/", R"({"name":"../x"})", 200, Failure("invalid profile name")},
      {"POST", "/profile/", R"({"name":""})", 200, Failure("invalid profile name")},
      {"DELETE", "/profile/", R"({"name":"default"})", 200, Failure("cannot delete the profile in use")},
      {"DELETE", "/profile/", R"({"name":"nope"})", 200, done},
      {"POST", "/profile/use", R"({"name":"nope"})", 200, Failure("profile not found: nope")},
      {"POST", "/profile/", "", 503, nullptr},
      {"DELETE", "/profile/", "", 503, nullptr},
      {"POST", "/profile/use", "{\"name\":", 503, nullptr},
      {"POST", "/profile/use", R"({"name":7})", 503, nullptr},
      {"POST", "/profile/use", R"({"name":"work"})", 200, done},
      {"DELETE", "/profile/", R"({"name":"default"})", 200, Failure("cannot delete the default profile")},
      {"DELETE", "/profile/", R"({"name":"home"})", 200, done},
      {"POST", "/profile/", R"({"name":"lab"})", 200, done},
      {"GET", "/profile/", "", 200,
       List({{"default", "vantle-agent.db", false}, {"work", "vantle-agent-1.db", true}, {"lab", "vantle-agent-2.db", false}})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    // Taken anew for every step, since the accepted steps before it may have changed the file.
    const std::string before = FileText();
    auto [status, body] = Call(s.method, s.path, s.body);
    EXPECT_EQ(status, s.status);
    auto got = json::parse(body, nullptr, false);
    if (s.reply.is_null()) {
      EXPECT_EQ(got["status"], false);
      EXPECT_TRUE(got["err_message"].is_string());
    } else {
      EXPECT_EQ(got, s.reply);
    }
    // A refusal leaves the file byte for byte.
    if (got["status"] == false || (std::string_view(s.method) == "DELETE" && std::string(s.body).find("nope") != std::string::npos)) {
      // Deleting "nope" is answered with status true though no such profile exists, so the
      // condition names it beside the refusals: it must not rewrite the file either.
      EXPECT_EQ(FileText(), before);
    }
  }
  // "nope" reaches the switch and is refused there. The two undecodable bodies sent to the use
  // route are answered before it and leave no name.
  EXPECT_EQ(switched_, (std::vector<std::string>{"nope", "work"}));
}

}  // namespace
}  // namespace vantle::api::features::profile
