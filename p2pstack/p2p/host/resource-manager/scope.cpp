/*
 * Counts memory, streams, connections and file descriptors against limits, for one scope and for
 * the scopes above it. A reservation is checked against the scope's own limit and against its
 * owner (for a span) or each of its edges; when one refuses, what the others had admitted is given
 * back and the refusal returns with scope names in front. Streams and connections change under
 * each scope's mx, locked from child towards parent. Memory is an atomic counter that changes by
 * compare-and-swap once a scope is shared or its edges are fixed. Done closes the counter, returns
 * what is left upwards and drops the references.
 */
#include "p2pstack/p2p/host/resource-manager/scope.h"

#include <fmt/format.h>

#include "p2pstack/core/network/errors.h"
#include "p2pstack/p2p/host/resource-manager/errors.h"
#include "p2pstack/p2p/host/resource-manager/log.h"

namespace p2p::rcmgr {

using network::Direction;
using network::ScopeStat;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::LogLevel;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// The priority ReserveForChild passes for memory, the highest a uint8_t can hold.
constexpr uint8_t kWholeLimit = 255;

// One of a direction: inbound is inbound, any other value outbound.
int64_t in(Direction d) { return d == Direction::Inbound ? 1 : 0; }
// The two add up to 1 for any direction, so adding one stream through addStreams raises one
// direction's count by 1 and the total by 1.
int64_t out(Direction d) { return d == Direction::Inbound ? 0 : 1; }

// `current` is the count before the attempt, not after it: with 3 held, 2 asked and a limit of 4,
// the error carries 3, 2 and 4.
Error countRefusal(const char* what, int64_t current, int64_t attempted, int64_t limit) {
  return NewErrStreamOrConnLimitExceeded(current, attempted, limit,
                                         Errorf("cannot reserve {}: {}", what, network::ErrLimitExceeded));
}

// Subtracts `n` from `counter`, clamping at zero with the warning.
void release(int64_t& counter, int64_t n, const char* warning) {
  // With 2 held and 3 released the counter would become -1. Left there, it would let a later
  // reservation through that goes one over the limit, so it is put back to 0.
  counter -= n;
  if (counter < 0) {
    rcmgrLog().Warnf("{}", warning);
    counter = 0;
  }
}

// A refusal's debug entry on "rcmgr", its values built only when debug is on.
template <class Values>
void logBlocked(const char* msg, Values&& values) {
  const auto& log = rcmgrLog();
  if (!log.Enabled(LogLevel::Debug)) return;
  auto fields = values();
  vantle::util::Log(LogLevel::Debug, log.subsystem(), msg, fields);
}

}  // namespace

// ---- resources ----------------------------------------------------------------------

// Out of line and cold: the success path then stays a few instructions long.
[[gnu::noinline, gnu::cold]] Error resources::memoryRefusal(int64_t lim, int64_t held, int64_t rsvp, uint8_t prio) {
  // A negative request gets its own message, since the held amount and the limit would not explain
  // it.
  if (rsvp < 0) return Error::New(fmt::format("can't reserve negative memory. rsvp={}", rsvp));
  return NewErrMemoryLimitExceeded(held, rsvp, lim, prio);
}

Error resources::checkMemory(int64_t rsvp, uint8_t prio) const {
  const int64_t lim = limit->GetMemoryLimit();
  const int64_t held = memory.load(std::memory_order_relaxed);
  if (admitsMemory(lim, held, rsvp, prio)) [[likely]] return {};
  return memoryRefusal(lim, held, rsvp, prio);
}

// Changes nothing, so a refusal needs no undo. Reaching the limit exactly is allowed: with an
// inbound limit of 4 and 3 held, one more passes (4 < 4 is false) and two more are refused (4 <
// 5). A direction with a count of 0 is skipped, so being over the limit inbound does not by itself
// stop an outbound stream.
Error resources::checkStreams(int64_t incount, int64_t outcount) const {
  if (incount > 0) {
    const int64_t lim = limit->GetStreamLimit(Direction::Inbound);
    if (lim < nstreamsIn + incount) return countRefusal("inbound stream", nstreamsIn, incount, lim);
  }
  if (outcount > 0) {
    const int64_t lim = limit->GetStreamLimit(Direction::Outbound);
    if (lim < nstreamsOut + outcount) return countRefusal("outbound stream", nstreamsOut, outcount, lim);
  }
  // The total is compared even when both counts are 0. If a new limit of 3 arrives while 5 streams
  // are held, further calls are refused until enough streams are gone.
  const int64_t total = limit->GetStreamTotalLimit();
  if (total < nstreamsIn + incount + nstreamsOut + outcount) {
    return countRefusal("stream", nstreamsIn + nstreamsOut, incount + outcount, total);
  }
  return {};
}

