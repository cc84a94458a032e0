// The device-authorisation routes on the daemon's engine: the status of the process's
// manager in fixed states, and the resend refused or answered by a loopback controller.
#include "api/features/deviceauth/deviceauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "api/features/controlplane/routes_fixture_testing.h"
#include "internal/controller/report/report.h"
#include "internal/network/web/http_client.h"
#include "platform/testing/http_server.h"

namespace vantle::api::features::deviceauth {
namespace {

using nlohmann::json;
namespace da = vantle::deviceauth;

// The host's zone at two hours east of UTC while the test runs.
class ZonePlusTwo {
 public:
  // POSIX zone texts count westward, so "XST-2" lies two hours east of UTC. The tzset call makes
  // the C library take up the new value.
  ZonePlusTwo() {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* tz = ::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
  }
  ~ZonePlusTwo() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, so the destructor removes the variable and does not leave an empty
  // one, which is a different setting.
  std::optional<std::string> old_;
};

// The verification state belongs to the process, so it is reset before and after each case.
class DeviceAuthRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    da::Reset();
  }
  void TearDown() override {
    // The stored factory dials a loopback server that was local to the case and is gone by now.
    util::HTTPClientFactory.Clear();
    da::Reset();
    RoutesFixture::TearDown();
  }
  // Leaves SessionID unset; a case that begins a session fills it in.
  static da::Decision Decision(std::string state, bool allowed, std::string verified_at = "") {
    da::Decision d;
    d.ProtocolVersion = 1;
    d.Required = true;
    d.State = std::move(state);
    d.DataPlaneAllowed = allowed;
    d.VerifiedAt = std::move(verified_at);
    d.Email = "ops@example.com";
    return d;
  }
};

TEST_F(DeviceAuthRoutes, StatusLeavesOutWhatIsNotKnown) {
  ZonePlusTwo zone;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json want;  // resend_available_in_seconds checked apart: it counts down
    bool cooldown;
  };
  // The cases share one state with no reset in between, so "not negotiated" must stay first.
  const Case cases[] = {
      {"not negotiated", [] {},
       json::parse(R"({"negotiated":false,"required":false,"state":"legacy_allowed","data_plane_allowed":true,)"
                   R"("magic_link_sent":false})"),
       false},
      {"link sent, cool-down running", [] {
         // The session has to begin first, since the decision carries its ID.
         const auto s = da::BeginSession();
         auto d = Decision("pending", false);
         d.SessionID = s.ID;
         da::ApplyDecision(d);
       },
       json::parse(R"({"negotiated":true,"required":true,"state":"pending","data_plane_allowed":false,)"
                   R"("email":"ops@example.com","magic_link_sent":true})"),
       true},
      {"verified two hours east", [] { da::ApplyDecision(Decision("verified", true, "2024-05-01T10:00:00Z")); },
       json::parse(R"({"negotiated":true,"required":true,"state":"verified","data_plane_allowed":true,)"
                   R"("email":"ops@example.com","verified_at":"2024-05-01T12:00:00+02:00","magic_link_sent":true})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = Do("GET", "/deviceauth/status");
    EXPECT_EQ(r.status, 200);
    json got = r.Json();
    EXPECT_EQ(got.contains("resend_available_in_seconds"), c.cooldown) << r.body;
    if (c.cooldown) {
      EXPECT_GT(got["resend_available_in_seconds"].get<int64_t>(), 0);
      // Taken out once checked, so the rest can be compared as a whole.
      got.erase("resend_available_in_seconds");
    }
    // A negotiated state must show a session ID. Its value is not predictable, so it is removed
    // before the comparison; erasing an absent key does nothing.
    ASSERT_TRUE(got.contains("session_id") || !da::GetSnapshot().Negotiated) << r.body;
    got.erase("session_id");
    EXPECT_EQ(got, c.want);
  }
  // 86400 s is midnight UTC on 2 January 1970, which is 02:00 two hours east; the 999 ms are
  // dropped.
  EXPECT_EQ(FormatVerifiedAt(util::WallTime{} + std::chrono::seconds(86400) + std::chrono::milliseconds(999)),
            "1970-01-02T02:00:00+02:00")
      << "whole seconds";
}

TEST_F(DeviceAuthRoutes, ResendAnswersTheRefusalOrTheControllersAnswer) {
  const std::string not_negotiated =
      R"({"status":false,"result":"error","error":"the controller has not negotiated device magic link )"
      R"(verification with this agent"})";
  // No session has begun since the reset, so both paths must give the same refusal.
  for (const char* route : {"/deviceauth/send", "/deviceauth/resend"}) {
    auto r = Do("POST", route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, not_negotiated) << route;
  }

  // A negotiated session and a controller that answers with a cool-down.
  std::mutex mu;
  int resends = 0;
  platform::testing::HTTPTestServer controller([&](const std::string& req) {
    std::lock_guard lk(mu);
    // The spaces match the request line around the exact path; other requests, such as reports,
    // get an ordinary answer and are not counted.
    if (req.find(" /api/v2/device-auth/resend ") == std::string::npos) {
      return platform::testing::HTTPReply(200, R"({"reportMode":"normal"})");
    }
    ++resends;
    return platform::testing::HTTPReply(429, R"({"status":false,"result":"cooldown","retryAfterSeconds":30})");
  });
  const uint16_t port = controller.port();
  util::HTTPClientFactory.Store([port](std::chrono::nanoseconds) {
    // Ignores the host and port asked for, so whatever controller address is configured leads to
    // the loopback server.
    util::HTTPDialer toServer = [port](const std::string&, std::uint16_t, util::HTTPDeadline deadline) {
      return util::HostDialer()("127.0.0.1", port, deadline);
    };
    return util::NewDialerHTTPClient(toServer, std::chrono::seconds(10));
  });
  // Session and decision share an ID, which gives the negotiated state that the refusals above
  // lacked.
  const auto s = da::BeginSession();
  auto d = Decision("expired", false);
  d.SessionID = s.ID;
  da::ApplyDecision(d);
  auto r = Do("POST", "/deviceauth/resend");
  EXPECT_EQ(r.status, 200);
  // The controller's 429 becomes a 200 here, with its result and waiting time carried over; the
  // email and error, being empty, are left out.
  EXPECT_EQ(r.body, R"({"status":false,"result":"cooldown","retry_after_seconds":30})");
  EXPECT_EQ(resends, 1);
  // Has to run inside the case, while the loopback controller still exists to take the report.
  ASSERT_TRUE(report::SaveToController().ok()) << "waits for the report the answer triggered";
}

}  // namespace
}  // namespace vantle::api::features::deviceauth
