// The NAT check without a window: its grades against the daemon's own record, and the
// check against a stand-in daemon with a sink that records every widget change.
#include "cmd/vantle-agent-gui/nat_dialog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "platform/testing/temp_root.h"

namespace vantle::gui {
namespace {

using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using namespace std::chrono_literals;

const std::string kNAT(kNATTypePath);

// The daemon grades every type it can report; the dialog grades the same text the same
// way, so the two never disagree about one record.
TEST(NATRatings, TheTraysTableIsTheDaemonsRowByRow) {
  std::set<std::string> daemonTypes;
  // The lookup goes through the daemon's own text, so a name spelled differently on either side
  // falls to the Unknown rating and fails the comparisons below.
  for (int type = 0; type <= 5; ++type) {
    SCOPED_TRACE(type);
    const auto record = dataplane::agenttoagent::RateNATType(type);
    daemonTypes.insert(record.NATType);
    const NATRating& tray = RateNATTypeText(record.NATType);
    EXPECT_EQ(tray.compatibility, record.P2PCompatibility);
    EXPECT_EQ(tray.explanation, record.Description);
  }
  // Every graded row of the tray is one the daemon reports, and the rest is its Unknown.
  std::set<std::string> trayTypes = {std::string(UnknownNATRating().natType)};
  for (const NATRating& r : NATRatings()) trayTypes.insert(std::string(r.natType));
  // Equality of the sets checks both directions: a tray row the daemon never reports fails here
  // just as a daemon type without a tray row does. Type 0 is the daemon's Unknown, which is why
  // the tray's set starts with that name.
  EXPECT_EQ(trayTypes, daemonTypes);
  const auto unknown = dataplane::agenttoagent::RateNATType(0);
  EXPECT_EQ(UnknownNATRating().compatibility, unknown.P2PCompatibility);
  EXPECT_EQ(UnknownNATRating().explanation, unknown.Description);
}

TEST(NATRatings, ExactTextOnly) {
  EXPECT_EQ(RateNATTypeText("Port Restricted Cone").compatibility, "Medium");
  // Near misses in case, trailing blank and extra words must all miss. Comparing addresses proves
  // that the shared fallback object itself came back, not a row with similar text.
  for (const char* t : {"port restricted cone", "Port Restricted Cone ", "", "Unknown", "Symmetric NAT"}) {
    EXPECT_EQ(&RateNATTypeText(t), &UnknownNATRating()) << t;
  }
}

TEST(NATReply, Reader) {
  // The numeric p2p_compatibility shows that keys other than nat_type are not checked for their
  // type.
  EXPECT_EQ(*ParseNATTypeReply(R"({"nat_type":"Symmetric","p2p_compatibility":7,"status":"x"})"), "Symmetric");
  EXPECT_EQ(*ParseNATTypeReply(R"({"status":false,"err_message":"detection failed"})"), "");
  EXPECT_EQ(*ParseNATTypeReply(R"({"nat_type":null})"), "");
  // Covers each way to fail: the empty text and "{" do not parse, "[]" and the bare string parse
  // but are not objects, and the last kind is an object whose nat_type is a number.
  for (const char* bad : {"", "[]", "\"No NAT\"", R"({"nat_type":1})", "{"}) {
    auto r = ParseNATTypeReply(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().Message().empty());
  }
}

class NATCheck : public ::testing::Test {
 protected:
  NATCheck() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options lo;
    lo.clock = &clock_;
    // Stands in for real waiting: each pause is recorded and moves the manual clock on by the same
    // amount, so retries run at once and their spacing can still be asserted.
    lo.sleep = [this](util::Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d);
    };
    link_ = std::make_unique<DaemonLink>(std::move(lo));
    sink_.showProcessing = [this](const std::string& m) { events_.push_back("processing " + m); };
    sink_.hideProcessing = [this] { events_.push_back("hide"); };
    sink_.showError = [this](const std::string& t) { events_.push_back("error " + t); };
  }
  // The variable belongs to the whole process, so it is cleared here to keep it from reaching
  // later tests.
  ~NATCheck() override { ::unsetenv("XDG_STATE_HOME"); }