// Works like checkStreams, with descriptors checked last. The first check that fails decides which
// resource the error names.
Error resources::checkConns(int64_t incount, int64_t outcount, int64_t fdcount) const {
  if (incount > 0) {
    const int64_t lim = limit->GetConnLimit(Direction::Inbound);
    if (lim < nconnsIn + incount) return countRefusal("inbound connection", nconnsIn, incount, lim);
  }
  if (outcount > 0) {
    const int64_t lim = limit->GetConnLimit(Direction::Outbound);
    if (lim < nconnsOut + outcount) return countRefusal("outbound connection", nconnsOut, outcount, lim);
  }
  const int64_t total = limit->GetConnTotalLimit();
  if (total < nconnsIn + incount + nconnsOut + outcount) {
    return countRefusal("connection", nconnsIn + nconnsOut, incount + outcount, total);
  }
  // Descriptors have a limit of their own beside the connection total; a connection that uses none
  // passes 0 and skips this check.
  if (fdcount > 0) {
    const int64_t lim = limit->GetFDLimit();
    if (lim < nfd + fdcount) return countRefusal("file descriptor", nfd, fdcount, lim);
  }
  return {};
}

Error resources::reserveMemory(int64_t size, uint8_t prio) {
  if (auto err = checkMemory(size, prio)) [[unlikely]] return err;
  // A separate load and store, not an atomic add, so no other thread may change `memory` between
  // the check and this line. The scope's own methods below use chargeLocked and charge instead.
  memory.store(memory.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  return {};
}

Error resources::addStream(Direction dir) { return addStreams(in(dir), out(dir)); }

// All or nothing: both directions are checked before either counter moves.
Error resources::addStreams(int64_t incount, int64_t outcount) {
  if (auto err = checkStreams(incount, outcount)) return err;
  nstreamsIn += incount;
  nstreamsOut += outcount;
  return {};
}

Error resources::addConn(Direction dir, bool usefd) { return addConns(in(dir), out(dir), usefd ? 1 : 0); }

// The single check covers connections and descriptors together, so a refused descriptor leaves the
// connection counts as they were.
Error resources::addConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (auto err = checkConns(incount, outcount, fdcount)) return err;
  nconnsIn += incount;
  nconnsOut += outcount;
  nfd += fdcount;
  return {};
}

// Works on a local copy, so that a reader without the lock cannot see a negative value before it
// is clamped.
void resources::releaseMemory(int64_t size) {
  int64_t m = memory.load(std::memory_order_relaxed);
  release(m, size, "BUG: too much memory released");
  memory.store(m, std::memory_order_relaxed);
}

void resources::removeStream(Direction dir) { removeStreams(in(dir), out(dir)); }

void resources::removeStreams(int64_t incount, int64_t outcount) {
  // The guards also make a negative count do nothing; subtracting it would raise the counter.
  if (incount > 0) release(nstreamsIn, incount, "BUG: too many inbound streams released");
  if (outcount > 0) release(nstreamsOut, outcount, "BUG: too many outbound streams released");
}

void resources::removeConn(Direction dir, bool usefd) { removeConns(in(dir), out(dir), usefd ? 1 : 0); }

void resources::removeConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (incount > 0) release(nconnsIn, incount, "BUG: too many inbound connections released");
  if (outcount > 0) release(nconnsOut, outcount, "BUG: too many outbound connections released");
  if (fdcount > 0) release(nfd, fdcount, "BUG: too many file descriptors released");
}

// The closed mark stands in the memory counter after Done. It is reported as 0 so that it cannot
// enter a sum or a log entry.
ScopeStat resources::stat() const {
  const int64_t m = memory.load(std::memory_order_relaxed);
  return ScopeStat{nstreamsIn, nstreamsOut, nconnsIn, nconnsOut, nfd, m == kMemoryClosed ? 0 : m};
}

// ---- resourceScope: construction ----------------------------------------------------

resourceScope::resourceScope(std::shared_ptr<const rcmgr::Limit> limit, std::vector<ScopePtr> edges_,
                             std::string name_, std::shared_ptr<rcmgr::trace> trace_,
                             std::shared_ptr<const rcmgr::metrics> metrics_)
    : edges(std::move(edges_)),
      name(std::move(name_)),
      trace(std::move(trace_)),
      metrics(std::move(metrics_)),
      sink(MemorySinkFor(name)) {
  rc.limit = std::move(limit);
  // A copy of the memory limit for the paths that run without mx. They must not touch rc.limit, a
  // shared_ptr that SetLimit replaces under the lock.
  memLimit.store(rc.limit->GetMemoryLimit(), std::memory_order_relaxed);
  // Takes one reference on each edge, which doneLocked drops again. `shared` is set under the
  // edge's mx, so a plain load and store in chargeLocked there has ended before this scope can
  // start swapping the same counter.
  for (auto& e : edges) {
    std::lock_guard lk(e->mx);
    ++e->refCnt;
    e->shared.store(true, std::memory_order_relaxed);
  }
  if (traced()) trace->CreateScope(name, rc.limit);
}

