// The status tracking and the neighbour table's data: pure tables, then the tracker and
// its socket loops against a stand-in daemon on loopback.
#include "cmd/vantle-agent-gui/status_tracking.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/neighbour_data.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using testing::ClosedLoopbackPort;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using util::testutil::Eventually;
using namespace std::chrono_literals;

// The rows cover records, null and bare words. Online with a capital and 42 are tried as words and
// match none. A status that is a string makes the object no record, so its whole text is tried as
// a word and gives Offline.
TEST(ServiceStatusMessage, Table) {
  const struct {
    const char* message;
    StatusReading want;
  } cases[] = {
      {R"({"status":true})", {true, "Online"}},
      {R"({"status":false})", {false, "Offline"}},
      {"null", {false, "Offline"}},
      {"{}", {false, "Offline"}},
      {"idle", {true, "Idle"}},
      {"\"idle\"", {true, "Idle"}},
      {" direct ", {true, "Direct"}},
      {"relay", {true, "Relay"}},
      {"online", {true, "Online"}},
      {"Online", {false, "Offline"}},
      {"", {false, "Offline"}},
      {"42", {false, "Offline"}},
      {R"({"status":"yes"})", {false, "Offline"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseServiceStatusMessage(c.message), c.want) << c.message;
}

TEST(UpdateMessage, Parse) {
  auto a = ParseUpdateMessage(R"({"new_version":"1.2.0","current_version":"1.1.10"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->newVersion, "1.2.0");
  EXPECT_EQ(a->currentVersion, "1.1.10");
  EXPECT_FALSE(ParseUpdateMessage("1.2.0"));
  EXPECT_FALSE(ParseUpdateMessage(R"({"new_version":5})"));
  // An empty object still parses; the tracker drops it later because its new version is empty.
  EXPECT_EQ(ParseUpdateMessage("{}")->newVersion, "");
}

// Each step: a check result and the face painted after it ('R' running, 'D' down, '-' none).
TEST(CheckHysteresis, Sequences) {
  // Results and faces have one entry per step. In R-----D the success at step four sets the count
  // back to 0, and the three failures after it count 1, 2 and 3, so the face changes only at the
  // last.
  const struct {
    const char* name;
    std::vector<bool> results;
    std::string faces;
  } cases[] = {
      {"first check fails: down at once", {false}, "D"},
      {"first check answers", {true}, "R"},
      {"running keeps its face through two failures, changes at the third", {true, false, false, false}, "R--D"},
      {"a success between failures starts the count again", {true, false, false, true, false, false, false},
       "R-----D"},
      {"down stays down, one success paints running", {false, false, false, true}, "D--R"},
      {"running stays running", {true, true}, "R-"},
  };
  for (const auto& c : cases) {
    CheckState s;
    std::string faces;
    for (bool alive : c.results) {
      switch (ApplyCheckResult(s, alive)) {
        case CheckEffect::None: faces += '-'; break;
        case CheckEffect::CameUp: faces += 'R'; break;
        case CheckEffect::WentDown: faces += 'D'; break;
      }
    }
    EXPECT_EQ(faces, c.faces) << c.name;
  }
}

TEST(NeighbourTable, RatesDotsAndQuality) {
  // The expected texts are the value times 8 divided by 1000000, with two decimals: 312500 gives
  // 2.50, and 1 gives 0.000008, shown as 0.00.
  EXPECT_EQ(RateText(0), "0.00");
  EXPECT_EQ(RateText(1), "0.00");
  EXPECT_EQ(RateText(125000), "1.00");
  EXPECT_EQ(RateText(312500), "2.50");
  // Statuses match by exact case: Direct with a capital gets the unknown grey. An unknown word is
  // shown without its outer blanks.
  const struct {
    const char* status;
    DotFace want;
  } dots[] = {{"idle", {kIdleBlue, "Idle"}},       {"relay", {kRelayYellow, "Relay"}},
              {"direct", {kDirectGreen, "Direct"}}, {"offline", {kOfflineRed, "Offline"}},
              {"Direct", {kUnknownGrey, "Direct"}}, {"  odd  ", {kUnknownGrey, "odd"}}};
  for (const auto& d : dots) EXPECT_EQ(StatusDot(d.status), d.want) << d.status;
  // Qualities match in any of the cases tried here, unlike statuses: GOOD gives Good. Unknown text
  // stays untouched, so Fair keeps its trailing blank.
  const struct {
    const char* quality;
    DotFace want;
  } qualities[] = {{"bad", {kOfflineRed, "Bad"}},         {"GOOD", {kDirectGreen, "Good"}},
                   {"Offline", {kUnknownGrey, "Offline"}}, {"", {kUnknownGrey, ""}},
                   {"Fair ", {kUnknownGrey, "Fair "}}};
  for (const auto& q : qualities) EXPECT_EQ(QualityFace(q.quality), q.want) << q.quality;
}

// One neighbour per status, with gaps on purpose: b has no device name, c has no system and no
// rates.
StatusData ThreeNeighbours() {
  auto d = ParseDataPlaneStatus(R"({"id":"12D3KooWabcdef","node_status":{"tunnel_ip":"10.0.0.1","device_name":"me",
      "os":"linux","status":true},"neighbor_status":[
      {"id":"a","status":"direct","tx":125000,"rx":0,"tunnel_ip":"10.0.0.2","device_name":"alpha","os":"linux",
       "quality":"Good","latency":1.5},
      {"id":"b","status":"relay","tx":1,"rx":250000,"tunnel_ip":"10.0.0.3","device_name":"","os":"macos",
       "quality":"Bad"},
      {"id":"c","status":"offline","tunnel_ip":"10.0.0.4","device_name":"gamma","os":"","quality":"Offline"}],
      "enable_recovery_pending":false,"status":true})");
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : StatusData{};
}

TEST(NeighbourTable, CellsOfThreeNeighboursAndThePlaceholder) {
  const StatusData d = ThreeNeighbours();
  EXPECT_EQ(d.peerId, "12D3KooWabcdef");
  EXPECT_EQ(d.deviceName, "me");
  EXPECT_EQ(d.tunnelIp, "10.0.0.1");
  // Row 0 is the header, so three neighbours make four rows and neighbours a, b and c are rows 1,
  // 2 and 3.
  ASSERT_EQ(TableRows(d), 4);
  EXPECT_EQ(CellAt(d, 0, 3), (TableCell{false, "Quality", kUnknownGrey, "", true, false}));
  EXPECT_EQ(CellAt(d, 1, 0), (TableCell{true, "", kDirectGreen, "Direct"}));
  EXPECT_EQ(CellAt(d, 2, 0), (TableCell{true, "", kRelayYellow, "Relay"}));
  EXPECT_EQ(CellAt(d, 3, 0), (TableCell{true, "", kOfflineRed, "Offline"}));
  EXPECT_EQ(CellAt(d, 1, 3), (TableCell{true, "Good", kDirectGreen, ""}));
  EXPECT_EQ(CellAt(d, 1, 1).text, "alpha");
  EXPECT_EQ(CellAt(d, 1, 2).text, "10.0.0.2");
  EXPECT_EQ(CellAt(d, 1, 4).text, "linux");
  // Column 5 shows tx and column 6 rx: 125000 from the first neighbour gives 1.00, and the second
  // one's 1 and 250000 give 0.00 and 2.00.
  EXPECT_EQ(CellAt(d, 1, 5).text, "1.00");
  EXPECT_EQ(CellAt(d, 2, 5).text, "0.00");
  EXPECT_EQ(CellAt(d, 2, 6).text, "2.00");

  const StatusData none;
  // Without neighbours there are still two rows, the header and one for the placeholder. Its text
  // sits in column 3, the middle of 0 to 6, and the other six cells stay default.
  ASSERT_EQ(TableRows(none), 2);
  EXPECT_EQ(CellAt(none, 1, 3), (TableCell{false, "No neighbors connected", kUnknownGrey, "", false, true}));
  for (int c : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(CellAt(none, 1, c), TableCell{}) << c;
}

TEST(NeighbourTable, SelectionCopiesOnlyDeviceAddressAndSystem) {
  const StatusData d = ThreeNeighbours();
  EXPECT_EQ(SelectionCopy(d, 1, 1), (CopyValue{"Device Name", "alpha"}));
  EXPECT_EQ(SelectionCopy(d, 1, 2), (CopyValue{"IP Address", "10.0.0.2"}));
  EXPECT_EQ(SelectionCopy(d, 1, 4), (CopyValue{"Operating System", "linux"}));
  for (int c : {0, 3, 5, 6}) EXPECT_FALSE(SelectionCopy(d, 1, c)) << c;
  // Row 2 is the neighbour without a device name and row 3 the one without a system: an empty
  // value is not offered, although its column can be copied.
  EXPECT_FALSE(SelectionCopy(d, 2, 1)) << "an empty device name";
  EXPECT_FALSE(SelectionCopy(d, 3, 4)) << "an empty system";
  EXPECT_FALSE(SelectionCopy(d, 0, 1)) << "the header row";
  // Row 1 is the placeholder here, and none of its columns can be copied.
  for (int c = 0; c < kTableColumns; ++c) EXPECT_FALSE(SelectionCopy(StatusData{}, 1, c)) << c;
}

TEST(NeighbourTable, DataPlaneStatusParse) {
  // Missing and null members give defaults, while a member of the wrong type rejects the whole
  // message. A bare null is refused, although the service status accepts it. For tx, 1.5 is
  // refused, and so is 18446744073709551615, which is 2^64 - 1 and too large for a signed 64-bit
  // number.
  EXPECT_EQ(*ParseDataPlaneStatus("{}"), StatusData{});
  EXPECT_EQ(*ParseDataPlaneStatus(R"({"id":null,"node_status":null,"neighbor_status":null})"), StatusData{});
  for (const char* bad : {"", "[]", "null", R"({"id":5})", R"({"node_status":[]})", R"({"neighbor_status":{}})",
                          R"({"neighbor_status":[1]})", R"({"neighbor_status":[{"tx":1.5}]})",
                          R"({"neighbor_status":[{"tx":18446744073709551615}]})",
                          R"({"neighbor_status":[{"status":true}]})"}) {
    EXPECT_FALSE(ParseDataPlaneStatus(bad)) << bad;
  }
}

// ---- The tracker and its loops against the stand-in ---------------------------------

// What the view was asked to show, in order.
struct Recorded {
  // The view is called from loop threads, tasks and the test's own thread, so a test that reads
  // calls or data directly has to take this lock too.
  std::mutex mu;
  std::vector<std::string> calls;
  StatusData data;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  int Count(const std::string& s) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), s));
  }
};

