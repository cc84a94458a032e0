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

constexpr uint8_t kWholeLimit = 255;

// One of a direction: inbound is inbound, any other value outbound.
int64_t in(Direction d) { return d == Direction::Inbound ? 1 : 0; }
int64_t out(Direction d) { return d == Direction::Inbound ? 0 : 1; }

Error countRefusal(const char* what, int64_t current, int64_t attempted, int64_t limit) {
  return NewErrStreamOrConnLimitExceeded(current, attempted, limit,
                                         Errorf("cannot reserve {}: {}", what, network::ErrLimitExceeded));
}

// Subtracts `n` from `counter`, clamping at zero with the warning.
void release(int64_t& counter, int64_t n, const char* warning) {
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

bool resources::admitsMemory(int64_t rsvp, uint8_t prio) const {
  if (rsvp < 0) return false;
  const int64_t lim = limit->GetMemoryLimit();
  if (lim == kUnlimitedLimit) return true;
  const auto newmem = static_cast<int64_t>(static_cast<uint64_t>(memory) + static_cast<uint64_t>(rsvp));
  const bool overflow = (newmem > memory) != (rsvp > 0);
  return !overflow && network::MemoryReservationAllowed(lim, memory, rsvp, prio);
}

// Out of line and cold: the success path then stays a few instructions long.
[[gnu::noinline, gnu::cold]] Error resources::memoryRefusal(int64_t rsvp, uint8_t prio) const {
  if (rsvp < 0) return Error::New(fmt::format("can't reserve negative memory. rsvp={}", rsvp));
  return NewErrMemoryLimitExceeded(memory, rsvp, limit->GetMemoryLimit(), prio);
}

Error resources::checkMemory(int64_t rsvp, uint8_t prio) const {
  if (admitsMemory(rsvp, prio)) [[likely]] return {};
  return memoryRefusal(rsvp, prio);
}

Error resources::checkStreams(int64_t incount, int64_t outcount) const {
  if (incount > 0) {
    const int64_t lim = limit->GetStreamLimit(Direction::Inbound);
    if (lim < nstreamsIn + incount) return countRefusal("inbound stream", nstreamsIn, incount, lim);
  }
  if (outcount > 0) {
    const int64_t lim = limit->GetStreamLimit(Direction::Outbound);
    if (lim < nstreamsOut + outcount) return countRefusal("outbound stream", nstreamsOut, outcount, lim);
  }
  const int64_t total = limit->GetStreamTotalLimit();
  if (total < nstreamsIn + incount + nstreamsOut + outcount) {
    return countRefusal("stream", nstreamsIn + nstreamsOut, incount + outcount, total);
  }
  return {};
}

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
  if (fdcount > 0) {
    const int64_t lim = limit->GetFDLimit();
    if (lim < nfd + fdcount) return countRefusal("file descriptor", nfd, fdcount, lim);
  }
  return {};
}

Error resources::reserveMemory(int64_t size, uint8_t prio) {
  if (!admitsMemory(size, prio)) [[unlikely]] return memoryRefusal(size, prio);
  memory += size;
  return {};
}

Error resources::addStream(Direction dir) { return addStreams(in(dir), out(dir)); }

Error resources::addStreams(int64_t incount, int64_t outcount) {
  if (auto err = checkStreams(incount, outcount)) return err;
  nstreamsIn += incount;
  nstreamsOut += outcount;
  return {};
}

Error resources::addConn(Direction dir, bool usefd) { return addConns(in(dir), out(dir), usefd ? 1 : 0); }

Error resources::addConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (auto err = checkConns(incount, outcount, fdcount)) return err;
  nconnsIn += incount;
  nconnsOut += outcount;
  nfd += fdcount;
  return {};
}

void resources::releaseMemory(int64_t size) { release(memory, size, "BUG: too much memory released"); }

void resources::removeStream(Direction dir) { removeStreams(in(dir), out(dir)); }