// A span has an owner and no edges. Its name comes from the owner's, so id 3 under "a" gives
// "a.span-3". The owner's reference is counted by BeginSpan, not here. Members are initialised in
// the order they are declared, so `owner` must be declared before the members read from it, and
// `name` before `sink`.
resourceScope::resourceScope(ScopePtr owner_, int64_t id)
    : owner(std::move(owner_)),
      name(fmt::format("{}.span-{}", owner->name, id)),
      trace(owner->trace),
      metrics(owner->metrics),
      sink(MemorySinkFor(name)) {
  rc.limit = owner->rc.limit;  // the owner's lock is held by BeginSpan
  memLimit.store(rc.limit->GetMemoryLimit(), std::memory_order_relaxed);
  if (traced()) trace->CreateScope(name, rc.limit);
}

ScopePtr newResourceScope(std::shared_ptr<const Limit> limit, std::vector<ScopePtr> edges, std::string name,
                          std::shared_ptr<trace> t, std::shared_ptr<const rcmgr::metrics> m) {
  return std::make_shared<resourceScope>(std::move(limit), std::move(edges), std::move(name), std::move(t),
                                         std::move(m));
}

// Gives nothing back to the owner or the edges; that is the work of Done, which has to come before
// the last pointer is dropped.
resourceScope::~resourceScope() { MemoryGone(sink, rc.memory); }

// Each scope a refusal passes through adds its name in front: an edge "b" refusing a child "a"
// gives "a: b: " and then the reason.
Error resourceScope::wrapped(const Error& err) const { return Errorf("{}: {}", name, err); }

// ---- memory -------------------------------------------------------------------------

namespace {

// Signed overflow is undefined in C++, so the sum is taken unsigned and converted back: the
// largest int64_t plus 1 becomes the smallest.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// What a release leaves of `held`: clamped at zero (then `clamped` is set).
int64_t afterRelease(int64_t held, int64_t size, bool& clamped) {
  // From 100 held, releasing 40 leaves 60. Releasing 150 gives -50, which becomes 0 with `clamped`
  // set.
  const int64_t now = wrappingAdd(held, -size);
  clamped = now < 0;
  return clamped ? 0 : now;
}

void warnMemoryClamped() { rcmgrLog().Warnf("{}", "BUG: too much memory released"); }

}  // namespace

// The caller holds mx and has seen that `done` is false. While no child shares the counter, a
// plain load and store is enough and saves the atomic swap; otherwise children change it without
// mx and the swap loop is needed.
resourceScope::memoryChange resourceScope::chargeLocked(int64_t size, uint8_t prio) {
  if (shared.load(std::memory_order_relaxed)) return charge(size, prio);
  // Nothing but this scope's holders (who hold mx) changes its memory.
  const int64_t held = rc.memory.load(std::memory_order_relaxed);
  // In a refusal `before` and `now` are both the value the check saw, which the caller needs for
  // its error.
  if (!resources::admitsMemory(memLimit.load(std::memory_order_relaxed), held, size, prio)) [[unlikely]] {
    return {held, held, false};
  }
  const int64_t now = wrappingAdd(held, size);
  rc.memory.store(now, std::memory_order_relaxed);
  return {held, now, true};
}

// Makes the same choice as chargeLocked, under the same conditions. Since callers have ruled out
// `done`, the closed mark is not met here.
resourceScope::memoryChange resourceScope::dischargeLocked(int64_t size) {
  if (shared.load(std::memory_order_relaxed)) return discharge(size);
  const int64_t held = rc.memory.load(std::memory_order_relaxed);
  bool clamped = false;
  const int64_t now = afterRelease(held, size, clamped);
  rc.memory.store(now, std::memory_order_relaxed);
  if (clamped) [[unlikely]] warnMemoryClamped();
  return {held, now, true};
}

// Needs no lock. The limit check and the change count as one step, because the swap succeeds only
// if the counter still has the value that was checked.
[[gnu::always_inline]] inline resourceScope::memoryChange resourceScope::charge(int64_t size, uint8_t prio) {
  // Read once: a limit set meanwhile applies from the next reservation on.
  const int64_t lim = memLimit.load(std::memory_order_relaxed);
  int64_t held = rc.memory.load(std::memory_order_relaxed);
  // A failed swap loads the current value into `held`. With 60 held and 30 asked the loop tries to
  // go from 60 to 90; if another thread has made it 80 by then, the next turn checks 80 plus 30.
  for (;;) {
    // The mark is tested first because it is no amount and must not be added to. Callers tell a
    // closed scope from a full one by comparing `before` with the mark.
    if (held == resources::kMemoryClosed || !resources::admitsMemory(lim, held, size, prio)) [[unlikely]] {
      return {held, held, false};
    }
    const int64_t now = wrappingAdd(held, size);
    // Admitted from exactly the value replaced: another change in between makes the
    // swap fail and the check run again on the new value.
    if (rc.memory.compare_exchange_weak(held, now, std::memory_order_relaxed)) return {held, now, true};
  }
}

