/*
 * Drives the trace through its hooks and checks both outlets: what a reporter receives and what
 * ends up in the gzip file. The recorder copies events so that they can be compared after the
 * trace is closed, while inflateFile and lines turn a file back into JSON lines. Since the writer
 * runs on its own thread, the tests close the trace before they judge the finished file, and poll
 * or wait for a log line where the writer must have got somewhere earlier. The last tests make
 * writing, encoding or opening fail and check that the reporters go on.
 */
#include "p2pstack/p2p/host/resource-manager/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

#include "util/testing/files.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/testing/time_zone.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

namespace p2p::rcmgr {
namespace {

using vantle::util::testutil::Eventually;
using vantle::util::testutil::Soon;

// What a reporter saw of one event, with the name copied out of the scope's storage.
struct Seen {
  TraceEvt evt;
  std::string name;
  bool hadScope;
};

// Without a file, hooks on several threads may call a reporter at the same time, so the list is
// guarded, and Events returns a copy taken under the lock.
class recorder final : public TraceReporter {
 public:
  void ConsumeEvent(const TraceEvt& e) override {
    std::lock_guard lk(mu);
    seen.push_back({e, std::string(e.Name), e.Scope.has_value()});
    // The views point at the scope's name, which may be gone by the time a test looks; the copied
    // name and hadScope keep what the tests need.
    seen.back().evt.Name = {};
    seen.back().evt.Scope.reset();
  }
  std::vector<Seen> Events() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

std::shared_ptr<const Limiter> limiter() { return NewFixedLimiter(defaultLimitTable().Scale(0, 0)); }

// The trace has no file, so the hooks call the recorder on this thread, in the order below. A
// change of zero has to vanish: if it were recorded, it would shift the list and break the
// comparison by index.
TEST(Trace, HooksRecordTheirEvents) {
  using network::Direction;
  auto rec = std::make_shared<recorder>();
  trace t;
  t.AddReporter(rec);
  ASSERT_TRUE(t.Start(limiter()).ok());
  // Recorded nothing: a zero size, plural deltas all zero.
  t.ReserveMemory("system", 1, 0, 10);
  t.BlockReserveMemory("system", 1, 0, 10);
  t.ReleaseMemory("system", 0, 10);
  t.AddStreams("system", 0, 0, 1, 1);
  t.BlockAddStreams("system", 0, 0, 1, 1);
  t.RemoveStreams("system", 0, 0, 1, 1);
  t.AddConns("system", 0, 0, 0, 1, 1, 1);
  t.BlockAddConns("system", 0, 0, 0, 1, 1, 1);
  t.RemoveConns("system", 0, 0, 0, 1, 1, 1);
  // Recorded.
  t.AddStream("peer:x", static_cast<Direction>(0), 0, 1);
  t.RemoveStream("peer:x", Direction::Inbound, 0, 0);
  t.AddConn("conn-1", Direction::Outbound, false, 0, 1, 0);
  t.RemoveConn("conn-1", Direction::Inbound, true, 0, 0, 0);
  t.ReleaseMemory("conn-1", 4096, 0);
  t.ReserveMemory("conn-1", 152, 100, 100);
  t.AddStreams("protocol:/p", 2, 0, 2, 0);
  t.RemoveConns("system", 1, 2, 3, 0, 0, 0);
  t.BlockAddConn("transient", Direction::Inbound, true, 4, 0, 2);
  t.CreateScope("service:s", std::make_shared<const BaseLimit>(1, 0, 0, 0, 0, 0, 0, 0));
  t.DestroyScope("service:s");
  ASSERT_TRUE(t.Close().ok());

  // Delta means bytes for memory events and descriptors for connection events: the AddConn without
  // a descriptor gives 0, the RemoveConn with one gives -1.
  struct Want {
    TraceEvtTyp type;
    const char* name;
    int64_t delta, deltaIn, deltaOut;
  } want[] = {
      {TraceEvtTyp::Start, "", 0, 0, 0},
      {TraceEvtTyp::AddStream, "peer:x", 0, 0, 1},  // direction 0 counts as outbound
      {TraceEvtTyp::RemoveStream, "peer:x", 0, -1, 0},
      {TraceEvtTyp::AddConn, "conn-1", 0, 0, 1},
      {TraceEvtTyp::RemoveConn, "conn-1", -1, -1, 0},
      {TraceEvtTyp::ReleaseMemory, "conn-1", -4096, 0, 0},
      {TraceEvtTyp::ReserveMemory, "conn-1", 100, 0, 0},
      {TraceEvtTyp::AddStream, "protocol:/p", 0, 2, 0},
      {TraceEvtTyp::RemoveConn, "system", -3, -1, -2},
      {TraceEvtTyp::BlockAddConn, "transient", 1, 1, 0},
      {TraceEvtTyp::CreateScope, "service:s", 0, 0, 0},
      {TraceEvtTyp::DestroyScope, "service:s", 0, 0, 0},
  };
  auto seen = rec->Events();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& s = seen[i];
    EXPECT_EQ(s.evt.Type, want[i].type) << i;
    EXPECT_EQ(s.name, want[i].name) << i;
    EXPECT_EQ(s.hadScope, !s.name.empty()) << i;
    EXPECT_EQ(s.evt.Delta, want[i].delta) << i;
    EXPECT_EQ(s.evt.DeltaIn, want[i].deltaIn) << i;
    EXPECT_EQ(s.evt.DeltaOut, want[i].deltaOut) << i;
    EXPECT_FALSE(s.evt.Time) << "no file, no time";
  }
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const Limiter>>(seen[0].evt.Limit));
  // Index 6 is the reservation and index 9 the refused connection. The 4 and 2 are the totals
  // passed to the hook, stored without adding the refused connection.
  EXPECT_EQ(seen[6].evt.Priority, 152);
  EXPECT_EQ(seen[9].evt.ConnsIn, 4);
  EXPECT_EQ(seen[9].evt.FD, 2);
}

TEST(Trace, ScopeClassesAndEventLines) {
  // A service or protocol name with a .peer: part gets a pair class, and a .span- ending adds a
  // Span key. An empty service name, as in service:peer:QmPeer, leaves the Service key out. An
  // error repeats the whole name, span included.
  struct Case {
    const char* name;
    const char* json;  // or the error
  } cases[] = {
      {"system", R"({"Class":"system"})"},
      {"transient", R"({"Class":"transient"})"},
      {"allowlistedSystem", R"({"Class":"allowlistedSystem"})"},
      {"allowlistedTransient", R"({"Class":"allowlistedTransient"})"},
      {"conn-3", R"({"Class":"conn","Conn":"3"})"},
      {"stream-12", R"({"Class":"stream","Stream":"12"})"},
      {"peer:QmPeer", R"({"Class":"peer","Peer":"QmPeer"})"},
      {"service:libp2p.ping", R"({"Class":"service","Service":"libp2p.ping"})"},
      {"service:libp2p.ping.peer:QmPeer", R"({"Class":"service-peer","Service":"libp2p.ping","Peer":"QmPeer"})"},
      {"protocol:/ipfs/ping/1.0.0", R"({"Class":"protocol","Protocol":"/ipfs/ping/1.0.0"})"},
      {"protocol:/ipfs/ping/1.0.0.peer:QmPeer",
       R"({"Class":"protocol-peer","Protocol":"/ipfs/ping/1.0.0","Peer":"QmPeer"})"},
      {"service:peer:QmPeer", R"({"Class":"service-peer","Peer":"QmPeer"})"},
      {"system.span-1", R"({"Class":"system","Span":"1"})"},
      {"conn-3.span-2", R"({"Class":"conn","Conn":"3","Span":"2"})"},
      {"peer:QmPeer.span-7", R"({"Class":"peer","Peer":"QmPeer","Span":"7"})"},
      {"x", "unrecognized scope: x"},
      {"x.span-1", "unrecognized scope: x.span-1"},
  };
  for (const auto& c : cases) {
    auto got = scopeClass{c.name}.MarshalJSON();
    EXPECT_EQ(got ? *got : got.error().Message(), c.json) << c.name;
  }

  vantle::util::testutil::ScopedTimeZone tz;
  // The expected times end in Z, so the zone is fixed here instead of taken from the machine.
  tz.Set("UTC");
  TraceEvt e;
  e.Time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours(10) +
           std::chrono::nanoseconds(500'000'000);
  e.Type = TraceEvtTyp::BlockReserveMemory;
  e.Name = "service:<a&b>";
  e.Scope = scopeClass{e.Name};
  e.Priority = 152;
  e.Delta = 4096;
  e.Memory = 10;
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"Time":"2024-03-09T10:00:00.5Z","Type":"block_reserve_memory","Scope":{"Class":"service",)"
            R"("Service":"\u003ca\u0026b\u003e"},"Name":"service:\u003ca\u0026b\u003e","Priority":152,"Delta":4096,)"
            R"("Memory":10})");
  TraceEvt start;
  start.Time = e.Time;
  start.Limit = limiter();
  EXPECT_EQ(*start.MarshalJSON(), R"({"Time":"2024-03-09T10:00:00.5Z","Type":"start","Limit":{}})");
  TraceEvt create;
  create.Time = e.Time;
  create.Type = TraceEvtTyp::CreateScope;
  create.Name = "conn-1";
  create.Scope = scopeClass{create.Name};
  // The last argument is the memory limit, 32; the three leading zeros leave no key in Limit.
  create.Limit = std::make_shared<const BaseLimit>(0, 0, 0, 1, 1, 1, 1, 32);
  create.ConnsIn = 1;
  create.FD = 1;
  EXPECT_EQ(*create.MarshalJSON(),
            R"({"Time":"2024-03-09T10:00:00.5Z","Type":"create_scope","Scope":{"Class":"conn","Conn":"1"},)"
            R"("Name":"conn-1","Limit":{"Conns":1,"ConnsInbound":1,"ConnsOutbound":1,"FD":1,"Memory":32},)"
            R"("ConnsIn":1,"FD":1})");
  // A scope without a class fails the whole event, rather than just losing its Scope key.
  TraceEvt bad = create;
  bad.Name = "nothing";
  bad.Scope = scopeClass{bad.Name};
  EXPECT_EQ(bad.MarshalJSON().error().Message(), "unrecognized scope: nothing");
}