// The functions hold r by reference, so it must outlive the tracker. setStatus stays empty, which
// the tracker passes over.
StatusView ViewOn(Recorded& r) {
  StatusView v;
  v.paintRunning = [&r](bool running) { r.Add(running ? "running" : "not running"); };
  v.renderReading = [&r](const StatusReading& s) { r.Add("reading " + s.text); };
  v.showConnecting = [&r] { r.Add("connecting"); };
  v.showOffline = [&r] { r.Add("offline"); };
  // Stores the data and the call under one hold of the lock, so the two agree for a reader.
  // Calling Add here would lock the same mutex twice.
  v.statusData = [&r](const StatusData& d) {
    std::lock_guard lock(r.mu);
    r.data = d;
    r.calls.push_back(fmt::format("data {}", d.neighbours.size()));
  };
  return v;
}

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options o;
    o.sleep = [](util::Duration) {};
    link_ = std::make_unique<DaemonLink>(std::move(o));
    // The daemon check reads this path: the default answer means alive, and a test that wants the
    // daemon down scripts a 503 here instead.
    daemon_.Script("/api/v1/config/", {Reply{200, R"({"status":true})"}});
  }
  ~TrackerTest() override { ::unsetenv("XDG_STATE_HOME"); }

  std::unique_ptr<StatusTracker> Tracker(StatusTimings t = {}, const util::Clock& clock = util::SystemClock()) {
    return std::make_unique<StatusTracker>(*link_, ViewOn(seen_), StatusActions{}, clock, t);
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  std::unique_ptr<DaemonLink> link_;
  Recorded seen_;
};