// `checked` must be a value the caller has just found open and able to admit `size`, as nothing is
// checked before the first swap. A weak swap may also fail without cause; charge then merely
// repeats the check.
[[gnu::always_inline]] inline resourceScope::memoryChange resourceScope::chargeFrom(int64_t checked, int64_t size,
                                                                                 uint8_t prio) {
  int64_t held = checked;
  const int64_t now = wrappingAdd(held, size);
  if (rc.memory.compare_exchange_weak(held, now, std::memory_order_relaxed)) [[likely]] return {checked, now, true};
  return charge(size, prio);  // it changed meanwhile: checked again
}

[[gnu::always_inline]] inline resourceScope::memoryChange resourceScope::discharge(int64_t size) {
  int64_t held = rc.memory.load(std::memory_order_relaxed);
  for (;;) {
    if (held == resources::kMemoryClosed) return {held, held, false};
    bool clamped = false;
    const int64_t now = afterRelease(held, size, clamped);
    if (rc.memory.compare_exchange_weak(held, now, std::memory_order_relaxed)) {
      // Warns only after the swap has succeeded, so a release that needs several turns warns once.
      if (clamped) [[unlikely]] warnMemoryClamped();
      return {held, now, true};
    }
  }
}

// Must run before a child swaps this counter. Otherwise the holder could read 50, a child swap it
// to 70, and the holder store 60, losing the child's 20.
void resourceScope::ensureEdge() {
  if (shared.load(std::memory_order_relaxed)) [[likely]] return;
  // Under mx, so that a holder's plain change in progress ends first and later ones
  // see the mark.
  std::lock_guard lk(mx);
  shared.store(true, std::memory_order_relaxed);
}

// Reports a change already made. The two mode bits are independent, so both reports may go out.
// The values come from `c`, not from a new load, because other threads may have moved the counter
// since.
[[gnu::always_inline]] inline void resourceScope::reservedMemory(uint8_t prio, int64_t size, const memoryChange& c) {
  if (size == 0 || !trace) return;
  const uint8_t mode = trace->MemoryMode();
  if (mode & rcmgr::trace::kMemoryDirect) MemoryChanged(sink, rc.memory, c.before, c.now);
  if (mode & rcmgr::trace::kMemoryEvents) [[unlikely]] trace->ReserveMemory(name, prio, size, c.now, true);
}

// For a clamped release, `size` is still what the caller asked to release, while c.now is 0.
[[gnu::always_inline]] inline void resourceScope::releasedMemory(int64_t size, const memoryChange& c) {
  if (size == 0 || !trace) return;
  const uint8_t mode = trace->MemoryMode();
  if (mode & rcmgr::trace::kMemoryDirect) MemoryChanged(sink, rc.memory, c.before, c.now);
  if (mode & rcmgr::trace::kMemoryEvents) [[unlikely]] trace->ReleaseMemory(name, size, c.now, true);
}

// Loads the limit again, so if SetLimit ran in between, the error can show a newer limit than the
// one that refused.
[[gnu::noinline, gnu::cold]] Error resourceScope::blockedMemory(uint8_t prio, int64_t size, int64_t held) {
  if (traced()) trace->BlockReserveMemory(name, prio, size, held);
  return wrapped(resources::memoryRefusal(memLimit.load(std::memory_order_relaxed), held, size, prio));
}

// ---- the holder's operations --------------------------------------------------------

Status resourceScope::ReserveMemory(int64_t size, uint8_t prio) {
  // The acquire pairs with the release in fixEdges: whoever reads true also sees the edge list as
  // it stood then and may walk it without mx. `done` is not read on that path; the closed mark in
  // the counter takes its place.
  if (edgesFixed.load(std::memory_order_acquire)) [[likely]] return reserveMemoryUnlocked(size, prio);
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  const memoryChange c = chargeLocked(size, prio);
  if (!c.ok) [[unlikely]] {
    const int64_t lim = memLimit.load(std::memory_order_relaxed);
    logBlocked("blocked memory reservation", [&] {
      return logValuesMemoryLimit(name, "", rc.stat(), resources::memoryRefusal(lim, c.before, size, prio));
    });
    if (metrics) metrics->BlockMemory(size);
    return blockedMemory(prio, size, c.before);
  }
  if (auto err = reserveMemoryUp(size, prio)) [[unlikely]] {
    // reserveMemoryUp has already undone its own partial work, so only this scope's charge is left
    // to take back.
    dischargeLocked(size);
    if (metrics) metrics->BlockMemory(size);
    return wrapped(err);
  }
  reservedMemory(prio, size, c);
  if (metrics) metrics->AllowMemory(size);
  return {};
}

