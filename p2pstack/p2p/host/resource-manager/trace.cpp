/*
 * Turns changes in scope accounting into events for the reporters and the trace file. A hook tests
 * whether anyone listens, fills an event and passes it to push, which calls the reporters itself
 * or, while a file is written, leaves that to pushToFile, which also queues a copy for the writer.
 * Start opens the file and launches the writer, Close ends recording and waits for it, and endFile
 * falls back to reporters only. The flags done and writing change under mx but are read without it
 * on the fast path, so pushToFile tests them again under the lock.
 */
#include "p2pstack/p2p/host/resource-manager/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.h"
#include "util/go.h"
#include "p2pstack/p2p/host/resource-manager/log.h"

namespace p2p::rcmgr {

using vantle::util::Status;

// These words become the Type value of a trace line, so changing one changes the file format.
std::string_view String(TraceEvtTyp t) {
  switch (t) {
    case TraceEvtTyp::Start: return "start";
    case TraceEvtTyp::CreateScope: return "create_scope";
    case TraceEvtTyp::DestroyScope: return "destroy_scope";
    case TraceEvtTyp::ReserveMemory: return "reserve_memory";
    case TraceEvtTyp::BlockReserveMemory: return "block_reserve_memory";
    case TraceEvtTyp::ReleaseMemory: return "release_memory";
    case TraceEvtTyp::AddStream: return "add_stream";
    case TraceEvtTyp::BlockAddStream: return "block_add_stream";
    case TraceEvtTyp::RemoveStream: return "remove_stream";
    case TraceEvtTyp::AddConn: return "add_conn";
    case TraceEvtTyp::BlockAddConn: return "block_add_conn";
    case TraceEvtTyp::RemoveConn: return "remove_conn";
  }
  return "unknown";
}

namespace {

constexpr mode_t kTraceFileMode = 0644;

bool isInbound(network::Direction d) { return d == network::Direction::Inbound; }

// Builds a fresh event for CreateScope, which sets Limit. In the per-thread event that limit would
// stay set, show in the thread's later events and keep the limit object alive.
TraceEvt named(TraceEvtTyp type, std::string_view scope) {
  TraceEvt e;
  e.Type = type;
  e.Name = scope;
  return e;
}

// The accounting hooks fill a per-thread event instead of a fresh one: clearing a
// whole event for each of the six events of one reservation and its release was a
// good share of their cost. Every field but Limit (which these hooks never set) is
// written here, so nothing of an earlier event shows. Reporters never call back into
// the trace, so one event per thread is enough.
[[gnu::always_inline]] inline TraceEvt& scratch(TraceEvtTyp type, std::string_view scope) {
  thread_local TraceEvt e;
  // pushToFile may have stamped this event on its last use; left in place, that time would show on
  // an event recorded after the file ended.
  e.Time.reset();
  e.Type = type;
  e.Scope.reset();
  e.Name = scope;
  e.Priority = 0;
  e.Delta = e.DeltaIn = e.DeltaOut = e.Memory = 0;
  e.StreamsIn = e.StreamsOut = e.ConnsIn = e.ConnsOut = e.FD = 0;
  return e;
}

}  // namespace

trace::trace(std::string p) : path(std::move(p)) {}

// The writer task captures this, so it has to finish before the members go. After an explicit
// Close this call returns at once.
trace::~trace() { (void)Close(); }

void trace::AddReporter(std::shared_ptr<TraceReporter> r) {
  // Each reporter goes into reporters, but only those that need memory events go into
  // eventReporters, which push uses for direct changes. Hooks read both vectors without a lock, so
  // neither may change once hooks can run.
  if (r->TakesMemoryDirectly()) {
    memoryDirect = true;
  } else {
    eventReporters.push_back(r);
  }
  reporters.push_back(std::move(r));
  refreshMemoryMode();
}

// Works the mask out afresh instead of adjusting bits. A direct reporter alone gives 1, a file
// beside it makes that 3, and once done is set the result is 0, which turns MemoryDirect off and
// QuietForMemory on.
void trace::refreshMemoryMode() {
  uint8_t m = 0;
  if (!done.load(std::memory_order_relaxed)) {
    if (memoryDirect) m |= kMemoryDirect;
    if (!eventReporters.empty() || writing.load(std::memory_order_relaxed)) m |= kMemoryEvents;
  }
  memoryMode.store(m, std::memory_order_relaxed);
}

Status trace::Start(std::shared_ptr<const Limiter> limiter) {
  std::tie(ctx, cancel) = vantle::util::WithCancel(vantle::util::Background());
  if (!path.empty()) {
    // A link is refused like a file that does not open: the trace then has no file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kTraceFileMode);
    if (fd < 0) {
      rcmgrLog().Warnf("failed to open rcmgr trace file: {}", vantle::util::ErrnoError(path, errno).Message());
    } else {
      {
        std::lock_guard lk(mx);
        // Set before the writer starts: set afterwards, it could overwrite the false that endFile
        // stores when a write fails early. It also has to precede the push below, or the start
        // event would miss the file.
        writing.store(true, std::memory_order_release);
        refreshMemoryMode();
      }
      vantle::util::Go(ctx, wg, vantle::util::TaskExit("Exiting rcmgr trace writer", vantle::util::LogLevel::Debug, "rcmgr"),
                       [this, fd](const vantle::util::ContextPtr&) { backgroundWriter(fd); });
    }
  }
  TraceEvt e;
  e.Type = TraceEvtTyp::Start;
  e.Limit = std::move(limiter);
  push(e);
  return {};
}

Status trace::Close() {
  {
    // Setting done under mx draws the line for the file: a hook already inside pushToFile finishes
    // queueing first, and one that gets the lock later queues nothing.
    std::lock_guard lk(mx);
    if (done.load(std::memory_order_relaxed)) return {};
    done.store(true, std::memory_order_release);
    refreshMemoryMode();
  }
  if (cancel) cancel();
  // Waited for without holding mx, since the writer needs that lock to take pendingWrites and
  // would otherwise never finish.
  wg.Wait();
  return {};
}

// Inline in every hook: an event then costs no call until its reporters.
[[gnu::always_inline]] inline void trace::push(TraceEvt& evt, bool direct) {
  if (done.load(std::memory_order_acquire)) return;
  if (!evt.Name.empty()) evt.Scope = scopeClass{evt.Name};
  if (!writing.load(std::memory_order_acquire)) {
    // Without a file nothing is kept. The reporters see the stream and connection
    // events of one scope in order (those hooks run under the scope's lock); memory
    // events may cross, since memory is counted without a lock, and each carries
    // the values its own change made.
    for (const auto& r : direct ? eventReporters : reporters) r->ConsumeEvent(evt);
    return;
  }
  pushToFile(evt, direct);
}

// Out of line: its frame (the lock, the clock, the pending list) stays off the path
// of a trace without a file.
[[gnu::noinline]] void trace::pushToFile(TraceEvt& evt, bool direct) {
  std::lock_guard lk(mx);
  if (done.load(std::memory_order_relaxed)) return;
  // endFile may have run between push's test and this lock. The reporters then still get the
  // event, but it is neither stamped nor queued.
  const bool toFile = writing.load(std::memory_order_relaxed);
  if (toFile) evt.Time = vantle::util::SystemClock().WallNow();
  for (const auto& r : direct ? eventReporters : reporters) r->ConsumeEvent(evt);
  if (toFile) {
    // The name is copied because the scope may be gone before the writer gets to it. The view is
    // not pointed at the copy yet: a short string can hold its characters inside itself, and they
    // move when the vector grows.
    auto& p = pendingWrites.emplace_back(pendingEvt{evt, std::string(evt.Name)});
    p.evt.Name = {};  // pointed at the scope's name; the writer points it at p.name
    p.evt.Scope.reset();
  }
}

// Clearing writing sends later hooks down the path without a lock. Events still queued have no
// file to go to, so they are discarded.
void trace::endFile() {
  std::lock_guard lk(mx);
  writing.store(false, std::memory_order_release);
  refreshMemoryMode();
  pendingWrites.clear();
}

void trace::CreateScope(std::string_view scope, std::shared_ptr<const Limit> limit) {
  if (Quiet()) return;
  TraceEvt e = named(TraceEvtTyp::CreateScope, scope);
  e.Limit = std::move(limit);
  push(e);
}

void trace::DestroyScope(std::string_view scope) {
  if (Quiet()) return;
  TraceEvt& e = scratch(TraceEvtTyp::DestroyScope, scope);
  push(e);
}

void trace::ReserveMemory(std::string_view scope, uint8_t prio, int64_t size, int64_t mem, bool direct) {
  // For a direct change only the file and the other reporters matter, so a trace with nothing but
  // direct reporters stops here.
  if (direct ? QuietForMemory() : Quiet()) return;
  if (size == 0) return;
  TraceEvt& e = scratch(TraceEvtTyp::ReserveMemory, scope);
  e.Priority = prio;
  e.Delta = size;
  e.Memory = mem;
  push(e, direct);
}

// A refusal has no direct form: it goes to all reporters, including one that takes memory
// directly.
void trace::BlockReserveMemory(std::string_view scope, uint8_t prio, int64_t size, int64_t mem) {
  if (Quiet()) return;
  if (size == 0) return;
  TraceEvt& e = scratch(TraceEvtTyp::BlockReserveMemory, scope);
  e.Priority = prio;
  e.Delta = size;
  e.Memory = mem;
  push(e);
}

void trace::ReleaseMemory(std::string_view scope, int64_t size, int64_t mem, bool direct) {
  if (direct ? QuietForMemory() : Quiet()) return;
  if (size == 0) return;
  TraceEvt& e = scratch(TraceEvtTyp::ReleaseMemory, scope);
  // The size comes in positive; releasing 4096 bytes is recorded as Delta -4096.
  e.Delta = -size;
  e.Memory = mem;
  push(e, direct);
}

namespace {

[[gnu::always_inline]] inline TraceEvt& streamEvt(TraceEvtTyp t, std::string_view scope, int64_t dIn, int64_t dOut,
                                                  int64_t in, int64_t out) {
  TraceEvt& e = scratch(t, scope);
  e.DeltaIn = dIn;
  e.DeltaOut = dOut;
  e.StreamsIn = in;
  e.StreamsOut = out;
  return e;
}

[[gnu::always_inline]] inline TraceEvt& connEvt(TraceEvtTyp t, std::string_view scope, int64_t dIn, int64_t dOut,
                                                int64_t dFD, int64_t in, int64_t out, int64_t fd) {
  TraceEvt& e = scratch(t, scope);
  e.DeltaIn = dIn;
  e.DeltaOut = dOut;
  e.Delta = dFD;
  e.ConnsIn = in;
  e.ConnsOut = out;
  e.FD = fd;
  return e;
}

}  // namespace

void trace::AddStream(std::string_view scope, network::Direction dir, int64_t in, int64_t out) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  TraceEvt& e = streamEvt(TraceEvtTyp::AddStream, scope, i ? 1 : 0, i ? 0 : 1, in, out);
  push(e);
}
void trace::BlockAddStream(std::string_view scope, network::Direction dir, int64_t in, int64_t out) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  TraceEvt& e = streamEvt(TraceEvtTyp::BlockAddStream, scope, i ? 1 : 0, i ? 0 : 1, in, out);
  push(e);
}
void trace::RemoveStream(std::string_view scope, network::Direction dir, int64_t in, int64_t out) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  TraceEvt& e = streamEvt(TraceEvtTyp::RemoveStream, scope, i ? -1 : 0, i ? 0 : -1, in, out);
  push(e);
}
// Several streams share one event of the same type AddStream uses, so a reporter has to add up the
// deltas, not count events.
void trace::AddStreams(std::string_view scope, int64_t dIn, int64_t dOut, int64_t in, int64_t out) {
  if (Quiet()) return;
  if (dIn == 0 && dOut == 0) return;
  TraceEvt& e = streamEvt(TraceEvtTyp::AddStream, scope, dIn, dOut, in, out);
  push(e);
}
void trace::BlockAddStreams(std::string_view scope, int64_t dIn, int64_t dOut, int64_t in, int64_t out) {
  if (Quiet()) return;
  if (dIn == 0 && dOut == 0) return;
  TraceEvt& e = streamEvt(TraceEvtTyp::BlockAddStream, scope, dIn, dOut, in, out);
  push(e);
}
void trace::RemoveStreams(std::string_view scope, int64_t dIn, int64_t dOut, int64_t in, int64_t out) {
  if (Quiet()) return;
  if (dIn == 0 && dOut == 0) return;
  TraceEvt& e = streamEvt(TraceEvtTyp::RemoveStream, scope, -dIn, -dOut, in, out);
  push(e);
}