TEST_F(TrackerTest, TheDataPlaneSocketFillsTheTableAndAFailedDialEmptiesIt) {
  daemon_.Script(kDataPlaneStatusPath, {Reply{101}});
  StatusTimings t;
  t.dataPlanePause = 100ms;
  auto tracker = Tracker(t);
  tracker->StartStatusRefresh();
  ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(kDataPlaneStatusPath) == 1; }));
  // Sent first on the same socket, so it has been dealt with by the time data 3 is seen.
  daemon_.Push(kDataPlaneStatusPath, "not a status");
  daemon_.Push(kDataPlaneStatusPath,
               R"({"id":"p","neighbor_status":[{"status":"direct"},{"status":"relay"},{"status":"offline"}]})");
  ASSERT_TRUE(Eventually([&] { return seen_.Count("data 3") == 1; }));
  daemon_.Push(kDataPlaneStatusPath, R"({"id":"p","neighbor_status":[{"status":"direct"}]})");
  ASSERT_TRUE(Eventually([&] { return seen_.Count("data 1") == 1; }));
  EXPECT_EQ(seen_.Count("data 0"), 0) << "the unparsable message was skipped";
  // The stand-in goes: the rows stay until a dial fails.
  daemon_.CloseListener();
  // Dropped only after the listener is closed; otherwise the next dial could succeed and the table
  // would not be emptied.
  daemon_.DropWebSockets();
  ASSERT_TRUE(Eventually([&] { return seen_.Count("data 0") >= 1; }));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.data, StatusData{});
    EXPECT_EQ(seen_.calls.front(), "data 3");
  }
  tracker->StopStatusRefresh();
}