// On failure nothing stays charged above this scope. A span asks its owner, which in turn asks its
// own edges or owner; other scopes ask their edges in order.
Error resourceScope::reserveMemoryUp(int64_t size, uint8_t prio) {
  if (owner) {
    auto st = owner->resourceScope::ReserveMemory(size, prio);
    return st.ok() ? Error{} : st.error();
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    auto refusal = edges[i]->ReserveMemoryForChild(size, prio);
    if (!refusal) [[likely]] continue;
    logBlocked("blocked memory reservation from constraining edge",
               [&] { return logValuesMemoryLimit(name, edges[i]->name, refusal.stat, refusal.err); });
    // The refusing edge charged nothing, so only those before it give back: a refusal at index 2
    // releases edges 0 and 1.
    for (size_t j = 0; j < i; ++j) edges[j]->ReleaseMemoryForChild(size);
    return refusal.err;
  }
  return {};
}

void resourceScope::ReleaseMemory(int64_t size) {
  // A release after Done is ignored on both paths, since Done has already returned everything the
  // scope held.
  if (edgesFixed.load(std::memory_order_acquire)) [[likely]] return releaseMemoryUnlocked(size);
  std::lock_guard lk(mx);
  if (done) return;
  const memoryChange c = dischargeLocked(size);
  releaseMemoryUp(size);
  releasedMemory(size, c);
}

void resourceScope::releaseMemoryUp(int64_t size) {
  if (owner) {
    owner->resourceScope::ReleaseMemory(size);
  } else {
    for (auto& e : edges) e->ReleaseMemoryForChild(size);
  }
}

// The edges (or the owner) first and this scope's counter last: a Done meanwhile then
// either finds the reservation complete in its snapshot or makes the last swap fail.
// The own check runs first on what the scope holds, so that a refusal of its own
// reads as under the lock and asks no edge.
//
// On the common path (no owner, a few edges) the swaps come one after another and
// the stats and trace hear of them afterwards, in the order the swaps were made:
// each swap waits for what was written before it, so nothing else goes between them.
// Run alone, the events and their values are those of a swap-and-tell per edge.
[[gnu::always_inline]] inline Status resourceScope::reserveMemoryUnlocked(int64_t size, uint8_t prio) {
  const int64_t held = rc.memory.load(std::memory_order_relaxed);
  if (held == resources::kMemoryClosed) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (!resources::admitsMemory(memLimit.load(std::memory_order_relaxed), held, size, prio)) [[unlikely]] {
    return refusedHere(size, prio, held);
  }
  const size_t n = edges.size();
  if (owner || n > kFastEdges) [[unlikely]] {
    if (auto err = reserveMemoryUp(size, prio)) [[unlikely]] {
      if (metrics) metrics->BlockMemory(size);
      return wrapped(err);
    }
    // Uses charge, not chargeFrom: the calls upwards took time, so the value is read and checked
    // afresh. If it is refused now, what was reserved above goes back.
    const memoryChange c = charge(size, prio);
    if (!c.ok) [[unlikely]] {
      releaseMemoryUp(size);
      if (c.before == resources::kMemoryClosed) return wrapped(network::ErrScopeClosed);
      return refusedHere(size, prio, c.before);
    }
    reservedMemory(prio, size, c);
    if (metrics) metrics->AllowMemory(size);
    return {};
  }
  // One entry per edge, at the same index. The test on `n` above keeps the loop within this array.
  memoryChange up[kFastEdges];
  const ScopePtr* e = edges.data();
  for (size_t i = 0; i < n; ++i) {
    // Asked every time, because edgesMove can clear an edge's `shared` mark.
    e[i]->ensureEdge();
    up[i] = e[i]->charge(size, prio);
    if (!up[i].ok) [[unlikely]] return edgeRefusedMemory(i, up, size, prio);
  }
  const memoryChange c = chargeFrom(held, size, prio);
  if (!c.ok) [[unlikely]] return ownSwapRefused(up, size, prio, c);
  for (size_t i = 0; i < n; ++i) e[i]->reservedMemory(prio, size, up[i]);
  reservedMemory(prio, size, c);
  if (metrics) metrics->AllowMemory(size);
  return {};
}

// Call it without mx: Stat takes that lock when the debug entry is built. `seen` is the value that
// failed the check, so the error fits the decision even if the counter has moved on.
[[gnu::noinline, gnu::cold]] Status resourceScope::refusedHere(int64_t size, uint8_t prio, int64_t seen) {
  const int64_t lim = memLimit.load(std::memory_order_relaxed);
  logBlocked("blocked memory reservation", [&] {
    return logValuesMemoryLimit(name, "", Stat(), resources::memoryRefusal(lim, seen, size, prio));
  });
  if (metrics) metrics->BlockMemory(size);
  return Status(blockedMemory(prio, size, seen));
}