  void Detect() {
    DetectNATType(*link_, sink_, [this](const NATDialogContent& c) {
      events_.push_back(fmt::format("dialog [NAT Type: {}] [P2P Compatibility: {}] {}", c.natType, c.compatibility,
                                    c.note));
    });
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  util::ManualClock clock_;
  std::unique_ptr<DaemonLink> link_;
  WindowSink sink_;
  // The sink and the dialog callback append to this one list, so a test can check the order
  // between overlay, error and dialog and not just that each occurred.
  std::vector<std::string> events_;
  std::vector<util::Duration> sleeps_;
};

TEST_F(NATCheck, EveryOutcome) {
  const std::string medium(RateNATTypeText("Port Restricted Cone").explanation);
  const std::string unknown(UnknownNATRating().explanation);
  // In the first row the daemon claims "High" while "Medium" is expected, which pins the grade to
  // the tray's own table. The third row carries status false but no nat_type, and still ends in a
  // dialog with an empty type, not in an error.
  const struct {
    Reply reply;
    std::string shown;
  } rows[] = {
      {{200, R"({"nat_type":"Port Restricted Cone","p2p_compatibility":"High","description":"x","status":true})"},
       "dialog [NAT Type: Port Restricted Cone] [P2P Compatibility: Medium] " + medium},
      {{200, R"({"nat_type":"port restricted cone","status":true})"},
       "dialog [NAT Type: port restricted cone] [P2P Compatibility: Unknown] " + unknown},
      {{200, R"({"err_message":"stun failed","status":false})"}, "dialog [NAT Type: ] [P2P Compatibility: Unknown] " + unknown},
      {{503, R"({"err_message":"busy","status":false})"},
       R"(error NAT type API returned 503: {"err_message":"busy","status":false})"},
      {{200, "not json"}, "error failed to parse NAT type response: invalid JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body);
    events_.clear();
    daemon_.Script(kNAT, {row.reply});
    const int before = daemon_.Count(kNAT);
    Detect();
    // Exactly one request per row, the 503 included: an HTTP reply of any status ends the
    // attempts.
    EXPECT_EQ(daemon_.Count(kNAT), before + 1);
    EXPECT_EQ(events_, (std::vector<std::string>{"processing Detecting NAT type...", "hide", row.shown}));
  }
  // No pause was recorded over all the rows, which confirms that none of these outcomes went
  // through a retry.
  EXPECT_TRUE(sleeps_.empty());
  for (const auto& r : daemon_.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(NATCheck, ADaemonNotListeningIsAskedThreeTimesASecondApart) {
  // Points the link at a loopback port with no listener, so each attempt is refused at once
  // instead of timing out.
  daemon_.WriteRuntimeCopy(testing::ClosedLoopbackPort());
  Detect();
  // Three attempts have two gaps between them, and no pause follows the last failure.
  EXPECT_EQ(sleeps_, (std::vector<util::Duration>{1s, 1s}));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1], "hide");
  EXPECT_TRUE(events_[2].starts_with("error unable to detect NAT type: request failed after 3 attempts: ")) << events_[2];
  EXPECT_NE(events_[2].find("connection refused"), std::string::npos) << events_[2];
}

TEST_F(NATCheck, TheAddressesReadThePortNow) {
  EXPECT_EQ(*GetNATTypeURL(*link_), fmt::format("http://127.0.0.1:{}/api/v1/network/nat/type", daemon_.port()));
  // The same link object is kept while the port text changes, so the new address can only come
  // from a fresh read. With the text emptied, the call must fail instead of building an address
  // without a port.
  daemon_.WriteRuntimeCopy("18081");
  EXPECT_EQ(*GetControlPlaneStatusURL(*link_), "http://127.0.0.1:18081/api/v1/controlplane/status");
  daemon_.WriteRuntimeCopy("");
  EXPECT_FALSE(GetNATTypeURL(*link_).ok());
}

}  // namespace
}  // namespace vantle::gui
