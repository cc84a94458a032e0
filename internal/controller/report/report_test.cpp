// The inventory report against a loopback HTTP server standing in for the controller,
// with a real SQLite file, the real device-authorisation manager and fixed host figures.
#include "internal/controller/report/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <mutex>

#include "internal/config/config.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/network/web/http_client.h"
#include "model/controller_flags.h"
#include "model/json.h"
#include "platform/testing/http_server.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::report {
namespace {

using namespace std::chrono_literals;
namespace ctl = model::controller;
namespace md = model::dataplane;
using platform::testing::HTTPReply;
using platform::testing::HTTPTestServer;

// The data plane as the report sees it, with what the report asked of it.
struct FakeDataPlane {
  // Guards relays and sets, which a triggered report may use from its own thread.
  std::mutex mu;
  md::SelfOwnRelayAddrsOutput relays;
  std::vector<md::SelfOwnRelayAddrsInput> sets;

  // The relay functions keep a pointer to this object, so it must outlive the access installed
  // from it.
  DataPlaneAccess Access() {
    DataPlaneAccess a;
    a.GetStatus = [] {
      md::StatusOutput s;
      s.Id = "dp-node";
      s.NodeStatus.TunnelIP = "10.8.0.2/24";
      s.NodeStatus.Status = true;
      md::NeighborStatus n;
      n.Id = "dp-peer";
      n.Status = "direct";
      n.TX = 800;
      s.NeighborStatus = std::vector<md::NeighborStatus>{n};
      return util::Result<md::StatusOutput>(s);
    };
    a.GetNode = [] {
      md::GetNodeOutput o;
      o.Node.IpAddr = "10.8.0.2/24";
      o.Node.Id = "dp-node";
      // The golden document expects an empty expire_time for the node and the real date for its
      // neighbour, so this text would show if it were copied.
      o.Node.ExpireTime = "never sent for the node itself";
      md::Node peer;
      peer.Id = "dp-peer";
      peer.ExpireTime = "2030-01-01 00:00:00 +0000 UTC";
      o.Neighbor = std::vector<md::Node>{peer};
      // One option is switched on, so that a mix-up between the five flags of secure_option would
      // show in the golden document.
      o.SecureOption.DisableDHT = true;
      return util::Result<md::GetNodeOutput>(o);
    };
    a.GetSelfOwnRelayAddrs = [this] {
      std::lock_guard lk(mu);
      return util::Result<md::SelfOwnRelayAddrsOutput>(relays);
    };
    a.SetSelfOwnRelayAddrs = [this](const md::SelfOwnRelayAddrsInput& in) {
      std::lock_guard lk(mu);
      // Only recorded: relays keeps its old value, so a second report with the same reply would
      // call this again.
      sets.push_back(in);
      return util::Status{};
    };
    return a;
  }
  std::size_t Sets() {
    std::lock_guard lk(mu);
    return sets.size();
  }
};

// Starts from the real services and replaces the host figures, the WAN address and the local
// services. The clock, the timers and the fast poll stay real unless a test sets its own.
Environment FixedEnvironment() {
  Environment env = DefaultEnvironment();
  env.host.usage = [] { return ctl::Usage{"7", "42", "13"}; };
  env.host.bootTime = [] { return std::string("1700000000000"); };
  env.host.architecture = [] { return std::string("amd64"); };
  env.host.os = [] { return std::string("Linux"); };
  env.wanIPv4 = [] { return std::optional<std::string>("192.0.2.10"); };
  env.services = [] {
    md::Service s;
    s.Name = "ssh";
    s.Port = "22";
    s.Protocol = "tcp";
    return model::List<md::Service>(std::vector<md::Service>{s});
  };
  return env;
}

// The server's answer when no other reply is queued: it is accepted, but carries no relay lists
// and no decision.
constexpr std::string_view kAccept = R"({"reportMode":"normal"})";

// Runs real reports over HTTP against a loopback server. Tests queue the replies and then look at
// the bodies that arrived, the process-wide flags and the stored records.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(config::EnsureDirectories().ok());
    auto cfg = config::VANTLEAGENTCFG();
    cfg.HostName = "agent-a";
    cfg.MgmtPortHttp = "8090";
    cfg.MgmtPortHttps = "8443";
    config::UpdateVantleAgentCfg(cfg);
    deviceauth::Reset();
    SetEnvironment(FixedEnvironment());
    SetDataPlaneAccess(dataPlane_.Access());
    // The section flags belong to the process, not to the fixture. An earlier test's accepted
    // report would otherwise leave hardware and dataPlane out of this test's first one.
    ResetCachedState();
    const uint16_t port = server_.port();
    // The wanted time-out is ignored in favour of clientTimeout_, read whenever a client is made,
    // so a test can shorten it midway. The dialer ignores host and port too, which brings the
    // fixed controller address to the loopback server.
    util::HTTPClientFactory.Store([this, port](std::chrono::nanoseconds) {
      util::HTTPDialer toServer = [port](const std::string&, std::uint16_t, util::HTTPDeadline deadline) {
        return util::HostDialer()("127.0.0.1", port, deadline);
      };
      return util::NewDialerHTTPClient(toServer, clientTimeout_);
    });
  }
  // The factory and the data-plane functions refer to members of this fixture, so they are taken
  // out of the process-wide state here, before the members are destroyed.
  void TearDown() override {
    util::HTTPClientFactory.Clear();
    SetControlPlaneRelayHook({});
    SetDataPlaneAccess({});
    SetEnvironment(DefaultEnvironment());
    deviceauth::Reset();
    (void)database::Reset();
  }

  // The next replies, in turn (full HTTP replies); then the accepting one.
  void Queue(std::string reply) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(reply));
  }
  void QueueJSON(std::string_view body) { Queue(HTTPReply(200, std::string(body))); }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  // The last report as a parsed record.
  ctl::InventoryReport LastReport() {
    auto b = Bodies();
    EXPECT_FALSE(b.empty());
    // With no report the expectation above has failed already; "{}" only keeps back() from being
    // called on an empty vector.
    auto r = model::ParseJson<ctl::InventoryReport>(b.empty() ? "{}" : b.back());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ctl::InventoryReport{};
  }

  // Runs for each request the server receives. A resend request and a report have separate queues
  // and separate lists of bodies, so a test can count them apart.
  std::string Answer(const std::string& request) {
    std::lock_guard held(gate_);  // a test holding the gate stalls the controller
    // Taken after gate_, so a test that stalls the controller can still call Bodies(), which needs
    // only this lock.
    std::lock_guard lk(mu_);
    const auto head = request.find("\r\n\r\n");
    // The spaces tie the match to the target in the request line, so a body that mentions the path
    // is not taken for a resend.
    if (request.find(" /api/v2/device-auth/resend ") != std::string::npos) {
      resendBodies_.push_back(head == std::string::npos ? "" : request.substr(head + 4));
      // With nothing queued the resend endpoint answers 404, while the report endpoint accepts.
      std::string r = resendReplies_.empty() ? HTTPReply(404, "") : std::move(resendReplies_.front());
      if (!resendReplies_.empty()) resendReplies_.pop_front();
      return r;
    }
    // Stored before a reply is chosen, so a report that is about to be refused counts in Bodies()
    // as well.
    bodies_.push_back(head == std::string::npos ? "" : request.substr(head + 4));
    if (replies_.empty()) return HTTPReply(200, std::string(kAccept));
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  platform::testing::TempRoot root_{"vantle-report"};
  FakeDataPlane dataPlane_;
  std::chrono::nanoseconds clientTimeout_ = 5s;
  std::mutex gate_;
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> bodies_;
  std::deque<std::string> resendReplies_;  // the resend endpoint's replies, in turn
  std::vector<std::string> resendBodies_;
  // Declared last on purpose: the handler uses the queues and locks above, so the server must be
  // built after them and destroyed before them.
  HTTPTestServer server_{[this](const std::string& req) { return Answer(req); }};
};