void resources::removeStreams(int64_t incount, int64_t outcount) {
  if (incount > 0) release(nstreamsIn, incount, "BUG: too many inbound streams released");
  if (outcount > 0) release(nstreamsOut, outcount, "BUG: too many outbound streams released");
}

void resources::removeConn(Direction dir, bool usefd) { removeConns(in(dir), out(dir), usefd ? 1 : 0); }

void resources::removeConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (incount > 0) release(nconnsIn, incount, "BUG: too many inbound connections released");
  if (outcount > 0) release(nconnsOut, outcount, "BUG: too many outbound connections released");
  if (fdcount > 0) release(nfd, fdcount, "BUG: too many file descriptors released");
}

ScopeStat resources::stat() const {
  return ScopeStat{nstreamsIn, nstreamsOut, nconnsIn, nconnsOut, nfd, memory};
}

// ---- resourceScope: construction ----------------------------------------------------

resourceScope::resourceScope(std::shared_ptr<const rcmgr::Limit> limit, std::vector<ScopePtr> edges_,
                             std::string name_, std::shared_ptr<rcmgr::trace> trace_,
                             std::shared_ptr<const rcmgr::metrics> metrics_)
    : edges(std::move(edges_)), name(std::move(name_)), trace(std::move(trace_)), metrics(std::move(metrics_)) {
  rc.limit = std::move(limit);
  for (auto& e : edges) e->IncRef();
  if (traced()) trace->CreateScope(name, rc.limit);
}

resourceScope::resourceScope(ScopePtr owner_, int64_t id)
    : owner(std::move(owner_)),
      name(fmt::format("{}.span-{}", owner->name, id)),
      trace(owner->trace),
      metrics(owner->metrics) {
  rc.limit = owner->rc.limit;  // the owner's lock is held by BeginSpan
  if (traced()) trace->CreateScope(name, rc.limit);
}

ScopePtr newResourceScope(std::shared_ptr<const Limit> limit, std::vector<ScopePtr> edges, std::string name,
                          std::shared_ptr<trace> t, std::shared_ptr<const rcmgr::metrics> m) {
  return std::make_shared<resourceScope>(std::move(limit), std::move(edges), std::move(name), std::move(t),
                                         std::move(m));
}

Error resourceScope::wrapped(const Error& err) const { return Errorf("{}: {}", name, err); }

// ---- the holder's operations --------------------------------------------------------

Status resourceScope::ReserveMemory(int64_t size, uint8_t prio) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (auto err = rc.reserveMemory(size, prio)) [[unlikely]] {
    logBlocked("blocked memory reservation", [&] { return logValuesMemoryLimit(name, "", rc.stat(), err); });
    if (traced()) trace->BlockReserveMemory(name, prio, size, rc.memory);
    if (metrics) metrics->BlockMemory(size);
    return wrapped(err);
  }
  if (auto err = reserveMemoryUp(size, prio)) [[unlikely]] {
    rc.releaseMemory(size);
    if (metrics) metrics->BlockMemory(size);
    return wrapped(err);
  }
  if (traced()) trace->ReserveMemory(name, prio, size, rc.memory);
  if (metrics) metrics->AllowMemory(size);
  return {};
}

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
    for (size_t j = 0; j < i; ++j) edges[j]->ReleaseMemoryForChild(size);
    return refusal.err;
  }
  return {};
}

void resourceScope::ReleaseMemory(int64_t size) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.releaseMemory(size);
  if (owner) {
    owner->resourceScope::ReleaseMemory(size);
  } else {
    for (auto& e : edges) e->ReleaseMemoryForChild(size);
  }
  if (traced()) trace->ReleaseMemory(name, size, rc.memory);
}