// As if each edge had been asked in turn: the admitted ones tell of their change,
// the refusing one of its refusal, and the admitted ones give back.
[[gnu::noinline, gnu::cold]] Status resourceScope::edgeRefusedMemory(size_t at, const memoryChange* up, int64_t size,
                                                                    uint8_t prio) {
  // With `at` = 2, entries 0 and 1 are admitted changes and entry 2 is the refusal; later entries
  // were not filled and must not be read.
  for (size_t j = 0; j < at; ++j) edges[j]->reservedMemory(prio, size, up[j]);
  resourceScope& refuser = *edges[at];
  ChildRefusal refusal;
  // A closed edge is refused without a block event, as there is no limit to report.
  if (up[at].before == resources::kMemoryClosed) {
    refusal = {refuser.Stat(), refuser.wrapped(network::ErrScopeClosed)};
  } else {
    Error err = refuser.blockedMemory(prio, size, up[at].before);
    refusal = {refuser.Stat(), std::move(err)};
  }
  logBlocked("blocked memory reservation from constraining edge",
             [&] { return logValuesMemoryLimit(name, refuser.name, refusal.stat, refusal.err); });
  // These calls report the releases themselves, which completes the reserve events sent above.
  for (size_t j = 0; j < at; ++j) edges[j]->ReleaseMemoryForChild(size);
  if (metrics) metrics->BlockMemory(size);
  return wrapped(refusal.err);
}

[[gnu::noinline, gnu::cold]] Status resourceScope::ownSwapRefused(const memoryChange* up, int64_t size, uint8_t prio,
                                                                 const memoryChange& own) {
  // Every edge has admitted the reservation by now, so all entries up to edges.size() are filled.
  for (size_t j = 0; j < edges.size(); ++j) edges[j]->reservedMemory(prio, size, up[j]);
  // Needed even when Done has closed this scope: its snapshot lacks this size, so nobody else
  // would return it to the edges.
  releaseMemoryUp(size);
  if (own.before == resources::kMemoryClosed) return wrapped(network::ErrScopeClosed);
  return refusedHere(size, prio, own.before);
}

// The own counter goes first, the reverse of reserving, so that memory goes back once. With 100
// held and 30 released, either this swap wins and a later Done returns 70, or Done takes all 100
// and the release stops here.
[[gnu::always_inline]] inline void resourceScope::releaseMemoryUnlocked(int64_t size) {
  const memoryChange c = discharge(size);
  if (!c.ok) return;  // done
  const size_t n = edges.size();
  if (owner || n > kFastEdges) [[unlikely]] {
    releaseMemoryUp(size);
    releasedMemory(size, c);
    return;
  }
  memoryChange up[kFastEdges];
  const ScopePtr* e = edges.data();
  for (size_t i = 0; i < n; ++i) {
    e[i]->ensureEdge();
    up[i] = e[i]->discharge(size);
  }
  for (size_t i = 0; i < n; ++i) {
    // An edge that is itself done was not changed, so it has nothing to report.
    if (up[i].ok) e[i]->releasedMemory(size, up[i]);
  }
  releasedMemory(size, c);
}

// Sends the holder's memory operations back under mx and lets chargeLocked use plain stores, until
// ensureEdge, a new child or fixEdges sets `shared` again.
void resourceScope::edgesMove() {
  shared.store(false, std::memory_order_relaxed);
  edgesFixed.store(false, std::memory_order_relaxed);
}

// From here on the holder changes memory without mx, so the methods that do lock must swap too.
// `shared` is written first, and the release store makes it and the edge list visible to whoever
// reads edgesFixed as true.
void resourceScope::fixEdges() {
  shared.store(true, std::memory_order_relaxed);
  edgesFixed.store(true, std::memory_order_release);
}

Status resourceScope::AddStream(Direction dir) {
  // mx stays held while the owner or the edges take theirs. A parent must therefore not call down
  // into a child with its own lock held, or two threads could wait for each other.
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (auto err = rc.addStream(dir)) [[unlikely]] {
    logBlocked("blocked stream", [&] { return logValuesStreamLimit(name, "", dir, rc.stat(), err); });
    if (traced()) trace->BlockAddStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
    return wrapped(err);
  }
  if (auto err = addStreamUp(dir)) [[unlikely]] {
    // addStreamUp leaves nothing behind when it fails, so only the own count is undone.
    rc.removeStream(dir);
    return wrapped(err);
  }
  if (traced()) trace->AddStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
  return {};
}

Error resourceScope::addStreamUp(Direction dir) {
  if (owner) {
    auto st = owner->resourceScope::AddStream(dir);
    return st.ok() ? Error{} : st.error();
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    auto refusal = edges[i]->AddStreamForChild(dir);
    if (!refusal) [[likely]] continue;
    logBlocked("blocked stream from constraining edge",
               [&] { return logValuesStreamLimit(name, edges[i]->name, dir, refusal.stat, refusal.err); });
    for (size_t j = 0; j < i; ++j) edges[j]->RemoveStreamForChild(dir);
    return refusal.err;
  }
  return {};
}

