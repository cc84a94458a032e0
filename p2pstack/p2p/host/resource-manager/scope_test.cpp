/*
 * Exercises resource accounting at two levels: `resources`, the bare counters checked against a
 * limit, and `resourceScope`, which adds a name, edges, spans, references, tracing and logging.
 * Several tests are tables that bring a scope or a set of counters into a known state, make one
 * call, and compare the error text and the counters, some also the traced events or the log.
 * Expected texts are exact, so a change in wording or in the order of the checks shows up here.
 */
#include "p2pstack/p2p/host/resource-manager/scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "util/testing/log_capture.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/resource-manager/errors.h"

namespace p2p::rcmgr::scope_test {
namespace {

using network::Direction;
using network::ScopeStat;
using vantle::util::Error;
using vantle::util::Is;
using vantle::util::ScopedLogCapture;

constexpr int64_t kU = kUnlimitedLimit;

// The eight values are total, inbound and outbound streams, then total, inbound and outbound
// connections, then file descriptors, then memory. The brace-initialised limits in the tables rely
// on this order: {kU, kU, kU, kU, kU, kU, 0, kU} forbids descriptors only.
BaseLimit unlimited() { return BaseLimit(kU, kU, kU, kU, kU, kU, kU, kU); }
std::shared_ptr<const BaseLimit> lim(const BaseLimit& l) { return std::make_shared<const BaseLimit>(l); }
std::shared_ptr<const BaseLimit> memoryLimit(int64_t m) {
  auto l = unlimited();
  l.Memory = m;
  return lim(l);
}

// The names of the events a trace handed on.
class recorder final : public TraceReporter {
 public:
  void ConsumeEvent(const TraceEvt& e) override {
    std::lock_guard lk(mu);
    seen.emplace_back(String(e.Type), std::string(e.Name));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  size_t countFor(std::string_view name) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [typ, nm] : seen) n += nm == name;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

struct Traced {
  Traced() { t->AddReporter(rec); }
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  std::shared_ptr<trace> t = std::make_shared<trace>();
};

std::string text(const vantle::util::Status& s) { return s.ok() ? "" : s.error().Message(); }

// The expected results fit a threshold of limit * (prio + 1) / 256. For a limit of 1024, priority
// 101 gives 1024 * 102 / 256 = 408, so 408 bytes pass and 409 do not; priority 0 gives 4 and
// priority 255 the full 1024. Held bytes count too: 400 held plus 9 is 409, refused. A limit of kU
// admits even kU bytes at priority 0.
TEST(ScopeAccounting, MemoryAdmissionByPriority) {
  // Multiplied by 256 this is 2^70, which does not fit in int64_t, so its cases catch a threshold
  // worked out in plain 64-bit arithmetic.
  constexpr int64_t k62 = int64_t{1} << 62;
  struct Case {
    int64_t limit, held, size;
    uint8_t prio;
    const char* want;  // "" admitted
  } cases[] = {
      {1024, 0, 1024, 255, ""},
      {1024, 1024, 1, 255, "s: resource limit exceeded"},
      {1024, 0, 1025, 255, "s: resource limit exceeded"},
      {1024, 0, 408, 101, ""},
      {1024, 0, 409, 101, "s: resource limit exceeded"},
      {1024, 400, 9, 101, "s: resource limit exceeded"},
      {1024, 0, 4, 0, ""},
      {1024, 0, 5, 0, "s: resource limit exceeded"},
      // Zero bytes: refused only above the priority's threshold (a lowered limit).
      {1024, 5, 0, 0, "s: resource limit exceeded"},
      {1024, 4, 0, 0, ""},
      {0, 0, 0, 255, ""},
      {0, 0, 1, 255, "s: resource limit exceeded"},
      {kU, 0, kU, 0, ""},
      {k62, 0, k62, 255, ""},
      {k62, k62, 1, 255, "s: resource limit exceeded"},
      {kU - 1, kU - 1, 5, 255, "s: resource limit exceeded"},  // the sum wraps
      {kU, 0, -1, 255, "s: can't reserve negative memory. rsvp=-1"},
      {0, 0, -5, 0, "s: can't reserve negative memory. rsvp=-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.held << " " << c.size << " " << int(c.prio));
    Traced tr;
    auto s = newResourceScope(lim(unlimited()), {}, "s", tr.t);
    // The held amount goes in under an unlimited limit and the real limit is set afterwards, so
    // the set-up does not depend on the check being tested.
    ASSERT_TRUE(s->ReserveMemory(c.held, 255).ok());
    s->SetLimit(memoryLimit(c.limit));
    const size_t before = tr.rec->count();
    auto got = s->ReserveMemory(c.size, c.prio);
    EXPECT_EQ(text(got), c.want);
    EXPECT_EQ(s->Stat().Memory, got.ok() ? c.held + c.size : c.held);
    // A request for zero bytes traces nothing, admitted or refused. Other sizes trace one event,
    // refusals and negative sizes included.
    EXPECT_EQ(tr.rec->count() - before, c.size == 0 ? 0u : 1u);
    // A negative size gives a different error without limit details, so the typed checks apply
    // only to limit refusals. `current` must be the amount held before the attempt, not the sum
    // that was refused.
    if (!got.ok() && c.size >= 0) {
      auto* e = got.error().As<ErrMemoryLimitExceeded>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->current, c.held);
      EXPECT_EQ(e->attempted, c.size);
      EXPECT_EQ(e->limit, c.limit);
      EXPECT_EQ(e->priority, c.prio);
      EXPECT_TRUE(Is(got.error(), network::ErrLimitExceeded));
      EXPECT_TRUE(got.error().Temporary());
    }
  }
}

// Where more than one limit would refuse, the message tells which check ran first: with total and
// inbound streams both 0, one inbound stream must be refused by the inbound limit. Totals add both
// directions, so 1 inbound held plus 1 outbound asked is 2, over a total of 1.
TEST(ScopeAccounting, StreamAndConnectionChecksInOrder) {
  struct Case {
    BaseLimit limit;
    ScopeStat held;
    bool conns;  // else streams
    int64_t in, out, fd;
    const char* refused;  // "cannot reserve <refused>: resource limit exceeded"; "" admitted
  } cases[] = {
      // Streams: inbound, outbound, then total, the total even for (0, 0).
      {{0, 0, kU, kU, kU, kU, kU, kU}, {}, false, 1, 0, 0, "inbound stream"},
      {{0, kU, 0, kU, kU, kU, kU, kU}, {}, false, 0, 1, 0, "outbound stream"},
      {{1, kU, kU, kU, kU, kU, kU, kU}, {1, 0, 0, 0, 0, 0}, false, 0, 1, 0, "stream"},
      {{1, kU, kU, kU, kU, kU, kU, kU}, {1, 1, 0, 0, 0, 0}, false, 0, 0, 0, "stream"},
      {{0, 0, 0, kU, kU, kU, kU, kU}, {}, false, 0, 0, 0, ""},
      {{2, 1, 1, kU, kU, kU, kU, kU}, {}, false, 1, 1, 0, ""},
      // Connections: inbound, outbound, total (always), descriptors.
      {{kU, kU, kU, 0, 0, kU, 0, kU}, {}, true, 1, 0, 1, "inbound connection"},
      {{kU, kU, kU, 0, kU, 0, 0, kU}, {}, true, 0, 1, 1, "outbound connection"},
      {{kU, kU, kU, 0, kU, kU, 0, kU}, {}, true, 0, 1, 1, "connection"},
      {{kU, kU, kU, 1, kU, kU, kU, kU}, {0, 0, 1, 1, 0, 0}, true, 0, 0, 0, "connection"},
      {{kU, kU, kU, kU, kU, kU, 1, kU}, {0, 0, 0, 1, 1, 0}, true, 0, 1, 1, "file descriptor"},
      {{kU, kU, kU, kU, kU, kU, 0, kU}, {}, true, 0, 1, 0, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Works on the counters directly, so held amounts are written in without a check and the
    // messages carry no scope name.
    resources rc;
    rc.limit = lim(c.limit);
    rc.nstreamsIn = c.held.NumStreamsInbound;
    rc.nstreamsOut = c.held.NumStreamsOutbound;
    rc.nconnsIn = c.held.NumConnsInbound;
    rc.nconnsOut = c.held.NumConnsOutbound;
    rc.nfd = c.held.NumFD;
    Error err = c.conns ? rc.addConns(c.in, c.out, c.fd) : rc.addStreams(c.in, c.out);
    EXPECT_EQ(err ? err.Message() : "",
              *c.refused ? fmt::format("cannot reserve {}: resource limit exceeded", c.refused) : "");
    // Adds the request only if it was admitted, so a partial update shows, such as a connection
    // left counted after its descriptor was refused.
    ScopeStat want = c.held;
    if (!err) {
      (c.conns ? want.NumConnsInbound : want.NumStreamsInbound) += c.in;
      (c.conns ? want.NumConnsOutbound : want.NumStreamsOutbound) += c.out;
      want.NumFD += c.fd;
    } else {
      auto* e = err.As<ErrStreamOrConnLimitExceeded>();
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(Is(err, network::ErrLimitExceeded));
    }
    EXPECT_EQ(rc.stat(), want);
  }

  // A total refusal carries both directions' counts; an unknown direction counts as
  // outbound.
  resources rc;
  rc.limit = lim({2, kU, kU, kU, kU, kU, kU, kU});
  ASSERT_FALSE(rc.addStream(Direction::Inbound));
  ASSERT_FALSE(rc.addStream(Direction::Unknown));
  EXPECT_EQ(rc.stat(), (ScopeStat{1, 1, 0, 0, 0, 0}));
  auto err = rc.addStream(Direction::Inbound);
  auto* e = err.As<ErrStreamOrConnLimitExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->current, 2);
  EXPECT_EQ(e->attempted, 1);
  EXPECT_EQ(e->limit, 2);
  ASSERT_FALSE(rc.addConn(Direction::Unknown, false));
  EXPECT_EQ(rc.stat(), (ScopeStat{1, 1, 0, 1, 0, 0}));
}

// A child with three edges, the second of which refuses.
struct RollbackFixture {
  // The edges are asked in list order: e1 has accepted the charge when e2 refuses and must give it
  // back, while e3 must not be asked at all. `second` has to admit the initial 10 bytes, or the
  // set-up itself fails.
  RollbackFixture(const BaseLimit& second) {
    e1 = newResourceScope(lim(unlimited()), {}, "peer:a", tr.t);
    e2 = newResourceScope(lim(second), {}, "transient", tr.t);
    e3 = newResourceScope(lim(unlimited()), {}, "system", tr.t);
    child = newResourceScope(lim(unlimited()), {e1, e2, e3}, "stream-1", tr.t);
    // Something already held everywhere, so "as before" is not just zero.
    EXPECT_TRUE(child->ReserveMemory(10, 255).ok());
  }
  void expectAsBefore() {
    const ScopeStat before{0, 0, 0, 0, 0, 10};
    EXPECT_EQ(child->Stat(), before);
    EXPECT_EQ(e1->Stat(), before);
    EXPECT_EQ(e2->Stat(), before);
    EXPECT_EQ(e3->Stat(), before);
  }
  Traced tr;
  ScopePtr e1, e2, e3, child;
};

// In the memory row 10 bytes are already held and 91 more make 101, one over the edge's limit of
// 100. The descriptor row leaves connections unlimited, so the refusal comes from the descriptor
// alone and the connection must be undone with it.
TEST(ScopeAccounting, EdgeRefusalRollsBack) {
  struct Case {
    const char* kind;
    BaseLimit second;
    std::function<vantle::util::Status(resourceScope&)> reserve;
    const char* want;
    const char* logged;
    bool memory;
  } cases[] = {
      {"stream", {kU, 0, kU, kU, kU, kU, kU, kU}, [](resourceScope& s) { return s.AddStream(Direction::Inbound); },
       "stream-1: transient: cannot reserve inbound stream: resource limit exceeded",
       "blocked stream from constraining edge", false},
      {"conn", {kU, kU, kU, kU, kU, kU, 0, kU}, [](resourceScope& s) { return s.AddConn(Direction::Outbound, true); },
       "stream-1: transient: cannot reserve file descriptor: resource limit exceeded",
       "blocked connection from constraining edge", false},
      {"memory", {kU, kU, kU, kU, kU, kU, kU, 100}, [](resourceScope& s) { return s.ReserveMemory(91, 255); },
       "stream-1: transient: resource limit exceeded", "blocked memory reservation from constraining edge", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScopedLogCapture logs;
    RollbackFixture f(c.second);
    // Read after the fixture's own 10-byte reservation has reached the system scope, so that only
    // the call under test could change it.
    const size_t systemEvents = f.tr.rec->countFor("system");
    auto got = c.reserve(*f.child);
    EXPECT_EQ(text(got), c.want);
    f.expectAsBefore();
    EXPECT_EQ(f.tr.rec->countFor("system"), systemEvents) << "the third edge was asked";
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), network::ErrLimitExceeded));
    if (c.memory) {
      EXPECT_NE(got.error().As<ErrMemoryLimitExceeded>(), nullptr);
    } else {
      EXPECT_NE(got.error().As<ErrStreamOrConnLimitExceeded>(), nullptr);
    }
    ScopedLogCapture::Entry entry;
    ASSERT_TRUE(logs.Find(c.logged, &entry));
    EXPECT_EQ(entry.subsystem, "rcmgr");
    ASSERT_GE(entry.fields.size(), 2u);
    EXPECT_EQ(entry.fields[0].value, "stream-1");
    EXPECT_EQ(entry.fields[1].key, "edge");
    EXPECT_EQ(entry.fields[1].value, "transient");
  }
}

// The refusal comes from the scope itself, so the log entry has a direction where an edge refusal
// has the edge's name, and the edge ends up uncharged. The null trace shows that a scope works
// without one.
TEST(ScopeAccounting, OwnRefusalIsLoggedWithoutEdge) {
  ScopedLogCapture logs;
  auto e = newResourceScope(lim(unlimited()), {}, "system", nullptr);
  auto s = newResourceScope(lim({kU, kU, 0, kU, kU, kU, kU, kU}), {e}, "conn-1", nullptr);
  EXPECT_EQ(text(s->AddStream(Direction::Outbound)), "conn-1: cannot reserve outbound stream: resource limit exceeded");
  ScopedLogCapture::Entry entry;
  ASSERT_TRUE(logs.Find("blocked stream", &entry));
  EXPECT_EQ(entry.fields[1].key, "direction");
  EXPECT_EQ(e->Stat(), ScopeStat{});
}

// A snapshot is reserved as a whole or not at all. The streams, the connection and the 300 bytes
// would fit, but the one descriptor meets a limit of 0, so the scope must end up empty; without
// the descriptor the same snapshot passes.
TEST(ScopeAccounting, SnapshotReservationUndoesOnRefusal) {
  Traced tr;
  auto s = newResourceScope(lim({kU, kU, kU, kU, kU, kU, 0, kU}), {}, "peer:a", tr.t);
  auto got = s->ReserveForChild(ScopeStat{1, 2, 0, 1, 1, 300});
  EXPECT_EQ(text(got), "peer:a: cannot reserve file descriptor: resource limit exceeded");
  EXPECT_EQ(s->Stat(), ScopeStat{});
  ASSERT_TRUE(s->ReserveForChild(ScopeStat{1, 2, 0, 1, 0, 300}).ok());
  EXPECT_EQ(s->Stat(), (ScopeStat{1, 2, 0, 1, 0, 300}));
  s->ReleaseForChild(ScopeStat{1, 2, 0, 1, 0, 300});
  EXPECT_EQ(s->Stat(), ScopeStat{});

  // Above a lowered total, even an empty snapshot is refused.
  ASSERT_TRUE(s->ReserveForChild(ScopeStat{1, 1, 0, 0, 0, 0}).ok());
  // Two streams are held when the total drops to 1. Lowering the limit takes nothing away, but the
  // total is checked even for a request of zero, and 2 is over 1.
  s->SetLimit(lim({1, kU, kU, kU, kU, kU, kU, kU}));
  EXPECT_EQ(text(s->ReserveForChild(ScopeStat{})), "peer:a: cannot reserve stream: resource limit exceeded");
  EXPECT_EQ(s->Stat(), (ScopeStat{1, 1, 0, 0, 0, 0}));
}

// A span charges its owner and, through it, the owner's edges, so one reservation must show at the
// same size in the span, the connection and both edges.
TEST(ScopeAccounting, SpansCountThroughTheirOwners) {
  Traced tr;
  auto transient = newResourceScope(lim(unlimited()), {}, "transient", tr.t);
  auto system = newResourceScope(lim(unlimited()), {}, "system", tr.t);
  auto conn = newResourceScope(memoryLimit(1000), {transient, system}, "conn-3", tr.t);
  auto s1 = conn->BeginSpan();
  auto s2 = conn->BeginSpan();
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  auto span1 = std::dynamic_pointer_cast<resourceScope>(*s1);
  auto span2 = std::dynamic_pointer_cast<resourceScope>(*s2);
  EXPECT_EQ(span1->Name(), "conn-3.span-1");
  EXPECT_EQ(span2->Name(), "conn-3.span-2");
  (*s2)->Done();
  EXPECT_FALSE(conn->IsUnused()) << "span-1 holds a reference";

  ASSERT_TRUE((*s1)->ReserveMemory(100, 255).ok());
  auto expectMemory = [&](int64_t want) {
    for (auto* s : {span1.get(), conn.get(), transient.get(), system.get()}) {
      EXPECT_EQ(s->Stat().Memory, want) << s->Name();
    }
  };
  expectMemory(100);

  // A span of a span counts through both owners, under the same limit.
  auto inner = (*s1)->BeginSpan();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<resourceScope>(*inner)->Name(), "conn-3.span-1.span-1");
  ASSERT_TRUE((*inner)->ReserveMemory(50, 255).ok());
  // The inner span would hold 50 + 851 = 901, within 1000, but span-1 already carries 100 + 50 =
  // 150 and would reach 1001. That is why the message names span-1 as the one refusing.
  EXPECT_EQ(text((*inner)->ReserveMemory(851, 255)), "conn-3.span-1.span-1: conn-3.span-1: resource limit exceeded");
  expectMemory(150);
  (*inner)->Done();
  expectMemory(100);