TEST_F(TrackerTest, TheStatusSocketsReadingsAndAnUpdateAnnouncement) {
  daemon_.Script(kServiceStatusPath, {Reply{101}});
  daemon_.Script(kUpdatePath, {Reply{101}});
  // Declared before the tracker, whose destructor then stops the loops while the list and its
  // mutex still exist.
  std::vector<std::string> updates;
  std::mutex mu;
  StatusActions a;
  a.updateAvailable = [&](const UpdateAnnouncement& u) {
    std::lock_guard lock(mu);
    updates.push_back(u.newVersion + "/" + u.currentVersion);
  };
  StatusTracker tracker(*link_, ViewOn(seen_), a);
  tracker.StartServiceStatusWebSocket();
  tracker.StartUpdateWebSocket();
  ASSERT_TRUE(Eventually([&] {
    return daemon_.WebSocketClients(kServiceStatusPath) == 1 && daemon_.WebSocketClients(kUpdatePath) == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return tracker.SocketRecord().State() == "connected"; }));
  daemon_.Push(kServiceStatusPath, "idle");
  daemon_.Push(kServiceStatusPath, R"({"status":false})");
  // The empty version and the garbage go ahead of the real announcement on one socket, so the
  // single entry below shows both were dropped.
  daemon_.Push(kUpdatePath, R"({"new_version":"","current_version":"1.1.10"})");
  daemon_.Push(kUpdatePath, "garbage");
  daemon_.Push(kUpdatePath, R"({"new_version":"1.2.0","current_version":"1.1.10"})");
  ASSERT_TRUE(Eventually([&] { return seen_.Count("reading Offline") == 1; }));
  EXPECT_EQ(seen_.Count("reading Idle"), 1);
  EXPECT_EQ(tracker.SocketRecord().State(), "active");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !updates.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(updates, std::vector<std::string>{"1.2.0/1.1.10"});
  }
  tracker.StopServiceStatusWebSocket();
  // The mark is set inside the stop, after the join, so it holds as soon as the call returns.
  EXPECT_EQ(tracker.SocketRecord().State(), "stopped");
}

// Each case stops the loop in one of its phases; the stop returns long before the
// 30 s pause or 45 s read deadline would end it, and the loop is gone.
TEST_F(TrackerTest, StoppingEachLoopWhileItReadsDialsOrPausesReturnsPromptly) {
  StatusTimings t;
  t.statusPause = t.dataPlanePause = t.updatePause = 30s;
  // Allows one reconnect in the whole test, so failed status dials cannot keep restarting the loop
  // being stopped.
  t.recoveryEvery = 1h;
  for (const char* path : {kServiceStatusPath, kUpdatePath, kDataPlaneStatusPath}) daemon_.Script(path, {Reply{101}});
  auto tracker = Tracker(t);
  struct Loop {
    const char* path;
    std::function<void()> start, stop;
  };
  const Loop loops[] = {
      {kServiceStatusPath, [&] { tracker->StartServiceStatusWebSocket(); },
       [&] { tracker->StopServiceStatusWebSocket(); }},
      {kUpdatePath, [&] { tracker->StartUpdateWebSocket(); }, [&] { tracker->StopUpdateWebSocket(); }},
      {kDataPlaneStatusPath, [&] { tracker->StartStatusRefresh(); }, [&] { tracker->StopStatusRefresh(); }},
  };
  const auto timed = [](const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  for (const auto& l : loops) {
    SCOPED_TRACE(l.path);
    // Reading a silent socket.
    l.start();
    // Waits until the daemon has the socket, so the stop meets a loop that is past its handshake.
    ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(l.path) == 1; }));
    EXPECT_LT(timed(l.stop), 2s);
    ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(l.path) == 0; })) << "the socket was closed";
    // Pausing after the socket closed.
    l.start();
    ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(l.path) == 1; }));
    daemon_.DropWebSockets();
    ASSERT_TRUE(Eventually([&] { return daemon_.WebSocketClients(l.path) == 0; }));
    std::this_thread::sleep_for(100ms);  // into the pause (there is no event for it)
    EXPECT_LT(timed(l.stop), 2s);
  }
  // Pausing after failed dials: nothing listens.
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  for (const auto& l : loops) {
    SCOPED_TRACE(l.path);
    const int before = daemon_.WebSocketClients(l.path);
    l.start();
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(timed(l.stop), 2s);
    EXPECT_EQ(daemon_.WebSocketClients(l.path), before);
  }
}