// The whole content of a gzip file, and whether it is one complete stream.
std::pair<std::string, bool> inflateFile(const std::string& path) {
  std::string in = vantle::util::ReadFile(path).value_or(std::string());
  z_stream zs{};
  // 31 is 15 + 16: the largest window, with a gzip wrapper as the only accepted format.
  if (inflateInit2(&zs, 31) != Z_OK) return {"", false};
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  // For a stream still being written, inflate hands out what has been flushed and then reports
  // Z_BUF_ERROR for lack of input, which ends the loop with the text so far.
  while (rc == Z_OK) {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // inflate stops at the end of the first gzip member. Bytes left after it, such as a second
  // member, make this false, so a complete file holds exactly one stream.
  const bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return {out, complete};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // Without a final newline nl is npos and substr takes the rest; with one, no empty last entry
    // is added. Two lines give two entries either way.
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Spreads the events over at least two writer passes and expects a single gzip member from them,
// not one per pass.
TEST(Trace, WritesOneGzipStreamOfJSONLines) {
  vantle::platform::testing::TempDir dir("rcmgr-trace");
  const std::string path = dir.path() + "/trace.json.gz";
  {
    trace t(path);
    ASSERT_TRUE(t.Start(limiter()).ok());
    t.CreateScope("system", std::make_shared<const BaseLimit>(1, 0, 0, 0, 0, 0, 0, 0));
    t.AddConn("system", network::Direction::Inbound, true, 1, 0, 1);
    // Wait for a writer pass, so the file holds a flushed part before the last events.
    ASSERT_TRUE(Eventually([&] { return !inflateFile(path).first.empty(); }));
    t.AddStream("peer:QmPeer", network::Direction::Outbound, 0, 1);
    t.RemoveConn("system", network::Direction::Inbound, true, 0, 0, 0);
    ASSERT_TRUE(t.Close().ok());
    ASSERT_TRUE(t.Close().ok());
    t.AddStream("peer:QmPeer", network::Direction::Outbound, 0, 2);  // dropped
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Holds under a umask that leaves these bits alone, such as 022, since open applies the umask to
  // the mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto [text, complete] = inflateFile(path);
  EXPECT_TRUE(complete);
  auto l = lines(text);
  // Five events came before Close: start and those of four hooks. A sixth line would mean that the
  // late AddStream got in.
  ASSERT_EQ(l.size(), 5u) << text;
  const char* types[] = {"\"Type\":\"start\"", "\"Type\":\"create_scope\"", "\"Type\":\"add_conn\"",
                         "\"Type\":\"add_stream\"", "\"Type\":\"remove_conn\""};
  for (size_t i = 0; i < l.size(); ++i) {
    EXPECT_TRUE(l[i].starts_with("{\"Time\":\"")) << l[i];
    EXPECT_NE(l[i].find(types[i]), std::string::npos) << l[i];
  }
  EXPECT_EQ(l[0].find("Scope"), std::string::npos);
  EXPECT_NE(l[3].find(R"("Scope":{"Class":"peer","Peer":"QmPeer"},"Name":"peer:QmPeer")"), std::string::npos);
  EXPECT_NE(l[4].find(R"("Delta":-1,"DeltaIn":-1)"), std::string::npos) << l[4];
}

// With the stats reporter as the only reporter, which takes a scope's memory changes
// directly, a file that is written still gets them as events.
TEST(Trace, ScopeMemoryChangesReachTheFileBesideTheStats) {
  vantle::platform::testing::TempDir dir("rcmgr-trace");
  const std::string path = dir.path() + "/trace.json.gz";
  {
    auto t = std::make_shared<trace>(path);
    // The stats reporter sets kMemoryDirect and the file sets kMemoryEvents, so each memory change
    // of the scope has to serve both.
    t->AddReporter(NewStatsTraceReporter());
    ASSERT_TRUE(t->Start(limiter()).ok());
    const auto limit = std::make_shared<const BaseLimit>(kUnlimitedLimit, kUnlimitedLimit, kUnlimitedLimit,
                                                         kUnlimitedLimit, kUnlimitedLimit, kUnlimitedLimit,
                                                         kUnlimitedLimit, kUnlimitedLimit);
    auto conn = newResourceScope(limit, {}, "conn-1", t);
    ASSERT_TRUE(conn->ReserveMemory(100, 255).ok());
    conn->ReleaseMemory(100);
    ASSERT_TRUE(t->Close().ok());
  }
  auto [text, complete] = inflateFile(path);
  EXPECT_TRUE(complete);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 4u) << text;
  EXPECT_NE(l[2].find(R"("Type":"reserve_memory")"), std::string::npos) << l[2];
  EXPECT_NE(l[3].find(R"("Type":"release_memory")"), std::string::npos) << l[3];
}

TEST(Trace, AFailingFileEndsOnlyTheFile) {
  vantle::util::ScopedLogCapture logs;
  auto rec = std::make_shared<recorder>();
  // /dev/full is a Linux device that opens normally but fails writes for lack of space, so the
  // failure comes in the writer and not in Start.
  trace t("/dev/full");
  t.AddReporter(rec);
  ASSERT_TRUE(t.Start(limiter()).ok());
  t.AddConn("system", network::Direction::Inbound, false, 1, 0, 0);
  ASSERT_TRUE(logs.WaitFor("rcmgr trace: ", Soon()));
  // The reporter gets this event whether or not the writer has already called endFile, since push
  // calls the reporters on both of its paths.
  t.AddConn("system", network::Direction::Inbound, false, 2, 0, 0);
  ASSERT_TRUE(t.Close().ok());
  int warnings = 0;
  for (const auto& e : logs.Entries()) warnings += e.level == vantle::util::LogLevel::Warn;
  // Once the file has failed nothing more is kept for it, so no second warning may follow.
  EXPECT_EQ(warnings, 1);
  auto seen = rec->Events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].evt.ConnsIn, 2);
}

