// Scope accounting: the record on which every scope of the resource manager is built
// (system, transient, service, protocol, peer, their per-peer sub-scopes, connection,
// stream and span). A scope counts what its holders reserved, measures every new
// reservation against its own limit and passes it on to the scopes that constrain it:
// its edges, in list order, or, for a span, its owner. A refusal anywhere leaves every
// counter on the way as it was.
//
// Thread safety: every operation may be called from any thread. Each scope has its
// own lock, held for a whole operation of its holder including the calls into its
// edges or owner; locks go from the child toward the top (a scope's lock, then one
// edge's at a time in list order; a span's lock, then its owner's), and the trace's
// lock is the innermost. No operation of an edge calls back into a child.
//
// Memory is the exception: it is counted in an atomic and reserved and released
// without locks. A child's memory operation on an edge (the shared system, transient,
// peer and protocol scopes, met by every reservation) is a compare-and-swap on the
// edge's counter; so is a holder's on its own scope once that scope's edges are
// fixed (from the start, except on connections and streams until their last move),
// taking the edges (or owner) first and its own counter last. A swap admits only
// from the value it replaces, so no limit is ever passed, and a refusal gives back
// what was taken on the way, as under the locks. Done swaps in a closed mark, so a
// reservation on its way either lands before the snapshot Done releases (and goes
// with it) or is refused and given back; a release either lands before it or does
// nothing, as on a done scope.
//
// Ownership: holders, children (through their edge lists) and spans share a scope
// by std::shared_ptr, which only decides when the object goes. Whether a scope is in
// use is its own reference count (IncRef, DecRef, IsUnused), which the manager reads.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/futex_mutex.h"
#include "util/result.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/metrics.h"
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"
#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace p2p::rcmgr {

// The counters of one scope and the checks that admit to them. The owning scope's
// lock guards all but `memory`, which its edges' children also change without it
// (see above); these member functions are for a holder of the lock on a scope no
// child reaches. No counter is ever left below zero.
struct resources {
  std::shared_ptr<const Limit> limit;

  int64_t nconnsIn = 0;
  int64_t nconnsOut = 0;
  int64_t nstreamsIn = 0;
  int64_t nstreamsOut = 0;
  int64_t nfd = 0;
  // kMemoryClosed once the scope is done. On a line of its own: on the shared scopes
  // every thread's reservations swap it, and the fields read beside it (the limit,
  // the flags, the edges) would otherwise miss in every other thread's cache.
  alignas(64) std::atomic<int64_t> memory = 0;

  // The mark Done leaves in `memory`: no reservation lands after it.
  static constexpr int64_t kMemoryClosed = INT64_MIN;

  // The three checks; each changes nothing.
  vantle::util::Error checkMemory(int64_t rsvp, uint8_t prio) const;
  // The memory check for `held` bytes under the memory limit `lim`, and the refusal
  // it gives when that is false.
  [[gnu::always_inline]] static bool admitsMemory(int64_t lim, int64_t held, int64_t rsvp, uint8_t prio) {
    if (rsvp < 0) return false;
    if (lim == kUnlimitedLimit) return true;
    const auto newmem = static_cast<int64_t>(static_cast<uint64_t>(held) + static_cast<uint64_t>(rsvp));
    const bool overflow = (newmem > held) != (rsvp > 0);
    return !overflow && network::MemoryReservationAllowed(lim, held, rsvp, prio);
  }
  static vantle::util::Error memoryRefusal(int64_t lim, int64_t held, int64_t rsvp, uint8_t prio);
  vantle::util::Error checkStreams(int64_t incount, int64_t outcount) const;
  vantle::util::Error checkConns(int64_t incount, int64_t outcount, int64_t fdcount) const;

  // Check and count; a refusal counts nothing.
  vantle::util::Error reserveMemory(int64_t size, uint8_t prio);
  vantle::util::Error addStream(network::Direction dir);
  vantle::util::Error addStreams(int64_t incount, int64_t outcount);
  vantle::util::Error addConn(network::Direction dir, bool usefd);
  vantle::util::Error addConns(int64_t incount, int64_t outcount, int64_t fdcount);