// A port that takes connections and never answers the handshake: the stop ends the dial
// in flight (the link's own limit is 5 s), and the loop shows nothing more.
TEST_F(TrackerTest, StoppingALoopWhileItDialsReturnsPromptly) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0, so the system picks a free one, which getsockname reports below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes TCP connections from the backlog although nothing here calls accept, so
  // the dial gets as far as the handshake and waits there.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  daemon_.WriteRuntimeCopy(std::to_string(ntohs(a.sin_port)));
  StatusTimings t;
  t.statusPause = 30s;
  t.recoveryEvery = 1h;
  auto tracker = Tracker(t);
  tracker->StartServiceStatusWebSocket();
  std::this_thread::sleep_for(200ms);  // the handshake is under way (no event to wait for)
  const auto start = std::chrono::steady_clock::now();
  tracker->StopServiceStatusWebSocket();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The loop tests its stop signal right after the failed dial and leaves before the dialFailed
  // hook, which would paint connecting.
  EXPECT_EQ(seen_.Count("connecting"), 0) << "the stopped loop painted nothing after its dial";
  ::close(fd);
}

// A status socket that connects and stays silent is stuck after 15 s: the first
// successful check then reconnects all links, and none other within 60 s; an active
// socket is never stuck.
TEST_F(TrackerTest, AStuckStatusSocketIsReconnectedOncePerMinute) {
  daemon_.Script(kServiceStatusPath, {Reply{101}});
  // Time for the record and the reconnect limit moves only through Advance, so their bounds are
  // hit exactly. The loops' pauses and the fetch deadline still run in real time.
  util::ManualClock clock;
  StatusTimings t;
  t.fetchDeadline = 200ms;  // the reconnect's one-shot read of the silent socket
  auto tracker = Tracker(t, clock);
  tracker->ApplyCheck(true);  // seen running: the sockets start
  ASSERT_TRUE(Eventually([&] { return tracker->SocketRecord().State() == "connected"; }));
  // At 14 s the socket is under the limit; one more second reaches 15, which already counts as
  // stuck.
  clock.Advance(14s);
  tracker->ApplyCheck(true);
  EXPECT_EQ(tracker->Recoveries(), 0);
  clock.Advance(1s);
  tracker->ApplyCheck(true);
  EXPECT_EQ(tracker->Recoveries(), 1);
  // The reconnect runs the refresh: a check, one status read and the sockets again.
  ASSERT_TRUE(Eventually([&] { return daemon_.Count(kServiceStatusPath) >= 3 && !tracker->RecoveryRunning(); }));
  // The three requests were the first loop's dial, the one-shot read and the restarted loop's
  // dial.
  ASSERT_TRUE(Eventually([&] { return tracker->SocketRecord().State() == "connected"; }));
  // The restart at 15 s began a new stuck time, so at 59 s the new socket has been silent for 44 s
  // and is stuck, but the limit still refuses. Another 16 s make 60 since the first reconnect.
  clock.Advance(44s);
  tracker->ApplyCheck(true);
  EXPECT_EQ(tracker->Recoveries(), 1) << "a second one within 60 s";
  clock.Advance(16s);
  tracker->ApplyCheck(true);
  EXPECT_EQ(tracker->Recoveries(), 2) << "60 s after the first";

  // Active: a message came; a silence of any length is not stuck.
  ASSERT_TRUE(Eventually([&] { return !tracker->RecoveryRunning(); }));
  ASSERT_TRUE(Eventually([&] { return tracker->SocketRecord().State() == "connected"; }));
  // Sent again until it lands: the stand-in may not yet list the new socket as its client.
  ASSERT_TRUE(Eventually(
      [&] {
        daemon_.Push(kServiceStatusPath, R"({"status":true})");
        return tracker->SocketRecord().State() == "active";
      },
      50ms));
  // Ten minutes is past both the 15 s and the 60 s, so only the active mark holds a reconnect
  // back.
  clock.Advance(10min);
  tracker->ApplyCheck(true);
  EXPECT_EQ(tracker->Recoveries(), 2);
}