  (*s1)->Done();
  for (auto* s : {conn.get(), transient.get(), system.get()}) EXPECT_EQ(s->Stat().Memory, 0) << s->Name();
  EXPECT_TRUE(conn->IsUnused()) << "the span's reference was dropped";
}

// Done gives back what the scope holds in its edge and drops its reference there. Afterwards
// reservations fail with a closed error, while releases, a second Done and IncRef have no effect,
// so late callers cannot disturb the counts.
TEST(ScopeAccounting, DoneIsFinal) {
  Traced tr;
  auto edge = newResourceScope(lim(unlimited()), {}, "system", tr.t);
  auto s = newResourceScope(lim(unlimited()), {edge}, "conn-1", tr.t);
  EXPECT_FALSE(edge->IsUnused()) << "the child's reference";
  ASSERT_TRUE(s->ReserveMemory(64, 255).ok());
  ASSERT_TRUE(s->AddStream(Direction::Inbound).ok());
  ASSERT_TRUE(s->AddConn(Direction::Outbound, true).ok());
  s->Done();
  EXPECT_EQ(s->Stat(), ScopeStat{});
  EXPECT_EQ(edge->Stat(), ScopeStat{});
  EXPECT_TRUE(edge->IsUnused());
  EXPECT_TRUE(s->IsUnused());
  const size_t events = tr.rec->count();

  for (auto got : {s->ReserveMemory(1, 255), s->AddStream(Direction::Inbound), s->AddConn(Direction::Inbound, false),
                   s->ReserveForChild({})}) {
    EXPECT_EQ(text(got), "conn-1: resource scope closed");
    EXPECT_TRUE(Is(got.error(), network::ErrScopeClosed));
  }
  auto span = s->BeginSpan();
  ASSERT_FALSE(span.has_value());
  EXPECT_EQ(span.error().Message(), "conn-1: resource scope closed");
  EXPECT_EQ(text(s->ReserveMemoryForChild(1, 255).err), "conn-1: resource scope closed");
  // The scope holds nothing by now, so carrying out these releases would take the edge's or its
  // own counters below what they should be; they must leave counters and trace alone.
  s->ReleaseMemory(64);
  s->RemoveStream(Direction::Inbound);
  s->ReleaseResources({1, 1, 1, 1, 1, 1});
  s->Done();
  EXPECT_EQ(tr.rec->count(), events) << "a done scope changed or traced something";
  EXPECT_EQ(s->Stat(), ScopeStat{});
  s->IncRef();
  EXPECT_TRUE(s->IsUnused());
}