  // Subtract without looking at a limit; a counter that would go below zero is set
  // to zero with a "BUG: ..." warning.
  void releaseMemory(int64_t size);
  void removeStream(network::Direction dir);
  void removeStreams(int64_t incount, int64_t outcount);
  void removeConn(network::Direction dir, bool usefd);
  void removeConns(int64_t incount, int64_t outcount, int64_t fdcount);

  network::ScopeStat stat() const;
};

class resourceScope;
using ScopePtr = std::shared_ptr<resourceScope>;

// What a child's reservation on one edge gives back: the edge's holdings when it
// refused, and the refusal ("<edge>: <why>").
struct ChildRefusal {
  network::ScopeStat stat;
  vantle::util::Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

class resourceScope : public virtual network::ResourceScopeSpan,
                      public std::enable_shared_from_this<resourceScope> {
 public:
  // Takes one reference on each edge, in list order, and sends "create_scope". The
  // scope must be owned by a std::shared_ptr before BeginSpan is called on it. Memory
  // reservations are announced to `metrics` when it is given.
  resourceScope(std::shared_ptr<const rcmgr::Limit> limit, std::vector<ScopePtr> edges, std::string name,
                std::shared_ptr<rcmgr::trace> trace, std::shared_ptr<const rcmgr::metrics> metrics = {});
  // A span of `owner` numbered `id` ("<owner>.span-<id>"): the owner's limit, no
  // edges, the owner's trace and metrics. Built by BeginSpan under the owner's lock.
  resourceScope(ScopePtr owner, int64_t id);
  ~resourceScope() override;
  resourceScope(const resourceScope&) = delete;
  resourceScope& operator=(const resourceScope&) = delete;

  // The holder's operations.
  vantle::util::Status ReserveMemory(int64_t size, uint8_t prio) override;
  void ReleaseMemory(int64_t size) override;
  vantle::util::Status AddStream(network::Direction dir);
  void RemoveStream(network::Direction dir);
  vantle::util::Status AddConn(network::Direction dir, bool usefd);
  void RemoveConn(network::Direction dir, bool usefd);
  vantle::util::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override;
  // Gives everything held back to the edges (or the owner) and closes the scope;
  // final, and a second call does nothing.
  void Done() override;
  network::ScopeStat Stat() const override;
  void IncRef();
  void DecRef();
  // Done, or no reference and no stream, connection or descriptor held. Memory does
  // not keep a scope in use.
  bool IsUnused() const;

  // The scope's limit and its replacement: later reservations are measured against
  // the new one; what is held stays even when above it.
  // On peer and protocol scopes SetLimit also marks the scope sticky in its manager.
  std::shared_ptr<const rcmgr::Limit> Limit() const;
  virtual void SetLimit(std::shared_ptr<const rcmgr::Limit> limit);

  // A child's operations on this scope as one of its edges: they check and change
  // only this scope's counters and go no further up.
  ChildRefusal ReserveMemoryForChild(int64_t size, uint8_t prio);
  void ReleaseMemoryForChild(int64_t size);
  ChildRefusal AddStreamForChild(network::Direction dir);
  void RemoveStreamForChild(network::Direction dir);
  ChildRefusal AddConnForChild(network::Direction dir, bool usefd);
  void RemoveConnForChild(network::Direction dir, bool usefd);
  // A whole snapshot moved in or out (a connection or stream changing its edges).
  vantle::util::Status ReserveForChild(const network::ScopeStat& st);
  void ReleaseForChild(const network::ScopeStat& st);
  // ReleaseForChild here, then passed on to the owner (a span) or to every edge.
  void ReleaseResources(const network::ScopeStat& st);

  const std::string& Name() const { return name; }
  // Inspection: the names of the edges in order, and the reference count.
  std::vector<std::string> EdgeNames() const;
  int64_t RefCount() const;

 protected:
  // Done with the lock already held.
  void doneLocked();

  // For the constructor of a scope whose edges move (a connection's or stream's):
  // its holders' memory operations take the lock until fixEdges.
  void edgesMove();
  // With mx held, after the last move of the edges.
  void fixEdges();

  // Whether events are taken: a trace that is there and not quiet.
  [[gnu::always_inline]] bool traced() const { return trace && !trace->Quiet(); }

  // "<name>: <err>", keeping err reachable.
  vantle::util::Error wrapped(const vantle::util::Error& err) const;

  mutable vantle::util::FutexMutex mx;
  bool done = false;
  // Memory changes without the lock too (the scope is an edge, or its edges are
  // fixed); set under mx, once. Until then a holder changes memory by plain load and
  // store under the lock.
  std::atomic<bool> shared{true};
  // Holders reserve and release memory without the lock: the edges no longer move.
  std::atomic<bool> edgesFixed{true};
  std::atomic<int64_t> memLimit;  // rc.limit's memory limit, for the checks without mx
  int64_t refCnt = 0;
  int64_t spanID = 0;
  resources rc;
  ScopePtr owner;              // a span's scope; empty otherwise
  std::vector<ScopePtr> edges;  // the scopes that constrain this one, in order
  const std::string name;
  const std::shared_ptr<rcmgr::trace> trace;  // may be empty: no events
  const std::shared_ptr<const rcmgr::metrics> metrics;  // may be empty: no announcements
  const memorySink sink;                                 // where memory changes are counted

 private:
  // The parts of a reservation past this scope's own check; "" or the refusal.
  vantle::util::Error reserveMemoryUp(int64_t size, uint8_t prio);
  vantle::util::Error addStreamUp(network::Direction dir);
  vantle::util::Error addConnUp(network::Direction dir, bool usefd);

  // A change of this scope's memory: the value replaced and the one put in its place.
  // No member defaults: the fast paths keep an array of them that only fills as far
  // as the scope has edges.
  struct memoryChange {
    int64_t before;
    int64_t now;
    bool ok;  // false: refused (or closed), nothing changed; `before` is the value seen
  };
  // With mx held.
  memoryChange chargeLocked(int64_t size, uint8_t prio);
  memoryChange dischargeLocked(int64_t size);
  // Without mx, from a child: a compare-and-swap; refused on a done scope.
  memoryChange charge(int64_t size, uint8_t prio);
  // The same, first trying the swap from `checked`, a value already admitted for this
  // size and priority.
  memoryChange chargeFrom(int64_t checked, int64_t size, uint8_t prio);
  memoryChange discharge(int64_t size);
  // Marks this scope's memory as shared before a child changes it without the lock.
  void ensureEdge();
  // A holder's memory operations once the edges are fixed.
  vantle::util::Status reserveMemoryUnlocked(int64_t size, uint8_t prio);
  void releaseMemoryUnlocked(int64_t size);
  // Their ends off the common path: a refusal of this scope's own (`seen` is what it
  // held), of edge `at` (up[0..at] are the changes made on the edges so far), or of
  // this scope's own swap after every edge admitted (`own` is the failed change).
  vantle::util::Status refusedHere(int64_t size, uint8_t prio, int64_t seen);
  vantle::util::Status edgeRefusedMemory(size_t at, const memoryChange* up, int64_t size, uint8_t prio);
  vantle::util::Status ownSwapRefused(const memoryChange* up, int64_t size, uint8_t prio, const memoryChange& own);
  // A scope with more edges than this takes the general path (none in the manager
  // has more than six).
  static constexpr size_t kFastEdges = 8;
  void releaseMemoryUp(int64_t size);  // to the owner or every edge
  // The stats and the trace told of a memory change (size 0 tells nothing).
  void reservedMemory(uint8_t prio, int64_t size, const memoryChange& c);
  void releasedMemory(int64_t size, const memoryChange& c);
  vantle::util::Error blockedMemory(uint8_t prio, int64_t size, int64_t held);
};

// A scope with these edges; see the constructor.
ScopePtr newResourceScope(std::shared_ptr<const Limit> limit, std::vector<ScopePtr> edges, std::string name,
                          std::shared_ptr<trace> trace, std::shared_ptr<const metrics> metrics = {});

}  // namespace p2p::rcmgr