// ---- the document ----

TEST_F(ReportTest, FirstReportIsTheGoldenDocument) {
  // Begun before the report, because controlSession is present only while a session exists.
  const auto session = deviceauth::BeginSession();
  ASSERT_TRUE(SaveToController().ok());
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto sn = database::LoadSN();
  // The serial number, like the session's ID and start time, is read back and put into the
  // expected text instead of being fixed.
  ASSERT_TRUE(sn.ok());
  EXPECT_EQ(sn->size(), 36u);
  // Compared as text, not as a parsed record, so the order of the keys, the nulls and the empty
  // values are held too. A field added to the model has to be added here at its place.
  const std::string want =
      R"({"sn":")" + *sn + R"(",)"
      R"("dashboard":{"status":"3","deviceName":"agent-a","ipAddress":"192.0.2.10",)"
      R"("usage":{"cpu":"7","memory":"42","storage":"13"},)"
      R"("systemInfo":{"uptime":"1700000000000","version":"1.1.10"}},)"
      R"("hardware":{"version":"","model":"VantleAgent","systemModel":"VantleAgent","architecture":"amd64","os":"Linux"},)"
      R"("network":{"wans":[{"type":4,"ip":"192.0.2.10"}]},)"
      R"("apiService":{"http":"8090","https":"8443"},)"
      R"("dataPlane":{"ip_addr":"10.8.0.2/24","id":"dp-node","device_name":"","os":"","lan":null,)"
      R"("exit_node":false,"route_to_exit":"","dns":"","site_name":"","auth":false,"auth_timeout":0,"expire_time":"",)"
      R"("neighbors":[{"ip_addr":"","id":"dp-peer","device_name":"","os":"","lan":null,"exit_node":false,)"
      R"("route_to_exit":"","dns":"","site_name":"","auth":false,"auth_timeout":0,)"
      R"("expire_time":"2030-01-01 00:00:00 +0000 UTC"}],)"
      R"("secure_option":{"disable_dataplane_on_boot":false,"disable_dht":true,"disable_udp_hole_punch":false,)"
      R"("disable_relay_transport":false,"disable_mdns_discover":false}},)"
      R"("dataPlaneTraffic":{"id":"dp-node","nodeStatus":{"tunnel_ip":"10.8.0.2/24","os":"","device_name":"",)"
      R"("daily_traffic":{"tx":0,"rx":0},"history_daily_traffic":{"tx":0,"rx":0},"status":true},)"
      R"("dataPlaneTrafficList":[{"id":"dp-peer","status":"direct","tx":800,"rx":0,"latency":0,"jitter":0,)"
      R"("protocol":"","endpoint":"","tunnel_ip":"","daily_traffic":{"tx":0,"rx":0},)"
      R"("history_daily_traffic":{"tx":0,"rx":0},"os":"","device_name":"","quality":""}]},)"
      R"("dataPlaneService":{"services":[{"name":"ssh","type":"","port":"22","protocol":"tcp","listen_ip":"",)"
      R"("username":"","whitelist":false,"proxy_enabled":false,"proxy_https":false,"proxy_port":"",)"
      R"("proxy_available":false,"proxy_running":false,"proxy_error":""}]},)"
      R"("agentSubnets":null,"agentEndDevice":null,"capabilities":{"deviceMagicLinkAuth":1},)"
      R"("controlSession":{"id":")" + session.ID + R"(","startedAt":")" + session.StartedAt +
      R"(","magicLinkAutoSend":false}})";
  EXPECT_EQ(bodies[0], want);
}