// A dial failure while the daemon runs starts one reconnect; later failures within the
// minute show "Connecting...".
TEST_F(TrackerTest, AFailedStatusDialReconnectsOnceThenShowsConnecting) {
  // The config check still answers, so the reconnect's own check passes, its one-shot dial fails,
  // and the restarted loop fails again, this time within the limit.
  daemon_.Script(kServiceStatusPath, {Reply{503, "busy"}});
  StatusTimings t;
  t.statusPause = 50ms;
  auto tracker = Tracker(t);
  tracker->StartServiceStatusWebSocket();
  ASSERT_TRUE(Eventually([&] { return seen_.Count("connecting") >= 2; }));
  // The first failure took the reconnect and painted nothing; the later ones were refused by the
  // 60 s limit and painted connecting.
  EXPECT_EQ(tracker->Recoveries(), 1);
  tracker->StopServiceStatusWebSocket();
}

// The check's effects: up restarts the sockets and loads the toggle; three failures in
// a row stop them and paint the daemon down.
TEST_F(TrackerTest, TheCheckRestartsAndStopsTheLinks) {
  for (const char* path : {kServiceStatusPath, kDataPlaneStatusPath}) daemon_.Script(path, {Reply{101}});
  int toggles = 0;
  StatusActions a;
  a.loadToggle = [&] { ++toggles; };
  StatusTracker tracker(*link_, ViewOn(seen_), a);
  tracker.UpdateServiceStatusFromCheck();
  EXPECT_EQ(seen_.Count("running"), 1);
  // The action runs on the thread that applies the check, here the test's own, so no wait is
  // needed.
  EXPECT_EQ(toggles, 1);
  ASSERT_TRUE(Eventually([&] {
    return daemon_.WebSocketClients(kServiceStatusPath) == 1 && daemon_.WebSocketClients(kDataPlaneStatusPath) == 1;
  }));
  daemon_.Script("/api/v1/config/", {Reply{503, "down"}});
  tracker.UpdateServiceStatusFromCheck();
  tracker.UpdateServiceStatusFromCheck();
  EXPECT_EQ(seen_.Count("not running"), 0);
  EXPECT_EQ(daemon_.Count("/api/v1/config/"), 7) << "one read, then three per failed check";
  tracker.UpdateServiceStatusFromCheck();
  EXPECT_EQ(seen_.Count("not running"), 1);
  EXPECT_EQ(seen_.Count("offline"), 1);
  // The sockets are closed by a task that may outlast the check, so this waits, while the paint
  // calls above need not.
  ASSERT_TRUE(Eventually([&] {
    return daemon_.WebSocketClients(kServiceStatusPath) == 0 && daemon_.WebSocketClients(kDataPlaneStatusPath) == 0;
  }));
  EXPECT_EQ(tracker.State().failedStatusChecks, 3);
}

// The wait after a save that lost its connection checks once: a failure declares the
// daemon down at once, and the next good check brings it back (the overlay goes again).
TEST_F(TrackerTest, ADefiniteFailedCheckIsDownAtOnceAndTheNextGoodCheckUp) {
  StatusTracker tracker(*link_, ViewOn(seen_), StatusActions{});
  tracker.UpdateServiceStatusFromCheck();
  ASSERT_EQ(seen_.Count("running"), 1);
  // One failure is enough: the count is raised from 0 to 2 before the result is applied, which
  // makes it 3.
  tracker.ApplyDefiniteCheck(false);
  EXPECT_EQ(seen_.Count("not running"), 1);
  EXPECT_FALSE(tracker.State().serviceRunning);
  // The count goes on to 4, but the state already says not running, so there is no effect.
  tracker.ApplyDefiniteCheck(false);
  EXPECT_EQ(seen_.Count("not running"), 1) << "already down: nothing repainted";
  tracker.UpdateServiceStatusFromCheck();
  EXPECT_EQ(seen_.Count("running"), 2);
  EXPECT_TRUE(tracker.State().serviceRunning);
}

}  // namespace
}  // namespace vantle::gui