// An event whose scope has no class cannot be encoded: the file ends there as one
// complete stream of the events before it, and the reporters go on.
TEST(Trace, AnEventThatCannotBeEncodedEndsTheFileWhole) {
  vantle::util::ScopedLogCapture logs;
  vantle::platform::testing::TempDir dir("rcmgr-trace");
  const std::string path = dir.path() + "/trace.json.gz";
  auto rec = std::make_shared<recorder>();
  trace t(path);
  t.AddReporter(rec);
  ASSERT_TRUE(t.Start(limiter()).ok());
  t.AddConn("system", network::Direction::Inbound, false, 1, 0, 0);
  t.AddConn("nothing", network::Direction::Inbound, false, 1, 0, 0);
  // This event could be encoded by itself, but it comes after the one that fails, so it stays out
  // of the file too.
  t.AddConn("transient", network::Direction::Inbound, false, 1, 0, 0);
  ASSERT_TRUE(logs.WaitFor("error writing rcmgr trace: unrecognized scope: nothing", Soon()));
  t.AddConn("system", network::Direction::Inbound, false, 2, 0, 0);
  ASSERT_TRUE(t.Close().ok());
  // The start event and all four connection events; the recorder does not encode them, so the name
  // without a class makes no difference to it.
  EXPECT_EQ(rec->Events().size(), 5u);
  auto [text, complete] = inflateFile(path);
  EXPECT_TRUE(complete);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 2u) << text;
  EXPECT_NE(l[0].find("\"Type\":\"start\""), std::string::npos);
  EXPECT_NE(l[1].find("\"Name\":\"system\""), std::string::npos);
}