TEST_F(ReportTest, SectionsTravelUntilAcceptedAndAfterResetOrFailure) {
  // No session: no controlSession key at all.
  ASSERT_TRUE(SaveToController().ok());
  EXPECT_EQ(Bodies().back().find("controlSession"), std::string::npos);
  EXPECT_TRUE(LastReport().Hardware.has_value());

  ASSERT_TRUE(SaveToController().ok());
  // The keys stay in the document with null after an accepted report, unlike controlSession, which
  // is left out altogether.
  EXPECT_NE(Bodies().back().find(R"("hardware":null)"), std::string::npos);
  EXPECT_NE(Bodies().back().find(R"("dataPlane":null)"), std::string::npos);

  // Brings the sections back although two reports have been accepted.
  ResetCachedState();
  ASSERT_TRUE(SaveToController().ok());
  EXPECT_TRUE(LastReport().Hardware.has_value());
  EXPECT_TRUE(LastReport().DataPlane.has_value());

  // Each way of failing makes the next report carry both again (no report was
  // accepted since the reset; without the failure the next one would be bare).
  clientTimeout_ = 300ms;
  // Each reply fails at a different point: no answer within the time-out, a status other than 200,
  // a body that is not JSON, and a JSON null, which parses as JSON but is not a reply.
  const std::string failures[] = {HTTPTestServer::kSilent, HTTPReply(500, "{}"), HTTPReply(200, "not json"),
                                  HTTPReply(200, "null")};
  for (const auto& failure : failures) {
    // Needed in each round: the round before ended with an accepted report, after which a failure
    // alone would not bring the sections back.
    ResetCachedState();
    Queue(failure);
    // Set to 1 so that the 0 below can only come from the failed report.
    model::controller::IsConnectedController.store(1);
    EXPECT_FALSE(SaveToController().ok()) << failure;
    EXPECT_EQ(model::controller::IsConnectedController.load(), 0) << failure;
    ASSERT_TRUE(SaveToController().ok());
    EXPECT_TRUE(LastReport().Hardware.has_value()) << failure;
    EXPECT_TRUE(LastReport().DataPlane.has_value()) << failure;
  }
}