void trace::AddConn(std::string_view scope, network::Direction dir, bool usefd, int64_t in, int64_t out,
                    int64_t fd) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  // An inbound connection with a descriptor gives DeltaIn 1, DeltaOut 0 and Delta 1; in, out and
  // fd are totals passed on as given.
  TraceEvt& e = connEvt(TraceEvtTyp::AddConn, scope, i ? 1 : 0, i ? 0 : 1, usefd ? 1 : 0, in, out, fd);
  push(e);
}
void trace::BlockAddConn(std::string_view scope, network::Direction dir, bool usefd, int64_t in, int64_t out,
                         int64_t fd) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  TraceEvt& e = connEvt(TraceEvtTyp::BlockAddConn, scope, i ? 1 : 0, i ? 0 : 1, usefd ? 1 : 0, in, out, fd);
  push(e);
}
void trace::RemoveConn(std::string_view scope, network::Direction dir, bool usefd, int64_t in, int64_t out,
                       int64_t fd) {
  if (Quiet()) return;
  const bool i = isInbound(dir);
  TraceEvt& e = connEvt(TraceEvtTyp::RemoveConn, scope, i ? -1 : 0, i ? 0 : -1, usefd ? -1 : 0, in, out, fd);
  push(e);
}
void trace::AddConns(std::string_view scope, int64_t dIn, int64_t dOut, int64_t dFD, int64_t in, int64_t out,
                     int64_t fd) {
  if (Quiet()) return;
  // A change of descriptors alone is still recorded.
  if (dIn == 0 && dOut == 0 && dFD == 0) return;
  TraceEvt& e = connEvt(TraceEvtTyp::AddConn, scope, dIn, dOut, dFD, in, out, fd);
  push(e);
}
void trace::BlockAddConns(std::string_view scope, int64_t dIn, int64_t dOut, int64_t dFD, int64_t in, int64_t out,
                          int64_t fd) {
  if (Quiet()) return;
  if (dIn == 0 && dOut == 0 && dFD == 0) return;
  TraceEvt& e = connEvt(TraceEvtTyp::BlockAddConn, scope, dIn, dOut, dFD, in, out, fd);
  push(e);
}
void trace::RemoveConns(std::string_view scope, int64_t dIn, int64_t dOut, int64_t dFD, int64_t in, int64_t out,
                        int64_t fd) {
  if (Quiet()) return;
  if (dIn == 0 && dOut == 0 && dFD == 0) return;
  // Counts come in positive and are negated here: 1 inbound, 2 outbound and 3 descriptors give
  // DeltaIn -1, DeltaOut -2 and Delta -3.
  TraceEvt& e = connEvt(TraceEvtTyp::RemoveConn, scope, -dIn, -dOut, -dFD, in, out, fd);
  push(e);
}

}  // namespace p2p::rcmgr