// Each counter starts at 1 and one of them is asked to give back 2. It must stop at 0 rather than
// -1, the other five must keep their 1, and the log must hold a single warning naming that
// resource.
TEST(ScopeAccounting, OverReleaseClampsOneCounter) {
  struct Case {
    std::function<void(resources&)> release;
    ScopeStat want;
    const char* warning;
  } cases[] = {
      {[](resources& r) { r.releaseMemory(2); }, {1, 1, 1, 1, 1, 0}, "BUG: too much memory released"},
      {[](resources& r) { r.removeStreams(2, 0); }, {0, 1, 1, 1, 1, 1}, "BUG: too many inbound streams released"},
      {[](resources& r) { r.removeStreams(0, 2); }, {1, 0, 1, 1, 1, 1}, "BUG: too many outbound streams released"},
      {[](resources& r) { r.removeConns(2, 0, 0); }, {1, 1, 0, 1, 1, 1}, "BUG: too many inbound connections released"},
      {[](resources& r) { r.removeConns(0, 2, 0); }, {1, 1, 1, 0, 1, 1}, "BUG: too many outbound connections released"},
      {[](resources& r) { r.removeConns(0, 0, 2); }, {1, 1, 1, 1, 0, 1}, "BUG: too many file descriptors released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    ScopedLogCapture logs;
    resources rc{lim(unlimited()), 1, 1, 1, 1, 1, 1};
    c.release(rc);
    EXPECT_EQ(rc.stat(), c.want);
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, c.warning);
    EXPECT_EQ(entries[0].level, vantle::util::LogLevel::Warn);
  }
}

TEST(ScopeAccounting, OnlyReferencesAndCountsKeepAScopeInUse) {
  auto s = newResourceScope(lim(unlimited()), {}, "peer:a", nullptr);
  // These bytes stay held to the end, so the later checks also show that the reference and the
  // stream alone decide the outcome.
  ASSERT_TRUE(s->ReserveMemory(4096, 255).ok());
  EXPECT_TRUE(s->IsUnused()) << "memory alone";
  s->IncRef();
  EXPECT_FALSE(s->IsUnused());
  s->DecRef();
  ASSERT_TRUE(s->AddStream(Direction::Outbound).ok());
  EXPECT_FALSE(s->IsUnused());
  s->RemoveStream(Direction::Outbound);
  EXPECT_TRUE(s->IsUnused());
}

}  // namespace
}  // namespace p2p::rcmgr::scope_test