TEST_F(ReportTest, WithoutAPlaneAReportFailsAtOnceAndSendsNothing) {
  util::HTTPClientFactory.Clear();
  // The real figures take a one-second sample: no report is built at all.
  std::atomic<bool> sampled{false};
  Environment env = FixedEnvironment();
  // Refers to the local flag, which is enough because no report runs between the end of this test
  // and TearDown's change of environment.
  env.host.usage = [&] {
    sampled = true;
    return ctl::Usage{};
  };
  SetEnvironment(env);
  model::controller::IsConnectedController.store(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = SaveToController();
  // 100 ms lies far below both the one-second processor sample and the client's 5 s time-out, so
  // running into either would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), util::ErrControlPlaneDown)) << r.error().Message();
  EXPECT_EQ(model::controller::IsConnectedController.load(), 0);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_FALSE(sampled);
}

// ---- the reply ----

TEST_F(ReportTest, ReplyTable) {
  const std::vector<std::string> storedCP{"/ip4/198.51.100.1/udp/4002/quic-v1/p2p/stored"};
  struct Case {
    const char* name;
    std::string reply;
    bool hook;  // a relay hook is installed
    bool accepted;
    std::size_t dataPlaneSets;                    // SetSelfOwnRelayAddrs calls
    std::vector<std::string> storedAfter;         // control-plane relay record afterwards
    std::vector<std::string> hooked;              // the hook's relays, when it ran
  };
  // The rows cover when each plane's relays are written. A missing key and null both leave the
  // relays alone, and a wrong type in the last key also keeps the lists before it from being
  // applied.
  const std::vector<Case> cases = {
      {"keys in any case", R"({"REPORTMODE":"immediate","DataPlaneRelay":{"MULTI_ADDRS":["/ip4/203.0.113.1"]},)"
                           R"("controlplanerelay":{"Multi_Addrs":["/ip4/203.0.113.2"],"rate_limit_MBPS":5}})",
       false, true, 1, {"/ip4/203.0.113.2"}, {}},
      {"a wrong type applies nothing", R"({"dataPlaneRelay":{"multi_addrs":["/ip4/203.0.113.1"]},)"
                                       R"("controlPlaneRelay":{"multi_addrs":["/ip4/203.0.113.2"]},"isFirst":"yes"})",
       false, false, 0, storedCP, {}},
      {"no dataPlaneRelay leaves the data plane's relays", R"({"reportMode":"normal"})", false, true, 0, storedCP, {}},
      {"null dataPlaneRelay too", R"({"dataPlaneRelay":null})", false, true, 0, storedCP, {}},
      {"the same relays change nothing", R"({"dataPlaneRelay":{"multi_addrs":["/ip4/192.0.2.50"],"rate_limit_mbps":8}})",
       false, true, 0, storedCP, {}},
      {"controlPlaneRelay null leaves the record", R"({"controlPlaneRelay":null})", false, true, 0, storedCP, {}},
      {"the hook takes a new list", R"({"controlPlaneRelay":{"multi_addrs":["/ip4/203.0.113.3"],"rate_limit_mbps":9}})",
       true, true, 0, storedCP, {"/ip4/203.0.113.3"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(database::controlplane::UpdateRelayAddrs(storedCP, std::vector<std::string>{}, 1024).ok());
    dataPlane_.sets.clear();
    // The row "the same relays change nothing" repeats exactly this address and rate.
    dataPlane_.relays.MultiAddrs = std::vector<std::string>{"/ip4/192.0.2.50"};
    dataPlane_.relays.RateLimitMbps = 8;
    std::vector<std::string> hooked;
    if (c.hook) {
      SetControlPlaneRelayHook([&](const std::vector<std::string>& relays, const std::optional<std::vector<std::string>>&,
                                   std::int64_t) { hooked = relays; });
    } else {
      // Also removes the hook of an earlier case, whose closure refers to that case's own
      // variable.
      SetControlPlaneRelayHook({});
    }
    // Starts at 1, so an accepted report must clear it and a refused one must leave it.
    model::controller::IsProvisioned.store(1);
    QueueJSON(c.reply);
    auto r = SaveToController();
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    EXPECT_EQ(model::controller::IsConnectedController.load(), c.accepted ? 1 : 0) << c.name;
    EXPECT_EQ(model::controller::IsProvisioned.load(), c.accepted ? 0 : 1) << c.name;
    EXPECT_EQ(dataPlane_.Sets(), c.dataPlaneSets) << c.name;
    EXPECT_EQ(database::controlplane::GetRelayAddrs().MultiAddrs, c.storedAfter) << c.name;
    EXPECT_EQ(hooked, c.hooked) << c.name;
    if (c.dataPlaneSets == 1) {
      EXPECT_EQ(model::Items(dataPlane_.sets[0].MultiAddrs), std::vector<std::string>{"/ip4/203.0.113.1"});
      // The reply named no rate, which arrives as 0; the 8 held by the data plane is not kept.
      EXPECT_EQ(dataPlane_.sets[0].RateLimitMbps, 0);
    }
  }
  // The last case's hook refers to a variable that ended with the loop.
  SetControlPlaneRelayHook({});
}

TEST_F(ReportTest, DecisionAppliedOnlyAfterAReportWithASession) {
  const std::string decision = R"({"deviceAuth":{"protocolVersion":1,"required":true,"sessionID":"SID",)"
                               R"("state":"pending","dataPlaneAllowed":false}})";
  // No session: the reply's decision is not applied.
  QueueJSON(decision);
  ASSERT_TRUE(SaveToController().ok());
  // The reply asked for "pending", yet the state is the one held without any decision, because the
  // report had named no session.
  EXPECT_EQ(deviceauth::GetSnapshot().State, deviceauth::StateLegacyAllowed);

  const auto session = deviceauth::BeginSession();
  std::string forSession = decision;
  // The ID exists only once the session has begun, so the three letters standing in for it are
  // replaced at run time.
  forSession.replace(forSession.find("SID"), 3, session.ID);
  QueueJSON(forSession);
  ASSERT_TRUE(SaveToController().ok());
  EXPECT_EQ(deviceauth::GetSnapshot().State, deviceauth::StatePending);
  EXPECT_FALSE(deviceauth::GetSnapshot().DataPlaneAllowed);
}

// ---- the verification mail sent again ----

TEST_F(ReportTest, ResendAsATable) {
  // A reply of status 200 with the given record as its body.
  const auto rec = [](const std::string& body) { return HTTPReply(200, body); };
  struct Case {
    const char* name;
    bool negotiated;
    bool session;
    std::vector<std::string> resend;  // the endpoint's replies
    bool reportFails;                 // the report in between is refused
    std::string err;                  // empty: no error
    std::string result;               // the record's outcome word
    std::size_t requests;             // resend requests that arrived
    std::optional<std::int64_t> cooldown;  // ResendAvailableInSeconds afterwards; none: unchanged
  };
  // The error rows tell apart why no answer was usable. An empty body and one cut at the size
  // limit end in the same message, while a 500 whose body parses counts as an answer. With the
  // report refused, the second request is never sent, hence 1 and not 2.
  const Case cases[] = {
      {"not negotiated", false, true, {}, false,
       "the controller has not negotiated device magic link verification with this agent", "", 0, std::nullopt},
      {"no session", true, false, {}, false, "no active control session; is the control plane connected?", "", 0, std::nullopt},
      {"404", true, true, {HTTPReply(404, "404 page not found")}, false,
       "the controller does not support agent-initiated resend (upgrade VantleLink)", "", 1, std::nullopt},
      {"cool-down", true, true, {rec(R"({"status":false,"result":"cooldown","retryAfterSeconds":45})")}, false, "",
       "cooldown", 1, 45},
      {"cool-down of 0", true, true, {rec(R"({"status":false,"result":"cooldown","retryAfterSeconds":0})")}, false,
       "", "cooldown", 1, std::nullopt},
      {"500 with a record", true, true, {HTTPReply(500, R"({"Status":false,"RESULT":"mail_failed","error":"smtp"})")},
       false, "", "mail_failed", 1, std::nullopt},
      {"200 and no body", true, true, {HTTPReply(200, "")}, false, "unexpected controller response (HTTP 200)", "", 1,
       std::nullopt},
      {"too long", true, true, {rec(R"({"result":")" + std::string(kMaxResendReplyBody, 'x') + R"("})")}, false,
       "unexpected controller response (HTTP 200)", "", 1, std::nullopt},
      {"unknown session, report accepted", true, true,
       {rec(R"({"status":false,"result":"unknown_session"})"), rec(R"({"status":true,"result":"sent"})")}, false, "",
       "sent", 2, std::nullopt},
      {"unknown session, report refused", true, true, {rec(R"({"status":false,"result":"unknown_session"})")}, true,
       "", "unknown_session", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device-authorisation state is process-wide, so each case builds its own from nothing.
    deviceauth::Reset();
    if (c.session) {
      const auto session = deviceauth::BeginSession();
      if (c.negotiated) {
        ctl::DeviceAuthDecision d;
        d.ProtocolVersion = 1;
        d.Required = true;
        d.SessionID = session.ID;
        d.State = "pending";
        // An applied decision is what makes the session count as negotiated; without it the
        // request is refused before anything is sent.
        deviceauth::ApplyDecision(d);
      }
    } else if (c.negotiated) {
      // A negotiated session that has ended since.
      const auto session = deviceauth::BeginSession();
      ctl::DeviceAuthDecision d;
      d.ProtocolVersion = 1;
      d.Required = true;
      d.SessionID = session.ID;
      d.State = "pending";
      deviceauth::ApplyDecision(d);
      // Ends the session but not the negotiation, so this case gets the error about a missing
      // session and not the one about negotiation.
      deviceauth::MarkDisconnected();
    }
    // A report the last case triggered would take this case's replies.
    ASSERT_TRUE(util::testutil::Eventually([] { return !TriggeredReportRunning(); }));
    // Taken after the set-up, so that what follows compares only what the resend itself changed.
    const auto before = deviceauth::GetSnapshot();
    const std::size_t reportsBefore = Bodies().size();
    {
      // The server's handler uses the same queues, so they are exchanged under its lock.
      std::lock_guard lk(mu_);
      resendReplies_.assign(c.resend.begin(), c.resend.end());
      resendBodies_.clear();
      // Drops replies left from an earlier case; reports then get the accepting one unless the
      // lines below refuse them.
      replies_.clear();
      if (c.reportFails) {
        // The triggered report may come first: both are refused.
        replies_.push_back(HTTPReply(500, ""));
        replies_.push_back(HTTPReply(500, ""));
      }
    }
    auto r = RequestMagicLinkResend();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Result, c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      // An error must leave the authorisation state as it was.
      EXPECT_EQ(deviceauth::GetSnapshot().State, before.State);
    }
    EXPECT_EQ(deviceauth::GetSnapshot().ResendAvailableInSeconds, c.cooldown.value_or(before.ResendAvailableInSeconds));
    if (c.err.empty()) {
      // The triggered report arrives; a report of our own waits until it has ended.
      const std::size_t want = reportsBefore + 1 + (c.requests == 2 ? 1 : 0);
      // With two requests there was a report between them and a triggered one after, so 3 reports
      // before make at least 5 now. It is a lower bound, as the refused case may bring more.
      EXPECT_TRUE(util::testutil::Eventually([&] { return Bodies().size() >= want; }));
      (void)SaveToController();
    }
    std::lock_guard lk(mu_);
    EXPECT_EQ(resendBodies_.size(), c.requests);
    // Requests arrive only in cases that have a live session, so the session read below is there.
    if (!resendBodies_.empty()) {
      auto sent = model::ParseJson<ctl::MagicLinkResendRequest>(resendBodies_[0]);
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(sent->ControlSession.ID, deviceauth::CurrentSession()->ID);
      // The report's controlSession carries this key; the resend request must not.
      EXPECT_EQ(resendBodies_[0].find("magicLinkAutoSend"), std::string::npos);
    }
  }
}

// ---- the schedule ----

reportOutcome Outcome(const char* mode, std::chrono::nanoseconds rtt = {}) {
  reportOutcome o;
  o.ReportMode = mode;
  o.RoundTrip = rtt;
  return o;
}

TEST(ReportIntervalTest, Table) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds rtt;
    std::chrono::seconds want;
  };
  // For "auto" the bounds belong to the slower side: 99 ms gives 5 s, 100 ms already 30 s, and 300
  // ms gives 60 s. The other modes do not look at the round trip, so "immediate" stays at 5 s even
  // at 900 ms.
  const Case cases[] = {
      {"auto", 99ms, 5s},          {"auto", 100ms, 30s},  {"auto", 299ms, 30s}, {"auto", 300ms, 60s},
      {"immediate", 900ms, 5s},    {"asynchronous", 1ms, 60s}, {"normal", 1ms, 30s}, {"", 1ms, 30s},
      {"Auto", 1ms, 30s},  // modes are compared exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextReportInterval(Outcome(c.mode, c.rtt), std::nullopt), c.want) << c.mode << " " << c.rtt.count();
  }
  EXPECT_EQ(nextReportInterval(util::Error::New("down"), 5s), 30s);  // no fast poll after a failure
  EXPECT_EQ(nextReportInterval(Outcome("immediate"), 20s), 5s);  // only a shorter one is taken
}

TEST(ReportIntervalTest, PendingVerificationPollsFaster) {
  // A retry of 0 gives a 5 s poll, and 20 is taken as it is. With 120 the wait is 60 s, which is
  // also what "asynchronous" waits by itself, so this row shows only that the poll never lengthens
  // the wait.
  for (const auto& [retry, want] : {std::pair{0, 5s}, std::pair{120, 60s}, std::pair{20, 20s}}) {
    // A manager of its own, so the process-wide one that the fixture resets is not involved.
    deviceauth::Manager m;
    const auto session = m.BeginSession();
    deviceauth::Decision d;
    d.ProtocolVersion = 1;
    d.Required = true;
    d.SessionID = session.ID;
    d.State = "pending";
    d.RetryAfterSeconds = retry;
    m.ApplyDecision(d);
    EXPECT_EQ(nextReportInterval(Outcome("asynchronous"), m.FastPollInterval()), want) << retry;
  }
}

TEST_F(ReportTest, ScheduleFollowsTheClock) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  Environment env = FixedEnvironment();
  env.clock = &clock;
  env.timers = &timers;
  // No fast poll, so the waits come from the replies' modes alone.
  env.fastPoll = [] { return std::optional<std::chrono::seconds>(); };
  SetEnvironment(env);
  // Two replies for the first two reports; the third gets the default one.
  QueueJSON(R"({"reportMode":"immediate"})");
  QueueJSON(R"({"reportMode":"asynchronous"})");

  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread loop([ctx = ctx] { RunReportLoop(ctx); });
  auto reports = [&] { return Bodies().size(); };
  // Waiting for the armed timer matters as much as the report: if the clock moved before the loop
  // had begun its sleep, the sleep would count from the later time and the next report would not
  // come.
  EXPECT_TRUE(util::testutil::Eventually([&] { return reports() == 1 && timers.ArmedCount() > 0; }));
  // Stops 100 ms short of the 5 s, to show that the report does not come early; the next step
  // completes it.
  clock.Advance(4900ms);
  EXPECT_EQ(reports(), 1u);
  clock.Advance(100ms);  // "immediate": 5 s
  EXPECT_TRUE(util::testutil::Eventually([&] { return reports() == 2 && timers.ArmedCount() > 0; }));
  // The same in two steps for the 60 s, 59 and then 1.
  clock.Advance(59s);
  EXPECT_EQ(reports(), 2u);
  clock.Advance(1s);  // "asynchronous": 60 s
  EXPECT_TRUE(util::testutil::Eventually([&] { return reports() == 3; }));
  // Must come before join: the manual clock no longer moves, so the loop's sleep would not end by
  // itself.
  cancel();
  loop.join();
}

TEST_F(ReportTest, QuickTriggersStartOneReport) {
  std::unique_lock held(gate_);  // the first reply waits until the triggers are in
  // Claims the trigger. The two further calls in this test come while the controller is stalled,
  // find it claimed and are dropped.
  TriggerReportAsync();
  TriggerReportAsync();
  // Shows that the first report has reached the server before the third trigger is tried.
  EXPECT_TRUE(util::testutil::Eventually([&] { return server_.connections() == 1; }));
  TriggerReportAsync();
  held.unlock();
  // One body after three triggers: the dropped ones were not kept for later.
  EXPECT_TRUE(util::testutil::Eventually([&] { return Bodies().size() == 1; }));
  // Once it has finished, a trigger starts another.
  EXPECT_TRUE(util::testutil::Eventually([&] {
    // Tried repeatedly, because the first report's thread may still be finishing after its body
    // has arrived, and a trigger in that time is dropped.
    TriggerReportAsync();
    return Bodies().size() >= 2;
  }, 10ms));
  ASSERT_TRUE(SaveToController().ok());  // waits for the triggered report to end
}

}  // namespace
}  // namespace vantle::report