void resourceScope::RemoveStream(Direction dir) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.removeStream(dir);
  if (owner) {
    owner->resourceScope::RemoveStream(dir);
  } else {
    for (auto& e : edges) e->RemoveStreamForChild(dir);
  }
  if (traced()) trace->RemoveStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
}

// Nothing records which connections used a descriptor, so RemoveConn must be given the same `dir`
// and `usefd`, or the counts drift apart.
Status resourceScope::AddConn(Direction dir, bool usefd) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (auto err = rc.addConn(dir, usefd)) [[unlikely]] {
    logBlocked("blocked connection", [&] { return logValuesConnLimit(name, "", dir, usefd, rc.stat(), err); });
    if (traced()) trace->BlockAddConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
    return wrapped(err);
  }
  if (auto err = addConnUp(dir, usefd)) [[unlikely]] {
    rc.removeConn(dir, usefd);
    return wrapped(err);
  }
  if (traced()) trace->AddConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  return {};
}

Error resourceScope::addConnUp(Direction dir, bool usefd) {
  if (owner) {
    auto st = owner->resourceScope::AddConn(dir, usefd);
    return st.ok() ? Error{} : st.error();
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    auto refusal = edges[i]->AddConnForChild(dir, usefd);
    if (!refusal) [[likely]] continue;
    logBlocked("blocked connection from constraining edge", [&] {
      return logValuesConnLimit(name, edges[i]->name, dir, usefd, refusal.stat, refusal.err);
    });
    for (size_t j = 0; j < i; ++j) edges[j]->RemoveConnForChild(dir, usefd);
    return refusal.err;
  }
  return {};
}

void resourceScope::RemoveConn(Direction dir, bool usefd) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.removeConn(dir, usefd);
  if (owner) {
    owner->resourceScope::RemoveConn(dir, usefd);
  } else {
    for (auto& e : edges) e->RemoveConnForChild(dir, usefd);
  }
  if (traced()) trace->RemoveConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
}

Result<std::shared_ptr<network::ResourceScopeSpan>> resourceScope::BeginSpan() {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  // The reference keeps IsUnused false while the span is open; the span's Done drops it. spanID
  // only grows, so span names within a scope do not repeat.
  ++refCnt;
  ++spanID;
  // Built while mx is held, which the span's constructor relies on to read rc.limit; it must not
  // lock the owner again. shared_from_this needs this scope to be owned by a shared_ptr already.
  return std::shared_ptr<network::ResourceScopeSpan>(std::make_shared<resourceScope>(shared_from_this(), spanID));
}

void resourceScope::Done() {
  std::lock_guard lk(mx);
  doneLocked();
}

// The caller holds mx. A second call does nothing, so Done may be repeated.
void resourceScope::doneLocked() {
  if (done) return;
  // The closed mark first: a child's reservation still on its way is then refused,
  // and one that landed is in the snapshot released below.
  ScopeStat st = rc.stat();
  // Takes the place of the amount stat() read, because a change made without the lock may land
  // between the two. The exchange returns exactly what the counter held when it closed.
  st.Memory = rc.memory.exchange(resources::kMemoryClosed, std::memory_order_relaxed);
  if (owner) {
    owner->ReleaseResources(st);
    owner->DecRef();
  } else {
    // Release comes before DecRef: IsUnused does not look at memory, so an edge without references
    // could pass as unused while this scope's memory is still charged to it.
    for (auto& e : edges) {
      e->ReleaseForChild(st);
      e->DecRef();
    }
  }
  // Memory is not reset with the rest; the closed mark has to stay to refuse late reservations.
  rc.nconnsIn = rc.nconnsOut = rc.nstreamsIn = rc.nstreamsOut = rc.nfd = 0;
  done = true;
  if (traced()) trace->DestroyScope(name);
}

// The counts other than memory belong to one moment; memory may be moved by other threads even
// while mx is held.
ScopeStat resourceScope::Stat() const {
  std::lock_guard lk(mx);
  return rc.stat();
}

void resourceScope::IncRef() {
  std::lock_guard lk(mx);
  ++refCnt;
}

void resourceScope::DecRef() {
  std::lock_guard lk(mx);
  --refCnt;
}

// A scope that is done counts as unused whatever its references. Otherwise references, streams,
// connections and descriptors keep it in use, but memory alone does not.
bool resourceScope::IsUnused() const {
  std::lock_guard lk(mx);
  if (done) return true;
  if (refCnt > 0) return false;
  return rc.nstreamsIn == 0 && rc.nstreamsOut == 0 && rc.nconnsIn == 0 && rc.nconnsOut == 0 && rc.nfd == 0;
}

std::vector<std::string> resourceScope::EdgeNames() const {
  std::lock_guard lk(mx);
  std::vector<std::string> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back(e->name);
  return out;
}