Status resourceScope::AddStream(Direction dir) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (auto err = rc.addStream(dir)) [[unlikely]] {
    logBlocked("blocked stream", [&] { return logValuesStreamLimit(name, "", dir, rc.stat(), err); });
    if (traced()) trace->BlockAddStream(name, dir, rc.nstreamsIn, rc.nstreamsOut);
    return wrapped(err);
  }
  if (auto err = addStreamUp(dir)) [[unlikely]] {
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
  ++refCnt;
  ++spanID;
  return std::shared_ptr<network::ResourceScopeSpan>(std::make_shared<resourceScope>(shared_from_this(), spanID));
}

void resourceScope::Done() {
  std::lock_guard lk(mx);
  doneLocked();
}

void resourceScope::doneLocked() {
  if (done) return;
  const ScopeStat st = rc.stat();
  if (owner) {
    owner->ReleaseResources(st);
    owner->DecRef();
  } else {
    for (auto& e : edges) {
      e->ReleaseForChild(st);
      e->DecRef();
    }
  }
  rc.nconnsIn = rc.nconnsOut = rc.nstreamsIn = rc.nstreamsOut = rc.nfd = rc.memory = 0;
  done = true;
  if (traced()) trace->DestroyScope(name);
}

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

void resourceScope::SetLimit(std::shared_ptr<const rcmgr::Limit> limit) {
  std::lock_guard lk(mx);
  rc.limit = std::move(limit);
}

// ---- a child's operations on this scope as its edge ---------------------------------

ChildRefusal resourceScope::ReserveMemoryForChild(int64_t size, uint8_t prio) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return {rc.stat(), wrapped(network::ErrScopeClosed)};
  if (auto err = rc.reserveMemory(size, prio)) [[unlikely]] {
    if (traced()) trace->BlockReserveMemory(name, prio, size, rc.memory);
    return {rc.stat(), wrapped(err)};
  }
  if (traced()) trace->ReserveMemory(name, prio, size, rc.memory);
  return {};
}

void resourceScope::ReleaseMemoryForChild(int64_t size) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.releaseMemory(size);
  if (traced()) trace->ReleaseMemory(name, size, rc.memory);
}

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

Status resourceScope::ReserveForChild(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) [[unlikely]] return wrapped(network::ErrScopeClosed);
  if (auto err = rc.reserveMemory(st.Memory, kWholeLimit)) {
    if (traced()) trace->BlockReserveMemory(name, kWholeLimit, st.Memory, rc.memory);
    return wrapped(err);
  }
  if (auto err = rc.addStreams(st.NumStreamsInbound, st.NumStreamsOutbound)) {
    rc.releaseMemory(st.Memory);
    if (traced()) trace->BlockAddStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    return wrapped(err);
  }
  if (auto err = rc.addConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD)) {
    rc.releaseMemory(st.Memory);
    rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
    if (traced()) {
      trace->BlockAddConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut,
                           rc.nfd);
    }
    return wrapped(err);
  }
  if (traced()) {
    trace->ReserveMemory(name, kWholeLimit, st.Memory, rc.memory);
    trace->AddStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->AddConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
  return {};
}

void resourceScope::ReleaseForChild(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.releaseMemory(st.Memory);
  rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
  rc.removeConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD);
  if (traced()) {
    trace->ReleaseMemory(name, st.Memory, rc.memory);
    trace->RemoveStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->RemoveConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
}

void resourceScope::ReleaseResources(const ScopeStat& st) {
  std::lock_guard lk(mx);
  if (done) return;
  rc.releaseMemory(st.Memory);
  rc.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
  rc.removeConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD);
  if (owner) {
    owner->ReleaseResources(st);
  } else {
    for (auto& e : edges) e->ReleaseForChild(st);
  }
  if (traced()) {
    trace->ReleaseMemory(name, st.Memory, rc.memory);
    trace->RemoveStreams(name, st.NumStreamsInbound, st.NumStreamsOutbound, rc.nstreamsIn, rc.nstreamsOut);
    trace->RemoveConns(name, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc.nconnsIn, rc.nconnsOut, rc.nfd);
  }
}

}  // namespace p2p::rcmgr