// Tries a symbolic link, which O_NOFOLLOW refuses, and a file in a directory that does not exist.
// Start still succeeds in both cases.
TEST(Trace, APathThatDoesNotOpenRunsNoWriter) {
  vantle::platform::testing::TempDir dir("rcmgr-trace");
  const std::string target = dir.path() + "/target";
  ASSERT_TRUE(vantle::util::testutil::WriteFile(target, "keep"));
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& path : {link, dir.path() + "/missing/trace.gz"}) {
    vantle::util::ScopedLogCapture logs;
    auto rec = std::make_shared<recorder>();
    trace t(path);
    t.AddReporter(rec);
    ASSERT_TRUE(t.Start(limiter()).ok());
    // Looked up without waiting, because Start opens the file on the caller's thread and logs
    // before it returns.
    EXPECT_TRUE(logs.Find("failed to open rcmgr trace file")) << path;
    t.AddConn("system", network::Direction::Inbound, false, 1, 0, 0);
    ASSERT_TRUE(t.Close().ok());
    EXPECT_EQ(rec->Events().size(), 2u);  // the reporters still run
    EXPECT_FALSE(rec->Events()[1].evt.Time);
  }
  // Had the link been followed, O_TRUNC would have emptied the target.
  EXPECT_EQ(vantle::util::testutil::ReadFile(target), "keep");
  EXPECT_NE(::access((dir.path() + "/missing").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace p2p::rcmgr