int64_t resourceScope::RefCount() const {
  std::lock_guard lk(mx);
  return refCnt;
}

std::shared_ptr<const Limit> resourceScope::Limit() const {
  std::lock_guard lk(mx);
  return rc.limit;
}

// What is already held is not compared with the new limit, which only affects later reservations.
// Spans that exist keep the limit they copied when they were built.
void resourceScope::SetLimit(std::shared_ptr<const rcmgr::Limit> limit) {
  std::lock_guard lk(mx);
  // Read before the next line moves `limit` away and leaves it null.
  memLimit.store(limit->GetMemoryLimit(), std::memory_order_relaxed);
  rc.limit = std::move(limit);
}

// ---- a child's operations on this scope as its edge ---------------------------------

// Without the lock (see scope.h): the swap admits against the value it replaces.
ChildRefusal resourceScope::ReserveMemoryForChild(int64_t size, uint8_t prio) {
  ensureEdge();
  const memoryChange c = charge(size, prio);
  if (!c.ok) [[unlikely]] {
    // Stat locks this scope's mx, so the child may hold its own lock during this call but not this
    // one.
    if (c.before == resources::kMemoryClosed) return {Stat(), wrapped(network::ErrScopeClosed)};
    Error err = blockedMemory(prio, size, c.before);
    return {Stat(), std::move(err)};
  }
  reservedMemory(prio, size, c);
  return {};
}

void resourceScope::ReleaseMemoryForChild(int64_t size) {
  ensureEdge();
  const memoryChange c = discharge(size);
  if (c.ok) releasedMemory(size, c);
}

// Charges this scope alone and does not pass the stream on to its edges, so a child must list
// every scope that is to count it. The snapshot in a refusal is taken under the lock that made the
// decision.
ChildRefusal resourceScope::AddStreamForChild(Direction dir) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return {rc.stat(), wrapped(network::ErrScopeClosed)};
  if (auto err = rc.addStream(dir)) [[unlikely]] {
    if (traced()) trace->BlockAddStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
    return {rc.stat(), wrapped(err)};
  }
  if (traced()) trace->AddStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
  return {};
}

void resourceScope::RemoveStreamForChild(Direction dir) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.removeStream(dir);
  if (traced()) trace->RemoveStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
}

ChildRefusal resourceScope::AddConnForChild(Direction dir, bool usefd) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return {rc.stat(), wrapped(network::ErrScopeClosed)};
  if (auto err = rc.addConn(dir, usefd)) [[unlikely]] {
    if (traced()) trace->BlockAddConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
    return {rc.stat(), wrapped(err)};
  }
  if (traced()) trace->AddConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  return {};
}

void resourceScope::RemoveConnForChild(Direction dir, bool usefd) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.removeConn(dir, usefd);
  if (traced()) trace->RemoveConn(name, dir, usefd, rc.nconnsIn, rc.nconnsOut, rc.nfd);
}

// Takes over a whole set of resources or none of it: memory, then streams, then connections and
// descriptors, with earlier steps undone when a later one fails.
Status resourceScope::ReserveForChild(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  const memoryChange mem = chargeLocked(st.Memory, kWholeLimit);
  if (!mem.ok) return blockedMemory(kWholeLimit, st.Memory, mem.before);
  if (auto err = rc.addStreams(st.NumStreamsInbound, st.NumStreamsOutbound)) {
    // The memory charge has not been reported yet, so it can be taken back without an event.
    dischargeLocked(st.Memory);
    if (traced()) trace->BlockAddStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    return wrapped(err);
  }
  if (auto err = rc.addConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD)) {
    dischargeLocked(st.Memory);
    rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
    if (traced()) {
      trace->BlockAddConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut,
                           rc.nfd);
    }
    return wrapped(err);
  }
  reservedMemory(kWholeLimit, st.Memory, mem);
  if (traced()) {
    trace->AddStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->AddConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
  return {};
}

// Subtracts from this scope only. ReleaseResources, which a span's Done calls on its owner,
// subtracts here and also passes the amounts further up.
void resourceScope::ReleaseForChild(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) return;
  const memoryChange mem = dischargeLocked(st.Memory);
  rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
  rc.removeConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD);
  releasedMemory(st.Memory, mem);
  if (traced()) {
    trace->RemoveStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->RemoveConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
}

void resourceScope::ReleaseResources(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) return;
  const memoryChange mem = dischargeLocked(st.Memory);
  rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
  rc.removeConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD);
  // If this scope is a span too, the call climbs owner by owner until it reaches a scope with
  // edges, and each of those edges is reduced once.
  if (owner) {
    owner->ReleaseResources(st);
  } else {
    for (auto& e : edges) e->ReleaseForChild(st);
  }
  releasedMemory(st.Memory, mem);
  if (traced()) {
    trace->RemoveStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->RemoveConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
}

}  // namespace p2p::rcmgr
